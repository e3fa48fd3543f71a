// Quarantine: limits, usage, the full notice, entries, restore and delete.
#include "scanctrl_quarantine.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "orlx_api.h"
#include "scanctrl.h"
#include "scanctrl_hash.h"
#include "vostral.h"
#include "zorq_event.h"
#include "zorq_event_record.h"
#include "zorq_fileat.h"
#include "zorq_ioplugin.h"
#include "zorq_log.h"
#include "zorq_quarantine_records.h"

sctrl_qtn_info qtn_info = {0, 0, 0};
pthread_mutex_t qtn_info_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> sctrl_qtn_wait_step_ms{10000};

namespace {

const char kGuests[] = "../guests";
// Names that say what a file is while an entry is made or restored: the
// plain copy (also the id's reservation), the container being written, the
// decoded content on its way back. Start-up removes any that are left on a
// name the module makes (kStemLength letters or digits, as mkstemp gives).
const char kPlainExt[] = ".plain";
const char kPartExt[] = ".part";
const char kRestoreExt[] = ".restore";
const size_t kStemLength = 6;
const int kCopyChunk = 16384;

std::atomic<int64_t> g_max_file_size_b{0};
std::atomic<int64_t> g_max_space_mb{0};
std::atomic<bool> g_auto_purge{false};

struct Lock {
  Lock() { pthread_mutex_lock(&qtn_info_lock); }
  ~Lock() { pthread_mutex_unlock(&qtn_info_lock); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;
};

// kB of the regular file at path (not followed), 0 when there is none.
uint64_t file_kb(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return sctrl_qtn_kb(static_cast<uint64_t>(st.st_size));
}

// Bytes of the file, by opening it and seeking to its end; 0 when it
// cannot be opened.
uint64_t file_bytes(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  off_t end = lseek(fd, 0, SEEK_END);
  close(fd);
  return end > 0 ? static_cast<uint64_t>(end) : 0;
}

// used -= kb, never below 0. qtn_info_lock held.
void usage_sub_locked(uint64_t kb) {
  qtn_info.used_kb = qtn_info.used_kb > kb ? qtn_info.used_kb - kb : 0;
  qtn_info.last_update = time(nullptr);
}

void send_qtn_full_event(const char *vm_id, uint64_t used_kb, uint64_t limit_mb, uint64_t file_size) {
  {
    Lock l;
    if (qtn_info.full_state != 0) return;
  }
  auto *rec = static_cast<zorq_qtn_full_t *>(calloc(1, sizeof(zorq_qtn_full_t)));
  if (!rec) {
    ZORQ_LOG(2, "calloc(zorq_qtn_full_t) failed");
    return;
  }
  snprintf(rec->vm_id, sizeof rec->vm_id, "%s", vm_id);
  rec->is_vm = 0;
  rec->used_kib = used_kb;
  rec->limit_mib = limit_mb;
  rec->file_size = file_size;
  int rc = zorq_send_owned_payload(0x132000u, SCANCTRL_MODULE_ID, ZORQ_EVENT_CMD_HANDLER_QTN_FULL, 0, rec, sizeof *rec,
                                   free, false);
  if (rc != 0) {
    ZORQ_LOG(2, "zorq_event_alloc() failed");
    ZORQ_LOG(2, "send_zorq_event_sync(QTN_FULL) failed: %d", rc);
    return;
  }
  Lock l;
  qtn_info.full_state = 1;
}

// Steps 2 and 3 of quarantining: true when the file may go in.
bool quarantine_ok(const char *vm_id, uint64_t size) {
  const int64_t max_size = g_max_file_size_b.load();
  ZORQ_LOG(7, "quarantine file size %llu, max %lld", static_cast<unsigned long long>(size),
           static_cast<long long>(max_size));
  if (size > static_cast<uint64_t>(max_size < 0 ? 0 : max_size)) return false;
  if (g_auto_purge.load()) return true;
  uint64_t used;
  {
    Lock l;
    used = qtn_info.used_kb;
  }
  const uint64_t kb = sctrl_qtn_kb(size);
  const int64_t max_mb = g_max_space_mb.load();
  const uint64_t limit_kb = static_cast<uint64_t>(max_mb < 0 ? 0 : max_mb) * 1024;
  ZORQ_LOG(7, "check used %ld + sz kB %ld > %ld", static_cast<long>(used), static_cast<long>(kb),
           static_cast<long>(limit_kb));
  if (used + kb >= limit_kb) {
    send_qtn_full_event(vm_id, used, static_cast<uint64_t>(max_mb < 0 ? 0 : max_mb), size);
    return false;
  }
  return true;
}

// The SHA-1 pair when the result lacks it: any size, whatever the scan's
// own hash limit.
int calc_quarantine_sha1(NQIOPlugIn *file, zorq_scan_result *r) {
  if (r->file_sha1_bin && r->path_sha1_bin) return 0;
  return SctrlCalculateFileSHA1Hash(file, r, SCTRL_HASH_CONTROL_NO_LIMIT);
}

// A host entry is made only for what its restore can take, and only for a
// file that root may act on by that name: its source an absolute path of
// plain names that the walk takes (the restore walks it again), and, for a
// file of more than one name, the scanned file at that name, which nobody
// but root or its owner could have given it; else the entry would hold
// one user's bytes under a name that another chose, and its restore would
// put them there. 0, or SCTRL_QTN_NOT_CREATED with a line. *where gets the
// directory the file is in, when the walk reached it and the file is still
// at its name there (*known).
int host_source_ok(NQIOPlugIn *file, const char *source, sctrl_qtn_dir_record *where, bool *known) {
  *known = false;
  if (strlen(source) > kSctrlQtnMostPathBytes) {
    ZORQ_LOG(3, "quarantine(%.64s...) refused: a path of more than %zu bytes, which no restore could take", source,
             kSctrlQtnMostPathBytes);
    return SCTRL_QTN_NOT_CREATED;
  }
  int dir = -1;
  std::string leaf;
  int rc = zorq_fileat_open_parent(source, &dir, &leaf);
  if (rc == kZorqFileatNotPlain || rc == kZorqFileatTooManyNames) {
    ZORQ_LOG(3, "quarantine(%s) refused: %s, which no restore could take", source, zorq_fileat_why(rc));
    return SCTRL_QTN_NOT_CREATED;
  }
  sctrl_plugin_stat ps;
  const bool have_stat = sctrl_get_plugin_stat(file, &ps) == 0;
  if (rc == 0 && have_stat) {
    struct stat st, dst;
    memset(&st, 0, sizeof st);
    st.st_dev = static_cast<dev_t>(ps.dev);
    st.st_ino = static_cast<ino_t>(ps.ino);
    if (zorq_fileat_same(dir, leaf, st) == 0 && fstat(dir, &dst) == 0) {
      memset(where, 0, sizeof *where);
      memcpy(where->magic, "ZQDI", 4);
      where->version = 1;
      where->dev = static_cast<uint64_t>(dst.st_dev);
      where->ino = static_cast<uint64_t>(dst.st_ino);
      where->uid = static_cast<uint32_t>(dst.st_uid);
      *known = true;
    }
  }
  if (have_stat && ps.nlink > 1) {
    if (rc == 0) {
      struct stat st;
      memset(&st, 0, sizeof st);
      st.st_dev = static_cast<dev_t>(ps.dev);
      st.st_ino = static_cast<ino_t>(ps.ino);
      st.st_uid = ps.uid;
      st.st_nlink = ps.nlink;
      rc = zorq_fileat_same(dir, leaf, st);
      if (rc == 0) rc = zorq_fileat_named_by_owner(dir, st);
    }
    if (rc != 0) {
      ZORQ_LOG(3, "quarantine(%s) refused: %s; the file is left as it is", source,
               rc == kZorqFileatManyNames ? "the file has more than one name, and someone other than root or its "
                                            "owner could have given it this one"
                                          : zorq_fileat_why(rc));
      if (dir >= 0) close(dir);
      return SCTRL_QTN_NOT_CREATED;
    }
  }
  if (dir >= 0) close(dir);
  return 0;
}

// The ".dir" record, written as ".inf" is; 0 or -97 (-95 not created).
int save_dir_record(const std::string &path, const sctrl_qtn_dir_record &rec) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ZORQ_LOG(3, "quarantine failed - save the directory record %s: %s(%d)", path.c_str(), strerror(errno), errno);
    return SCTRL_QTN_NOT_CREATED;
  }
  ssize_t w = write(fd, &rec, sizeof rec);
  if (close(fd) != 0 || w != static_cast<ssize_t>(sizeof rec)) {
    ZORQ_LOG(3, "quarantine failed - save the directory record %s: %s(%d)", path.c_str(), strerror(errno), errno);
    unlink(path.c_str());
    return SCTRL_QTN_INFO_FAILED;
  }
  return 0;
}

// The ".dir" record of an entry: 1 read, 0 none (an entry made before the
// record was), -1 one that is not a record (logged).
int read_dir_record(const std::string &path, sctrl_qtn_dir_record *rec) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    ZORQ_LOG(3, "ERROR read (%s): %s(%d)", path.c_str(), strerror(errno), errno);
    return -1;
  }
  struct stat st;
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(sizeof *rec))
    n = read(fd, rec, sizeof *rec);
  close(fd);
  if (n != static_cast<ssize_t>(sizeof *rec) || memcmp(rec->magic, "ZQDI", 4) != 0 || rec->version != 1) {
    ZORQ_LOG(3, "ERROR read (%s): not a directory record", path.c_str());
    return -1;
  }
  return 1;
}

int save_qtn_info(const std::string &inf, const char *path) {
  int fd = open(inf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    ZORQ_LOG(3, "quarantine failed - save_qnt_info(%s,%s): %s(%d)", inf.c_str(), path, strerror(e), e);
    return SCTRL_QTN_NOT_CREATED;
  }
  size_t n = strlen(path) + 1, done = 0;
  while (done < n) {
    ssize_t w = write(fd, path + done, n - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  if (close(fd) != 0 || done != n) {
    int e = errno;
    ZORQ_LOG(3, "quarantine failed - save_qnt_info(%s,%s): %s(%d)", inf.c_str(), path, strerror(e), e);
    unlink(inf.c_str());
    return SCTRL_QTN_INFO_FAILED;
  }
  return 0;
}

// Takes back a new entry of kb whose file could not be taken away.
void withdraw_entry(const std::string &qtn, const std::string *inf, uint64_t kb) {
  Lock l;
  if (unlink(qtn.c_str()) != 0) {
    ZORQ_LOG(3, "quarantine failed - unlink(%s): %s(%d)", qtn.c_str(), strerror(errno), errno);
    return;
  }
  if (inf) unlink(inf->c_str());
  unlink((qtn.substr(0, qtn.size() - 4) + ".dir").c_str());
  usage_sub_locked(kb);
  ZORQ_LOG(4, "quarantine: entry %s removed, the file it holds stays whole", qtn.c_str());
}

void *do_NQEncBackupFile(void *arg) {
  exec_NQEncBackupFile(static_cast<sctrl_qtn_encoder *>(arg));
  return nullptr;
}

// The ".inf" file's path, read whole. 0 with the text (empty for an empty
// or missing file), or -1 for one that is too long or unterminated.
int read_qtn_info(const std::string &inf, std::string *out) {
  out->clear();
  int fd = open(inf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  // Every path an entry is made for, and its end.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kSctrlQtnMostPathBytes + 1) {
    ZORQ_LOG(3, "ERROR read (%s): not a path of at most %zu bytes", inf.c_str(), kSctrlQtnMostPathBytes);
    close(fd);
    return -1;
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = read(fd, &data[got], data.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != data.size()) {
    ZORQ_LOG(3, "ERROR read (%s): %zu of %zu bytes", inf.c_str(), got, data.size());
    return -1;
  }
  if (data.empty()) return 0;
  size_t nul = data.find('\0');
  if (nul == std::string::npos) {
    ZORQ_LOG(3, "ERROR read (%s): path without its end", inf.c_str());
    return -1;
  }
  out->assign(data, 0, nul);
  return 0;
}

}  // namespace

int sctrl_get_plugin_stat(NQIOPlugIn *file, sctrl_plugin_stat *out) {
  if (!file || !file->get_attr_ex) return -1;
  unsigned char block[104] = {};
  uint32_t length = sizeof block;
  int rc = file->get_attr_ex(file->handle, ZORQ_IOPLUGIN_ATTR_STAT, block, &length);
  if (rc != 0) return rc;
  if (length < sizeof block) return -1;
  memcpy(&out->dev, block + 16, sizeof out->dev);
  memcpy(&out->ino, block + 24, sizeof out->ino);
  memcpy(&out->mode, block + 32, sizeof out->mode);
  memcpy(&out->nlink, block + 36, sizeof out->nlink);
  memcpy(&out->uid, block + 40, sizeof out->uid);
  memcpy(&out->gid, block + 44, sizeof out->gid);
  return 0;
}

bool sctrl_qtn_component_ok(const char *name) {
  return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

void quarantine_set_config(const zorq_global_config *g) {
  if (!g) return;
  g_max_file_size_b = g->max_quarantined_file_size_b;
  g_max_space_mb = g->max_quarantined_space_mb;
  g_auto_purge = g->enable_auto_purge_quarantined_folder != 0;
  ZORQ_LOG(7, "quarantine limits: file %d bytes, space %d MB, auto-purge %d", g->max_quarantined_file_size_b,
           g->max_quarantined_space_mb, g->enable_auto_purge_quarantined_folder);
}

sctrl_qtn_limits quarantine_limits(void) {
  return sctrl_qtn_limits{g_max_file_size_b.load(), g_max_space_mb.load(), g_auto_purge.load()};
}

void quarantine_reset_status(void) {
  Lock l;
  if (qtn_info.full_state == 1)
    qtn_info.full_state = 2;
  else if (qtn_info.full_state == 2)
    qtn_info.full_state = 0;
}

void exec_NQEncBackupFile(sctrl_qtn_encoder *rec) {
  struct stat st;
  int rc;
  if (fstat(rec->source_fd, &st) != 0) {
    ZORQ_LOG(3, "stat() error %d", errno);
    rc = -1;
  } else {
    NQBACKUPSOURCE src = {sizeof(NQBACKUPSOURCE), rec->source_fd, rec->source, rec->mode, rec->owner, rec->group, 0};
    rc = NQEncBackupFileFD(&src, rec->destination);
    // The entry takes the scanned file's owner and group: restore gives
    // them back.
    if (rc == 0 && lchown(rec->destination, rec->owner, rec->group) != 0) ZORQ_LOG(3, "chown() error %d", errno);
  }
  pthread_mutex_lock(&rec->mutex);
  rec->result = rc;
  rec->done = 1;
  pthread_cond_signal(&rec->cond);
  pthread_mutex_unlock(&rec->mutex);
}

int copy_file(NQIOPlugIn *file, int fd, int size) {
  uint32_t pos = 0;
  int rc = file->seek(file->handle, 0, &pos, SEEK_SET);
  if (rc != 0) return rc;
  std::string buf(kCopyChunk, '\0');
  int64_t left = size, total = 0;
  while (left > 0) {
    uint32_t want = static_cast<uint32_t>(left < kCopyChunk ? left : kCopyChunk), got = 0;
    rc = file->read(file->handle, &buf[0], want, &got);
    if (rc != 0) {
      ZORQ_LOG(3, "[SCAN] %s%d", "quarantine, cf_Read() failed ", rc);
      return SCTRL_QTN_COPY_FAILED;
    }
    if (got == 0) {
      ZORQ_LOG(3, "cf_Read() 0 Bytes (sz = %d). ", size);
      return SCTRL_QTN_COPY_FAILED;
    }
    if (got > want) {
      ZORQ_LOG(3, "[SCAN] %s%d", "quarantine failed ", static_cast<int>(got));
      return SCTRL_QTN_COPY_FAILED;
    }
    total += got;
    if (total > size) {
      ZORQ_LOG(3, "[SCAN] %s%d", "quarantine failed ", static_cast<int>(total));
      return SCTRL_QTN_COPY_FAILED;
    }
    size_t done = 0;
    while (done < got) {
      ssize_t w = write(fd, buf.data() + done, got - done);
      if (w <= 0) return SCTRL_QTN_COPY_FAILED;
      done += static_cast<size_t>(w);
    }
    left -= got;
  }
  // More bytes than announced: the file grew since its size was taken.
  uint32_t extra = 0;
  if (file->read(file->handle, &buf[0], 1, &extra) == 0 && extra > 0) {
    ZORQ_LOG(3, "[SCAN] %s%d", "quarantine failed ", static_cast<int>(total + extra));
    return SCTRL_QTN_COPY_FAILED;
  }
  return 0;
}

int quarantine_file(NQIOPlugIn *file, zorq_scan_result *r, char *id, uint64_t *size, int suspicious) {
  if (id) id[0] = '\0';
  if (size) *size = 0;
  if (!file || !r || !id || !size) return -1;
  const char *source = r->alt_path && *r->alt_path ? r->alt_path : r->path;
  if (!source) source = "";
  uint32_t fsize = 0;
  int rc = file->get_size(file->handle, &fsize);
  if (rc != 0) return rc;
  char vm[ZORQ_VM_ID_LEN];
  memcpy(vm, r->vm_id, sizeof vm);
  vm[sizeof vm - 1] = '\0';
  const bool host = strcmp(vm, SCTRL_HOST_VM_ID) == 0;
  sctrl_qtn_dir_record where;
  bool where_known = false;
  if (host) {
    rc = host_source_ok(file, source, &where, &where_known);
    if (rc != 0) return rc;
  }

  if (!quarantine_ok(vm, fsize)) {
    id[0] = '\0';
    ZORQ_LOG(6, "qtn space check failed");
    return SCTRL_QTN_REFUSED;
  }
  rc = calc_quarantine_sha1(file, r);
  if (rc != 0) {
    ZORQ_LOG(3, "Calculate quarantine SHA1 failed: ret=%d, target=%s", rc, r->path ? r->path : "");
    return rc;
  }
  if (!sctrl_qtn_component_ok(vm)) {
    ZORQ_LOG(3, "quarantine refused - VM id [%s] is not a directory name", vm);
    return SCTRL_QTN_NOT_CREATED;
  }
  const std::string dir = std::string(kGuests) + "/" + vm + "/quarantined/";
  // The plain copy and the container under way are named by a stem of the
  // module's own, so that start-up knows them; a stem whose entry files are
  // still there is not taken again. The plain copy reserves the stem.
  std::string plain, stem, name;
  int fd = -1;
  auto reserve = [&]() {
    for (int tries = 0; fd < 0 && tries < 16; ++tries) {
      std::string tmpl = dir + std::string(kStemLength, 'X') + kPlainExt;
      fd = mkstemps(&tmpl[0], static_cast<int>(sizeof kPlainExt - 1));  // 0600
      if (fd < 0) {
        ZORQ_LOG(3, "quarantine failed - mkstemp(%s): %s(%d)", tmpl.c_str(), strerror(errno), errno);
        return false;
      }
      plain = tmpl;
      stem = tmpl.substr(dir.size(), kStemLength);
      struct stat st;
      if (lstat((dir + stem + ".qtn").c_str(), &st) == 0 || lstat((dir + stem + ".inf").c_str(), &st) == 0 ||
          lstat((dir + stem + ".dir").c_str(), &st) == 0) {
        close(fd);
        unlink(plain.c_str());
        fd = -1;
      }
    }
    if (fd < 0) ZORQ_LOG(3, "quarantine failed - no free entry name in %s", dir.c_str());
    return fd >= 0;
  };
  if (!suspicious) {
    if (!reserve()) return SCTRL_QTN_NOT_CREATED;
    name = stem;  // the id is the stem
  } else {
    if (!r->virus_list) {
      ZORQ_LOG(3, "No virus_info for querying dedup cache");
      return -1;
    }
    char entry[64] = "";
    unsigned int entry_size = sizeof entry;
    unsigned int answer = query_copy_file(dir.c_str(), r->file_sha1_bin, r->path_sha1_bin, r->orlx_detection_level,
                                          r->virus_list->name, SCTRL_DEDUP_CACHE_TTL, &entry_size, entry);
    entry[sizeof entry - 1] = '\0';
    const char *target = r->path ? r->path : "";
    if (answer == VOSTRAL_HIT) {
      ZORQ_LOG(6, "SoDedupCache HIT: give up copying file %s", target);
      return 0;
    }
    if (answer != VOSTRAL_EXPIRED && answer != VOSTRAL_MISS) {
      ZORQ_LOG(3, "SoDedupCache Error: status=0x%.08X, give up copying file %s", answer, target);
      return 0;
    }
    if (!sctrl_qtn_component_ok(entry)) {
      ZORQ_LOG(3, "SoDedupCache name [%s] is not a file name, give up copying file %s", entry, target);
      return SCTRL_QTN_NOT_CREATED;
    }
    if (answer == VOSTRAL_EXPIRED) {
      snprintf(id, SCTRL_QTN_ID_SIZE, "%s", entry);
      *size = file_bytes(dir + entry + ".qtn");
      ZORQ_LOG(6, "SoDedupCache TTL EXPIRED: send event again (qid=%s, qsz=%lu, target=%s)", id,
               static_cast<unsigned long>(*size), target);
      return 0;
    }
    if (!reserve()) return SCTRL_QTN_NOT_CREATED;
    name = entry;
    ZORQ_LOG(6, "SoDedupCache MISS: copy %s to %s", target, plain.c_str());
  }
  const std::string base = dir + name;
  const std::string qtn = base + ".qtn", part = dir + stem + ".qtn" + kPartExt, inf = base + ".inf";
  const std::string dir_file = base + ".dir";
  *size = 0;
  const time_t started = time(nullptr);

  pthread_mutex_lock(&qtn_info_lock);
  // Every entry is encoded from the copy read through the file-access
  // object, never from the path, which may name another file by now; the
  // container names the path and carries the scanned file's own owner and
  // mode, as its descriptor reports them.
  rc = copy_file(file, fd, static_cast<int>(fsize));
  uint32_t mode = 0, owner = 0, group = 0;
  if (rc == 0 && host) {
    sctrl_plugin_stat ps = {};
    rc = sctrl_get_plugin_stat(file, &ps);
    if (rc != 0) ZORQ_LOG(3, "quarantine failed - copy_filte_attr() = %d", rc);
    mode = ps.mode;
    owner = ps.uid;
    group = ps.gid;
  } else if (rc == 0) {
    // A guest's file has no owner here: the entry is the daemon's, as the
    // copy is.
    struct stat st;
    if (fstat(fd, &st) != 0) {
      rc = SCTRL_QTN_COPY_FAILED;
    } else {
      mode = static_cast<uint32_t>(st.st_mode);
      owner = static_cast<uint32_t>(st.st_uid);
      group = static_cast<uint32_t>(st.st_gid);
    }
  }
  if (rc != 0) {
    close(fd);
    unlink(plain.c_str());
    pthread_mutex_unlock(&qtn_info_lock);
    return rc;
  }
  sctrl_qtn_encoder rec;
  pthread_mutex_init(&rec.mutex, nullptr);
  pthread_cond_init(&rec.cond, nullptr);
  rec.source = source;
  rec.source_fd = fd;
  rec.mode = mode;
  rec.owner = owner;
  rec.group = group;
  // Written under its own name, and named as the entry only when whole.
  rec.destination = part.c_str();
  rec.result = 0;
  rec.done = 0;
  bool inf_written = false, dir_written = false;
  if (host) {
    if (strlen(source) > 1023) {
      rc = save_qtn_info(inf, source);
      if (rc != 0) {
        close(fd);
        unlink(plain.c_str());
        pthread_mutex_unlock(&qtn_info_lock);
        pthread_cond_destroy(&rec.cond);
        pthread_mutex_destroy(&rec.mutex);
        return rc;
      }
      inf_written = true;
    }
    // Without it (the file left its name while it was scanned, or a
    // suspicious object's copy, whose file stays) the restore takes only a
    // directory that nobody but root could have put there.
    if (where_known && !suspicious) {
      rc = save_dir_record(dir_file, where);
      if (rc != 0) {
        if (inf_written) unlink(inf.c_str());
        close(fd);
        unlink(plain.c_str());
        pthread_mutex_unlock(&qtn_info_lock);
        pthread_cond_destroy(&rec.cond);
        pthread_mutex_destroy(&rec.mutex);
        return rc;
      }
      dir_written = true;
    }
    exec_NQEncBackupFile(&rec);
  } else {
    pthread_t thread;
    int trc = pthread_create(&thread, nullptr, do_NQEncBackupFile, &rec);
    if (trc != 0) {
      rec.result = trc;
    } else {
      pthread_mutex_lock(&rec.mutex);
      while (!rec.done) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        int step = sctrl_qtn_wait_step_ms.load();
        until.tv_sec += step / 1000;
        until.tv_nsec += static_cast<long>(step % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
          until.tv_sec += 1;
          until.tv_nsec -= 1000000000L;
        }
        pthread_cond_timedwait(&rec.cond, &rec.mutex, &until);
        if (!rec.done) {
          // Touch the file so a guest-side requester sees the access alive.
          pthread_mutex_unlock(&rec.mutex);
          uint32_t pos = 0, got = 0;
          char tail[4];
          if (file->seek(file->handle, -4, &pos, SEEK_END) == 0) file->read(file->handle, tail, sizeof tail, &got);
          ZORQ_LOG(6, "quarantine_file(): force tick");
          pthread_mutex_lock(&rec.mutex);
        }
      }
      pthread_mutex_unlock(&rec.mutex);
      pthread_join(thread, nullptr);
    }
  }
  pthread_cond_destroy(&rec.cond);
  pthread_mutex_destroy(&rec.mutex);
  close(fd);
  unlink(plain.c_str());
  // Linked, not renamed: an entry of that name already there stays as it is.
  if (rec.result == 0) {
    if (link(part.c_str(), qtn.c_str()) != 0) {
      ZORQ_LOG(3, "quarantine failed - link(%s,%s): %s(%d)", part.c_str(), qtn.c_str(), strerror(errno), errno);
      rec.result = SCTRL_QTN_NOT_CREATED;
    } else {
      unlink(part.c_str());
    }
  }
  if (rec.result != 0) {
    unlink(part.c_str());
    if (inf_written) unlink(inf.c_str());
    if (dir_written) unlink(dir_file.c_str());
    pthread_mutex_unlock(&qtn_info_lock);
    int code = rec.result >= -3 && rec.result <= -1 ? SCTRL_QTN_ENCODER_FAILED : rec.result;
    ZORQ_LOG(3, "[SCAN] %s quarantine_file(): NQEncBackupFile() failed.: %d", "", rec.result);
    return code;
  }
  // The file's own blocks, as the space check counted them.
  qtn_info.used_kb += sctrl_qtn_kb(fsize);
  qtn_info.last_update = started;
  pthread_mutex_unlock(&qtn_info_lock);
  snprintf(id, SCTRL_QTN_ID_SIZE, "%s", name.c_str());
  *size = file_bytes(qtn);
  if (!suspicious) {
    rc = file->replace(file->handle, nullptr);
    // -2: the file has no name left, as removing it would leave it. The
    // file-access object empties a file only when it has one name and the
    // file system refused to remove the name that still is the scanned
    // file; otherwise both fail and the file stays whole, without entry.
    if (rc != 0 && rc != -2) {
      int src = file->set_size(file->handle, 0);
      if (src != 0) {
        ZORQ_LOG(3, "[SCAN] %s quarantine_file() - cf_Replace()/cf_SetSize() failed: %d", "", src);
        // The file stays whole: its entry would only be one more at each
        // rescan. The quarantine fails with no id.
        withdraw_entry(qtn, inf_written ? &inf : nullptr, sctrl_qtn_kb(fsize));
        id[0] = '\0';
        *size = 0;
        return src;
      }
    }
  }
  return 0;
}

namespace {

// The regular files' kB under one VM's quarantine directory.
uint64_t get_usage(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (!d) return 0;
  uint64_t kb = 0;
  while (struct dirent *e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    std::string p = dir + "/" + e->d_name;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      ZORQ_LOG(7, "%s is not a regular file\n", p.c_str());
      continue;
    }
    kb += sctrl_qtn_kb(static_cast<uint64_t>(st.st_size));
  }
  closedir(d);
  return kb;
}

}  // namespace

namespace {

// A stem as mkstemp makes it, then exactly the ending.
bool made_name(const std::string &s, const char *ending) {
  const size_t n = strlen(ending);
  if (s.size() != kStemLength + n || s.compare(kStemLength, n, ending) != 0) return false;
  for (size_t i = 0; i < kStemLength; ++i) {
    const char c = s[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// What a quarantine or restore cut short leaves in one directory: plain
// copies, containers not yet whole, decoded contents, and ".inf" files
// without their container, each on a stem the module makes. Nothing else:
// other files there (a de-duplication library's, an administrator's, of
// the same endings or not) are not the module's.
void remove_leftovers_in(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent *e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  for (const std::string &n : names) {
    if (n == "." || n == "..") continue;
    const std::string p = dir + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const char *what = nullptr;
    if (made_name(n, kPlainExt))
      what = "plain copy";
    else if (made_name(n, (std::string(".qtn") + kPartExt).c_str()))
      what = "unfinished container";
    else if (made_name(n, kRestoreExt))
      what = "decoded content";
    else if (made_name(n, ".inf") && access((p.substr(0, p.size() - 4) + ".qtn").c_str(), F_OK) != 0)
      what = "path file without its container";
    else if (made_name(n, ".dir") && access((p.substr(0, p.size() - 4) + ".qtn").c_str(), F_OK) != 0)
      what = "directory record without its container";
    if (!what) continue;
    if (unlink(p.c_str()) == 0)
      ZORQ_LOG(4, "quarantine: removed the %s %s left by an unfinished entry", what, p.c_str());
    else
      ZORQ_LOG(3, "quarantine: cannot remove the %s %s: %s(%d)", what, p.c_str(), strerror(errno), errno);
  }
}

}  // namespace

void quarantine_remove_leftovers(void) {
  DIR *d = opendir(kGuests);
  if (!d) return;
  std::vector<std::string> vms;
  while (struct dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) vms.push_back(e->d_name);
  closedir(d);
  Lock l;
  for (const std::string &vm : vms) {
    const std::string q = std::string(kGuests) + "/" + vm + "/quarantined";
    struct stat st;
    if (lstat(q.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) remove_leftovers_in(q);
  }
}

void quarantine_check_usage(void) {
  if (g_auto_purge.load()) {
    ZORQ_LOG(7, "skip check quarantine usage since auto-purge quarantine is enabled");
    return;
  }
  DIR *d = opendir(kGuests);
  if (!d) {
    ZORQ_LOG(3, "open ../guests dir failed\n");
    return;
  }
  const time_t now = time(nullptr);
  Lock l;
  uint64_t total = 0;
  while (struct dirent *e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    std::string q = std::string(kGuests) + "/" + e->d_name + "/quarantined";
    struct stat st;
    if (stat(q.c_str(), &st) != 0) {
      ZORQ_LOG(7, "stat(%s) failed: %s(%d)", q.c_str(), strerror(errno), errno);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      ZORQ_LOG(7, "%s not a dir", q.c_str());
      continue;
    }
    total += get_usage(q);
  }
  closedir(d);
  qtn_info.used_kb = total;
  qtn_info.last_update = now;
  ZORQ_LOG(7, "after global usage=%lu kb last update=%ld\n", static_cast<unsigned long>(total), static_cast<long>(now));
}

namespace {

// Removes an entry whose ".qtn" exists; qtn_info_lock held. 0 or the
// unlink failure.
int remove_entry_locked(const std::string &base) {
  const std::string qtn = base + ".qtn", inf = base + ".inf", meta = base + ".meta";
  const uint64_t kb = file_kb(qtn);
  if (unlink(qtn.c_str()) != 0) {
    int rc = -errno;
    ZORQ_LOG(3, "ERROR unlink() %d", rc);
    return rc;
  }
  usage_sub_locked(kb);
  unlink(inf.c_str());
  unlink(meta.c_str());
  unlink((base + ".dir").c_str());
  return 0;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  void reset(int f) {
    if (fd >= 0) close(fd);
    fd = f;
  }
};

// The directory of an absolute path reached from "/" through root's links
// only, held in dir; the shared walk's codes.
int open_parent_nofollow(const std::string &path, Fd *dir, std::string *leaf) {
  int fd = -1;
  int rc = zorq_fileat_open_parent(path, &fd, leaf);
  dir->reset(fd);
  return rc;
}

// The decoded content into out.
int copy_decoded(int out, int in) {
  if (lseek(in, 0, SEEK_SET) != 0) return -errno;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = read(in, &buf[0], buf.size());
    if (n < 0) return -errno;
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w <= 0) return w < 0 ? -errno : -EIO;
      done += w;
    }
  }
  return 0;
}

// Copies the decoded content into out and gives it its owner and mode.
int fill_restored(int out, int in, uid_t uid, gid_t gid, mode_t mode) {
  int rc = copy_decoded(out, in);
  if (rc != 0) return rc;
  if (fchown(out, uid, gid) != 0) {
    int rc = -errno;
    ZORQ_LOG(3, "ERROR chown() %d", rc);
    return rc;
  }
  if (fchmod(out, mode & 0777) != 0) return -errno;
  return 0;
}

// Puts the decoded content at leaf of dir as a new file. An existing entry
// is replaced only when it is the quarantined file as quarantine leaves it
// when it cannot remove it: an empty regular file of the entry's owner with
// no other link. Never writes into an existing file.
int place_restored(int dir, const std::string &leaf, const std::string &id, int in, const struct stat &owner,
                   mode_t mode, const std::string &target) {
  int out = openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out >= 0) {
    int rc = fill_restored(out, in, owner.st_uid, owner.st_gid, mode);
    if (close(out) != 0 && rc == 0) rc = -errno;
    if (rc != 0) unlinkat(dir, leaf.c_str(), 0);
    return rc;
  }
  if (errno != EEXIST) {
    int rc = -errno;
    ZORQ_LOG(3, "ERROR restore - open(%s): %s(%d)", target.c_str(), strerror(-rc), -rc);
    return rc;
  }
  struct stat st;
  if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0 ||
      st.st_nlink != 1 || st.st_uid != owner.st_uid || st.st_gid != owner.st_gid) {
    ZORQ_LOG(3, "ERROR restore refused - [%s] exists and is not the quarantined file", target.c_str());
    return -EEXIST;
  }
  // The file put in its place takes what the emptied file has (owner,
  // group, mode and what else the replacement carries), made under a name
  // of its own and renamed over it only while it is still that file.
  (void)id;
  int rc = zorq_fileat_replace(dir, leaf, &st, st, [in](int fd) { return copy_decoded(fd, in); });
  if (rc != 0) ZORQ_LOG(3, "ERROR restore - replace [%s]: %s(%d)", target.c_str(), zorq_fileat_why(rc), rc);
  return rc;
}

// Nobody but root could have chosen the directory dir is: it and every
// directory above it are root's, and each is writable by root alone, or
// sticky (where only root, the owner of both, could have moved the one
// below). The test for an entry that has no record of its directory.
bool placed_by_root_only(int dir) {
  struct stat cur;
  if (fstat(dir, &cur) != 0 || cur.st_uid != 0 || (cur.st_mode & 022) != 0) return false;
  Fd at(dup(dir));
  for (int level = 0; at.fd >= 0 && level < kZorqFileatMostNames; ++level) {
    Fd up(openat(at.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (up.fd < 0 || fstat(up.fd, &st) != 0) return false;
    if (st.st_dev == cur.st_dev && st.st_ino == cur.st_ino) return true;  // "/"
    if (st.st_uid != 0 || ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)) return false;
    cur = st;
    at.reset(up.fd);
    up.fd = -1;
  }
  return false;
}

}  // namespace

int restore_file(const char *id) {
  if (!sctrl_qtn_component_ok(id)) {
    ZORQ_LOG(3, "ERROR restore refused - quarantine id [%s] is not a file name", id ? id : "");
    return SCTRL_QTN_NOT_FOUND;
  }
  const std::string qdir = std::string(kGuests) + "/" + SCTRL_HOST_VM_ID + "/quarantined";
  const std::string base = qdir + "/" + id;
  const std::string qtn = base + ".qtn", inf = base + ".inf", decoded = base + kRestoreExt;
  Lock l;  // the whole restore, as every quarantine and delete
  struct stat qst;
  if (lstat(qtn.c_str(), &qst) != 0 || !S_ISREG(qst.st_mode)) {
    ZORQ_LOG(3, "ERROR stat (%s) = %d", qtn.c_str(), -1);
    return SCTRL_QTN_NOT_FOUND;
  }
  NQBACKUPINFO bi;
  int rc = NQGetBackupFileInfo(qtn.c_str(), &bi);
  if (rc != 0) {
    ZORQ_LOG(3, "ERROR NQGetBackupFileInfo() %d", rc);
    return rc;
  }
  std::string target;
  if (read_qtn_info(inf, &target) != 0) return -1;  // never to a cut or guessed path
  sctrl_qtn_dir_record was;
  const int recorded = read_dir_record(base + ".dir", &was);
  if (recorded < 0) {
    ZORQ_LOG(3, "ERROR restore refused - the record of the directory %s was taken from cannot be read", id);
    return SCTRL_QTN_OTHER_DIRECTORY;
  }
  if (target.empty()) target = bi.bi_FileName;
  ZORQ_LOG(6, "FileName [%s]\n", bi.bi_FileName);
  ZORQ_LOG(6, "PlatformName [%s]\n", bi.bi_PlatformName);
  ZORQ_LOG(6, "FileAttrib [%ld]\n", bi.bi_FileAttrib);
  ZORQ_LOG(6, "IsUnicode [%x]\n", bi.bi_IsUnicode);
  ZORQ_LOG(6, "backupTime [%x]\n", bi.bi_BackupTime);
  ZORQ_LOG(6, "====================================\n");
  ZORQ_LOG(6, "src [%s] --> target [%s]\n", qtn.c_str(), target.c_str());
  // Only to the file's own place: an absolute path, by the walk,
  // outside the quarantine (a container of a copy names the copy). A
  // refusal says its own reason.
  if (target.empty()) {
    ZORQ_LOG(3, "ERROR restore refused - no path is known for %s", id);
    return kZorqFileatNotPlain;
  }
  Fd dir;
  std::string leaf;
  rc = open_parent_nofollow(target, &dir, &leaf);
  struct stat dst, qdst;
  if (rc == 0 && (fstat(dir.fd, &dst) != 0 ||
                  (stat(qdir.c_str(), &qdst) == 0 && dst.st_dev == qdst.st_dev && dst.st_ino == qdst.st_ino))) {
    ZORQ_LOG(3, "ERROR restore refused - [%s] of %s is in the quarantine directory", target.c_str(), id);
    return kZorqFileatNotPlain;
  }
  if (rc == -ENOENT) {
    ZORQ_LOG(3, "ERROR restore refused - the directory of [%s] does not exist", target.c_str());
    return rc;
  }
  if (rc != 0) {
    ZORQ_LOG(3, "ERROR restore refused - the directory of [%s] is not reached: %s(%d)", target.c_str(),
             zorq_fileat_why(rc), rc);
    return rc;
  }
  // Only into the directory the file was taken from: one moved away and
  // another made at its name (by whoever may write the one above) gets
  // nothing. The owner is compared too, as a new directory may be given
  // the number of a removed one.
  if (recorded == 1 && (static_cast<uint64_t>(dst.st_dev) != was.dev || static_cast<uint64_t>(dst.st_ino) != was.ino ||
                        static_cast<uint32_t>(dst.st_uid) != was.uid)) {
    ZORQ_LOG(3, "ERROR restore refused - the directory of [%s] is not the one %s was taken from; the entry is kept",
             target.c_str(), id);
    return SCTRL_QTN_OTHER_DIRECTORY;
  }
  if (recorded == 0 && !placed_by_root_only(dir.fd)) {
    ZORQ_LOG(3,
             "ERROR restore refused - %s has no record of its directory, and the directory of [%s] is not one "
             "that only root could have put there; the entry is kept",
             id, target.c_str());
    return SCTRL_QTN_OTHER_DIRECTORY;
  }
  // Decoded first into the quarantine, then written into the directory
  // held open above: the target's path is never followed again.
  unlink(decoded.c_str());  // one left by a restore that was cut short
  rc = NQRestoreFile(qtn.c_str(), decoded.c_str());
  if (rc != 0) {
    ZORQ_LOG(3, "ERROR NQReStoreFile() %d", rc);
    unlink(decoded.c_str());
    return rc;
  }
  {
    Fd in(open(decoded.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    rc = in.fd < 0 ? -errno
                   : place_restored(dir.fd, leaf, id, in.fd, qst, static_cast<mode_t>(bi.bi_FileAttrib), target);
  }
  unlink(decoded.c_str());
  if (rc != 0) return rc;
  return remove_entry_locked(base);
}

int delete_file(const char *path) {
  // Exactly "../guests/<vm>/quarantined/<name>".
  static const char kHead[] = "../guests/";
  static const char kMid[] = "/quarantined/";
  bool ok = path && strncmp(path, kHead, sizeof kHead - 1) == 0;
  if (ok) {
    const char *vm = path + sizeof kHead - 1;
    const char *mid = strstr(vm, kMid);
    ok = mid != nullptr;
    if (ok) {
      std::string vm_id(vm, static_cast<size_t>(mid - vm));
      const char *name = mid + sizeof kMid - 1;
      ok = sctrl_qtn_component_ok(vm_id.c_str()) && sctrl_qtn_component_ok(name);
    }
  }
  if (!ok) {
    ZORQ_LOG(3, "ERROR delete refused - [%s] is not a quarantine entry", path ? path : "");
    return SCTRL_QTN_NOT_FOUND;
  }
  const std::string base = path, qtn = base + ".qtn";
  struct stat st;
  if (lstat(qtn.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ZORQ_LOG(3, "ERROR stat (%s) = %d", qtn.c_str(), -1);
    return SCTRL_QTN_NOT_FOUND;
  }
  Lock l;
  return remove_entry_locked(base);
}

namespace {

// The int answer: through the out-parameters when given (the framework
// attaches it), else onto the event.
void attach_int(_zorq_event *ev, void **out, size_t *size, int32_t value) {
  auto *v = static_cast<int32_t *>(malloc(sizeof(int32_t)));
  if (!v) return;
  *v = value;
  if (out && size) {
    *out = v;
    *size = sizeof(int32_t);
    return;
  }
  if (ev->result) (ev->result_free ? ev->result_free : free)(ev->result);
  ev->result = v;
  ev->result_size = sizeof(int32_t);
  ev->result_free = free;
}

// The payload's text; false when there is none, or it is not a text of at
// most 1023 characters.
bool payload_text(const _zorq_event *ev, std::string *out) {
  const char *p = static_cast<const char *>(ev->data);
  size_t n = strnlen(p, ev->data_size);
  if (n >= 1024 || n == ev->data_size) return false;
  out->assign(p, n);
  return true;
}

int on_entry_event(void *handle, _zorq_event *ev, void **out, size_t *size, bool restore) {
  auto *m = static_cast<_sctrl_manager *>(handle);
  const char *what = restore ? "restore" : "delete";
  int32_t rc;
  std::string text;
  if (!m || !m->m_pvm_manager || !ev->data || ev->data_size == 0) {
    ZORQ_LOG(3, "quarantine %s: no VM manager or no name", what);
    rc = -1;
  } else if (!payload_text(ev, &text)) {
    ZORQ_LOG(3, "quarantine %s refused: the name is not a text of at most 1023 characters", what);
    rc = SCTRL_QTN_NOT_FOUND;
  } else {
    rc = restore ? restore_file(text.c_str()) : delete_file(text.c_str());
  }
  attach_int(ev, out, size, rc);
  return 0;
}

}  // namespace

int sctrl_on_quarantine_restore(void *handle, _zorq_event *ev, void **out, size_t *size) {
  return on_entry_event(handle, ev, out, size, true);
}

int sctrl_on_quarantine_delete(void *handle, _zorq_event *ev, void **out, size_t *size) {
  return on_entry_event(handle, ev, out, size, false);
}

int sctrl_on_query_vm(void *, _zorq_event *, void **, size_t *) {
  quarantine_reset_status();
  return 0;
}
