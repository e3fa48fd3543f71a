// The records of one file scan and their family: the request a hook or scan
// module sends, the result scan control fills, their detection, object and
// error nodes, the on-demand scan records, the real-time scan module's
// filter and configuration (which the framework frees and copies), the
// pattern-version list and three small notices. Modules outside the system
// read these in place, so every offset is fixed (LP64).
#ifndef ZORQ_SCAN_H
#define ZORQ_SCAN_H

#include <stddef.h>
#include <stdint.h>

#include "nqio_plugin.h"
#include "zorq_config.h"

extern "C" {

// zorq_scan_request.option bits.
#define ZORQ_SCAN_OPTION_NO_OPEN_PATH 0x100u
#define ZORQ_SCAN_OPTION_ASYNC_COPY 0x1000u  // private copy queued by the real-time module: not scanned
// These are separate bits and can be combined, so test them with & and not with ==: a private copy
// forwarded by the deferred queue would carry 0x1000 | 0x8000 = 0x9000, which equals neither
// constant.
#define ZORQ_SCAN_OPTION_DEFERRED 0x8000u    // forwarded by the deferred-scan queue

// zorq_scan_request.flags bits (set by the sender).
#define ZORQ_SCAN_FLAG_NO_OPEN_PATH 0x1u
// These bits belong to flags and the ones above to option. Do not swap the words: the path bit is
// 0x1 here but 0x100 in option, so testing one constant against the other field misses the setting
// without any error.
#define ZORQ_SCAN_FLAG_NO_OPEN_ALT_PATH 0x8u

// Scan profiles.
enum {
  // The values start at 1, so a profile_type of 0 in a cleared record matches none of these
  // profiles.
  ZORQ_SCAN_PROFILE_REALTIME = 1,
  ZORQ_SCAN_PROFILE_MANUAL = 2,
  ZORQ_SCAN_PROFILE_SCHEDULED = 3,
};

// access_origin value of a file on a network directory.
#define ZORQ_SCAN_ACCESS_REMOTE 2

// The record mixes inline values with pointers to separately allocated memory, so copying it by
// assignment gives two records that share the same texts and plug-in. Releasing both would then
// free that memory twice. Hand a request on by passing the pointer, with one party left
// responsible for freeing it.
typedef struct zorq_scan_request {
  char vm_id[ZORQ_VM_ID_LEN];
  int16_t profile_type;
  int16_t scan_type;
  uint16_t event_kind;
  int16_t event_sub_kind;
  uint8_t access_origin;
  uint8_t path_style;
  uint8_t dos_drive;
  int32_t dos_name_offset;
  // The result keeps the low 32 bits of this value, so two tags that differ only above bit 31
  // become equal there. For example, 0x100000007 and 7 both arrive as 7. The cookie field is 64
  // bits wide in both records.
  int64_t tag;
  NQIOPlugIn *ioplugin;  // owned: released through its free slot, else free()
  int64_t cookie;
  uint8_t reserved88[8];
  uint32_t option;  // ZORQ_SCAN_OPTION_*
  char *path;
  char *path_extra;  // owned, not read by scan control
  char *alt_path;    // opened instead of path when set
  uint64_t size;
  int32_t pid;
  int32_t proc_attr;
  uint8_t reserved144[8];
  int64_t proc_chain_attr1;
  int64_t proc_chain_attr2;
  // A move must leave one owner. Once the result has the pointer, this field has to be NULL, or
  // freeing the request and the result would release the same text twice.
  char *container_id;  // moved into the result by scan control
  uint8_t reserved176[24];
  // Unsigned here, while the result's mtime, which takes this value, is signed. Nanosecond counts
  // up to 2^63 - 1 survive the change, which is about 292 years; larger ones would read as
  // negative.
  uint64_t file_time;
  uint8_t reserved208[8];
  int64_t aux216;
  int64_t aux224;
  uint8_t reserved232[56];
  char *process_image_path;
  uint32_t flags;  // ZORQ_SCAN_FLAG_*
  char *text304;
  char *text312;
} zorq_scan_request;

// These checks stop the build when an edit moves a field that outside modules read by offset. The
// compiler's own padding is part of the layout: dos_drive is one byte at 58, and dos_name_offset
// needs 4-byte alignment, so byte 59 is left unused and the offset is 60. Likewise option ends at
// 100 and the pointer after it starts at 104. A build with 4-byte pointers fails here too.
static_assert(sizeof(zorq_scan_request) == 320, "scan request is 320 bytes");
static_assert(offsetof(zorq_scan_request, profile_type) == 48, "profile_type");
static_assert(offsetof(zorq_scan_request, scan_type) == 50, "scan_type");
static_assert(offsetof(zorq_scan_request, event_kind) == 52, "event_kind");
static_assert(offsetof(zorq_scan_request, event_sub_kind) == 54, "event_sub_kind");
static_assert(offsetof(zorq_scan_request, access_origin) == 56, "access_origin");
static_assert(offsetof(zorq_scan_request, path_style) == 57, "path_style");
static_assert(offsetof(zorq_scan_request, dos_drive) == 58, "dos_drive");
static_assert(offsetof(zorq_scan_request, dos_name_offset) == 60, "dos_name_offset");
static_assert(offsetof(zorq_scan_request, tag) == 64, "tag");
static_assert(offsetof(zorq_scan_request, ioplugin) == 72, "ioplugin");
static_assert(offsetof(zorq_scan_request, cookie) == 80, "cookie");
static_assert(offsetof(zorq_scan_request, option) == 96, "option");
static_assert(offsetof(zorq_scan_request, path) == 104, "path");
static_assert(offsetof(zorq_scan_request, path_extra) == 112, "path_extra");
static_assert(offsetof(zorq_scan_request, alt_path) == 120, "alt_path");
static_assert(offsetof(zorq_scan_request, size) == 128, "size");
static_assert(offsetof(zorq_scan_request, pid) == 136, "pid");
static_assert(offsetof(zorq_scan_request, proc_attr) == 140, "proc_attr");
static_assert(offsetof(zorq_scan_request, proc_chain_attr1) == 152, "proc_chain_attr1");
static_assert(offsetof(zorq_scan_request, proc_chain_attr2) == 160, "proc_chain_attr2");
static_assert(offsetof(zorq_scan_request, container_id) == 168, "container_id");
static_assert(offsetof(zorq_scan_request, reserved176) == 176, "reserved176");
static_assert(offsetof(zorq_scan_request, file_time) == 200, "file_time");
static_assert(offsetof(zorq_scan_request, reserved208) == 208, "reserved208");
static_assert(offsetof(zorq_scan_request, aux216) == 216, "aux216");
static_assert(offsetof(zorq_scan_request, aux224) == 224, "aux224");
static_assert(offsetof(zorq_scan_request, reserved232) == 232, "reserved232");
static_assert(offsetof(zorq_scan_request, process_image_path) == 288, "process_image_path");
static_assert(offsetof(zorq_scan_request, flags) == 296, "flags");
static_assert(offsetof(zorq_scan_request, text304) == 304, "text304");
static_assert(offsetof(zorq_scan_request, text312) == 312, "text312");

// One detection, kept in a singly linked list in detection order.
typedef struct zorq_scan_virus_info {
  // Stored inline, with room for 63 characters and the ending NUL. A longer name has to be cut to
  // fit, since writing past the array would overwrite the inner_name pointer at offset 64.
  char name[64];
  char *inner_name;  // member of a compressed file; NULL for the file itself
  int32_t detect_type;
  int32_t major_type;
  // One byte each here, as in the result, but two bytes each in zorq_scan_detection_event. A value
  // above 255 loses its high byte when copied from there: 0x0101 would become 1.
  uint8_t action_1st;
  uint8_t action_2nd;
  int32_t result_1st;
  int32_t result_2nd;
  int64_t ctime;  // nanoseconds
  int64_t mtime;  // nanoseconds
  char *detected_sha1;
  // NULL ends the list. Read this pointer before freeing the node that holds it, because the
  // node's memory is gone afterwards.
  struct zorq_scan_virus_info *next;
} zorq_scan_virus_info;

static_assert(sizeof(zorq_scan_virus_info) == 128, "detection record is 128 bytes");
static_assert(offsetof(zorq_scan_virus_info, inner_name) == 64, "inner_name");
static_assert(offsetof(zorq_scan_virus_info, detect_type) == 72, "detect_type");
static_assert(offsetof(zorq_scan_virus_info, major_type) == 76, "major_type");
static_assert(offsetof(zorq_scan_virus_info, action_1st) == 80, "action_1st");
static_assert(offsetof(zorq_scan_virus_info, action_2nd) == 81, "action_2nd");
static_assert(offsetof(zorq_scan_virus_info, result_1st) == 84, "result_1st");
static_assert(offsetof(zorq_scan_virus_info, result_2nd) == 88, "result_2nd");
// result_2nd ends at 92, and the 8-byte ctime needs an offset divisible by 8, so the compiler
// leaves four bytes and places it at 96.
static_assert(offsetof(zorq_scan_virus_info, ctime) == 96, "ctime");
static_assert(offsetof(zorq_scan_virus_info, mtime) == 104, "mtime");
static_assert(offsetof(zorq_scan_virus_info, detected_sha1) == 112, "detected_sha1");
static_assert(offsetof(zorq_scan_virus_info, next) == 120, "next");

// Nodes form a list headed by the result's obj_info_list, with obj_info_last at its end and
// n_obj_info as its length. The three texts are separate pointers, so duplicating a node means
// duplicating its texts as well as its numbers.
typedef struct zorq_scan_object_info {
  char *name;  // in parentheses
  int32_t data_type;
  int32_t data_subtype;
  char *type_name;
  char *file_name;
  int32_t flag;
  struct zorq_scan_object_info *next;
} zorq_scan_object_info;

static_assert(sizeof(zorq_scan_object_info) == 48, "object-information record is 48 bytes");
static_assert(offsetof(zorq_scan_object_info, data_type) == 8, "data_type");
static_assert(offsetof(zorq_scan_object_info, data_subtype) == 12, "data_subtype");
static_assert(offsetof(zorq_scan_object_info, type_name) == 16, "type_name");
static_assert(offsetof(zorq_scan_object_info, file_name) == 24, "file_name");
static_assert(offsetof(zorq_scan_object_info, flag) == 32, "flag");
static_assert(offsetof(zorq_scan_object_info, next) == 40, "next");

// Nodes form the result's error_list. The code in a node belongs to that one entry and is separate
// from the result's single error_code field, so adding a node does not by itself set the field.
typedef struct zorq_scan_error_info {
  char *text;
  int32_t code;
  struct zorq_scan_error_info *next;
} zorq_scan_error_info;

static_assert(sizeof(zorq_scan_error_info) == 24, "error record is 24 bytes");
static_assert(offsetof(zorq_scan_error_info, code) == 8, "code");
static_assert(offsetof(zorq_scan_error_info, next) == 16, "next");

// A candidate detection of the scan; its texts belong to the result.
typedef struct zorq_scan_detection_event {
  char *name;
  char *long_name;
  char *type_name;
  uint16_t action_1st;
  uint16_t action_2nd;
  int32_t type_index;
  int32_t level;
  // Allocate 41 bytes for this text: a 20-byte digest gives two digits a byte, 40 in all, and the
  // ending NUL takes one more. The result's detected_sha1 may point at this memory, so replacing
  // or freeing the text leaves that pointer dangling unless it is reset too.
  char *sha1;  // 40 hexadecimal digits
} zorq_scan_detection_event;

static_assert(sizeof(zorq_scan_detection_event) == 48, "detection event is 48 bytes");
static_assert(offsetof(zorq_scan_detection_event, long_name) == 8, "long_name");
static_assert(offsetof(zorq_scan_detection_event, type_name) == 16, "type_name");
static_assert(offsetof(zorq_scan_detection_event, action_1st) == 24, "action_1st");
static_assert(offsetof(zorq_scan_detection_event, action_2nd) == 26, "action_2nd");
static_assert(offsetof(zorq_scan_detection_event, type_index) == 28, "type_index");
static_assert(offsetof(zorq_scan_detection_event, level) == 32, "level");
static_assert(offsetof(zorq_scan_detection_event, sha1) == 40, "sha1");

// Hash settings of one scan; wanted and computed bits: 1 MD5, 2 SHA-1, 4 SHA-256.
typedef struct SctrlHashConfig {
  uint32_t enabled;
  // A 32-bit limit beside a 64-bit file size. Compare the two as 64-bit values: a file of
  // 4294967297 bytes cut to 32 bits would look like 1 byte and pass under nearly any limit.
  uint32_t max_bytes;
  uint32_t wanted;
} SctrlHashConfig;

static_assert(sizeof(SctrlHashConfig) == 12, "hash settings are 12 bytes");

// Type of the callback that gives back a configuration reference. It takes void * so that the
// result can hold the reference without knowing the configuration's type.
typedef void (*zorq_config_release_func)(void *config);

// This number is part of the fixed layout. Three events of 48 bytes take 144, so the array at 752
// ends at 896, where hash_config begins. A fourth event would push hash_config to 944 and fail the
// offset checks.
#define ZORQ_SCAN_DETECTION_EVENTS 3
#define ZORQ_SHA1_LEN 20

// Ownership differs from pointer to pointer in this record. The texts, lists and binary digests
// belong to it, am_config_ref is a reference that must be given back, and time_info and
// detected_sha1 are borrowed. A plain structure copy would confuse these cases and lead to double
// frees, so use zorq_event_duplicate_scan_result to get a second result.
typedef struct zorq_scan_result {
  char vm_id[ZORQ_VM_ID_LEN];
  int16_t profile_type;
  // Unsigned here but signed in the request, so a request value of -1 copied across reads as
  // 65535. Compare the two after converting to one type.
  uint16_t scan_type;
  uint16_t event_kind;
  int16_t event_sub_kind;
  uint8_t access_origin;
  uint8_t path_style;
  // Room for four characters and the ending NUL. The array ends at offset 63, and one padding byte
  // follows before dos_name_offset at 64.
  char dos_name[5];
  int32_t dos_name_offset;
  char *path;
  char *alt_path;
  uint64_t file_size;
  uint32_t tag;  // low 32 bits of the request tag
  uint8_t reserved100[4];
  char *quarantine_id;
  uint64_t quarantine_size;
  int32_t quarantine_type;
  int32_t reserved124;
  // The count, head and tail have to change together. An empty list is 0, NULL, NULL. Appending A
  // and then B gives a count of 2, virus_list at A, A's next at B and virus_last at B; the tail
  // makes appending possible without a walk and keeps detection order. Removing the last remaining
  // node must also clear virus_last, or the next append would write into freed memory.
  int32_t n_virus_info;
  zorq_scan_virus_info *virus_list;
  zorq_scan_virus_info *virus_last;
  uint8_t active_action_enable;
  uint8_t action_1st;
  uint8_t action_2nd;
  uint8_t action_other;
  uint8_t action_generic;
  int8_t cpu_limit;
  uint8_t scanned;
  // Valid indexes are 0 to 16, so check a type number before using it here. The two tables are
  // adjacent: the first occupies 159 to 175 and the second starts at 176, so writing index 17 of
  // the first would change entry 0 of the second.
  uint8_t action_1st_by_type[17];
  uint8_t action_2nd_by_type[17];
  uint8_t reserved193[3];
  int32_t scan_status;
  int32_t error_code;
  int32_t action_1st_error;
  int32_t action_2nd_error;
  // Freeing the result leaves this record alone, so its maker must release it separately. The
  // pointer is of use only while that record lives, which is why a duplicate that may outlast the
  // scan does not carry it.
  void *time_info;  // scan control's timing record; never owned by the result
  int32_t max_layer;
  int32_t nr_unscannable;
  int32_t nr_other_error;
  int32_t nr_clean;
  int32_t nr_virus;
  int32_t nr_error;
  int32_t nr_action_error;
  int32_t nr_cleaned_in_archive;
  int32_t nr_action_deny;
  int32_t nr_action_quarantine;
  int32_t nr_virus_in_compressed_file;
  int32_t am_config_id;
  int64_t cookie;
  uint8_t xelo_enable;
  uint8_t reserved281[3];
  int32_t engine_type;
  char engine_version[64];
  char pattern_version[64];
  uint8_t sctrl_reserved[128];
  uint32_t scan_flags;
  int32_t true_type;
  int32_t sub_true_type;
  char *text560;
  char *text568;
  // Set this and am_config_release as a pair. A reference stored without its release function is
  // passed to free(), which is valid only for memory from the malloc family and would not lower a
  // reference count. A duplicate leaves the pair out, since giving back one reference twice would
  // take away someone else's.
  void *am_config_ref;                         // reference to the configuration in force
  zorq_config_release_func am_config_release;  // releases it; none: free()
  // Follows the same rule as the detection list: the count, head and tail describe one chain, and
  // all three change on an append or a removal. The error list below has its own set, so the lists
  // can be filled and emptied independently.
  int32_t n_obj_info;
  zorq_scan_object_info *obj_info_list;
  zorq_scan_object_info *obj_info_last;
  int32_t n_error_info;
  zorq_scan_error_info *error_list;
  zorq_scan_error_info *error_last;
  uint8_t reserved640[16];
  int64_t ctime;              // given to each new detection record, nanoseconds
  int64_t mtime;              // the request's file time, nanoseconds
  // Must not be freed through this field, because the event's sha1 is the owner. A deep copy
  // cannot keep this address either: it has to point at the matching text in its own detections,
  // or it would dangle once the source result is freed.
  const char *detected_sha1;  // borrowed from a detection event of this result
  int32_t process_pid;
  int32_t proc_attr;
  int64_t proc_chain_attr1;
  int64_t proc_chain_attr2;
  char *process_image_path;
  // Raw bytes with no ending NUL, so copy them by length with ZORQ_SHA1_LEN. A text copy would
  // stop at the first zero byte, or run past the end of the block if there were none.
  uint8_t *digest;  // owned, 20 bytes
  int32_t aggressiveness_level;
  int32_t aux724;
  int32_t aux728;
  int32_t so_submission_enabled;
  int32_t orlx_detection_level;
  // The first actions of levels 1 to 4 are in slots 0 to 3 and the second actions in slots 4 to 7,
  // so level L uses L - 1 and L + 3: level 3 uses slots 2 and 6. The remaining four slots serve
  // CDF and UDF. As 255 means no override, clearing the array to zero does not empty it; it would
  // set action 0 throughout. Fill it with 255 instead.
  uint8_t action_overrides[12];  // ORLX levels 1-4 first, then second; CDF; UDF; 255 none
  zorq_scan_detection_event detections[ZORQ_SCAN_DETECTION_EVENTS];
  SctrlHashConfig hash_config;
  // Uses the same bits as hash_config.wanted, so wanted & ~computed gives what is still missing.
  // With 7 wanted and 5 computed the answer is 2: MD5 and SHA-256 are done and SHA-1 is not. A bit
  // set here should go with a text in the matching field below.
  uint32_t hash_computed;
  char *file_md5;
  char *file_sha1;
  char *file_sha256;
  char *path_sha1;
  // The binary form is a separate block from the text in file_sha1, and the same holds for the
  // path pair. Changing one form does not update the other, so set or clear both together.
  uint8_t *file_sha1_bin;  // 20 bytes
  uint8_t *path_sha1_bin;  // 20 bytes
  char *container_id;
  int32_t corrupt_pe;
  int32_t nr_pacp;
  int32_t detected;
  int32_t top_action_status;
  int64_t aux984;
  int64_t aux992;
  uint8_t reserved1000[16];
  char *text1016;
  char *process_chain_info;  // JSON text
} zorq_scan_result;

static_assert(sizeof(zorq_scan_result) == 1032, "scan result is 1032 bytes");
static_assert(offsetof(zorq_scan_result, profile_type) == 48, "profile_type");
static_assert(offsetof(zorq_scan_result, scan_type) == 50, "scan_type");
static_assert(offsetof(zorq_scan_result, event_kind) == 52, "event_kind");
static_assert(offsetof(zorq_scan_result, event_sub_kind) == 54, "event_sub_kind");
static_assert(offsetof(zorq_scan_result, access_origin) == 56, "access_origin");
static_assert(offsetof(zorq_scan_result, path_style) == 57, "path_style");
static_assert(offsetof(zorq_scan_result, dos_name) == 58, "dos_name");
static_assert(offsetof(zorq_scan_result, dos_name_offset) == 64, "dos_name_offset");
static_assert(offsetof(zorq_scan_result, path) == 72, "path");
static_assert(offsetof(zorq_scan_result, alt_path) == 80, "alt_path");
static_assert(offsetof(zorq_scan_result, file_size) == 88, "file_size");
static_assert(offsetof(zorq_scan_result, tag) == 96, "tag");
static_assert(offsetof(zorq_scan_result, reserved100) == 100, "reserved100");
static_assert(offsetof(zorq_scan_result, quarantine_id) == 104, "quarantine_id");
static_assert(offsetof(zorq_scan_result, quarantine_size) == 112, "quarantine_size");
static_assert(offsetof(zorq_scan_result, quarantine_type) == 120, "quarantine_type");
static_assert(offsetof(zorq_scan_result, n_virus_info) == 128, "n_virus_info");
static_assert(offsetof(zorq_scan_result, virus_list) == 136, "virus_list");
static_assert(offsetof(zorq_scan_result, virus_last) == 144, "virus_last");
static_assert(offsetof(zorq_scan_result, active_action_enable) == 152, "active_action_enable");
static_assert(offsetof(zorq_scan_result, action_1st) == 153, "action_1st");
static_assert(offsetof(zorq_scan_result, action_2nd) == 154, "action_2nd");
static_assert(offsetof(zorq_scan_result, action_other) == 155, "action_other");
static_assert(offsetof(zorq_scan_result, action_generic) == 156, "action_generic");
static_assert(offsetof(zorq_scan_result, cpu_limit) == 157, "cpu_limit");
static_assert(offsetof(zorq_scan_result, scanned) == 158, "scanned");
static_assert(offsetof(zorq_scan_result, action_1st_by_type) == 159, "action_1st_by_type");
static_assert(offsetof(zorq_scan_result, action_2nd_by_type) == 176, "action_2nd_by_type");
static_assert(offsetof(zorq_scan_result, reserved193) == 193, "reserved193");
static_assert(offsetof(zorq_scan_result, scan_status) == 196, "scan_status");
static_assert(offsetof(zorq_scan_result, error_code) == 200, "error_code");
static_assert(offsetof(zorq_scan_result, action_1st_error) == 204, "action_1st_error");
static_assert(offsetof(zorq_scan_result, action_2nd_error) == 208, "action_2nd_error");
// action_2nd_error ends at 212 and a pointer needs 8-byte alignment, so four padding bytes precede
// this field.
static_assert(offsetof(zorq_scan_result, time_info) == 216, "time_info");
static_assert(offsetof(zorq_scan_result, max_layer) == 224, "max_layer");
static_assert(offsetof(zorq_scan_result, nr_unscannable) == 228, "nr_unscannable");
static_assert(offsetof(zorq_scan_result, nr_other_error) == 232, "nr_other_error");
static_assert(offsetof(zorq_scan_result, nr_clean) == 236, "nr_clean");
static_assert(offsetof(zorq_scan_result, nr_virus) == 240, "nr_virus");
static_assert(offsetof(zorq_scan_result, nr_error) == 244, "nr_error");
static_assert(offsetof(zorq_scan_result, nr_action_error) == 248, "nr_action_error");
static_assert(offsetof(zorq_scan_result, nr_cleaned_in_archive) == 252, "nr_cleaned_in_archive");
static_assert(offsetof(zorq_scan_result, nr_action_deny) == 256, "nr_action_deny");
static_assert(offsetof(zorq_scan_result, nr_action_quarantine) == 260, "nr_action_quarantine");
static_assert(offsetof(zorq_scan_result, nr_virus_in_compressed_file) == 264, "nr_virus_in_compressed_file");
static_assert(offsetof(zorq_scan_result, am_config_id) == 268, "am_config_id");
static_assert(offsetof(zorq_scan_result, cookie) == 272, "cookie");
static_assert(offsetof(zorq_scan_result, xelo_enable) == 280, "xelo_enable");
static_assert(offsetof(zorq_scan_result, reserved281) == 281, "reserved281");
static_assert(offsetof(zorq_scan_result, engine_type) == 284, "engine_type");
static_assert(offsetof(zorq_scan_result, engine_version) == 288, "engine_version");
static_assert(offsetof(zorq_scan_result, pattern_version) == 352, "pattern_version");
static_assert(offsetof(zorq_scan_result, sctrl_reserved) == 416, "sctrl_reserved");
static_assert(offsetof(zorq_scan_result, scan_flags) == 544, "scan_flags");
static_assert(offsetof(zorq_scan_result, true_type) == 548, "true_type");
static_assert(offsetof(zorq_scan_result, sub_true_type) == 552, "sub_true_type");
static_assert(offsetof(zorq_scan_result, text560) == 560, "text560");
static_assert(offsetof(zorq_scan_result, text568) == 568, "text568");
static_assert(offsetof(zorq_scan_result, am_config_ref) == 576, "am_config_ref");
static_assert(offsetof(zorq_scan_result, am_config_release) == 584, "am_config_release");
static_assert(offsetof(zorq_scan_result, n_obj_info) == 592, "n_obj_info");
static_assert(offsetof(zorq_scan_result, obj_info_list) == 600, "obj_info_list");
static_assert(offsetof(zorq_scan_result, obj_info_last) == 608, "obj_info_last");
static_assert(offsetof(zorq_scan_result, n_error_info) == 616, "n_error_info");
static_assert(offsetof(zorq_scan_result, error_list) == 624, "error_list");
static_assert(offsetof(zorq_scan_result, error_last) == 632, "error_last");
static_assert(offsetof(zorq_scan_result, ctime) == 656, "ctime");
static_assert(offsetof(zorq_scan_result, mtime) == 664, "mtime");
static_assert(offsetof(zorq_scan_result, detected_sha1) == 672, "detected_sha1");
static_assert(offsetof(zorq_scan_result, process_pid) == 680, "process_pid");
static_assert(offsetof(zorq_scan_result, proc_attr) == 684, "proc_attr");
static_assert(offsetof(zorq_scan_result, proc_chain_attr1) == 688, "proc_chain_attr1");
static_assert(offsetof(zorq_scan_result, proc_chain_attr2) == 696, "proc_chain_attr2");
static_assert(offsetof(zorq_scan_result, process_image_path) == 704, "process_image_path");
static_assert(offsetof(zorq_scan_result, digest) == 712, "digest");
static_assert(offsetof(zorq_scan_result, aggressiveness_level) == 720, "aggressiveness_level");
static_assert(offsetof(zorq_scan_result, aux724) == 724, "aux724");
static_assert(offsetof(zorq_scan_result, aux728) == 728, "aux728");
static_assert(offsetof(zorq_scan_result, so_submission_enabled) == 732, "so_submission_enabled");
static_assert(offsetof(zorq_scan_result, orlx_detection_level) == 736, "orlx_detection_level");
static_assert(offsetof(zorq_scan_result, action_overrides) == 740, "action_overrides");
static_assert(offsetof(zorq_scan_result, detections) == 752, "detections");
static_assert(offsetof(zorq_scan_result, hash_config) == 896, "hash_config");
// The checks reach into the nested structure because its members are read by offset from the
// result as well: 896 + 4 = 900 and 896 + 8 = 904. The structure's 12 bytes end at 908, where
// hash_computed follows with no gap.
static_assert(offsetof(zorq_scan_result, hash_config.max_bytes) == 900, "hash max_bytes");
static_assert(offsetof(zorq_scan_result, hash_config.wanted) == 904, "hash wanted");
static_assert(offsetof(zorq_scan_result, hash_computed) == 908, "hash_computed");
static_assert(offsetof(zorq_scan_result, file_md5) == 912, "file_md5");
static_assert(offsetof(zorq_scan_result, file_sha1) == 920, "file_sha1");
static_assert(offsetof(zorq_scan_result, file_sha256) == 928, "file_sha256");
static_assert(offsetof(zorq_scan_result, path_sha1) == 936, "path_sha1");
static_assert(offsetof(zorq_scan_result, file_sha1_bin) == 944, "file_sha1_bin");
static_assert(offsetof(zorq_scan_result, path_sha1_bin) == 952, "path_sha1_bin");
static_assert(offsetof(zorq_scan_result, container_id) == 960, "container_id");
static_assert(offsetof(zorq_scan_result, corrupt_pe) == 968, "corrupt_pe");
static_assert(offsetof(zorq_scan_result, nr_pacp) == 972, "nr_pacp");
static_assert(offsetof(zorq_scan_result, detected) == 976, "detected");
static_assert(offsetof(zorq_scan_result, top_action_status) == 980, "top_action_status");
static_assert(offsetof(zorq_scan_result, aux984) == 984, "aux984");
static_assert(offsetof(zorq_scan_result, aux992) == 992, "aux992");
static_assert(offsetof(zorq_scan_result, reserved1000) == 1000, "reserved1000");
static_assert(offsetof(zorq_scan_result, text1016) == 1016, "text1016");
static_assert(offsetof(zorq_scan_result, process_chain_info) == 1024, "process_chain_info");

// Synchronous on-demand scan.
typedef struct zorq_ods_sync_request {
  char *batch_id;
  char trace_id[48];
  // An agent value of 7, for example, arrives as 255. Readers have to handle that value besides 1
  // to 5, and must not use the field as a table index without a range check.
  int16_t action;  // 255 when the agent's action is outside 1..5
  // States how many slots of files hold paths to free, since the array has no end marker. While
  // filling the array, keep the count in step with the slots that are set or zeroed; a count that
  // runs ahead would make the free function read unset pointers.
  uint32_t file_count;
  char **files;  // file_count owned paths
} zorq_ods_sync_request;

static_assert(sizeof(zorq_ods_sync_request) == 72, "on-demand request is 72 bytes");
static_assert(offsetof(zorq_ods_sync_request, trace_id) == 8, "trace_id");
static_assert(offsetof(zorq_ods_sync_request, action) == 56, "action");
static_assert(offsetof(zorq_ods_sync_request, file_count) == 60, "file_count");
static_assert(offsetof(zorq_ods_sync_request, files) == 64, "files");

// A list with a head in the response but no stored tail, unlike the lists of the scan result.
// Appending in order means walking to the end or keeping a local tail while building.
typedef struct zorq_ods_sync_infected_file {
  char *path;
  char *virus_name;
  int32_t major_type;
  int32_t action;
  char *quarantine_id;
  int32_t event_code;
  struct zorq_ods_sync_infected_file *next;
} zorq_ods_sync_infected_file;

static_assert(sizeof(zorq_ods_sync_infected_file) == 48, "infected file is 48 bytes");
static_assert(offsetof(zorq_ods_sync_infected_file, virus_name) == 8, "virus_name");
static_assert(offsetof(zorq_ods_sync_infected_file, major_type) == 16, "major_type");
static_assert(offsetof(zorq_ods_sync_infected_file, action) == 20, "action");
static_assert(offsetof(zorq_ods_sync_infected_file, quarantine_id) == 24, "quarantine_id");
static_assert(offsetof(zorq_ods_sync_infected_file, event_code) == 32, "event_code");
static_assert(offsetof(zorq_ods_sync_infected_file, next) == 40, "next");

typedef struct zorq_ods_sync_response {
  char *text;
  uint8_t reserved8[48];
  uint32_t files_scanned;
  // Kept apart from the infected list, so adding or removing a node does not change this number.
  // Whoever edits the list updates both.
  uint32_t files_infected;
  uint8_t reserved64[8];
  zorq_ods_sync_infected_file *infected;
} zorq_ods_sync_response;

static_assert(sizeof(zorq_ods_sync_response) == 80, "on-demand response is 80 bytes");
static_assert(offsetof(zorq_ods_sync_response, reserved8) == 8, "reserved8");
static_assert(offsetof(zorq_ods_sync_response, files_scanned) == 56, "files_scanned");
static_assert(offsetof(zorq_ods_sync_response, files_infected) == 60, "files_infected");
static_assert(offsetof(zorq_ods_sync_response, reserved64) == 64, "reserved64");
static_assert(offsetof(zorq_ods_sync_response, infected) == 72, "infected");

// Freeing this pair frees both halves. To keep the request or the response beyond that, take its
// pointer and set the field to NULL first; the free functions accept NULL.
typedef struct zorq_convert_ods_sync_result {
  uint8_t reserved0[8];
  zorq_ods_sync_request *request;    // owned
  zorq_ods_sync_response *response;  // owned
} zorq_convert_ods_sync_result;

static_assert(sizeof(zorq_convert_ods_sync_result) == 24, "on-demand conversion is 24 bytes");
static_assert(offsetof(zorq_convert_ods_sync_result, request) == 8, "request");
static_assert(offsetof(zorq_convert_ods_sync_result, response) == 16, "response");

// Real-time scan filter (the real-time scan module's record).
typedef struct zorq_rtscan_list {
  // Counts slots, including empty ones. With a count of 3 and items "a", NULL, "b", a loop must go
  // through all three and skip the NULL; stopping there would lose "b".
  int32_t count;
  char **items;  // count owned texts; empty slots allowed
} zorq_rtscan_list;

static_assert(sizeof(zorq_rtscan_list) == 16, "filter list is 16 bytes");
static_assert(offsetof(zorq_rtscan_list, items) == 8, "items");

// Five lists of 16 bytes take 80, which puts the network-directory setting at 80. Its four bytes
// and four of end padding give 88. Assigning one filter to another shares the item arrays, so a
// second owner needs zorq_event_copy_rtscan_filter.
typedef struct zorq_rtscan_filter {
  zorq_rtscan_list include_ext;
  zorq_rtscan_list include_dir;
  zorq_rtscan_list exclude_ext;
  zorq_rtscan_list exclude_dir;
  zorq_rtscan_list exclude_proc;
  int32_t cfg_not_scan_network_directory;
} zorq_rtscan_filter;

static_assert(sizeof(zorq_rtscan_filter) == 88, "real-time filter is 88 bytes");
static_assert(offsetof(zorq_rtscan_filter, include_ext.items) == 8, "include_ext items");
static_assert(offsetof(zorq_rtscan_filter, include_dir) == 16, "include_dir");
static_assert(offsetof(zorq_rtscan_filter, include_dir.items) == 24, "include_dir items");
static_assert(offsetof(zorq_rtscan_filter, exclude_ext) == 32, "exclude_ext");
static_assert(offsetof(zorq_rtscan_filter, exclude_ext.items) == 40, "exclude_ext items");
static_assert(offsetof(zorq_rtscan_filter, exclude_dir) == 48, "exclude_dir");
static_assert(offsetof(zorq_rtscan_filter, exclude_dir.items) == 56, "exclude_dir items");
static_assert(offsetof(zorq_rtscan_filter, exclude_proc) == 64, "exclude_proc");
static_assert(offsetof(zorq_rtscan_filter, exclude_proc.items) == 72, "exclude_proc items");
static_assert(offsetof(zorq_rtscan_filter, cfg_not_scan_network_directory) == 80, "cfg_not_scan_network_directory");

// zorq_rtscan_config.options bits.
#define ZORQ_RTSCAN_OPT_REALTIME 0x1u  // some real-time index is 0 or more
#define ZORQ_RTSCAN_OPT_SENSOR 0x4u    // the VM configuration carries a sensor configuration

typedef struct zorq_rtscan_config {
  char vm_id[ZORQ_VM_ID_LEN];
  // Signed here, while the array functions below take an unsigned 64-bit count. Check for a
  // negative value before passing it on: -1 would become 18446744073709551615 and send the loop
  // far outside the array.
  int32_t n_filters;
  zorq_rtscan_filter **filters;  // n_filters owned filters
  // One entry for each hour of a week, 7 * 24 = 168. Weekday 2 at hour 13 is entry 2 * 24 + 13 =
  // 61, and weekday 6 at hour 23 is 167, the last one. Since 0 counts as a set index, hours
  // without a filter need a negative value; a table cleared to zero would select index 0 all week.
  int32_t realtime_index[168];   // weekday * 24 + hour
  // This and scheduled_index stand outside the weekly table and do not count towards
  // ZORQ_RTSCAN_OPT_REALTIME. A configuration with just one of these two set leaves that bit
  // clear.
  int32_t manual_index;
  int32_t scheduled_index;
  uint32_t options;  // ZORQ_RTSCAN_OPT_*
} zorq_rtscan_config;

static_assert(sizeof(zorq_rtscan_config) == 752, "real-time configuration is 752 bytes");
static_assert(offsetof(zorq_rtscan_config, n_filters) == 48, "n_filters");
static_assert(offsetof(zorq_rtscan_config, filters) == 56, "filters");
static_assert(offsetof(zorq_rtscan_config, realtime_index) == 64, "realtime_index");
static_assert(offsetof(zorq_rtscan_config, manual_index) == 736, "manual_index");
static_assert(offsetof(zorq_rtscan_config, scheduled_index) == 740, "scheduled_index");
static_assert(offsetof(zorq_rtscan_config, options) == 744, "options");

// On-demand command records; only these fields are the framework's.
typedef struct zorq_ods_cmd {
  uint8_t reserved0[56];
  zorq_rtscan_filter *filter;  // owned
  char *text;                  // owned
} zorq_ods_cmd;

// Offsets are checked but the size is not, because the framework claims just these fields of the
// record. Do not allocate or copy a command by sizeof(zorq_ods_cmd), which covers nothing beyond
// text.
static_assert(offsetof(zorq_ods_cmd, filter) == 56, "filter");
static_assert(offsetof(zorq_ods_cmd, text) == 64, "text");

typedef struct zorq_event_ods_cmd_result {
  uint8_t reserved0[16];
  zorq_rtscan_filter *filter;  // owned
} zorq_event_ods_cmd_result;

static_assert(offsetof(zorq_event_ods_cmd_result, filter) == 16, "filter");

typedef struct zorq_pattern_version {
  char display_name[64];
  int32_t major;
  int32_t minor;
  int32_t build;
  int64_t time;
  struct zorq_pattern_version *next;
} zorq_pattern_version;

// The three numbers end at 76 and time needs 8-byte alignment, so bytes 76 to 79 are padding here.
// zorq_engine_version names the same gap reserved76; its time is also at 80, but its three numbers
// are unsigned and it has no next pointer.
static_assert(sizeof(zorq_pattern_version) == 96, "pattern-version entry is 96 bytes");
static_assert(offsetof(zorq_pattern_version, major) == 64, "major");
static_assert(offsetof(zorq_pattern_version, minor) == 68, "minor");
static_assert(offsetof(zorq_pattern_version, build) == 72, "build");
static_assert(offsetof(zorq_pattern_version, time) == 80, "time");
static_assert(offsetof(zorq_pattern_version, next) == 88, "next");

// Scan control's engine version reply; the command handler reads it.
typedef struct zorq_engine_version {
  char name[64];
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  uint8_t reserved76[4];
  int64_t time;
} zorq_engine_version;

static_assert(sizeof(zorq_engine_version) == 88, "engine version reply is 88 bytes");
static_assert(offsetof(zorq_engine_version, major) == 64, "major");
static_assert(offsetof(zorq_engine_version, minor) == 68, "minor");
static_assert(offsetof(zorq_engine_version, build) == 72, "build");
static_assert(offsetof(zorq_engine_version, time) == 80, "time");

typedef struct zorq_hc_cat_common {
  int32_t state;
  char *text;
} zorq_hc_cat_common;

static_assert(sizeof(zorq_hc_cat_common) == 16, "health-check notice is 16 bytes");
static_assert(offsetof(zorq_hc_cat_common, text) == 8, "text");

typedef struct zorq_get_notifications {
  char *text1;
  char *text2;
} zorq_get_notifications;

static_assert(sizeof(zorq_get_notifications) == 16, "get-notifications notice is 16 bytes");
static_assert(offsetof(zorq_get_notifications, text2) == 8, "text2");

// The two texts are separate allocations, so release the notice with
// zorq_event_free_xelo_connection; a plain free() of the record would leak them.
typedef struct zorq_xelo_connection {
  int32_t connected;
  char *url;
  char *message;
} zorq_xelo_connection;

static_assert(sizeof(zorq_xelo_connection) == 24, "cloud-server notice is 24 bytes");
static_assert(offsetof(zorq_xelo_connection, url) == 8, "url");
static_assert(offsetof(zorq_xelo_connection, message) == 16, "message");

// Every free function accepts NULL; each serves as an event payload
// destructor.
zorq_scan_request *zorq_event_new_scan_request();
// Ends the request itself as well as what it owns, so the pointer is invalid afterwards. A sender
// that reuses its request calls the clear function between files and this one at the end.
void zorq_event_free_scan_request(zorq_scan_request *request);
// Frees what the request owns and leaves it as new, for a sender that
// reuses its request for the next file.
void zorq_event_clear_scan_request(zorq_scan_request *request);

zorq_scan_result *zorq_event_new_scan_result();
void zorq_event_free_scan_result(zorq_scan_result *result);
// A deep copy that owns everything it points at, or NULL (logged) when any
// part cannot be allocated. The copy holds no configuration reference and
// no timing record.
zorq_scan_result *zorq_event_duplicate_scan_result(const zorq_scan_result *result);
zorq_scan_result *zorq_event_free_top_virus_info(zorq_scan_result *result);
void zorq_event_free_virus_info(zorq_scan_result *result);

zorq_ods_sync_request *zorq_event_new_ods_sync_request();
void zorq_event_free_ods_sync_request(zorq_ods_sync_request *request);
zorq_ods_sync_infected_file *zorq_event_new_ods_sync_infected_file();
// Takes the head by value and so cannot reset the owner's field. After calling it on
// response->infected, set that field to NULL before freeing the response, or the nodes would be
// freed a second time.
zorq_ods_sync_infected_file *zorq_event_free_ods_sync_infected_files(zorq_ods_sync_infected_file *first);
zorq_ods_sync_response *zorq_event_new_ods_sync_response();
void zorq_event_free_ods_sync_response(zorq_ods_sync_response *response);
zorq_convert_ods_sync_result *zorq_event_new_convert_ods_sync_result();
void zorq_event_free_convert_ods_sync_result(zorq_convert_ods_sync_result *result);
void zorq_event_free_ods_cmd(zorq_ods_cmd *cmd);
void zorq_event_free_ods_cmd_result(zorq_event_ods_cmd_result *result);

void zorq_event_free_patterns_version(zorq_pattern_version *first);

void zorq_event_free_rtscan_filter(zorq_rtscan_filter *filter);
zorq_rtscan_filter *zorq_event_copy_rtscan_filter(const zorq_rtscan_filter *filter);
// The count is passed separately because the array carries no end marker. It must be the count the
// array was built with: a smaller one leaks filters, and a larger one reads past the end.
void zorq_event_free_rtscan_filters(zorq_rtscan_filter **filters, uint64_t count);
// The const covers the source's pointer slots, so this function cannot replace a filter in the
// source array, although the type does not mark the filters themselves as constant.
zorq_rtscan_filter **zorq_event_copy_rtscan_filters(zorq_rtscan_filter *const *filters, uint64_t count);
void zorq_event_free_rtscan_config(zorq_rtscan_config *config);

void zorq_event_free_hc_cat_common(zorq_hc_cat_common *notice);
void zorq_event_free_get_notifications(zorq_get_notifications *notice);
void zorq_event_free_xelo_connection(zorq_xelo_connection *notice);
}

#endif
