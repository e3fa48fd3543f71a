// The records of a metadata query between the query client and the metadata
// inventory module (0x419000): both sides read and write them in place, so
// their layouts are fixed to the byte (big-endian LP64 on the target).
#ifndef METAINV_RECORDS_H
#define METAINV_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "nqio_plugin.h"

enum {
  ZORQ_MODULE_ID_METAINV = 0x419000,
  ZORQ_EVENT_METAINV_QUERY = 0x419001,
  ZORQ_EVENT_METAINV_QUERY_CREDENTIAL = 0x419002,
  ZORQ_EVENT_METAINV_QUERY_PROCESS = 0x419003,
  ZORQ_EVENT_METAINV_QUERY_PROCESS_TABLE = 0x419005,
};

// Result bits, the same in queryFlags and resultFlags.
enum {
  METAINV_FLAG_FILE_SIZE = 0x1,
  METAINV_FLAG_SHA1 = 0x2,
  METAINV_FLAG_SHA256 = 0x4,
  METAINV_FLAG_MD5 = 0x8,
  METAINV_FLAG_SIGNERS = 0x10,
  METAINV_FLAG_PATH_SHA1 = 0x20,
  METAINV_FLAG_FILE_TYPE = 0x100,
};

enum { ZDINV_STATUS_OK = 0 };

// Header (version 1, body size 72) and body.
struct metadata_input_s {
  uint32_t version;
  uint32_t body_size;
  uint64_t context;  // the caller's context word; scan control: its zorq_scan_result (vm_id first)
  char *path;        // lent
  uint64_t zero;
  uint64_t file_size;
  uint64_t mtime_ns;
  uint64_t spare1;
  uint64_t spare2;
  uint32_t seven;
  uint32_t object_kind;
  uint32_t queryFlags;
  uint32_t pad;
};
static_assert(sizeof(metadata_input_s) == 80, "input record is 8 + 72 bytes");
static_assert(offsetof(metadata_input_s, context) == 8, "context");
static_assert(offsetof(metadata_input_s, path) == 16, "path");
static_assert(offsetof(metadata_input_s, file_size) == 32, "file_size");
static_assert(offsetof(metadata_input_s, mtime_ns) == 40, "mtime_ns");
static_assert(offsetof(metadata_input_s, seven) == 64, "seven");
static_assert(offsetof(metadata_input_s, object_kind) == 68, "object_kind");
static_assert(offsetof(metadata_input_s, queryFlags) == 72, "queryFlags");

// Header (version 1, body size 160) and body.
struct metadata_output_s {
  uint32_t version;
  uint32_t body_size;
  uint32_t resultFlags;
  uint32_t pad0;
  uint64_t file_size;
  uint8_t unread16[24];
  uint8_t sha1[20];
  uint8_t sha256[32];
  uint8_t md5[16];
  uint8_t path_sha1[20];
  uint32_t signer_count;
  uint32_t pad1;
  char *signers;  // signer_count entries of 257 bytes; array-new, owned by the client object
  int32_t file_type;
  int32_t file_subtype;
  uint32_t unread152;
  uint32_t cache_existence;
};
static_assert(sizeof(metadata_output_s) == 168, "output record is 8 + 160 bytes");
static_assert(offsetof(metadata_output_s, resultFlags) == 8, "resultFlags");
static_assert(offsetof(metadata_output_s, file_size) == 16, "file_size");
static_assert(offsetof(metadata_output_s, sha1) == 48, "sha1");
static_assert(offsetof(metadata_output_s, sha256) == 68, "sha256");
static_assert(offsetof(metadata_output_s, md5) == 100, "md5");
static_assert(offsetof(metadata_output_s, path_sha1) == 116, "path_sha1");
static_assert(offsetof(metadata_output_s, signer_count) == 136, "signer_count");
static_assert(offsetof(metadata_output_s, signers) == 144, "signers");
static_assert(offsetof(metadata_output_s, file_type) == 152, "file_type");
static_assert(offsetof(metadata_output_s, file_subtype) == 156, "file_subtype");
static_assert(offsetof(metadata_output_s, cache_existence) == 164, "cache_existence");

struct MetaUtilUserData_t {
  NQIOPlugIn *io;               // lent, or none
  unsigned long *engine_handle; // lent cell of the caller's engine handle, or none
};
static_assert(sizeof(MetaUtilUserData_t) == 16, "user data is 16 bytes");
static_assert(offsetof(MetaUtilUserData_t, engine_handle) == 8, "engine_handle");

// Payload of 0x419001; every pointer is lent from the client object.
struct zorq_metainv_query {
  int32_t rc;
  uint32_t pad;
  metadata_input_s *input;
  metadata_output_s *output;
  MetaUtilUserData_t *user_data;
  uint32_t *control;  // bit 0: ignore the hash size limit
};
static_assert(sizeof(zorq_metainv_query) == 40, "query payload is 40 bytes");
static_assert(offsetof(zorq_metainv_query, input) == 8, "input");
static_assert(offsetof(zorq_metainv_query, output) == 16, "output");
static_assert(offsetof(zorq_metainv_query, user_data) == 24, "user_data");
static_assert(offsetof(zorq_metainv_query, control) == 32, "control");

enum { METAINV_CONTROL_IGNORE_SIZE_LIMIT = 0x1 };

// Payload of 0x419002 (lent): the client fills the keys, the module the names.
struct MetaUtilQueryCredentialOption_t {
  std::map<int, std::string> *uid_map;
  std::map<int, std::string> *gid_map;
};
static_assert(sizeof(MetaUtilQueryCredentialOption_t) == 16, "credential option is two pointers");

// The caller's description of one file query.
struct MetaUtilQueryOption_t {
  uint32_t reserved;
  uint32_t wanted;        // goes to queryFlags
  uint32_t object_kind;   // input body 60
  uint32_t control;       // the object's query control word
  uint64_t context;       // input body 0
  char *path;             // lent
  uint64_t file_size;
  uint64_t mtime_ns;
  uint64_t spare1;
  uint64_t spare2;
};
static_assert(sizeof(MetaUtilQueryOption_t) == 64, "query option is 64 bytes");
static_assert(offsetof(MetaUtilQueryOption_t, wanted) == 4, "wanted");
static_assert(offsetof(MetaUtilQueryOption_t, object_kind) == 8, "object_kind");
static_assert(offsetof(MetaUtilQueryOption_t, control) == 12, "control");
static_assert(offsetof(MetaUtilQueryOption_t, context) == 16, "context");
static_assert(offsetof(MetaUtilQueryOption_t, path) == 24, "path");
static_assert(offsetof(MetaUtilQueryOption_t, file_size) == 32, "file_size");
static_assert(offsetof(MetaUtilQueryOption_t, mtime_ns) == 40, "mtime_ns");
static_assert(offsetof(MetaUtilQueryOption_t, spare1) == 48, "spare1");
static_assert(offsetof(MetaUtilQueryOption_t, spare2) == 56, "spare2");

// Kinds of a process query.
enum METAINV_PROC_QUERY {
  METAINV_PROC_ACTIVE_META = 0,
  METAINV_PROC_PAST_META = 1,
  METAINV_PROC_PARENT_META = 2,
  METAINV_PROC_PAST_TREE = 3,
  METAINV_PROC_PARENT_TREE = 4,
  METAINV_PROC_ACTIVE_PARENT = 5,
  METAINV_PROC_ACTIVE_PARENT_TREE = 6,
  METAINV_PROC_ACTIVE_PAST = 7,
  METAINV_PROC_ACTIVE_PAST_TREE = 8,
  METAINV_PROC_BY_ID = 9,
};

// Names one process; exec id and create time count only for METAINV_PROC_BY_ID.
struct process_info_descriptor_t {
  uint32_t reserved;  // never set by the client
  int32_t pid;
  uint64_t exec_id;
  uint64_t create_time;
};
static_assert(sizeof(process_info_descriptor_t) == 24, "process descriptor is 24 bytes");
static_assert(offsetof(process_info_descriptor_t, pid) == 4, "pid");
static_assert(offsetof(process_info_descriptor_t, exec_id) == 8, "exec_id");
static_assert(offsetof(process_info_descriptor_t, create_time) == 16, "create_time");

struct image_metadata_t {
  std::string text;
};

// One process as the answering module describes it. Not pinned: it holds
// standard strings, whose layout is the C++ library's, so the fixed
// 128-byte form of reference-counted strings cannot hold; client and
// answering module are built together with the same library.
struct MetaUtilProcessData_t {
  uint32_t process_id = 0;
  uint32_t reserved_word = 0;
  std::string process_name;
  image_metadata_t image_metadata;
  uint64_t reserved1 = 0;
  uint64_t reserved2 = 0;
  std::string reserved_text;
  std::string command_line;
  uint64_t launch_time_ns = 0;
  uint64_t reserved3 = 0;
  uint8_t reserved_flag = 0;
  std::string image_file_path;
  uint64_t image_mtime_ns = 0;
  uint64_t image_file_size = 0;
  process_info_descriptor_t descriptor{};
};

// Payload of 0x419003; both pointers are lent from the caller.
struct zorq_metainv_process_query {
  int32_t rc;     // written by the answering module
  uint32_t kind;  // METAINV_PROC_QUERY
  const process_info_descriptor_t *descriptor;
  std::vector<MetaUtilProcessData_t> *processes;
};
static_assert(sizeof(zorq_metainv_process_query) == 24, "process query payload is 24 bytes");
static_assert(offsetof(zorq_metainv_process_query, kind) == 4, "kind");
static_assert(offsetof(zorq_metainv_process_query, descriptor) == 8, "descriptor");
static_assert(offsetof(zorq_metainv_process_query, processes) == 16, "processes");

#endif
