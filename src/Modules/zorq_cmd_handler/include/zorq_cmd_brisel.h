// The suspicious-object list files that scan control hands to the engine,
// built from a global document. Below the conversion, which calls it; the
// action codes come from zorq_cmd_action.h.
#ifndef ZORQ_CMD_BRISEL_H
#define ZORQ_CMD_BRISEL_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "am_global_config.h"

// One list entry.
typedef struct brisel_config {
  uint32_t filter_crc;
  int32_t source_type;
  int32_t detected_action;
  uint8_t reserved12[4];
  int64_t expire_time;
  uint8_t sha1[20];
  char rule_name[17];
  uint8_t reserved61[3];
} brisel_config;
static_assert(sizeof(brisel_config) == 64, "list entry is 64 bytes");
static_assert(offsetof(brisel_config, filter_crc) == 0, "filter_crc");
static_assert(offsetof(brisel_config, source_type) == 4, "source_type");
static_assert(offsetof(brisel_config, detected_action) == 8, "detected_action");
static_assert(offsetof(brisel_config, expire_time) == 16, "expire_time");
static_assert(offsetof(brisel_config, sha1) == 24, "sha1");
static_assert(offsetof(brisel_config, rule_name) == 44, "rule_name");

// Builds and writes both list files from the document's suspicious objects;
// false when one could not be written.
bool convert_brisel_list_config(ZdaPluginAm::CAmGlobalConfig &doc, int *changed);
// 0, or the negated error number when the list file could not be written,
// put in place or (for no entries) removed; the list in use is then as it
// was.
int write_brisel_list_data(const char *tmp_path, const char *dat_path, const std::vector<brisel_config> &entries,
                           int *changed);

#endif
