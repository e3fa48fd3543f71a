// Clean-up requests and artifact reports of the damage clean-up engine, and
// the suspicious-object feedback record sent to the agent as JSON. Shared in
// place with outside modules, so the offsets are fixed (LP64).
#ifndef ZORQ_CLEANUP_H
#define ZORQ_CLEANUP_H

#include <stddef.h>
#include <stdint.h>

#include <string>

struct cJSON;

extern "C" {

// zorq_hxr_input_t.artifact_actions bits.
#define ZORQ_HXR_FILE_BACKUP 0x1u
#define ZORQ_HXR_FOLDER_BACKUP 0x2u

typedef struct zorq_hxr_input_t {
  char *triggerer;
  char *event_guid;  // set by the caller
  uint64_t trigger_time;
  uint32_t artifact_actions;  // ZORQ_HXR_*
  int32_t subject_pid;
  int32_t object_type;  // 1 file, 0 otherwise
  char *object_url;
  char *object_filepath;
  int32_t object_pid;
} zorq_hxr_input_t;

static_assert(sizeof(zorq_hxr_input_t) == 64, "clean-up request is 64 bytes");
static_assert(offsetof(zorq_hxr_input_t, event_guid) == 8, "event_guid");
static_assert(offsetof(zorq_hxr_input_t, trigger_time) == 16, "trigger_time");
static_assert(offsetof(zorq_hxr_input_t, artifact_actions) == 24, "artifact_actions");
static_assert(offsetof(zorq_hxr_input_t, subject_pid) == 28, "subject_pid");
static_assert(offsetof(zorq_hxr_input_t, object_type) == 32, "object_type");
static_assert(offsetof(zorq_hxr_input_t, object_url) == 40, "object_url");
static_assert(offsetof(zorq_hxr_input_t, object_filepath) == 48, "object_filepath");
static_assert(offsetof(zorq_hxr_input_t, object_pid) == 56, "object_pid");

typedef struct zorq_hxr_artifact_t {
  char *file_name;
  int32_t action;  // 1 file backup, else folder backup
  int32_t status;
  int64_t ctime;
  int64_t atime;
  int64_t wtime;
  char *path;
  char *hash;
} zorq_hxr_artifact_t;

static_assert(sizeof(zorq_hxr_artifact_t) == 56, "artifact record is 56 bytes");
static_assert(offsetof(zorq_hxr_artifact_t, action) == 8, "action");
static_assert(offsetof(zorq_hxr_artifact_t, status) == 12, "status");
static_assert(offsetof(zorq_hxr_artifact_t, ctime) == 16, "ctime");
static_assert(offsetof(zorq_hxr_artifact_t, atime) == 24, "atime");
static_assert(offsetof(zorq_hxr_artifact_t, wtime) == 32, "wtime");
static_assert(offsetof(zorq_hxr_artifact_t, path) == 40, "path");
static_assert(offsetof(zorq_hxr_artifact_t, hash) == 48, "hash");

// Belongs to the caller, with its artifacts.
typedef struct zorq_hxr_feedback_t {
  zorq_hxr_input_t *input;
  char *pattern_version;
  char *artifact_folder;
  char *engine_version;
  uint32_t n_artifacts;
  zorq_hxr_artifact_t *artifacts;
} zorq_hxr_feedback_t;

static_assert(sizeof(zorq_hxr_feedback_t) == 48, "artifact report is 48 bytes");
static_assert(offsetof(zorq_hxr_feedback_t, pattern_version) == 8, "pattern_version");
static_assert(offsetof(zorq_hxr_feedback_t, artifact_folder) == 16, "artifact_folder");
static_assert(offsetof(zorq_hxr_feedback_t, engine_version) == 24, "engine_version");
static_assert(offsetof(zorq_hxr_feedback_t, n_artifacts) == 32, "n_artifacts");
static_assert(offsetof(zorq_hxr_feedback_t, artifacts) == 40, "artifacts");

typedef struct zorq_feedback_metadata {
  char *eventGUID;
  char *infectedFilePath;
  char *policyId;
  char *sectionId;
  char *target;
  char *fileSha1;
  char *fileSha256;
  char *fileMd5;
  char *commandLine;
  char *objFileBaseName;
  char *objFilePath;
  char *objFileSize;
  char *objFileSHA1;
  char *objFileSHA256;
  char *objFileMD5;
  char *objFileModificationTime;
  char *objCommandLine;
  char *objProcessUserName;
  char *objProcessLaunchTime;
  char *operation;
  char *detectionTime;
  uint32_t scanType;
  uint32_t targetType;
  uint32_t vantorMaturityValue;
  uint32_t vantorPrevalenceValue;
  uint32_t objFileTrueType;
  uint32_t objFileSubTrueType;
  uint32_t objProcessPid;
  uint8_t objFileRemoteAccess;
  struct cJSON *processChainInfo;  // owned
  char *orlxDetails;               // JSON text
  char *hxrDetails;                // JSON text
} zorq_feedback_metadata;

static_assert(sizeof(zorq_feedback_metadata) == 224, "feedback record is 224 bytes");
static_assert(offsetof(zorq_feedback_metadata, infectedFilePath) == 8, "infectedFilePath");
static_assert(offsetof(zorq_feedback_metadata, policyId) == 16, "policyId");
static_assert(offsetof(zorq_feedback_metadata, sectionId) == 24, "sectionId");
static_assert(offsetof(zorq_feedback_metadata, target) == 32, "target");
static_assert(offsetof(zorq_feedback_metadata, fileSha1) == 40, "fileSha1");
static_assert(offsetof(zorq_feedback_metadata, fileSha256) == 48, "fileSha256");
static_assert(offsetof(zorq_feedback_metadata, fileMd5) == 56, "fileMd5");
static_assert(offsetof(zorq_feedback_metadata, commandLine) == 64, "commandLine");
static_assert(offsetof(zorq_feedback_metadata, objFileBaseName) == 72, "objFileBaseName");
static_assert(offsetof(zorq_feedback_metadata, objFilePath) == 80, "objFilePath");
static_assert(offsetof(zorq_feedback_metadata, objFileSize) == 88, "objFileSize");
static_assert(offsetof(zorq_feedback_metadata, objFileSHA1) == 96, "objFileSHA1");
static_assert(offsetof(zorq_feedback_metadata, objFileSHA256) == 104, "objFileSHA256");
static_assert(offsetof(zorq_feedback_metadata, objFileMD5) == 112, "objFileMD5");
static_assert(offsetof(zorq_feedback_metadata, objFileModificationTime) == 120, "objFileModificationTime");
static_assert(offsetof(zorq_feedback_metadata, objCommandLine) == 128, "objCommandLine");
static_assert(offsetof(zorq_feedback_metadata, objProcessUserName) == 136, "objProcessUserName");
static_assert(offsetof(zorq_feedback_metadata, objProcessLaunchTime) == 144, "objProcessLaunchTime");
static_assert(offsetof(zorq_feedback_metadata, operation) == 152, "operation");
static_assert(offsetof(zorq_feedback_metadata, detectionTime) == 160, "detectionTime");
static_assert(offsetof(zorq_feedback_metadata, scanType) == 168, "scanType");
static_assert(offsetof(zorq_feedback_metadata, targetType) == 172, "targetType");
static_assert(offsetof(zorq_feedback_metadata, vantorMaturityValue) == 176, "vantorMaturityValue");
static_assert(offsetof(zorq_feedback_metadata, vantorPrevalenceValue) == 180, "vantorPrevalenceValue");
static_assert(offsetof(zorq_feedback_metadata, objFileTrueType) == 184, "objFileTrueType");
static_assert(offsetof(zorq_feedback_metadata, objFileSubTrueType) == 188, "objFileSubTrueType");
static_assert(offsetof(zorq_feedback_metadata, objProcessPid) == 192, "objProcessPid");
static_assert(offsetof(zorq_feedback_metadata, objFileRemoteAccess) == 196, "objFileRemoteAccess");
static_assert(offsetof(zorq_feedback_metadata, processChainInfo) == 200, "processChainInfo");
static_assert(offsetof(zorq_feedback_metadata, orlxDetails) == 208, "orlxDetails");
static_assert(offsetof(zorq_feedback_metadata, hxrDetails) == 216, "hxrDetails");

zorq_hxr_input_t *zorq_event_parse_json_to_hxr_input_t(const char *json);
void zorq_event_free_hxr_input_t(zorq_hxr_input_t *input);
// A new JSON text for the caller to free, or NULL.
char *zorq_event_convert_hxr_artifact_info_to_json_char(const zorq_hxr_feedback_t *feedback);
int zorq_event_hxr_construct_feedback_metadata(char *json, const char *event_guid);
void zorq_event_free_feedback_metadata(zorq_feedback_metadata *data);
}

// The "SuspiciousLogEvent" JSON text of a feedback record; empty on failure.
std::string zorq_event_convert_feedback_metadata_to_json_string(zorq_feedback_metadata *data);
void zorq_event_convert_feedback_metadata_to_json_string(std::string &out, zorq_feedback_metadata *data);

#endif
