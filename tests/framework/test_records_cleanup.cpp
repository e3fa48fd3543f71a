/*
 * Checks both directions of the event records: JSON text parsed into a zorq_hxr_input_t, and
 * artifact or feedback structs turned back into JSON text. Output is parsed again with cJSON, so
 * key order and omissions are compared as lists rather than as raw text. Many failures show only
 * as a null, zero or empty result, so captured log messages tell one cause from another. Structs
 * made by the parser or by the Feedback helper go back to their matching free function, while
 * those built on the stack from literals must not.
 */
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "records_support.h"
#include "zorq_cleanup.h"

namespace {

// Returns the member names in document order, because cJSON keeps an object's members as a linked
// list. Pass objects only: array elements have a null name, which std::string cannot be built
// from. A null pointer gives an empty list.
std::vector<std::string> Keys(const cJSON *o) {
  std::vector<std::string> keys;
  const cJSON *c;
  cJSON_ArrayForEach(c, o) keys.push_back(c->string);
  return keys;
}

// Owns one parsed tree and deletes it at scope end, so pointers obtained through it must not
// outlive it. The root is null when parsing fails, which is why the tests assert on it before
// going on; a missing key also gives null.
struct Json {
  explicit Json(const std::string &text) : root(cJSON_Parse(text.c_str())) {}
  ~Json() { cJSON_Delete(root); }
  const cJSON *operator[](const char *k) const { return cJSON_GetObjectItemCaseSensitive(root, k); }
  cJSON *root;
};

}  // namespace

// Covers how names map to numbers. file_backup sets 1 and folder_backup sets 2, so the first row
// gives 1 + 2 = 3, with subject_process_dump accepted but adding no bit. An unknown name clears
// the whole mask, even after a valid one. Non-string elements are skipped silently. Names match by
// their beginning: folder_backup_x still gives 2, and file-system still gives object type 1.
TEST(RecordsCleanup, ParseTable) {
  struct Case {
    const char *json;
    uint32_t actions;
    int32_t object_type;
    const char *log;  // expected line, or none
  } cases[] = {
      {R"({"hxrArtifactActions":["file_backup","subject_process_dump","folder_backup"]})", 3, 0, nullptr},
      {R"({"hxrArtifactActions":["file_backup","bogus","folder_backup"]})", 0, 0,
       "[HXR] Unknown hxrArtifactAction type bogus"},
      {R"({"hxrArtifactActions":[7,"folder_backup_x",null]})", 2, 0, nullptr},
      {R"({"hxrArtifactActions":"file_backup"})", 0, 0, nullptr},
      {R"({"objectType":"file-system"})", 0, 1, nullptr},
      {R"({"objectType":"process"})", 0, 0, nullptr},
      {R"({"objectType":"url"})", 0, 0, nullptr},
      {R"({"objectType":"registry"})", 0, 0, "[HXR] Unknown object type registry"},
      {R"({"objectType":1})", 0, 0, nullptr},
  };
  for (const auto &c : cases) {
    // Created anew for each row, so a message from an earlier row cannot satisfy or spoil this
    // one.
    LogCapture log;
    zorq_hxr_input_t *in = zorq_event_parse_json_to_hxr_input_t(c.json);
    // Must be an ASSERT, since the lines below dereference the pointer.
    ASSERT_TRUE(in) << c.json;
    EXPECT_EQ(in->artifact_actions, c.actions) << c.json;
    EXPECT_EQ(in->object_type, c.object_type) << c.json;
    if (c.log) {
      EXPECT_TRUE(log.HasMessage(c.log)) << c.json;
    } else {
      EXPECT_FALSE(log.Has("Unknown")) << c.json;
    }
    zorq_event_free_hxr_input_t(in);
  }
}

TEST(RecordsCleanup, ParseFieldsAndFailures) {
  zorq_hxr_input_t *in = zorq_event_parse_json_to_hxr_input_t(
      R"({"triggerer":"bm","eventTriggerTime":"18446744073709551615","subjectPID":321,)"
      R"("objectType":"file","objectInfo":{"objectFilepath":"/srv/x","objectUrl":"http://u","objectPID":77},)"
      R"("eventGuid":"ignored"})");
  ASSERT_TRUE(in);
  EXPECT_STREQ(in->triggerer, "bm");
  // The time travels as a decimal string because a cJSON number is a double, which cannot hold all
  // 64-bit integers exactly. The largest value must survive unchanged.
  EXPECT_EQ(in->trigger_time, UINT64_MAX);
  EXPECT_EQ(in->subject_pid, 321);
  EXPECT_EQ(in->object_type, 1);
  EXPECT_STREQ(in->object_filepath, "/srv/x");
  EXPECT_STREQ(in->object_url, "http://u");
  EXPECT_EQ(in->object_pid, 77);
  EXPECT_EQ(in->event_guid, nullptr);  // the caller's to set
  zorq_event_free_hxr_input_t(in);

  // Mistyped keys leave their fields zero.
  in = zorq_event_parse_json_to_hxr_input_t(
      R"({"triggerer":5,"eventTriggerTime":12,"subjectPID":"9","objectInfo":[1]})");
  // A wrong type does not fail the parse. The time is accepted only as a string and the PID only
  // as a number, so 12 and "9" are both ignored, and an array for objectInfo supplies no object
  // fields.
  ASSERT_TRUE(in);
  EXPECT_EQ(in->triggerer, nullptr);
  EXPECT_EQ(in->trigger_time, 0u);
  EXPECT_EQ(in->subject_pid, 0);
  EXPECT_EQ(in->object_filepath, nullptr);
  zorq_event_free_hxr_input_t(in);

  LogCapture log;
  EXPECT_EQ(zorq_event_parse_json_to_hxr_input_t(nullptr), nullptr);
  EXPECT_TRUE(log.HasMessage("[HXR] ctx is NULL!"));
  EXPECT_EQ(zorq_event_parse_json_to_hxr_input_t("{\"triggerer\":"), nullptr);
  EXPECT_TRUE(log.HasMessage("[HXR] JSON parsing failed!"));
  EXPECT_TRUE(log.Has("[HXR] Error before"));
  {
    // The argument is how many allocations may succeed before one fails. With 0 the input struct
    // itself cannot be allocated; the JSON parsing is not counted, or the parsing error would be
    // logged instead.
    FailingAlloc fail(0);
    EXPECT_EQ(zorq_event_parse_json_to_hxr_input_t("{}"), nullptr);
    EXPECT_TRUE(log.HasMessage("[HXR] Memory allocation failed!"));
  }
  const char *with_texts = R"({"triggerer":"t","objectInfo":{"objectFilepath":"/p","objectUrl":"u"}})";
  const char *expect[] = {"[HXR] Failed to allocate memory for triggerer",
                          "[HXR] Failed to allocate memory for objectFilepath",
                          "[HXR] Failed to allocate memory for objectUrl"};
  // Walks the failure through the allocations in order: 1 lets the struct succeed and fails
  // triggerer, 2 fails objectFilepath, 3 fails objectUrl. Changing the order of the copies in the
  // parser breaks the lookup by allow - 1. Any failed copy makes the whole result null.
  for (int allow = 1; allow <= 3; ++allow) {
    FailingAlloc fail(allow);
    EXPECT_EQ(zorq_event_parse_json_to_hxr_input_t(with_texts), nullptr) << allow;
    EXPECT_TRUE(log.HasMessage(expect[allow - 1])) << allow;
  }
  // Freeing null must be accepted.
  zorq_event_free_hxr_input_t(nullptr);
}

TEST(RecordsCleanup, ArtifactReportKeyOrder) {
  // Lives on the stack and borrows string literals through const_cast, so it must never reach
  // zorq_event_free_hxr_input_t.
  zorq_hxr_input_t in{};
  in.event_guid = const_cast<char *>("guid-1");
  in.triggerer = const_cast<char *>("bm");
  zorq_hxr_artifact_t arts[3] = {};
  arts[0] = {const_cast<char *>("a.bak"), 1, 0, 10, 20, 30, const_cast<char *>("/srv/a"), const_cast<char *>("h")};
  arts[1] = {nullptr, 1, 0, 0, 0, 0, nullptr, nullptr};  // no file name: left out
  arts[2] = {const_cast<char *>("dir.bak"), 2, 5, 1, 2, 3, nullptr, nullptr};
  // The count of 3 includes the entry without a file name; the converter does the skipping.
  zorq_hxr_feedback_t fb{&in, const_cast<char *>("1.2.3"), const_cast<char *>("/var/hxr"),
                         const_cast<char *>("2.0"), 3, arts};

  struct Case {
    uint32_t actions;
    std::vector<std::string> listed;
  } cases[] = {{1, {"file_backup"}}, {2, {"folder_backup"}}, {3, {}}, {0, {}}};
  // The mask is compared as a whole value here, not bit by bit: 1 and 2 each list their name,
  // while 3 lists nothing.
  for (const auto &c : cases) {
    in.artifact_actions = c.actions;
    LogCapture log;
    char *text = zorq_event_convert_hxr_artifact_info_to_json_char(&fb);
    ASSERT_TRUE(text);
    Json j(text);
    // The returned text belongs to the caller. It can be freed at once because cJSON copied the
    // strings while parsing.
    free(text);
    ASSERT_TRUE(j.root);
    EXPECT_EQ(Keys(j.root), (std::vector<std::string>{"eventGuid", "triggerer", "hxpPtn", "hxrArtifactFolder",
                                                      "hxrVer", "hxrArtifactActions", "hxrArtifactInfo"}));
    std::vector<std::string> listed;
    const cJSON *a;
    cJSON_ArrayForEach(a, j["hxrArtifactActions"]) listed.push_back(a->valuestring);
    EXPECT_EQ(listed, c.listed) << c.actions;

    const cJSON *infos = j["hxrArtifactInfo"];
    // Three entries go in and two come out, so index 1 below is the third input entry, with action
    // 2 and status 5.
    ASSERT_EQ(cJSON_GetArraySize(infos), 2);
    const cJSON *first = cJSON_GetArrayItem(infos, 0);
    EXPECT_EQ(Keys(first), (std::vector<std::string>{"hxrArtifactFileName", "action", "status",
                                                     "oriFileCreationTime", "oriFileLastAccessTime",
                                                     "oriFileLastWriteTime", "oriFilePath", "oriFileHash"}));
    EXPECT_EQ(cJSON_GetObjectItem(first, "oriFileLastWriteTime")->valuedouble, 30);
    const cJSON *second = cJSON_GetArrayItem(infos, 1);
    EXPECT_STREQ(cJSON_GetObjectItem(second, "action")->valuestring, "folder_backup");
    EXPECT_EQ(cJSON_GetObjectItem(second, "status")->valueint, 5);
    EXPECT_EQ(cJSON_GetObjectItem(second, "oriFilePath"), nullptr);  // kept without it
    EXPECT_TRUE(log.HasMessage("[HXR] Failed to add hxrArtifactFileName field"));
    EXPECT_TRUE(log.HasMessage("[HXR] Failed to add oriFilePath field"));
  }

  LogCapture log;
  EXPECT_EQ(zorq_event_convert_hxr_artifact_info_to_json_char(nullptr), nullptr);
  EXPECT_TRUE(log.HasMessage("[HXR] Invalid input data"));
  // A null folder is fatal to the whole report, unlike a null file name or path inside an
  // artifact. It is restored below so that the next call tests the null pattern version alone.
  fb.artifact_folder = nullptr;
  EXPECT_EQ(zorq_event_convert_hxr_artifact_info_to_json_char(&fb), nullptr);
  EXPECT_TRUE(log.HasMessage("[HXR] Failed to add hxrArtifactFolder"));
  fb.artifact_folder = const_cast<char *>("/var/hxr");
  fb.pattern_version = nullptr;  // ignored
  char *text = zorq_event_convert_hxr_artifact_info_to_json_char(&fb);
  EXPECT_TRUE(text);
  free(text);
}

TEST(RecordsCleanup, ConstructFeedbackIsUnsupportedHere) {
  LogCapture log;
  char json[] = "{}";
  // Each call returns 0, so only the log shows which check stopped it. The arguments are checked
  // first, json before the GUID, and the exact message list proves one line per call.
  EXPECT_EQ(zorq_event_hxr_construct_feedback_metadata(nullptr, "g"), 0);
  EXPECT_EQ(zorq_event_hxr_construct_feedback_metadata(json, nullptr), 0);
  EXPECT_EQ(zorq_event_hxr_construct_feedback_metadata(json, "g"), 0);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"[HXR] json is NULL!", "[HXR] eventGuid is NULL!",
                                                      "[HXR] Unsupported platform"}));
}

namespace {

// Builds a fully owned record for the free function to release. calloc leaves the fields not set
// here, such as hxrDetails and objFileRemoteAccess, at null or 0, and the tests rely on that.
zorq_feedback_metadata *Feedback() {
  auto *d = static_cast<zorq_feedback_metadata *>(calloc(1, sizeof(zorq_feedback_metadata)));
  d->eventGUID = Dup("ev-1");
  d->infectedFilePath = Dup("/srv/a");
  d->target = Dup("/srv/a");
  d->fileSha1 = Dup("s1");
  d->objFileSize = Dup("123");
  d->objProcessLaunchTime = Dup("99");
  d->detectionTime = Dup("2024");
  d->scanType = 0;
  d->targetType = 1;
  // A zero here drops the key from the report, whereas the prevalence value of 4 is written.
  d->vantorMaturityValue = 0;
  d->vantorPrevalenceValue = 4;
  d->objProcessPid = 55;
  // Held as a parsed tree, while orlxDetails is JSON text that the converter has to parse itself.
  d->processChainInfo = cJSON_Parse(R"({"chain":[1,2]})");
  d->orlxDetails = Dup(R"({"rule":"r1"})");
  return d;
}

}  // namespace

TEST(RecordsCleanup, FeedbackKeysInOrderWithOmissions) {
  zorq_feedback_metadata *d = Feedback();
  std::string out = zorq_event_convert_feedback_metadata_to_json_string(d);
  Json j(out);
  ASSERT_TRUE(j.root) << out;
  EXPECT_EQ(Keys(j.root),
            (std::vector<std::string>{"eventType", "eventGUID", "suspiciousLogEventGUID", "infectedFilePath",
                                      "scanType", "target", "targetType", "fileSha1", "vantorPrevalenceValue",
                                      "objFileSize", "objProcessPid", "objProcessLaunchTime", "objFileRemoteAccess",
                                      "detectionTime", "logDate", "additionalData"}));
  EXPECT_STREQ(j["eventType"]->valuestring, "SuspiciousLogEvent");
  EXPECT_EQ(j["scanType"]->valueint, 0);  // written even when 0
  EXPECT_TRUE(cJSON_IsFalse(j["objFileRemoteAccess"]));
  const char *guid = j["suspiciousLogEventGUID"]->valuestring;
  ASSERT_EQ(strlen(guid), 36u);
  // The converter generates this identifier. After 8 digits, a dash, 4 digits and a dash, index 14
  // is the UUID version digit.
  EXPECT_EQ(guid[14], '4');
  EXPECT_NE(strspn(j["logDate"]->valuestring, "0123456789"), 0u);

  // additionalData is JSON text stored inside a JSON string, so it needs a second parse.
  ASSERT_TRUE(cJSON_IsString(j["additionalData"]));
  Json add(j["additionalData"]->valuestring);
  ASSERT_TRUE(add.root);
  EXPECT_EQ(Keys(add.root), (std::vector<std::string>{"process_chain_info", "extra_info"}));
  const cJSON *extra = add["extra_info"];
  EXPECT_EQ(Keys(extra), (std::vector<std::string>{"orlx", "hxr"}));
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(extra, "orlx"), "rule")->valuestring, "r1");
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(extra, "hxr")), 0);  // empty object when absent

  // With HXR details there is no scanType; details that do not parse are left out.
  d->hxrDetails = Dup("{not json");
  // The mere presence of hxrDetails removes scanType, even though the text is malformed.
  d->objFileRemoteAccess = 1;
  std::string out2;
  // This overload writes to a string supplied by the caller.
  zorq_event_convert_feedback_metadata_to_json_string(out2, d);
  Json j2(out2);
  ASSERT_TRUE(j2.root);
  EXPECT_EQ(j2["scanType"], nullptr);
  EXPECT_TRUE(cJSON_IsTrue(j2["objFileRemoteAccess"]));
  Json add2(j2["additionalData"]->valuestring);
  // Malformed details drop the hxr key entirely, in contrast to the empty object written when
  // there are none.
  EXPECT_EQ(Keys(add2["extra_info"]), (std::vector<std::string>{"orlx"}));
  zorq_event_free_feedback_metadata(d);

  LogCapture log;
  // Null input gives an empty string, so the log line is what identifies the cause.
  EXPECT_EQ(zorq_event_convert_feedback_metadata_to_json_string(nullptr), "");
  EXPECT_TRUE(log.HasMessage("[SuspEvt] Input data is NULL!"));
  zorq_event_free_feedback_metadata(nullptr);
  EXPECT_TRUE(log.HasMessage("[SuspEvt] Received NULL data pointer"));
}
