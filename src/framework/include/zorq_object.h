// Object and event records of the agent's sensor and behaviour-monitoring
// modules (files, processes, connections, DNS queries, memory regions, API
// calls, detection tags and the events built from them), the
// behaviour-monitor report and engine settings. Shared in place with outside
// modules, so the offsets are fixed (LP64). Texts and object pointers are
// owned by their record.
#ifndef ZORQ_OBJECT_H
#define ZORQ_OBJECT_H

#include <stddef.h>
#include <stdint.h>

#include <set>
#include <string>

#include "nqio_plugin.h"
#include "zorq_scan.h"

extern "C" {

// Tags are numbered apart from the other records. In the object records, the tag and the event
// header the version word stands at offset 0, so a reader can look at it before relying on the
// layout behind it. zorq_bm_report_event_t has no such word and begins with am_config_id.
#define ZORQ_OBJECT_VERSION 1
#define ZORQ_OBJECT_TAG_VERSION 2

typedef struct zorq_object_file_t {
  uint32_t version;
  uint64_t size;
  uint32_t flags;
  char *path;
  // Signed here, while Linux's uid_t and gid_t are unsigned 32-bit. An id above 2147483647
  // therefore shows as a negative number: 4294967294 is stored as -2. Cast back to the unsigned
  // type before comparing with a system value or printing it.
  int32_t uid;
  int32_t gid;
  char *username;
  char *groupname;
  uint64_t ctime;
  uint64_t mtime;
  // The three digests are raw bytes behind pointers, with no length stored beside them, so a
  // reader has to know the sizes. A digest may contain a zero byte and has no terminator, so
  // string functions such as strlen or strdup would cut it short or run past its end.
  uint8_t *md5;     // 16 bytes
  uint8_t *sha1;    // 20 bytes
  uint8_t *sha256;  // 32 bytes
} zorq_object_file_t;

// The size check catches an added or widened field, the offset checks catch a reordering. Swapping
// uid and mtime, for instance, would move fields without a word from the code that uses them by
// name, but stops the build here. The 4 bytes between version and size are alignment padding, and
// pointers must be 8 bytes wide for the sums to hold.
static_assert(sizeof(zorq_object_file_t) == 96, "file object is 96 bytes");
static_assert(offsetof(zorq_object_file_t, size) == 8, "size");
static_assert(offsetof(zorq_object_file_t, flags) == 16, "flags");
static_assert(offsetof(zorq_object_file_t, path) == 24, "path");
static_assert(offsetof(zorq_object_file_t, uid) == 32, "uid");
static_assert(offsetof(zorq_object_file_t, gid) == 36, "gid");
static_assert(offsetof(zorq_object_file_t, username) == 40, "username");
static_assert(offsetof(zorq_object_file_t, groupname) == 48, "groupname");
static_assert(offsetof(zorq_object_file_t, ctime) == 56, "ctime");
static_assert(offsetof(zorq_object_file_t, mtime) == 64, "mtime");
static_assert(offsetof(zorq_object_file_t, md5) == 72, "md5");
static_assert(offsetof(zorq_object_file_t, sha1) == 80, "sha1");
static_assert(offsetof(zorq_object_file_t, sha256) == 88, "sha256");

// Describes one process by value and by owned texts, with the real and the effective identity kept
// as separate groups of id and name. The names are separate allocations even when both identities
// are the same user, because the record owns each text on its own.
typedef struct zorq_object_process_t {
  uint32_t version;
  int32_t sid;
  int32_t ppid;
  int32_t pid;
  int32_t tid;
  char *cid;  // container id
  // Stored inline, so there is nothing to free and no pointer to replace. With its terminator it
  // holds at most 15 characters. It has the same size as process_name in the behaviour-monitor
  // report, so a name that fits here also fits there.
  char name[16];
  char *cmdline;
  uint64_t ctime;
  uint64_t mtime;
  // Belongs to this process record. A file object that is also needed as an event's object or
  // targetFile must be a second object, since two owners of one pointer would release it twice.
  zorq_object_file_t *image;
  int32_t ruid;
  int32_t rgid;
  char *rusername;
  char *rgroupname;
  int32_t euid;
  int32_t egid;
  char *eusername;
  char *egroupname;
} zorq_object_process_t;

static_assert(sizeof(zorq_object_process_t) == 128, "process object is 128 bytes");
static_assert(offsetof(zorq_object_process_t, sid) == 4, "sid");
static_assert(offsetof(zorq_object_process_t, ppid) == 8, "ppid");
static_assert(offsetof(zorq_object_process_t, pid) == 12, "pid");
static_assert(offsetof(zorq_object_process_t, tid) == 16, "tid");
// tid ends at byte 20, and the pointer after it needs a multiple of 8, which leaves 4 bytes of
// padding before cid. A new 32-bit field placed there would keep every offset, but outside modules
// built with the old layout would not know of it.
static_assert(offsetof(zorq_object_process_t, cid) == 24, "cid");
static_assert(offsetof(zorq_object_process_t, name) == 32, "name");
static_assert(offsetof(zorq_object_process_t, cmdline) == 48, "cmdline");
static_assert(offsetof(zorq_object_process_t, ctime) == 56, "ctime");
static_assert(offsetof(zorq_object_process_t, mtime) == 64, "mtime");
static_assert(offsetof(zorq_object_process_t, image) == 72, "image");
static_assert(offsetof(zorq_object_process_t, ruid) == 80, "ruid");
static_assert(offsetof(zorq_object_process_t, rgid) == 84, "rgid");
static_assert(offsetof(zorq_object_process_t, rusername) == 88, "rusername");
static_assert(offsetof(zorq_object_process_t, rgroupname) == 96, "rgroupname");
static_assert(offsetof(zorq_object_process_t, euid) == 104, "euid");
static_assert(offsetof(zorq_object_process_t, egid) == 108, "egid");
static_assert(offsetof(zorq_object_process_t, eusername) == 112, "eusername");
static_assert(offsetof(zorq_object_process_t, egroupname) == 120, "egroupname");

// The addresses are owned texts rather than binary address structures, so their length does not
// depend on family and both ends are handled as strings. The four 16-bit numbers fill bytes 4 to
// 12, then 4 bytes of padding align localAddr at 16.
typedef struct zorq_object_netconn_t {
  uint32_t version;
  uint16_t family;
  uint16_t protocol;
  uint16_t localPort;
  uint16_t remotePort;
  char *localAddr;
  char *remoteAddr;
} zorq_object_netconn_t;

static_assert(sizeof(zorq_object_netconn_t) == 32, "connection object is 32 bytes");
static_assert(offsetof(zorq_object_netconn_t, family) == 4, "family");
static_assert(offsetof(zorq_object_netconn_t, protocol) == 6, "protocol");
static_assert(offsetof(zorq_object_netconn_t, localPort) == 8, "localPort");
static_assert(offsetof(zorq_object_netconn_t, remotePort) == 10, "remotePort");
static_assert(offsetof(zorq_object_netconn_t, localAddr) == 16, "localAddr");
static_assert(offsetof(zorq_object_netconn_t, remoteAddr) == 24, "remoteAddr");

typedef struct zorq_object_dnsquery_t {
  uint32_t version;
  char *queryPath;
} zorq_object_dnsquery_t;

static_assert(sizeof(zorq_object_dnsquery_t) == 16, "DNS query object is 16 bytes");
static_assert(offsetof(zorq_object_dnsquery_t, queryPath) == 8, "queryPath");

typedef struct zorq_object_memory_t {
  uint32_t version;
  // The bounds are 64-bit numbers, not pointers: they describe addresses in the process being
  // reported and must not be dereferenced here.
  uint64_t start;
  uint64_t end;
  uint64_t flags;
  uint32_t type;
  uint32_t mode;
  zorq_object_file_t *file;  // mapped file
} zorq_object_memory_t;

static_assert(sizeof(zorq_object_memory_t) == 48, "memory object is 48 bytes");
static_assert(offsetof(zorq_object_memory_t, start) == 8, "start");
static_assert(offsetof(zorq_object_memory_t, end) == 16, "end");
static_assert(offsetof(zorq_object_memory_t, flags) == 24, "flags");
static_assert(offsetof(zorq_object_memory_t, type) == 32, "type");
static_assert(offsetof(zorq_object_memory_t, mode) == 36, "mode");
static_assert(offsetof(zorq_object_memory_t, file) == 40, "file");

#define ZORQ_APICALL_ARGS 6

typedef struct zorq_object_apicall_t {
  uint32_t version;
  int32_t apiType;
  int32_t apiId;
  int32_t hookNum;
  char *apiName;
  // The slots are texts, and the record has no field for how many of them are in use. Code that
  // walks them has to go by ZORQ_APICALL_ARGS and look at each pointer.
  char *args[ZORQ_APICALL_ARGS];
  char *rv;
} zorq_object_apicall_t;

static_assert(sizeof(zorq_object_apicall_t) == 80, "API call object is 80 bytes");
static_assert(offsetof(zorq_object_apicall_t, apiType) == 4, "apiType");
static_assert(offsetof(zorq_object_apicall_t, apiId) == 8, "apiId");
static_assert(offsetof(zorq_object_apicall_t, hookNum) == 12, "hookNum");
static_assert(offsetof(zorq_object_apicall_t, apiName) == 16, "apiName");
static_assert(offsetof(zorq_object_apicall_t, args) == 24, "args");
// Follows from the array: args starts at 24 and takes 6 * 8 = 48 bytes, so rv lands at 72. Raising
// ZORQ_APICALL_ARGS moves rv and the record's size, and both checks then fail.
static_assert(offsetof(zorq_object_apicall_t, rv) == 72, "rv");

// A detection label; a tag owns the rest of its list.
typedef struct zorq_object_tag {
  uint32_t version;
  uint32_t evtID;
  char *evtName;
  char *provider;
  char *cves;
  char *mitreTactics;
  char *mitreTechniques;
  char *extraData;
  // Because a tag owns what follows it, two lists must not share a tail, and a tag must be
  // unlinked from its old list before it is put into another. Closing the list into a ring would
  // leave a walk along next without an end.
  struct zorq_object_tag *next;
  char *behaviorType;
  uint32_t action;
  uint32_t rating;
} zorq_object_tag;

static_assert(sizeof(zorq_object_tag) == 80, "tag object is 80 bytes");
static_assert(offsetof(zorq_object_tag, evtID) == 4, "evtID");
static_assert(offsetof(zorq_object_tag, evtName) == 8, "evtName");
static_assert(offsetof(zorq_object_tag, provider) == 16, "provider");
static_assert(offsetof(zorq_object_tag, cves) == 24, "cves");
static_assert(offsetof(zorq_object_tag, mitreTactics) == 32, "mitreTactics");
static_assert(offsetof(zorq_object_tag, mitreTechniques) == 40, "mitreTechniques");
static_assert(offsetof(zorq_object_tag, extraData) == 48, "extraData");
static_assert(offsetof(zorq_object_tag, next) == 56, "next");
static_assert(offsetof(zorq_object_tag, behaviorType) == 64, "behaviorType");
static_assert(offsetof(zorq_object_tag, action) == 72, "action");
static_assert(offsetof(zorq_object_tag, rating) == 76, "rating");

// Head of every event record.
typedef struct zorq_object_common {
  // The header is the first member of the event records, so an event and its header have the same
  // address. Code that knows just the header can read opType and the other common words through a
  // zorq_object_common pointer, whichever event follows.
  uint32_t version;
  uint32_t opType;
  uint64_t opTime;
  char uuid[ZORQ_VM_ID_LEN];
  void *buffer;                    // attached buffer
  // Must match the way buffer was allocated. A buffer from new[] or from a library's own allocator
  // needs its release function set here, because an empty slot means free().
  void (*buffer_free)(void *buf);  // none: free()
  uint32_t flags;
  // Gives a name to the 4 bytes that would otherwise be padding before the 8-byte pointer, so that
  // they are a member of the shared layout.
  uint32_t reserved84;
  NQIOPlugIn *ioplugin;  // released through its free slot, else free()
  uint8_t reserved96[8];
} zorq_object_common;

static_assert(sizeof(zorq_object_common) == 104, "event header is 104 bytes");
// The gap from uuid at 16 to buffer at 64 leaves 48 bytes, so ZORQ_VM_ID_LEN can be 41 to 48
// without moving buffer. The report's vm_id narrows this range further.
static_assert(offsetof(zorq_object_common, opType) == 4, "opType");
static_assert(offsetof(zorq_object_common, opTime) == 8, "opTime");
static_assert(offsetof(zorq_object_common, uuid) == 16, "uuid");
static_assert(offsetof(zorq_object_common, buffer) == 64, "buffer");
static_assert(offsetof(zorq_object_common, buffer_free) == 72, "buffer_free");
static_assert(offsetof(zorq_object_common, flags) == 80, "flags");
static_assert(offsetof(zorq_object_common, reserved84) == 84, "reserved84");
static_assert(offsetof(zorq_object_common, ioplugin) == 88, "ioplugin");
static_assert(offsetof(zorq_object_common, reserved96) == 96, "reserved96");

// Before the exec the object is still a file; in the post-exec record the same slot at offset 112
// holds a process. Both records are 136 bytes, so neither size nor offsets tell them apart: the
// receiver must know the event's kind before it picks the type to read through.
typedef struct zorq_process_exec_pre_t {
  zorq_object_common header;
  zorq_object_process_t *subject;
  zorq_object_file_t *object;
  zorq_object_file_t *targetFile;
  zorq_object_tag *tag;
} zorq_process_exec_pre_t;

typedef struct zorq_process_exec_post_t {
  zorq_object_common header;
  zorq_object_process_t *subject;
  zorq_object_process_t *object;
  zorq_object_file_t *targetFile;
  zorq_object_tag *tag;
} zorq_process_exec_post_t;

// Same layout as the terminate event, with the acting process as subject and the affected one as
// object. They are two owned records even where both describe the same process.
typedef struct zorq_process_clone_t {
  zorq_object_common header;
  zorq_object_process_t *subject;
  zorq_object_process_t *object;
  zorq_object_tag *tag;
} zorq_process_clone_t;

typedef struct zorq_process_mmap_t {
  zorq_object_common header;
  zorq_object_process_t *subject;
  zorq_object_file_t *object;
  zorq_object_tag *tag;
} zorq_process_mmap_t;

typedef struct zorq_process_terminate_t {
  zorq_object_common header;
  zorq_object_process_t *subject;
  zorq_object_process_t *object;
  zorq_object_tag *tag;
} zorq_process_terminate_t;

// Has no subject or object, so its tag sits at 104, where the process events with a subject keep
// that pointer. The tag's offset differs between event types (104, 120, 128 or 144), so it cannot
// be reached through the header alone.
typedef struct zorq_process_common_t {
  zorq_object_common header;
  zorq_object_tag *tag;
} zorq_process_common_t;

// Types of the source and target objects of a suspicious-process event.
enum {
  // Zero is a real type, so a type word left at zero says "text", not "no object". The enum has no
  // name and the fields that hold it are plain uint32_t, so the compiler will not warn when a
  // switch over them misses a value.
  ZORQ_OBJECT_TYPE_TEXT = 0,  // also 8 and 9: a plain buffer holding a text
  ZORQ_OBJECT_TYPE_FILE = 1,
  ZORQ_OBJECT_TYPE_PROCESS = 2,
  ZORQ_OBJECT_TYPE_NETCONN = 3,
  ZORQ_OBJECT_TYPE_DNSQUERY = 4,
  ZORQ_OBJECT_TYPE_MEMORY = 5,
  ZORQ_OBJECT_TYPE_APICALL = 6,
  ZORQ_OBJECT_TYPE_TAG = 7,
  ZORQ_OBJECT_TYPE_TEXT8 = 8,
  ZORQ_OBJECT_TYPE_TEXT9 = 9,
};

typedef struct zorq_process_suspicious_t {
  zorq_object_common header;
  uint32_t evtType;
  uint32_t accessType;
  zorq_object_process_t *owner;
  // The sole record of what the void pointers below lead to. A type and its pointer have to be
  // changed together: with targetType 3 target is a zorq_object_netconn_t, with 0, 8 or 9 it is a
  // character buffer. A stale type would make a reader, or the release, treat one record as
  // another.
  uint32_t targetType;  // ZORQ_OBJECT_TYPE_*
  uint32_t srcType;
  void *target;
  void *source;
  zorq_object_tag *tag;
} zorq_process_suspicious_t;

typedef struct zorq_network_event_t {
  zorq_object_common header;
  zorq_object_process_t *subject;
  zorq_object_netconn_t *object;
  zorq_object_tag *tag;
} zorq_network_event_t;

typedef struct zorq_dnsquery_event_t {
  zorq_object_common header;
  zorq_object_process_t *subject;
  zorq_object_dnsquery_t *object;
  zorq_object_tag *tag;
} zorq_dnsquery_event_t;

typedef struct zorq_file_common_t {
  zorq_object_common header;
  // The record ends with the scan request and has no tag pointer, so code written for tagged
  // events does not apply to it.
  zorq_object_process_t *subject;
  zorq_scan_request *request;  // allocated with the event
} zorq_file_common_t;

// zorq_file_common_t header flag: the container rule is off for this file.
#define ZORQ_FILE_COMMON_NO_CONTAINER_RULE 0x100u

// With the 104-byte header a multiple of 8, the first pointer follows without padding and the rest
// are plain sums: 104 + 4 * 8 = 136 for this event, 104 + 3 * 8 = 128 for those with three
// pointers. A change in the header shifts these figures for the events below too.
static_assert(sizeof(zorq_process_exec_pre_t) == 136, "pre-exec event is 136 bytes");
static_assert(offsetof(zorq_process_exec_pre_t, subject) == 104, "subject");
static_assert(offsetof(zorq_process_exec_pre_t, object) == 112, "object");
static_assert(offsetof(zorq_process_exec_pre_t, targetFile) == 120, "targetFile");
static_assert(offsetof(zorq_process_exec_pre_t, tag) == 128, "tag");
static_assert(sizeof(zorq_process_exec_post_t) == 136, "post-exec event is 136 bytes");
static_assert(offsetof(zorq_process_exec_post_t, subject) == 104, "subject");
static_assert(offsetof(zorq_process_exec_post_t, object) == 112, "object");
static_assert(offsetof(zorq_process_exec_post_t, targetFile) == 120, "targetFile");
static_assert(offsetof(zorq_process_exec_post_t, tag) == 128, "tag");
static_assert(sizeof(zorq_process_clone_t) == 128, "clone event is 128 bytes");
static_assert(offsetof(zorq_process_clone_t, subject) == 104, "subject");
static_assert(offsetof(zorq_process_clone_t, object) == 112, "object");
static_assert(offsetof(zorq_process_clone_t, tag) == 120, "tag");
static_assert(sizeof(zorq_process_mmap_t) == 128, "mmap event is 128 bytes");
static_assert(offsetof(zorq_process_mmap_t, subject) == 104, "subject");
static_assert(offsetof(zorq_process_mmap_t, object) == 112, "object");
static_assert(offsetof(zorq_process_mmap_t, tag) == 120, "tag");
static_assert(sizeof(zorq_process_terminate_t) == 128, "terminate event is 128 bytes");
static_assert(offsetof(zorq_process_terminate_t, subject) == 104, "subject");
static_assert(offsetof(zorq_process_terminate_t, object) == 112, "object");
static_assert(offsetof(zorq_process_terminate_t, tag) == 120, "tag");
static_assert(sizeof(zorq_process_common_t) == 112, "process common event is 112 bytes");
static_assert(offsetof(zorq_process_common_t, tag) == 104, "tag");
static_assert(sizeof(zorq_process_suspicious_t) == 152, "suspicious event is 152 bytes");
// Two words at 104 and 108 and two more at 120 and 124 pair up around owner, so no padding arises
// and the record ends at 144 + 8 = 152.
static_assert(offsetof(zorq_process_suspicious_t, evtType) == 104, "evtType");
static_assert(offsetof(zorq_process_suspicious_t, accessType) == 108, "accessType");
static_assert(offsetof(zorq_process_suspicious_t, owner) == 112, "owner");
static_assert(offsetof(zorq_process_suspicious_t, targetType) == 120, "targetType");
static_assert(offsetof(zorq_process_suspicious_t, srcType) == 124, "srcType");
static_assert(offsetof(zorq_process_suspicious_t, target) == 128, "target");
static_assert(offsetof(zorq_process_suspicious_t, source) == 136, "source");
static_assert(offsetof(zorq_process_suspicious_t, tag) == 144, "tag");
static_assert(sizeof(zorq_network_event_t) == 128, "network event is 128 bytes");
static_assert(offsetof(zorq_network_event_t, subject) == 104, "subject");
static_assert(offsetof(zorq_network_event_t, object) == 112, "object");
static_assert(offsetof(zorq_network_event_t, tag) == 120, "tag");
static_assert(sizeof(zorq_dnsquery_event_t) == 128, "DNS query event is 128 bytes");
static_assert(offsetof(zorq_dnsquery_event_t, subject) == 104, "subject");
static_assert(offsetof(zorq_dnsquery_event_t, object) == 112, "object");
static_assert(offsetof(zorq_dnsquery_event_t, tag) == 120, "tag");
static_assert(sizeof(zorq_file_common_t) == 120, "file event is 120 bytes");
static_assert(offsetof(zorq_file_common_t, subject) == 104, "subject");
static_assert(offsetof(zorq_file_common_t, request) == 112, "request");

// Behaviour-monitor detection report.
typedef struct zorq_bm_report_event_t {
  // A flat record that mixes inline arrays with owned texts. It does not start with
  // zorq_object_common, so it must not be passed to code that expects an event header.
  int32_t am_config_id;
  char vm_id[ZORQ_VM_ID_LEN];
  char *policy_id;
  uint8_t reserved64[4];
  // Inline like pattern_version below: with the terminator they take 15 and 19 characters, and a
  // longer version text must be cut before it is copied in. The odd-looking sizes add up, 68 + 16
  // = 84 and 84 + 20 = 104, which brings section_id to an 8-byte boundary without padding.
  char engine_version[16];
  char pattern_version[20];
  char *section_id;
  char process_name[16];
  char *infected_path;
  char *command_line;
  char *target;
  int32_t target_type;  // 1: a file
  int32_t action;
  int32_t action_result;
  int32_t error_code;
  int32_t uid;
  int32_t gid;
  char *user_name;
  char *group_name;
  // The digests in this report are declared as texts, while zorq_object_file_t keeps raw bytes.
  // They need converting on the way; copying the pointer would hand out data without a terminator.
  char *file_md5;
  char *file_sha1;
  char *file_sha256;
  char *cve;
  char *mitre;
  char *malware_name;
  char *text240;
  char *text248;
  char *text256;
  int32_t aggressiveness_level;
  int32_t target_true_type;
  int32_t target_sub_true_type;
  int64_t target_mtime;
  int32_t obj_pid;
  char *obj_command_line;
  char *obj_user_name;
  int32_t obj_launch_time;
  char *target_md5;
  char *target_sha1;
  char *target_sha256;
  char *process_chain_info;
} zorq_bm_report_event_t;

static_assert(sizeof(zorq_bm_report_event_t) == 352, "behaviour-monitor report is 352 bytes");
// From 4 to policy_id at 56 the array has room for 45 to 52 bytes. Together with the 41 to 48 that
// the event header allows, ZORQ_VM_ID_LEN must lie between 45 and 48, or one of the two layouts
// breaks.
static_assert(offsetof(zorq_bm_report_event_t, vm_id) == 4, "vm_id");
static_assert(offsetof(zorq_bm_report_event_t, policy_id) == 56, "policy_id");
static_assert(offsetof(zorq_bm_report_event_t, reserved64) == 64, "reserved64");
static_assert(offsetof(zorq_bm_report_event_t, engine_version) == 68, "engine_version");
static_assert(offsetof(zorq_bm_report_event_t, pattern_version) == 84, "pattern_version");
static_assert(offsetof(zorq_bm_report_event_t, section_id) == 104, "section_id");
static_assert(offsetof(zorq_bm_report_event_t, process_name) == 112, "process_name");
static_assert(offsetof(zorq_bm_report_event_t, infected_path) == 128, "infected_path");
static_assert(offsetof(zorq_bm_report_event_t, command_line) == 136, "command_line");
static_assert(offsetof(zorq_bm_report_event_t, target) == 144, "target");
static_assert(offsetof(zorq_bm_report_event_t, target_type) == 152, "target_type");
static_assert(offsetof(zorq_bm_report_event_t, action) == 156, "action");
static_assert(offsetof(zorq_bm_report_event_t, action_result) == 160, "action_result");
static_assert(offsetof(zorq_bm_report_event_t, error_code) == 164, "error_code");
static_assert(offsetof(zorq_bm_report_event_t, uid) == 168, "uid");
static_assert(offsetof(zorq_bm_report_event_t, gid) == 172, "gid");
static_assert(offsetof(zorq_bm_report_event_t, user_name) == 176, "user_name");
static_assert(offsetof(zorq_bm_report_event_t, group_name) == 184, "group_name");
static_assert(offsetof(zorq_bm_report_event_t, file_md5) == 192, "file_md5");
static_assert(offsetof(zorq_bm_report_event_t, file_sha1) == 200, "file_sha1");
static_assert(offsetof(zorq_bm_report_event_t, file_sha256) == 208, "file_sha256");
static_assert(offsetof(zorq_bm_report_event_t, cve) == 216, "cve");
static_assert(offsetof(zorq_bm_report_event_t, mitre) == 224, "mitre");
static_assert(offsetof(zorq_bm_report_event_t, malware_name) == 232, "malware_name");
static_assert(offsetof(zorq_bm_report_event_t, text240) == 240, "text240");
// text248 is held in place by its neighbours: text240 covers 240 to 248 and text256 starts at 256,
// which leaves exactly one pointer between them.
static_assert(offsetof(zorq_bm_report_event_t, text256) == 256, "text256");
static_assert(offsetof(zorq_bm_report_event_t, aggressiveness_level) == 264, "aggressiveness_level");
static_assert(offsetof(zorq_bm_report_event_t, target_true_type) == 268, "target_true_type");
static_assert(offsetof(zorq_bm_report_event_t, target_sub_true_type) == 272, "target_sub_true_type");
// The three 32-bit words before it end at 276, and the 64-bit time needs a multiple of 8, hence 4
// bytes of padding. The same happens after obj_pid and after obj_launch_time, which precede
// pointers.
static_assert(offsetof(zorq_bm_report_event_t, target_mtime) == 280, "target_mtime");
static_assert(offsetof(zorq_bm_report_event_t, obj_pid) == 288, "obj_pid");
static_assert(offsetof(zorq_bm_report_event_t, obj_command_line) == 296, "obj_command_line");
static_assert(offsetof(zorq_bm_report_event_t, obj_user_name) == 304, "obj_user_name");
static_assert(offsetof(zorq_bm_report_event_t, obj_launch_time) == 312, "obj_launch_time");
static_assert(offsetof(zorq_bm_report_event_t, target_md5) == 320, "target_md5");
static_assert(offsetof(zorq_bm_report_event_t, target_sha1) == 328, "target_sha1");
static_assert(offsetof(zorq_bm_report_event_t, target_sha256) == 336, "target_sha256");
static_assert(offsetof(zorq_bm_report_event_t, process_chain_info) == 344, "process_chain_info");

// C linkage rules out overloads, so each type has functions under its own name. A record is given
// back through the Free function of its own type: plain free() would release the struct and lose
// the texts and objects it owns.
zorq_object_file_t *ZORQObjectFileAlloc();
zorq_object_process_t *ZORQObjectProcessAlloc();
zorq_object_netconn_t *ZORQObjectNetConnAlloc();
zorq_object_dnsquery_t *ZORQObjectDNSQueryAlloc();
zorq_object_memory_t *ZORQObjectMemoryAlloc();
zorq_object_apicall_t *ZORQObjectAPICallAlloc();
zorq_object_tag *ZORQObjectTagAlloc();

// Owned members go with their record, so the caller must not release a process's image or a memory
// region's file separately while the record still points to it. A member handed over to another
// record must first be taken out of this one.
void ZORQObjectFileFree(zorq_object_file_t *obj);
void ZORQObjectProcessFree(zorq_object_process_t *obj);
void ZORQObjectNetConnFree(zorq_object_netconn_t *obj);
void ZORQObjectDNSQueryFree(zorq_object_dnsquery_t *obj);
void ZORQObjectMemoryFree(zorq_object_memory_t *obj);
void ZORQObjectAPICallFree(zorq_object_apicall_t *obj);
// Pass the head of the list. Freeing from the middle leaves the tag before it with a next that
// points to released memory.
void ZORQObjectTagFree(zorq_object_tag *tag);  // and the rest of its list

// Ownership keeps two events from carrying the same tag, which is why a tag needed in a second
// event has to be cloned.
zorq_object_tag *ZORQObjectTagClone(const zorq_object_tag *tag);
// Takes an array of n pointers, not n tags in a row. The const covers the pointers in the array;
// by its type the tags themselves are not const.
zorq_object_tag *ZORQObjectTagArrayClone(zorq_object_tag *const *tags, uint64_t n);

// The version is the caller's choice, as different event records share this header. The bool
// result has to be checked before the header is used.
bool ZORQObjectCommonInit(zorq_object_common *header, uint32_t version);
// For the header's contents. The header has no allocation of its own, since it lies at the start
// of the event, so the memory itself is released with the event.
void ZORQObjectCommonUninit(zorq_object_common *header);

zorq_process_exec_pre_t *ZORQProcessExecPreAlloc();
zorq_process_exec_post_t *ZORQProcessExecPostAlloc();
zorq_process_clone_t *ZORQProcessCloneAlloc();
zorq_process_mmap_t *ZORQProcessMmapAlloc();
zorq_process_terminate_t *ZORQProcessTerminateAlloc();
zorq_process_common_t *ZORQProcessCommonAlloc();
zorq_process_suspicious_t *ZORQProcessSuspiciousAlloc();
zorq_network_event_t *ZORQNetworkEventAlloc();
zorq_dnsquery_event_t *ZORQDNSQueryEventAlloc();
zorq_file_common_t *ZORQFileCommonAlloc();

// The argument's type decides how the members are taken apart. A cast between events of equal size
// would compile, yet a pre-exec object would then be treated as a process instead of a file.
void ZORQProcessExecPreFree(zorq_process_exec_pre_t *evt);
void ZORQProcessExecPostFree(zorq_process_exec_post_t *evt);
void ZORQProcessCloneFree(zorq_process_clone_t *evt);
void ZORQProcessMmapFree(zorq_process_mmap_t *evt);
void ZORQProcessTerminateFree(zorq_process_terminate_t *evt);
void ZORQProcessCommonFree(zorq_process_common_t *evt);
// Relies on targetType and srcType matching what target and source hold at this moment, as void
// pointers say nothing about their objects.
void ZORQProcessSuspiciousFree(zorq_process_suspicious_t *evt);
void ZORQNetworkEventFree(zorq_network_event_t *evt);
void ZORQDNSQueryEventFree(zorq_dnsquery_event_t *evt);
void ZORQFileCommonFree(zorq_file_common_t *evt);

// Dumps log at the debug level only and return their argument.
zorq_object_file_t *ZORQObjectFileDump(zorq_object_file_t *obj);
zorq_object_process_t *ZORQObjectProcessDump(zorq_object_process_t *obj);
zorq_object_netconn_t *ZORQObjectNetConnDump(zorq_object_netconn_t *obj);
zorq_object_dnsquery_t *ZORQObjectDNSQueryDump(zorq_object_dnsquery_t *obj);
zorq_object_memory_t *ZORQObjectMemoryDump(zorq_object_memory_t *obj);
zorq_object_apicall_t *ZORQObjectAPICallDump(zorq_object_apicall_t *obj);
zorq_object_tag *ZORQObjectTagDump(zorq_object_tag *tag);
zorq_process_exec_pre_t *ZORQProcessExecPreDump(zorq_process_exec_pre_t *evt);
zorq_process_exec_post_t *ZORQProcessExecPostDump(zorq_process_exec_post_t *evt);
zorq_process_clone_t *ZORQProcessCloneDump(zorq_process_clone_t *evt);
zorq_process_mmap_t *ZORQProcessMmapDump(zorq_process_mmap_t *evt);
zorq_process_terminate_t *ZORQProcessTerminateDump(zorq_process_terminate_t *evt);
// The result is the pointer passed in, not a copy, so it brings no second release.
// zorq_process_common_t has no dump function of its own; its tag can go through ZORQObjectTagDump.
zorq_process_suspicious_t *ZORQProcessSuspiciousDump(zorq_process_suspicious_t *evt);
zorq_network_event_t *ZORQNetworkEventDump(zorq_network_event_t *evt);
zorq_dnsquery_event_t *ZORQDNSQueryEventDump(zorq_dnsquery_event_t *evt);
zorq_file_common_t *ZORQFileCommonDump(zorq_file_common_t *evt);

zorq_bm_report_event_t *zorq_event_bm_report_new();
void zorq_event_bm_report_free(zorq_bm_report_event_t *report);
}

// Behaviour-monitor engine settings (not shared in place).
struct zorq_bmengine_config {
  // The number fields have no initialisers, so a freshly declared local config holds indeterminate
  // values in them, while the set starts empty. Run zorq_bm_config_init before reading any of
  // them.
  uint8_t enabled;
  uint8_t report_enabled;
  uint8_t path_exclusion_enabled;
  int32_t detection_level;
  int32_t prevention_level;
  // Adding a path twice keeps one entry. Paths are compared character by character, so "/opt/a"
  // and "/opt/a/" are two entries. This C++ member also means that the struct must be constructed
  // normally and must not be cleared with memset or duplicated with memcpy.
  std::set<std::string> path_exclusions;
};

bool zorq_bm_config_init(zorq_bmengine_config *config);
// The source comes first, the reverse of memcpy's order. dst has to be a constructed object, not
// raw memory, because of its set.
bool zorq_bm_config_copy(const zorq_bmengine_config *src, zorq_bmengine_config *dst);

#endif
