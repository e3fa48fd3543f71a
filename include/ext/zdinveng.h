// The inventory engine: computes file metadata by calling back into its
// caller for digests and file types. The engine sees the query records only
// as opaque pointers handed through to the callbacks.
#ifndef ZDINVENG_H
#define ZDINVENG_H

#include <stdint.h>

extern "C" {

struct metadata_input_s;
struct metadata_output_s;

// 0 done or nothing to do; other codes are the helper's own.
typedef int (*zdinv_helper_func)(struct metadata_input_s *input, struct metadata_output_s *output, void *user_data);
typedef void (*zdinv_log_func)(int level, unsigned int line, const char *function, const char *file,
                               const char *message);

struct zdinv_init_record {
  zdinv_helper_func hash_helper;
  zdinv_helper_func file_type_helper;
  uint64_t reserved;  // all bits set by the caller
};

int zdinv_register_log_cb(zdinv_log_func relay);
int zdinv_init(const struct zdinv_init_record *record);
// The first non-zero helper result, else 0; negative before init.
int zdinv_query(struct metadata_input_s *input, struct metadata_output_s *output, void *user_data);
// Fills at most size bytes: version text (0..31), then 64-bit counters.
int zdinv_get_metrics(void *buffer, uint32_t size, uint32_t *out_length);
void zdinv_dump_metrics(void);
int zdinv_deinit(void);

enum { ZDINV_METRICS_SIZE = 192 };
}

#endif
