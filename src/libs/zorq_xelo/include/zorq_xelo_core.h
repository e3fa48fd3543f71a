// The cloud reputation client's context, server list, check thread and
// fail-open switch. Lock order: the context's config mutex, then the
// context mutex or the fail-open mutex, then the process-wide apply mutex
// of set_server_config; the check thread takes no config mutex.
#ifndef ZORQ_XELO_CORE_H
#define ZORQ_XELO_CORE_H

#include <glib.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "orlx_api.h"
#include "xelo_handler.h"
#include "zorq_config.h"
#include "zorq_xelo.h"

extern "C" {

typedef struct zorq_xelo_time {
  int64_t sec;
  int64_t usec;
} zorq_xelo_time;

typedef struct zorq_xelo_server {
  char *url;  // normalised, owned
  zorq_xelo_time switched;
  volatile int errors;  // atomic
  int retries;
  zorq_xelo_time last_check;
  int status;
  uint32_t detail;
  int global;
} zorq_xelo_server;

typedef struct zorq_xelo_ctx {
  NQ_XELO_HANDLE handle;
  XELO_GLOBAL_CONFIG_EX global_config;
  XELO_SERVER_CONFIG_EX server_config;
  zorq_xelo_purge_cache_func purge_cache;
  volatile int m_running;
  uint32_t m_terminated;  // under m_mutex
  GList *server_list;     // of zorq_xelo_server*, owned
  zorq_xelo_server global_server;
  zorq_xelo_server *current;  // a list entry or &global_server
  volatile int query_errors;  // atomic
  GThread *m_thread;
  pthread_cond_t m_cond;  // on the monotonic clock
  pthread_mutex_t m_mutex;
  zorq_global_config copy;  // owned strings: see zorq_xelo_set_config
  int32_t try_update;
  volatile int m_thread_ended;  // atomic: the thread function returned
  int config_applied;           // the copy was applied successfully
  int set_config_calls;
  int set_config_skips;
  pthread_mutex_t m_config_mutex;  // serialises the table's calls on the context
} zorq_xelo_ctx;

typedef struct zorq_xelo_failopen_t {
  int32_t count;
  int32_t active;
  uint64_t window_start;  // seconds, 0 none
  pthread_mutex_t *mutex;
} zorq_xelo_failopen_t;

static_assert(sizeof(zorq_xelo_failopen_t) == 24, "fail-open state is 24 bytes");

typedef struct zorq_xelo_error_record {
  char *url;
  int32_t status;
  int32_t reserved;
  uint64_t detail;
} zorq_xelo_error_record;

static_assert(sizeof(zorq_xelo_error_record) == 24, "error record is 24 bytes");

typedef struct zorq_xelo_error_event {
  GList *records;  // of zorq_xelo_error_record*, owned
} zorq_xelo_error_event;

extern zorq_xelo_failopen_t zorq_xelo_failopen;
extern uint64_t zorq_xelo_failopen_threshold;  // 3
extern uint64_t zorq_xelo_failopen_period;     // 60 seconds

// The table's functions.
void *zorq_xelo_init(_xelo_init_option *option);
void zorq_xelo_fini(void *ctx);
int zorq_xelo_start(void *ctx);
int zorq_xelo_stop(void *ctx);
NQ_XELO_HANDLE *zorq_xelo_get_handle(void *ctx);
int zorq_xelo_set_config(void *ctx, zorq_global_config *config);
void zorq_xelo_freeback_query_fail(void *ctx, int failed);

// Converts UTF-8 into a field of size characters, cut at size - 1 and
// terminated; -1 (field untouched) for a null or invalid text.
int xelo_utf8_to_wchar(const char *utf8_str, XELO_WCHAR *field, size_t size);
void xelo_set_verify_peer(int value);
int xelo_get_verify_peer(void);

int set_server_config(zorq_xelo_ctx *ctx, XELO_SERVER_CONFIG_EX *server_config, int global);
int start_check_server(zorq_xelo_ctx *ctx);
int stop_check_server(zorq_xelo_ctx *ctx);
uint32_t xelo_set_terminated(zorq_xelo_ctx *ctx, uint32_t value);
uint32_t xelo_get_terminated(zorq_xelo_ctx *ctx);
// urls: count < 0 reads to the NULL entry. Returns the number added.
int xelo_serverlist_new(zorq_xelo_ctx *ctx, char **urls, int count, int global);
int xelo_serverlist_delete(zorq_xelo_ctx *ctx);
// A normalised copy of url (caller frees), or null.
char *xelo_normalise_url(const char *url);

int zorq_xelo_failopen_init(zorq_xelo_failopen_t *state);
void zorq_xelo_failopen_fini(zorq_xelo_failopen_t *state);
void zorq_xelo_failopen_update_status(zorq_xelo_failopen_t *state, int success);
int xelo_query_and_update(XELO_SERVER_CONFIG_EX *server_config, zorq_xelo_ctx *ctx, uint32_t local_version);
int xelo_download_progress_callback(double done, double total, void *ctx);

// Handler callbacks.
void XeloEventCallBack(const XELO_EVENT *event, void *ctx);
int zorq_xelo_callback(double total, double done);
int xelo_check_updatable(void *user);

// Engine callbacks of the handle block.
int xelo_query_crc(void *ctx, unsigned int bucket, const unsigned char *data, unsigned int length,
                   unsigned char **result, unsigned int *result_length, unsigned int flags, void **bucket_out);
int xelo_free_bucket(void *ctx, void *bucket);
int xelo_lcrcenum(void *ctx, unsigned char **data, unsigned int *length);
int xelo_vinfenum(void *ctx, unsigned int index, unsigned char **data, unsigned int *length);

// Diagnostics.
int zorq_xelo_check_server_status(zorq_xelo_ctx *ctx);
void zorq_show_pattern_version(NQHANDLE engine);
zorq_xelo_error_event *xelo_error_event_new(GList *servers);
void xelo_error_event_delete(zorq_xelo_error_event *event);
void check_sizeof_system(void);
void Xelo_dump_XELO_EVENT(const XELO_EVENT *event);
gboolean zorq_strv_equal(char **a, char **b);
}

#endif
