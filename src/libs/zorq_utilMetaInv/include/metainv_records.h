// The records of a metadata query between the query client and the metadata
// inventory module (0x419000): both sides read and write them in place, so
// their layouts are fixed to the byte (big-endian LP64 on the target).
#ifndef METAINV_RECORDS_H
#define METAINV_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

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

#endif
