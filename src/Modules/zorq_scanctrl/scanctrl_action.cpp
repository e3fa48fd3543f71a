// Actions after a detection, in the scanning thread.
#include "scanctrl_action.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scanctrl_quarantine.h"
#include "zorq_log.h"

// Lets one NQCleanVirus call from am_engine_clean_virus run at a time. It is held for that call
// alone, so copying the file out and replacing it do not make other threads wait.
pthread_mutex_t sctrl_clean_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

const char *target_of(const zorq_scan_result *r) { return r && r->path ? r->path : ""; }

// A short write goes on from where it stopped; a return of 0 or below ends the loop with false.
// With n of 0 nothing is touched and the result is true, which save_file relies on for empty data.
bool write_all(int fd, const void *p, size_t n) {
  const char *b = static_cast<const char *>(p);
  while (n) {
    ssize_t w = write(fd, b, n);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// pos starts at 1 so that a seek that reports success without setting the position still counts as
// failed. In that case the result is -1, as rc is 0 and cannot carry the failure.
int seek_start(NQIOPlugIn *file) {
  uint32_t pos = 1;
  int rc = file->seek(file->handle, 0, &pos, SEEK_SET);
  if (rc != 0 || pos != 0) {
    ZORQ_LOG(3, "ioplugin->cf_Seek() = %d failed: %d\n", rc, static_cast<int>(pos));
    return rc != 0 ? rc : -1;
  }
  return 0;
}

// Steps 1 to 4 of both methods: the file's bytes into a new temporary file
// (its name into tmpl). 0, or the failure's outcome.
int copy_to_temp(NQIOPlugIn *file, char *tmpl, bool notice) {
  int fd = mkstemp(tmpl);
  if (fd < 0) {
    ZORQ_LOG(3, "open() failed: %d\n", errno);
    // The emptied name makes remove_temp skip the file that was never made. After a later failure
    // the name stays, and the caller has to remove the partly filled file.
    tmpl[0] = '\0';
    return -95;
  }
  int rc = seek_start(file);
  uint64_t copied = 0;
  char buf[1024];
  while (rc == 0) {
    uint32_t n = 0;
    int r = file->read(file->handle, buf, sizeof buf, &n);
    if (r != 0) {
      ZORQ_LOG(3, "ioplugin->cf_Read() = %d failed: %d\n", r, static_cast<int>(n));
      rc = r;
      break;
    }
    if (n == 0) break;
    // The count comes from the plug-in, so it is checked against the buffer before that many bytes
    // are taken from it.
    if (n > sizeof buf || !write_all(fd, buf, n)) {
      ZORQ_LOG(3, "write() = %d failed: %d\n", static_cast<int>(n), errno);
      rc = -97;
      break;
    }
    copied += n;
  }
  if (rc == 0) {
    int t = ftruncate(fd, static_cast<off_t>(copied));
    if (t != 0) {
      ZORQ_LOG(3, "[SCAN] ftruncate(%d, %ul) = %d failed: %d\n", fd, static_cast<unsigned>(copied), t, errno);
      rc = t;
    } else if (notice) {
      ZORQ_LOG(5, "[SCAN] ftruncate(%d, %ul) ok\n", fd, static_cast<unsigned>(copied));
    }
  }
  // A failed close can be the first sign of lost data, so it fails the copy, but it does not hide
  // an earlier error.
  if (close(fd) != 0 && rc == 0) rc = -97;
  return rc;
}

void remove_temp(const char *path) {
  if (path && *path && unlink(path) != 0) ZORQ_LOG(3, "unlink(%s) failed: %s(%d)", path, strerror(errno), errno);
}

// A plain -1 from the engine becomes -81, which keeps it apart from the -1 that seek_start and
// no_file return. Other codes pass unchanged.
int clean_outcome(int rc) { return rc == -1 ? -81 : rc; }

// The bytes of the local file at path through the file-access object, from
// its start: the size first, then every block with its count checked.
int write_back(NQIOPlugIn *file, const char *path, const char *what) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -94;
  struct stat st;
  int rc = fstat(fd, &st) == 0 ? 0 : -72;
  if (rc == 0) {
    // From here on the target itself is being changed, so a later failure can leave it half
    // written. am_engine_clean_virus_local answers that by calling this function again with the
    // saved original.
    rc = file->set_size(file->handle, static_cast<uint32_t>(st.st_size));
    if (rc != 0) ZORQ_LOG(3, "[SCAN] %sioplugin->cf_SetSize(%d) failed: %d", what, static_cast<int>(st.st_size), rc);
  }
  if (rc == 0) rc = seek_start(file);
  char buf[1024];
  while (rc == 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      ZORQ_LOG(3, "[SCAN] %s%d", "ioplugin->cf_Read() failed: ", errno);
      rc = -96;
      break;
    }
    if (n == 0) break;
    uint32_t count = 0;
    int w = file->write(file->handle, buf, static_cast<uint32_t>(n), &count);
    // A write that reports success but a smaller count is a failure too: it gives -97, since w is
    // 0 there. The nonzero rc then ends the loop.
    if (w != 0 || count != static_cast<uint32_t>(n)) {
      ZORQ_LOG(3, "[SCAN] %s%d/%d failed: %d", "write() ", static_cast<int>(count), static_cast<int>(n), w);
      rc = w != 0 ? w : -97;
    }
  }
  close(fd);
  return rc;
}

void set_quarantine_fields(zorq_scan_result *r, const char *id, uint64_t size, int type) {
  if (size == 0) return;
  // The copy is made before the old id is freed, so when memory runs out the old id, size and type
  // stay together as a matching set.
  char *copy = strdup(id);
  if (!copy) return;
  free(r->quarantine_id);
  r->quarantine_id = copy;
  r->quarantine_size = size;
  r->quarantine_type = type;
}

// Nothing was done to the file, so the action failed: a 0 would report it
// done to the agent and skip the second action.
int no_file(const char *what) {
  ZORQ_LOG(3, "sctrl_engine_take_action_local() iolpugin == NULL");
  ZORQ_LOG(3, "sctrl_engine_take_action_local() - %s not taken", what);
  return -1;
}

// Returns the raw outcome, 0 meaning done; sctrl_engine_take_action_local narrows it and decides
// on the second action. Deny and unknown actions return 0 without touching the file.
int take_one(NQIOPlugIn *file, NQHANDLE h, zorq_scan_result *r, uint8_t action) {
  int rc = 0;
  switch (action) {
    case SCTRL_ACTION_DENY:
      ZORQ_LOG(6, "[SCAN/%X] sctrl_engine_take_action_local() - Deny Access:%s ret=%d", r->tag, target_of(r), 0);
      return 0;
    case SCTRL_ACTION_QUARANTINE: {
      if (!file) return no_file("quarantine");
      char id[SCTRL_QTN_ID_SIZE] = "";
      uint64_t size = 0;
      rc = quarantine_file(file, r, id, &size, 0);
      set_quarantine_fields(r, id, size, 0);
      ZORQ_LOG(6, "sctrl_engine_take_action_local() - quarantine virus file: %s ret=%d", target_of(r), rc);
      return rc;
    }
    case SCTRL_ACTION_CLEAN:
      if (!file) return no_file("clean");
      // Scan type 1 always cleans by replacement. Other types write the cleaned bytes back in
      // place, unless the file has several names.
      rc = r->scan_type == 1 ? am_engine_clean_virus(h, file, r) : am_engine_clean_virus_local(h, file, r);
      ZORQ_LOG(6, "sctrl_engine_take_action_local() - NQCleanVirus():%s ret=%d", target_of(r), rc);
      return rc;
    case SCTRL_ACTION_DELETE:
      if (!file) return no_file("delete");
      rc = file->replace(file->handle, nullptr);
      ZORQ_LOG(6, "sctrl_engine_take_action_local() - delete virus file:%s ret=%d", target_of(r), rc);
      return rc;
    case SCTRL_ACTION_PASS: {
      ZORQ_LOG(7, "bypass file: soSubmissionEnabled=%d, orlx_detection_level=%d, target=%s", r->so_submission_enabled,
               r->orlx_detection_level, target_of(r));
      // A backup is made only with submission enabled and a level of 2 or more. At level 1, or
      // with submission off, the file passes with nothing stored.
      if (!r->so_submission_enabled || r->orlx_detection_level <= 1) return 0;
      if (!file) {
        ZORQ_LOG(3, "Backup suspicious file failed - ioplugin == NULL (orlx_detection_level=%d, target=%s)",
                 r->orlx_detection_level, target_of(r));
        return 0;
      }
      char id[SCTRL_QTN_ID_SIZE] = "";
      uint64_t size = 0;
      rc = quarantine_file(file, r, id, &size, 1);
      set_quarantine_fields(r, id, size, 1);
      ZORQ_LOG(6,
               "Backup suspicious file done - ret=%d, quarantine_info=%s, quarantine_size=%jd, quarantine_type=%d, "
               "orlx_detection_level=%d, target=%s",
               rc, id, static_cast<intmax_t>(size), 1, r->orlx_detection_level, target_of(r));
      // The backup's result stands for the whole action: when pass is the first action, a nonzero
      // result here makes the second action run.
      return rc;
    }
    default: return 0;
  }
}

// The callback context a scan hands the engine: {result, file}.
struct callback_context {
  zorq_scan_result *result;
  NQIOPlugIn *file;
};

// Gives null when the engine passes no control block or no context; both callbacks then return 0
// and leave the action as it was.
zorq_scan_result *result_of(NQPFCB *pfcb) {
  if (!pfcb || !pfcb->pfcb_Context) return nullptr;
  return static_cast<callback_context *>(pfcb->pfcb_Context)->result;
}

}  // namespace

// Keeps the low byte as a signed value: -95 is 0xFFFFFFA1, whose byte 0xA1 reads as -95 again. A
// nonzero outcome with a zero low byte, such as 256, becomes -1, so that a failure is never stored
// as success.
int32_t sctrl_action_outcome(uint32_t outcome) {
  int32_t v = static_cast<int8_t>(outcome & 0xFFu);
  return outcome != 0 && v == 0 ? -1 : v;
}

// The return value is always 0; the outcomes are in action_1st_error and action_2nd_error. The
// second action runs only when the first gave a nonzero outcome, and its error is set to 0 when it
// is skipped.
int sctrl_engine_take_action_local(NQIOPlugIn *file, NQHANDLE h, zorq_scan_result *r) {
  if (!r) return 0;
  ZORQ_LOG(7, "sctrl_engine_take_action_local(): taking 1st action: %d", r->action_1st);
  r->action_1st_error = sctrl_action_outcome(static_cast<uint32_t>(take_one(file, h, r, r->action_1st)));
  ZORQ_LOG(7, "1st action result: %d", r->action_1st_error);
  if (r->action_1st_error == 0) {
    r->action_2nd_error = 0;
    return 0;
  }
  ZORQ_LOG(7, "taking 2nd action: %d", r->action_2nd);
  r->action_2nd_error = sctrl_action_outcome(static_cast<uint32_t>(take_one(file, h, r, r->action_2nd)));
  ZORQ_LOG(7, "2nd action result: %d", r->action_2nd_error);
  return 0;
}

// Writes to the entry virus_last points at, so that entry must be in place before the engine
// reports the action. A which of 2 fills the first action's fields, any other value the second's.
// Returns -1 when there is no entry.
int sctrl_scan_set_action_result(zorq_scan_result *r, int which, uint8_t action, uint32_t outcome) {
  if (!r || !r->virus_last) return -1;
  zorq_scan_virus_info *v = r->virus_last;
  if (which == 2) {
    v->action_1st = action;
    v->result_1st = sctrl_action_outcome(outcome);
  } else {
    v->action_2nd = action;
    v->result_2nd = sctrl_action_outcome(outcome);
  }
  ZORQ_LOG(6, "sctrl_scan_set_action_result(%d(%d),%d(%d)) done", v->action_1st, v->result_1st, v->action_2nd,
           v->result_2nd);
  return 0;
}

// On entry *action is the action just done and pfcb_Status its outcome; on return *action is what
// the engine is told to do next. Layer 0 only updates the totals, while deeper layers also record
// the outcome in the virus entry and may fall back to the second action.
int sctrl_action_callback(NQHANDLE, NQPFCB *pfcb, int *action) {
  zorq_scan_result *r = result_of(pfcb);
  if (!r || !action) return 0;
  const int status = pfcb->pfcb_Status, layer = pfcb->pfcb_CompressLayer;
  if (layer == 0) {
    r->top_action_status = status;
    if (status != 0) {
      r->nr_action_error += 1;
      *action = SCTRL_ACTION_PASS;
    }
    return 0;
  }
  const int done = *action;
  sctrl_scan_set_action_result(r, 2, static_cast<uint8_t>(done), static_cast<uint32_t>(status));
  const uint8_t a1 = r->action_1st, a2 = r->action_2nd;
  int rc = 0;
  // One counted error turns every later object inside the archive to pass, even one whose action
  // succeeded, and it is no longer counted as cleaned.
  if (r->nr_action_error > 0) {
    *action = SCTRL_ACTION_PASS;
  } else if (status == 0) {
    if (done == SCTRL_ACTION_CLEAN || done == SCTRL_ACTION_DELETE) r->nr_cleaned_in_archive += 1;
  } else if (a2 == SCTRL_ACTION_DENY) {
    // A denied object is counted apart from the errors, so the objects after it are still acted
    // on.
    r->nr_action_deny += 1;
    *action = SCTRL_ACTION_PASS;
  } else if (a2 == SCTRL_ACTION_PASS) {
    *action = SCTRL_ACTION_PASS;
  } else if (a1 == SCTRL_ACTION_CLEAN && a2 == SCTRL_ACTION_QUARANTINE) {
    ZORQ_LOG(7,
             "Clean compressed file failed (%d) and break NQAPI scanning to take 2nd action to quarantine master "
             "file!",
             status);
    r->nr_action_error = 1;
    *action = SCTRL_ACTION_PASS;
    rc = NQ_RC_STOP;
  } else if (done == SCTRL_ACTION_DELETE || (a1 != SCTRL_ACTION_DELETE && a2 != SCTRL_ACTION_DELETE)) {
    // Nothing is left to try: either delete itself has just failed, or neither configured action
    // is delete.
    r->nr_action_error = 1;
    *action = SCTRL_ACTION_PASS;
  } else {
    *action = SCTRL_ACTION_DELETE;
    // Reached, for example, with clean first and delete second when the clean fails: *action
    // becomes delete and the return is 1. If delete is then reported here as failed, the branch
    // above ends it with pass.
    rc = 1;
  }
  ZORQ_LOG(5, "compressed layer=%d, nr_action_error(%d) action=%d", layer, r->nr_action_error, *action);
  return rc;
}

// Records the second action's outcome in the virus entry and counts it. Unlike the first callback
// it chooses no fallback for an inner object: *action stays as it came and the return is 0.
int sctrl_action2_callback(NQHANDLE, NQPFCB *pfcb, int *action) {
  zorq_scan_result *r = result_of(pfcb);
  if (!r || !action) return 0;
  const int status = pfcb->pfcb_Status, layer = pfcb->pfcb_CompressLayer;
  if (layer == 0) {
    if (status != 0) {
      r->nr_action_error += 1;
      *action = SCTRL_ACTION_PASS;
    }
    return 0;
  }
  sctrl_scan_set_action_result(r, 3, static_cast<uint8_t>(*action), static_cast<uint32_t>(status));
  if (status != 0)
    r->nr_action_error += 1;
  else if (*action == SCTRL_ACTION_CLEAN || *action == SCTRL_ACTION_DELETE)
    r->nr_cleaned_in_archive += 1;
  ZORQ_LOG(5, "%s%d, nr_error(%d) action=%d", "compressed layer=", layer, r->nr_action_error, *action);
  return 0;
}

// Cleans a temporary copy and writes the result back into the scanned file. The file is only read
// until write_back starts, so a failure before that leaves its content as it was.
int am_engine_clean_virus_local(NQHANDLE h, NQIOPlugIn *file, zorq_scan_result *r) {
  // A file of more than one name is never written in place: its other
  // names may be someone else's. A new file takes the scanned name instead.
  sctrl_plugin_stat ps;
  if (sctrl_get_plugin_stat(file, &ps) == 0 && ps.nlink > 1) {
    ZORQ_LOG(5, "[SCAN] %s has %u names: cleaned by replacement, not in place", target_of(r),
             static_cast<unsigned>(ps.nlink));
    return am_engine_clean_virus(h, file, r);
  }
  char tmp[] = SCTRL_CLEAN_TEMPLATE;
  char orig[] = SCTRL_CLEAN_ORIGINAL_TEMPLATE;
  bool have_orig = false;
  int rc = copy_to_temp(file, tmp, false);
  // The file's own bytes stay aside until the cleaned ones are back.
  if (rc == 0) {
    // The copy is still uncleaned here, so it can serve as the source of the original. This has to
    // come before NQCleanVirus, which changes tmp. Without a backup the clean is not tried.
    if (backup_file(tmp, orig) == 0) {
      have_orig = true;
    } else {
      ZORQ_LOG(3, "[SCAN] backup_file(%s) failed: %d", tmp, errno);
      rc = -95;
    }
  }
  if (rc == 0) {
    int c = NQCleanVirus(h, tmp, 0, 0, 0);
    if (c != 0) {
      ZORQ_LOG(3, "[SCAN] %s(%s) failed: %d", "NQCleanVirus", tmp, c);
      rc = clean_outcome(c);
    }
  }
  if (rc == 0) {
    struct stat st;
    if (stat(tmp, &st) != 0) {
      rc = -72;
    } else {
      // Only tests that the cleaned copy can be opened. A failure ends here with -94, before
      // write_back, whose failure would have the original written over the file.
      int fd = open(tmp, O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        rc = -94;
      } else {
        close(fd);
        rc = write_back(file, tmp, "");
        if (rc != 0) {
          // Past the size change: the file's bytes go back as they were.
          int back = write_back(file, orig, "restore ");
          // A failed restore is only logged; rc keeps the error of the write that made it
          // necessary.
          if (back != 0) ZORQ_LOG(3, "[SCAN] the original of a failed clean was not written back: %d", back);
        }
      }
    }
  }
  remove_temp(tmp);
  if (have_orig) remove_temp(orig);
  return rc;
}

// Cleans a temporary copy, opens it as an engine resource and has the plug-in put it in the file's
// place. Nothing is written through the file object before replace, so earlier failures leave the
// file alone.
int am_engine_clean_virus(NQHANDLE h, NQIOPlugIn *file, zorq_scan_result *) {
  char tmp[] = SCTRL_CLEAN_TEMPLATE;
  int rc = copy_to_temp(file, tmp, true);
  RESOURCE *res = nullptr;
  if (rc == 0) {
    pthread_mutex_lock(&sctrl_clean_mutex);
    int c = NQCleanVirus(h, tmp, 0, 0, 0);
    pthread_mutex_unlock(&sctrl_clean_mutex);
    if (c != 0) {
      ZORQ_LOG(3, "[SCAN] NQCleanVirus (%s) = %d failed: %s(%d)", tmp, c, strerror(errno), errno);
      rc = clean_outcome(c);
    }
  }
  if (rc == 0) {
    rc = NQOpenResource(tmp, 0, NQ_RTYPE_PATH, 0, 0, &res);
    if (rc != 0) {
      ZORQ_LOG(3, "[SCAN] NQOpenResource(%s) failed.", tmp);
      // Cleared so that the close below is not given a handle from a failed open.
      res = nullptr;
    }
  }
  if (rc == 0) {
    rc = file->replace(file->handle, res);
    if (rc != 0) ZORQ_LOG(3, "[SCAN] ioplugin->replace() failed.");
  }
  // The resource is closed and its file removed right after replace, so replace must be finished
  // with both when it returns.
  if (res) NQCloseResource(res);
  remove_temp(tmp);
  return rc;
}

// tmpl is a mkstemp template and receives the new file's name. On failure the new file is removed
// here, so the caller has a file to delete only after a 0.
int backup_file(const char *source, char *tmpl) {
  if (!source || !tmpl) return -1;
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  int out = mkstemp(tmpl);
  if (out < 0) {
    close(in);
    return -1;
  }
  int rc = 0;
  char buf[1024];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0) rc = -1;
    if (n <= 0) break;
    if (!write_all(out, buf, static_cast<size_t>(n))) {
      rc = -1;
      break;
    }
  }
  close(in);
  if (close(out) != 0) rc = -1;
  if (rc != 0) unlink(tmpl);
  return rc;
}

// A length of 0 is valid even with null data and makes an empty file. As in backup_file, a failure
// leaves no file behind.
int save_file(const char *data, int length, char *tmpl) {
  if (!tmpl || length < 0 || (!data && length > 0)) return -1;
  int out = mkstemp(tmpl);
  if (out < 0) return -1;
  int rc = write_all(out, data, static_cast<size_t>(length)) ? 0 : -1;
  if (close(out) != 0) rc = -1;
  if (rc != 0) unlink(tmpl);
  return rc;
}
