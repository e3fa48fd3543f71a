// Quarantine: encoded entries per VM under "../guests/<vm>/quarantined/",
// the space they use, the limits of the global configuration and the
// quarantine-full notice; restore and delete of entries.
//
// An entry I is "I.qtn" (its owner the file's), "I.inf" for a host path
// over 1023 characters, and for a host entry "I.dir", the identity of the
// directory the file was taken from (sctrl_qtn_dir_record), which alone
// the restore writes into. While it is made: "I.plain", the plain copy (0600,
// also the id's reservation), and "I.qtn.part", the container until whole;
// while restored: "I.restore", the decoded content. Start-up removes these
// when a worker ended in the middle.
//
// Lock order: qtn_info_lock is taken alone; the encoder record's mutex is
// taken inside it, never the other way round.
#ifndef ZORQ_SCANCTRL_QUARANTINE_H
#define ZORQ_SCANCTRL_QUARANTINE_H

#include <limits.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "nqio_plugin.h"
#include "zorq_config.h"
#include "zorq_fileat.h"
#include "zorq_scan.h"

#define SCTRL_HOST_VM_ID "0000-0000-0000"
#define SCTRL_QTN_ID_SIZE 1024
#define SCTRL_DEDUP_CACHE_TTL 43200u

// Refusal and failure codes of quarantine_file.
enum {
  SCTRL_QTN_REFUSED = -77,
  SCTRL_QTN_NOT_CREATED = -95,
  SCTRL_QTN_COPY_FAILED = -96,
  SCTRL_QTN_INFO_FAILED = -97,
  SCTRL_QTN_ENCODER_FAILED = -72,
  SCTRL_QTN_NOT_FOUND = 404,
  // Restore: the directory at the path is not the one the file came from.
  SCTRL_QTN_OTHER_DIRECTORY = -79,
};

// "I.dir", in the machine's byte order: where a host entry's file was.
struct sctrl_qtn_dir_record {
  char magic[4];     // "ZQDI"
  uint32_t version;  // 1
  uint64_t dev, ino;
  uint32_t uid;       // the directory's owner, so a number used again by another's directory never matches
  uint32_t reserved;  // 0
};
static_assert(sizeof(sctrl_qtn_dir_record) == 32, "the record file's size");
static_assert(offsetof(sctrl_qtn_dir_record, dev) == 8 && offsetof(sctrl_qtn_dir_record, uid) == 24,
              "the record file's layout");

// The usage record, guarded by qtn_info_lock.
struct sctrl_qtn_info {
  time_t last_update;
  int32_t full_state;  // 0 armed, 1 sent, 2 reported
  uint64_t used_kb;
};
extern sctrl_qtn_info qtn_info;
extern pthread_mutex_t qtn_info_lock;

// The encoder's record, on the quarantining caller's stack. The content is
// read through source_fd (the plain copy, held open); source is the name
// the container carries, with the scanned file's mode, owner and group.
struct sctrl_qtn_encoder {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  const char *source;
  const char *destination;
  int32_t source_fd;
  uint32_t mode, owner, group;
  int32_t result;
  int32_t done;
};

// Waits for a guest entry's encoder: 10 seconds a step by default.
extern std::atomic<int> sctrl_qtn_wait_step_ms;

// 4-kB blocks of a file of size bytes, in kB.
inline uint64_t sctrl_qtn_kb(uint64_t size) { return (size + 4095) / 4096 * 4; }

// The status block the file-access object reports for its open file
// (get extended attributes, kind 0x1000). 0, or the slot's code.
struct sctrl_plugin_stat {
  uint64_t dev, ino;
  uint32_t mode, nlink, uid, gid;
};
int sctrl_get_plugin_stat(NQIOPlugIn *file, sctrl_plugin_stat *out);

// The longest path an entry is made for, and its restore takes: as many
// names as a walk takes, each of the longest length a name may have.
constexpr size_t kSctrlQtnMostPathBytes = static_cast<size_t>(kZorqFileatMostNames) * (NAME_MAX + 1);

int quarantine_file(NQIOPlugIn *file, zorq_scan_result *result, char *id, uint64_t *size, int suspicious);
void quarantine_check_usage(void);
// Removes what a worker killed during a quarantine or restore left in the
// quarantine directories (one log line each); called at module start.
void quarantine_remove_leftovers(void);
void quarantine_set_config(const zorq_global_config *global);
void quarantine_reset_status(void);
int restore_file(const char *id);
int delete_file(const char *path);
int copy_file(NQIOPlugIn *file, int fd, int size);
void exec_NQEncBackupFile(sctrl_qtn_encoder *record);

struct _zorq_event;
// Event handlers (receive_event's form): restore 0x47D009 and delete
// 0x47D011 attach an int result (-1 without payload or VM manager); the VM
// status queries 0x119009 and 0xFFFFC04 step the full-notice state.
int sctrl_on_quarantine_restore(void *handle, _zorq_event *event, void **out, size_t *size);
int sctrl_on_quarantine_delete(void *handle, _zorq_event *event, void **out, size_t *size);
int sctrl_on_query_vm(void *handle, _zorq_event *event, void **out, size_t *size);

// A name that may stand for one path component: not empty, no "/", not
// "." or "..".
bool sctrl_qtn_component_ok(const char *name);

// The global configuration's limits in force.
struct sctrl_qtn_limits {
  int64_t max_file_size_b;
  int64_t max_space_mb;
  bool auto_purge;
};
sctrl_qtn_limits quarantine_limits(void);

#endif
