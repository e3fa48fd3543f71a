// The clean-up engine's JSON request and artifact report, and the
// suspicious-object feedback JSON.
#include "zorq_cleanup.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zorq_event.h"
#include "zorq_log.h"
#include "zorq_record_alloc.h"

namespace {

// Only the beginning is compared, so "filesystem" passes for "file". Neither text may be null.
bool starts_with(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Null leaves the key out, while an empty string is written as "". cJSON copies the value, so the
// caller keeps its own text.
void add_text_if_set(cJSON *o, const char *key, const char *value) {
  if (value) cJSON_AddStringToObject(o, key, value);
}

// Zero counts as not set: a targetType of 0 produces no key at all.
void add_number_if_set(cJSON *o, const char *key, uint32_t value) {
  if (value) cJSON_AddNumberToObject(o, key, value);
}

// A details text as JSON: an empty object when absent, nothing when it does
// not parse.
cJSON *details_object(const char *text) {
  if (!text) return cJSON_CreateObject();
  return cJSON_Parse(text);
}

// The "additionalData" text; NULL when it cannot be built.
char *additional_data(const zorq_feedback_metadata *d) {
  cJSON *add = cJSON_CreateObject();
  if (!add) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[SuspEvt] Failed to create additionalData object");
    return nullptr;
  }
  if (d->processChainInfo) {
    // A deep copy, because deleting the tree below also deletes its children, and the chain still
    // belongs to the record.
    cJSON *chain = cJSON_Duplicate(d->processChainInfo, 1);
    if (chain) cJSON_AddItemToObject(add, "process_chain_info", chain);
  }
  cJSON *extra = cJSON_CreateObject();
  // Not fatal: the text is then built without "extra_info".
  if (!extra) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[SuspEvt] Failed to create extraInfo object");
  } else {
    // When both details are absent, this gives "extra_info":{"orlx":{},"hxr":{}}. A text that does
    // not parse leaves its key out, so a reader can tell it from an absent one.
    if (cJSON *orlx = details_object(d->orlxDetails)) cJSON_AddItemToObject(extra, "orlx", orlx);
    if (cJSON *hxr = details_object(d->hxrDetails)) cJSON_AddItemToObject(extra, "hxr", hxr);
    cJSON_AddItemToObject(add, "extra_info", extra);
  }
  // The printed text does not depend on the tree, which can be deleted right after. The caller
  // releases the text with cJSON_free.
  char *text = cJSON_PrintUnformatted(add);
  if (!text) ZORQ_LOG(ZORQ_LOG_ERR, "[SuspEvt] Failed to convert additionalData to string");
  cJSON_Delete(add);
  return text;
}

}  // namespace

extern "C" {

// Turns a clean-up request into a record that the caller frees with zorq_event_free_hxr_input_t.
// Each key is optional: one that is missing or of the wrong JSON type leaves its field as
// allocated. Null is returned for null or unparsable text and for failed allocations, but not for
// unknown values, which are only logged.
zorq_hxr_input_t *zorq_event_parse_json_to_hxr_input_t(const char *json) {
  if (!json) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] ctx is NULL!");
    return nullptr;
  }
  // The record has to start out zeroed: the action flags are or-ed into it, and the free function
  // also releases texts that were not filled in here.
  auto *in = static_cast<zorq_hxr_input_t *>(zorq_record_zalloc(sizeof(zorq_hxr_input_t)));
  if (!in) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Memory allocation failed!");
    return nullptr;
  }
  cJSON *root = cJSON_Parse(json);
  if (!root) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] JSON parsing failed!");
    // cJSON keeps this position in global state, so it is read before anything else is parsed. It
    // points to where parsing stopped.
    const char *at = cJSON_GetErrorPtr();
    ZORQ_LOG(ZORQ_LOG_DEBUG, "[HXR] Error before %s", zorq_record_str(at));
    // A plain free is enough here, as no text has been copied into the record yet.
    free(in);
    return nullptr;
  }
  bool failed = false;
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, "triggerer");
  if (cJSON_IsString(item) && item->valuestring) {
    // The texts are copied because the parsed tree is deleted before the record is returned.
    in->triggerer = zorq_record_strdup(item->valuestring, &failed);
    if (failed) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Failed to allocate memory for triggerer");
      goto fail;
    }
  }
  item = cJSON_GetObjectItemCaseSensitive(root, "eventTriggerTime");
  // The time is expected as a decimal string; a JSON number is ignored. Conversion stops at the
  // first character that is not a digit, so "1700x" gives 1700 and "x" gives 0.
  if (cJSON_IsString(item) && item->valuestring) in->trigger_time = strtoull(item->valuestring, nullptr, 10);
  item = cJSON_GetObjectItemCaseSensitive(root, "subjectPID");
  if (cJSON_IsNumber(item)) in->subject_pid = item->valueint;
  item = cJSON_GetObjectItemCaseSensitive(root, "objectType");
  if (cJSON_IsString(item) && item->valuestring) {
    const char *t = item->valuestring;
    // Only a file sets a type of its own. The "proc" and "url" types are accepted but leave the
    // field alone, and so does an unknown type, which is logged without rejecting the request.
    if (starts_with(t, "file")) {
      in->object_type = 1;
    } else if (!starts_with(t, "proc") && !starts_with(t, "url")) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Unknown object type %s", t);
    }
  }
  item = cJSON_GetObjectItemCaseSensitive(root, "hxrArtifactActions");
  if (cJSON_IsArray(item)) {
    const cJSON *e;
    // Entries that are not strings are skipped, and the known ones add their flags whatever their
    // order.
    cJSON_ArrayForEach(e, item) {
      if (!cJSON_IsString(e) || !e->valuestring) continue;
      const char *a = e->valuestring;
      if (starts_with(a, "file_backup")) {
        in->artifact_actions |= ZORQ_HXR_FILE_BACKUP;
      } else if (starts_with(a, "folder_backup")) {
        in->artifact_actions |= ZORQ_HXR_FOLDER_BACKUP;
      } else if (starts_with(a, "subject_process_dump") || starts_with(a, "object_process_dump")) {
        // accepted, nothing to back up
      } else {
        ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Unknown hxrArtifactAction type %s", a);
        // One unknown action cancels the whole list: for "file_backup", "other", "folder_backup"
        // the first flag is cleared again and the third entry is not read. The rest of the request
        // is still parsed.
        in->artifact_actions = 0;
        break;
      }
    }
  }
  item = cJSON_GetObjectItemCaseSensitive(root, "objectInfo");
  // Path, URL and process id are read independently of the object type, so a record can carry
  // several of them.
  if (cJSON_IsObject(item)) {
    const cJSON *f = cJSON_GetObjectItemCaseSensitive(item, "objectFilepath");
    if (cJSON_IsString(f) && f->valuestring) {
      in->object_filepath = zorq_record_strdup(f->valuestring, &failed);
      if (failed) {
        ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Failed to allocate memory for objectFilepath");
        goto fail;
      }
    }
    const cJSON *u = cJSON_GetObjectItemCaseSensitive(item, "objectUrl");
    if (cJSON_IsString(u) && u->valuestring) {
      in->object_url = zorq_record_strdup(u->valuestring, &failed);
      if (failed) {
        ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Failed to allocate memory for objectUrl");
        goto fail;
      }
    }
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(item, "objectPID");
    if (cJSON_IsNumber(p)) in->object_pid = p->valueint;
  }
  cJSON_Delete(root);
  return in;
// The free function copes with a half-filled record, since free ignores the null fields.
fail:
  cJSON_Delete(root);
  zorq_event_free_hxr_input_t(in);
  return nullptr;
}

// Each text must come from malloc, including event_guid, which the parser above does not set;
// whoever fills it in hands it over to this function.
void zorq_event_free_hxr_input_t(zorq_hxr_input_t *in) {
  if (!in) return;
  free(in->triggerer);
  free(in->event_guid);
  free(in->object_url);
  free(in->object_filepath);
  free(in);
}

// Builds the artifact report as unformatted JSON text that the caller owns. The keys whose result
// ends in a jump to done are mandatory: without them the result is null. Single artifacts are
// treated more leniently and are dropped one by one when they cannot be written.
char *zorq_event_convert_hxr_artifact_info_to_json_char(const zorq_hxr_feedback_t *fb) {
  if (!fb || !fb->input) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Invalid input data");
    return nullptr;
  }
  cJSON *root = cJSON_CreateObject();
  if (!root) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Failed to create JSON object");
    return nullptr;
  }
  // Declared ahead of the first goto, since C++ does not allow a jump past an initialisation. A
  // jump to done before printing returns this null.
  char *text = nullptr;
  cJSON *actions = nullptr, *infos = nullptr;
  // cJSON makes no string from a null pointer, so a missing event_guid fails here. The parser
  // leaves that field empty, and it must be filled in before the report is built.
  if (!cJSON_AddStringToObject(root, "eventGuid", fb->input->event_guid)) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Failed to add eventGuid");
    goto done;
  }
  if (!cJSON_AddStringToObject(root, "triggerer", fb->input->triggerer)) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Failed to add triggerer");
    goto done;
  }
  // The one top-level text that may be missing: when it is null the key is left out and the report
  // goes on.
  cJSON_AddStringToObject(root, "hxpPtn", fb->pattern_version);
  if (!cJSON_AddStringToObject(root, "hxrArtifactFolder", fb->artifact_folder)) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Failed to add hxrArtifactFolder");
    goto done;
  }
  if (!cJSON_AddStringToObject(root, "hxrVer", fb->engine_version)) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Failed to add hxrVer");
    goto done;
  }
  actions = cJSON_AddArrayToObject(root, "hxrArtifactActions");
  if (!actions) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Failed to create HXRArtifactActions array");
    goto done;
  }
  // Compares the whole flag word rather than testing single bits. A value that equals neither
  // constant leaves "hxrArtifactActions" an empty array.
  if (fb->input->artifact_actions == ZORQ_HXR_FILE_BACKUP) {
    cJSON *s = cJSON_CreateString("file_backup");
    if (!s || !cJSON_AddItemToArray(actions, s)) {
      // The array owns the string only once adding has succeeded; until then it must be deleted
      // here. cJSON_Delete ignores null, so one branch serves both failures.
      cJSON_Delete(s);
      ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Failed to add file_backup to array");
      goto done;
    }
  } else if (fb->input->artifact_actions == ZORQ_HXR_FOLDER_BACKUP) {
    cJSON *s = cJSON_CreateString("folder_backup");
    if (!s || !cJSON_AddItemToArray(actions, s)) {
      cJSON_Delete(s);
      ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Failed to add folder_backup to array");
      goto done;
    }
  }
  infos = cJSON_AddArrayToObject(root, "hxrArtifactInfo");
  if (!infos) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Failed to create hxrArtifactInfo array");
    goto done;
  }
  // A null artifact list gives an empty array, whatever n_artifacts says.
  for (uint32_t i = 0; fb->artifacts && i < fb->n_artifacts; ++i) {
    const zorq_hxr_artifact_t &a = fb->artifacts[i];
    cJSON *o = cJSON_CreateObject();
    if (!o) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Failed to create hxrArtifactInfo object");
      continue;
    }
    // File name, action and status are required: if one cannot be added, this artifact is dropped
    // and the next one is tried.
    if (!cJSON_AddStringToObject(o, "hxrArtifactFileName", a.file_name)) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Failed to add hxrArtifactFileName field");
      cJSON_Delete(o);
      continue;
    }
    // Any action other than 1 is reported as a folder backup.
    if (!cJSON_AddStringToObject(o, "action", a.action == 1 ? "file_backup" : "folder_backup")) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Failed to add action field");
      cJSON_Delete(o);
      continue;
    }
    if (!cJSON_AddNumberToObject(o, "status", a.status)) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Failed to add status field");
      cJSON_Delete(o);
      continue;
    }
    // From here on a failure costs just the one key. cJSON holds numbers as double, so whole
    // numbers stay exact up to 2^53.
    if (!cJSON_AddNumberToObject(o, "oriFileCreationTime", (double)a.ctime))
      ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Failed to add oriFileCreationTime field");
    if (!cJSON_AddNumberToObject(o, "oriFileLastAccessTime", (double)a.atime))
      ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Failed to add oriFileLastAccessTime field");
    if (!cJSON_AddNumberToObject(o, "oriFileLastWriteTime", (double)a.wtime))
      ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Failed to add oriFileLastWriteTime field");
    if (!cJSON_AddStringToObject(o, "oriFilePath", a.path))
      ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Failed to add oriFilePath field");
    if (!cJSON_AddStringToObject(o, "oriFileHash", a.hash))
      ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Failed to add oriFileHash field");
    if (!cJSON_AddItemToArray(infos, o)) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Failed to add hxrArtifactInfo object to array");
      // A refused object still belongs to this function.
      cJSON_Delete(o);
    }
  }
  text = cJSON_PrintUnformatted(root);
  if (!text) ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Failed to print JSON to string");
done:
  cJSON_Delete(root);
  return text;
}

// Builds nothing: it logs which argument is null, or that the platform is unsupported, and returns
// 0 in each case. json is neither read nor freed and stays with the caller.
int zorq_event_hxr_construct_feedback_metadata(char *json, const char *event_guid) {
  if (!json)
    ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] json is NULL!");
  else if (!event_guid)
    ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] eventGuid is NULL!");
  else
    ZORQ_LOG(ZORQ_LOG_ERR, "[HXR] Unsupported platform");
  return 0;
}

// Frees the record with everything it owns. A new text field that the record owns must also be
// added to this array, or it leaks. Null texts are allowed.
void zorq_event_free_feedback_metadata(zorq_feedback_metadata *d) {
  if (!d) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[SuspEvt] Received NULL data pointer");
    return;
  }
  char *texts[] = {d->eventGUID,
                   d->infectedFilePath,
                   d->policyId,
                   d->sectionId,
                   d->target,
                   d->fileSha1,
                   d->fileSha256,
                   d->fileMd5,
                   d->commandLine,
                   d->objFileBaseName,
                   d->objFilePath,
                   d->objFileSize,
                   d->objFileSHA1,
                   d->objFileSHA256,
                   d->objFileMD5,
                   d->objFileModificationTime,
                   d->objCommandLine,
                   d->objProcessUserName,
                   d->objProcessLaunchTime,
                   d->operation,
                   d->detectionTime,
                   d->orlxDetails,
                   d->hxrDetails};
  for (char *t : texts) free(t);
  // A cJSON tree, not a text, so free alone would lose its children.
  cJSON_Delete(d->processChainInfo);
  free(d);
}
}

// Writes the feedback record as JSON into out, which is cleared first, so an empty string tells
// the caller of failure. Fields that are not set are mostly left out instead of being written as
// null or 0. The record is only read and stays the caller's. Both overloads stand outside the
// extern "C" block, because overloaded names need C++ linkage.
void zorq_event_convert_feedback_metadata_to_json_string(std::string &out, zorq_feedback_metadata *d) {
  out.clear();
  if (!d) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[SuspEvt] Input data is NULL!");
    return;
  }
  cJSON *root = cJSON_CreateObject();
  if (!root) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[SuspEvt] JSON object creation failed!");
    return;
  }
  // Roomy enough for any 64-bit count of seconds: at most 20 characters with the sign, plus the
  // terminator.
  char log_date[26];
  int n = snprintf(log_date, sizeof(log_date), "%lld", (long long)time(nullptr));
  if (n < 0 || n >= (int)sizeof(log_date)) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Error formatting time string");
    // An empty text makes the "logDate" line below leave its key out.
    log_date[0] = '\0';
  }
  // Drawn anew on each call, so converting the same record twice gives two events with the same
  // eventGUID but different ids of their own. Without one, the key is left out.
  char *guid = zorq_gen_guid();

  cJSON_AddStringToObject(root, "eventType", "SuspiciousLogEvent");
  add_text_if_set(root, "eventGUID", d->eventGUID);
  add_text_if_set(root, "suspiciousLogEventGUID", guid);
  add_text_if_set(root, "infectedFilePath", d->infectedFilePath);
  // Written even when it is 0, unlike the numbers that go through add_number_if_set, but dropped
  // when the record carries hxr details.
  if (!d->hxrDetails) cJSON_AddNumberToObject(root, "scanType", d->scanType);
  add_text_if_set(root, "policyId", d->policyId);
  add_text_if_set(root, "sectionId", d->sectionId);
  add_text_if_set(root, "target", d->target);
  add_number_if_set(root, "targetType", d->targetType);
  add_text_if_set(root, "fileSha1", d->fileSha1);
  add_text_if_set(root, "fileSha256", d->fileSha256);
  add_text_if_set(root, "fileMd5", d->fileMd5);
  add_text_if_set(root, "commandLine", d->commandLine);
  add_number_if_set(root, "vantorMaturityValue", d->vantorMaturityValue);
  add_number_if_set(root, "vantorPrevalenceValue", d->vantorPrevalenceValue);
  add_text_if_set(root, "objFileBaseName", d->objFileBaseName);
  add_text_if_set(root, "objFilePath", d->objFilePath);
  add_text_if_set(root, "objFileSize", d->objFileSize);
  add_text_if_set(root, "objFileSHA1", d->objFileSHA1);
  add_text_if_set(root, "objFileSHA256", d->objFileSHA256);
  add_text_if_set(root, "objFileMD5", d->objFileMD5);
  add_number_if_set(root, "objFileTrueType", d->objFileTrueType);
  add_number_if_set(root, "objFileSubTrueType", d->objFileSubTrueType);
  add_text_if_set(root, "objFileModificationTime", d->objFileModificationTime);
  add_number_if_set(root, "objProcessPid", d->objProcessPid);
  add_text_if_set(root, "objCommandLine", d->objCommandLine);
  add_text_if_set(root, "objProcessUserName", d->objProcessUserName);
  add_text_if_set(root, "objProcessLaunchTime", d->objProcessLaunchTime);
  // Always present; any value other than 0 becomes true.
  cJSON_AddBoolToObject(root, "objFileRemoteAccess", d->objFileRemoteAccess != 0);
  add_text_if_set(root, "operation", d->operation);
  add_text_if_set(root, "detectionTime", d->detectionTime);
  add_text_if_set(root, "logDate", log_date[0] ? log_date : nullptr);
  if (char *add = additional_data(d)) {
    // The nested object goes in as a string, so its quotes are escaped and a reader has to parse
    // the value a second time. If it could not be built, the event goes out without this key.
    cJSON_AddStringToObject(root, "additionalData", add);
    cJSON_free(add);
  }
  // The tree holds its own copy by now.
  free(guid);

  char *text = cJSON_PrintUnformatted(root);
  if (text) {
    // Copied into out before the printed buffer is given back to cJSON.
    out = text;
    ZORQ_LOG(ZORQ_LOG_DEBUG, "[SuspEvt] Generated JSON -> %s", text);
    cJSON_free(text);
  } else {
    ZORQ_LOG(ZORQ_LOG_ERR, "[SuspEvt] JSON object creation failed!");
  }
  cJSON_Delete(root);
}

// The same conversion with the result returned by value; here too an empty string means failure.
std::string zorq_event_convert_feedback_metadata_to_json_string(zorq_feedback_metadata *d) {
  std::string out;
  zorq_event_convert_feedback_metadata_to_json_string(out, d);
  return out;
}
