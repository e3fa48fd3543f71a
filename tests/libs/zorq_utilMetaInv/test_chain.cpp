// The process chain: process queries answered by an in-process module as
// scripted, digest queries by the stand-in metadata module.
#include <stdlib.h>
#include <string.h>

#include "event_test_util.h"
#include "metainv_client_util.h"
#include "processChain.h"
#include "zorq_event.h"

namespace {

std::string Text(cJSON *j) {
  char *t = cJSON_PrintUnformatted(j);
  std::string s = t ? t : "";
  // cJSON hands over the printed text, which the caller must free once it has been copied.
  free(t);
  return s;
}

// Builds a record whose fields all follow from pid, so a mix-up between processes shows in the
// output. The descriptor's exec_id is 50 plus pid, which gives 60 for process 10.
MetaUtilProcessData_t Process(uint32_t pid, const std::string &image) {
  MetaUtilProcessData_t p;
  p.process_id = pid;
  p.process_name = "name" + std::to_string(pid);
  p.command_line = "cmd " + std::to_string(pid);
  p.launch_time_ns = 1700000000123456789ull;
  p.image_file_path = image;
  p.image_file_size = 3;
  p.descriptor = process_info_descriptor_t{0, static_cast<int32_t>(pid), 50 + pid, 60 + pid};
  return p;
}

// Puts one scripted module under the metadata module's id and splits the work by event: process
// queries are answered from the fixture's members, file queries are passed on to a separately
// created probe instance. Both kinds and descriptors of the process queries are recorded in order,
// so tests can check which questions were asked.
class ProcessChain : public ::testing::Test {
 protected:
  void SetUp() override { get_zorq_ctx(); }
  void TearDown() override {
    // The modules stop before the probe instance is destroyed, because the scripted handler
    // forwards file queries to probe_.
    StopModules();
    if (probe_) ProbeOps()->destroy(probe_);
    zorq_fips_mode_on = 0;
  }
  // Process queries answered from self_ and parents_ (kind 4 with code
  // parent_rc_); file queries go to a stand-in started with args.
  void Start(const std::string &args) {
    ASSERT_NE(ProbeOps(), nullptr);
    // Created directly through the operations table and not registered, since the scripted module
    // already takes the metadata module's id.
    probe_ = ProbeOps()->init(args.c_str());
    fake_.On(ZORQ_EVENT_METAINV_QUERY, [this](_zorq_event *ev, void **out, size_t *size) {
      return ProbeOps()->receive_event(probe_, ev, out, size);
    });
    fake_.On(ZORQ_EVENT_METAINV_QUERY_PROCESS, [this](_zorq_event *ev, void **, size_t *) {
      auto *q = static_cast<zorq_metainv_process_query *>(ev->data);
      kinds_.push_back(q->kind);
      descriptors_.push_back(*q->descriptor);
      // by_id_ decides which question finds the process: kind 0 normally, or kind 9 to force the
      // fallback. The other kind then gets an empty list.
      if (q->kind == (by_id_ ? 9u : 0u) && has_self_) q->processes->push_back(self_);
      if (q->kind == 4) {
        *q->processes = parents_;
        // A failing parent query is reported in the query's own rc; the handler still returns 0,
        // so the event itself counts as delivered.
        q->rc = parent_rc_;
      }
      return 0;
    });
    StartFake(fake_);
  }
  TempCwd cwd_;
  TempDir dir_;
  FakeModule fake_{ZORQ_MODULE_ID_METAINV};
  // Stays null in tests that use StartProbe, and TearDown then has no instance to destroy.
  void *probe_ = nullptr;
  bool has_self_ = true, by_id_ = false;
  int parent_rc_ = 0;
  MetaUtilProcessData_t self_;
  std::vector<MetaUtilProcessData_t> parents_;
  std::vector<uint32_t> kinds_;
  std::vector<process_info_descriptor_t> descriptors_;
};

TEST_F(ProcessChain, PidBelowOneGivesNoneAndNoQuery) {
  Start("");
  LogCapture log;
  EXPECT_EQ(GetProcessChain(0, 1, 2), nullptr);
  EXPECT_EQ(GetProcessChain(-4, 1, 2), nullptr);
  // The pid is rejected before any event is sent, so the module sees nothing and the log gets one
  // line per call.
  EXPECT_TRUE(fake_.Events().empty());
  EXPECT_EQ(log.Count("[SuspEvt] Invalid process ID"), 2u);
}

TEST_F(ProcessChain, TheStandInsChainIsEmptyJson) {
  std::string record = dir_.Path("record");
  // Uses the probe as the registered module, with no scripted answers, so neither way of looking
  // up the process finds it.
  StartProbe("record=" + record);
  LogCapture log;
  cJSON *c = GetProcessChain(4321, 7, 8);
  // An unknown process still yields an object with an empty array; a null result is what an
  // invalid pid gives.
  ASSERT_NE(c, nullptr);
  std::string text = Text(c);
  cJSON_Delete(c);
  EXPECT_EQ(text, "{\"process_chain_info\":[]}");
  // An outside parser reads it as an object holding an empty array.
  std::string file = dir_.Path("chain.json");
  WriteFile(file, text);
  EXPECT_EQ(system(("python3 -m json.tool " + file + " >/dev/null").c_str()), 0);
  EXPECT_EQ(system(("python3 -c 'import json,sys; sys.exit(0 if json.load(open(sys.argv[1])) == "
                    "{\"process_chain_info\": []} else 1)' " + file)
                       .c_str()),
            0);
  // Kind 0 is tried first and kind 9 after it came back empty. No kind 4 line follows, because
  // without the process there is nothing whose parents could be asked for.
  EXPECT_EQ(ReadFile(record), "process kind=0 pid=4321\nprocess kind=9 pid=4321\n");
  EXPECT_TRUE(log.Has("[SuspEvt] Failed to get active process meta for process 4321"));
}

TEST_F(ProcessChain, SelfThenParentsWithDigestsAndSizes) {
  std::string image = dir_.Path("image");
  WriteFile(image, "abc");
  Start("");
  self_ = Process(10, image);
  // A link at the image's name tells no size.
  ASSERT_EQ(symlink(image.c_str(), dir_.Path("link").c_str()), 0);
  // The three parents cover a missing image, a present one and a symbolic link. All carry
  // image_file_size 3 from Process, so a missing size in the output shows that the field alone
  // isn't enough to have it written.
  parents_ = {Process(20, dir_.Path("gone")), Process(30, image), Process(40, dir_.Path("link"))};
  parents_[1].launch_time_ns = 0;
  parents_[1].process_id = 0;
  cJSON *c = GetProcessChain(10, 1, 2);
  ASSERT_NE(c, nullptr);
  cJSON *arr = cJSON_GetObjectItemCaseSensitive(c, "process_chain_info");
  ASSERT_TRUE(cJSON_IsArray(arr));
  ASSERT_EQ(cJSON_GetArraySize(arr), 4);
  const std::string md5 = ToolDigest("md5sum", image), sha1 = ToolDigest("sha1sum", image),
                    sha256 = ToolDigest("sha256sum", image);
  // The launch time is cut from nanoseconds to milliseconds: 1700000000123456789 becomes
  // 1700000000123. Comparing the whole text also fixes the order of the keys.
  EXPECT_EQ(Text(cJSON_GetArrayItem(arr, 0)),
            "{\"level\":1,\"process_file_path\":\"" + image +
                "\",\"process_name\":\"name10\",\"process_cmd\":\"cmd 10\",\"process_pid\":10,"
                "\"process_launch_time\":1700000000123,\"process_file_size\":3,\"process_file_hash_md5\":\"" +
                md5 + "\",\"process_file_hash_sha1\":\"" + sha1 + "\",\"process_file_hash_sha256\":\"" + sha256 +
                "\",\"process_true_type\":0,\"process_sub_true_type\":0,\"integrity_level\":0,"
                "\"process_user\":\"\",\"process_user_domain\":\"\",\"process_signer\":[],"
                "\"process_signer_valid\":[]}");
  // No image: no size, empty digests.
  cJSON *gone = cJSON_GetArrayItem(arr, 1);
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(gone, "level")->valueint, 2);
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(gone, "process_file_size"), nullptr);
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(gone, "process_file_hash_sha1")->valuestring, "");
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(gone, "process_file_hash_md5")->valuestring, "");
  // A zero pid and launch time are left out.
  cJSON *third = cJSON_GetArrayItem(arr, 2);
  // Levels follow the position in the chain, so the zeroed pid of this entry doesn't disturb its
  // number.
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(third, "level")->valueint, 3);
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(third, "process_pid"), nullptr);
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(third, "process_launch_time"), nullptr);
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(arr, 3), "process_file_size"), nullptr);
  cJSON_Delete(c);
  // The parent query names the process by its own descriptor.
  ASSERT_EQ(kinds_, (std::vector<uint32_t>{0, 4}));
  // The second descriptor recorded belongs to the parent query. Its exec_id is 60, taken from the
  // record found for process 10, not the 1 passed to GetProcessChain.
  EXPECT_EQ(descriptors_[1].pid, 10);
  EXPECT_EQ(descriptors_[1].exec_id, 60u);
}

TEST_F(ProcessChain, FallsBackToTheIdentifiedProcessAndKeepsSelfWhenParentsFail) {
  std::string image = dir_.Path("image");
  WriteFile(image, "abc");
  Start("");
  by_id_ = true;
  // The parent query fails and its list is empty, yet the chain must keep the process itself as
  // its single entry.
  parent_rc_ = 2;
  self_ = Process(10, image);
  LogCapture log;
  cJSON *c = GetProcessChain(10, 111, 222);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(c, "process_chain_info")), 1);
  cJSON_Delete(c);
  ASSERT_EQ(kinds_, (std::vector<uint32_t>{0, 9, 4}));
  // The kind 9 query is built from the caller's arguments, since the first query supplied no
  // descriptor to use.
  EXPECT_EQ(descriptors_[1].exec_id, 111u);
  EXPECT_EQ(descriptors_[1].create_time, 222u);
  EXPECT_TRUE(log.Has("[SuspEvt] Failed to get parent tree for process 10"));
}

TEST_F(ProcessChain, FipsLeavesMd5OutUnlessTheQueryFailed) {
  std::string image = dir_.Path("image");
  WriteFile(image, "abc");
  // Each round starts and stops its own modules: the first with working digest queries, the second
  // with a probe that fails them.
  for (const char *args : {"", "fail_rc=5"}) {
    SCOPED_TRACE(args);
    Start(args);
    zorq_fips_mode_on = 1;
    MetaUtilProcessData_t p = Process(10, image);
    cJSON *o = ProcessDataToJSON(p, 0);
    ASSERT_NE(o, nullptr);
    // Level 0 means that no level is written, unlike in the chain, where numbering starts at 1.
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(o, "level"), nullptr);
    cJSON *md5 = cJSON_GetObjectItemCaseSensitive(o, "process_file_hash_md5");
    cJSON *sha1 = cJSON_GetObjectItemCaseSensitive(o, "process_file_hash_sha1");
    ASSERT_NE(sha1, nullptr);
    if (*args) {
      // After a failed query the digests are written as empty texts, MD5 among them, even in FIPS
      // mode. After a successful one the MD5 key is left out altogether.
      ASSERT_NE(md5, nullptr);
      EXPECT_STREQ(md5->valuestring, "");
      EXPECT_STREQ(sha1->valuestring, "");
    } else {
      EXPECT_EQ(md5, nullptr);
      EXPECT_EQ(sha1->valuestring, ToolDigest("sha1sum", image));
    }
    cJSON_Delete(o);
    zorq_fips_mode_on = 0;
    StopModules();
    ProbeOps()->destroy(probe_);
    // Cleared so that TearDown, or the next round if it fails early, doesn't destroy the same
    // instance twice.
    probe_ = nullptr;
  }
}

}  // namespace
