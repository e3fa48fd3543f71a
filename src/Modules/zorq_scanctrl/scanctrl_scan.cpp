// The scan branch of the event switch: a scan request becomes a result, the
// result a verdict for the requester and, when it must be told, the
// scan-result event to the command handler.
#include "scanctrl_scan.h"

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "scanctrl_action.h"
#include "scanctrl_detect.h"
#include "scanctrl_exclusion.h"
#include "scanctrl_hash.h"
#include "scanctrl_process_chain.h"
#include "scanctrl_scanfile.h"
#include "scanctrl_topn.h"
#include "zorq_dispatch.h"
#include "zorq_event.h"
#include "zorq_log.h"
#include "zorq_xelo.h"

namespace {

const char *or_empty(const char *s) { return s ? s : ""; }

// The send flag lives in scan control's reserved bytes of the result.
uint8_t &send_flag(zorq_scan_result *r) { return r->sctrl_reserved[0]; }

// The monotonic clock keeps the difference of two readings right when the wall clock is set in
// between.
uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

char *dup_or_null(const char *s) { return s ? strdup(s) : nullptr; }

void free_result(void *p) { zorq_event_free_scan_result(static_cast<zorq_scan_result *>(p)); }

// The result as the request describes it; none when memory runs out.
zorq_scan_result *new_result(const _sctrl_obj *obj, zorq_scan_request *q) {
  zorq_scan_result *r = zorq_event_new_scan_result();
  if (!r) return nullptr;
  memcpy(r->vm_id, q->vm_id, ZORQ_VM_ID_LEN);
  // The copy takes the full field length from the request, so the last byte is forced to zero in
  // case the request's id fills the field without a terminator.
  r->vm_id[ZORQ_VM_ID_LEN - 1] = '\0';
  r->profile_type = q->profile_type;
  r->scan_type = static_cast<uint16_t>(q->scan_type);
  r->event_kind = q->event_kind;
  r->event_sub_kind = q->event_sub_kind;
  r->access_origin = q->access_origin;
  r->path_style = q->path_style;
  r->dos_name[0] = static_cast<char>(q->dos_drive);
  r->dos_name_offset = q->dos_name_offset;
  r->file_size = q->size;
  r->path = dup_or_null(q->path);
  r->alt_path = dup_or_null(q->alt_path);
  r->tag = static_cast<uint32_t>(q->tag);
  r->cookie = q->cookie;
  // OBJECT_INFO is added whatever the request asked for, so am_engine_scan_content records the
  // file's type even when CHECK_TYPE is off.
  r->scan_flags = q->option | SCTRL_OPT_OBJECT_INFO;
  r->mtime = static_cast<int64_t>(q->file_time);
  r->aux984 = q->aux216;
  r->aux992 = q->aux224;
  r->process_pid = q->pid;
  r->proc_attr = q->proc_attr;
  r->proc_chain_attr1 = q->proc_chain_attr1;
  r->proc_chain_attr2 = q->proc_chain_attr2;
  r->process_image_path = dup_or_null(q->process_image_path);
  // The scanning object's, fixed when it was made: the context's switch is
  // the global handler's to rewrite, and may ask for a cloud object that
  // could not be made.
  r->xelo_enable = obj && obj->xelo_enable ? 1 : 0;
  r->scanned = 0;
  r->detected = 0;
  r->aggressiveness_level = -100;
  r->aux724 = 2;
  r->aux728 = 1;
  // A null copy is a failure only where the request had a text, so each copy is compared with its
  // source. The container id has not been moved yet, so on this return the request still owns it.
  if ((q->path && !r->path) || (q->alt_path && !r->alt_path) || (q->process_image_path && !r->process_image_path)) {
    zorq_event_free_scan_result(r);
    return nullptr;
  }
  // The container id is moved, not copied: the request's pointer is cleared so that only the
  // result holds it. This comes after the last failing return, since an earlier move would lose
  // the id together with the freed result.
  r->container_id = q->container_id;
  q->container_id = nullptr;
  return r;
}

// Records one scan of the file and its duration in microseconds. Open events count as an open and
// close events as a close; a kind without a case of its own, such as OPEN_DIRTY, is logged and
// counted as an open.
void add_to_topn(const zorq_scan_result *r, uint64_t micros) {
  ZORQTopNScannedFilesValue v;
  v.name = or_empty(r->path);
  v.size = static_cast<int64_t>(r->file_size);
  switch (r->event_kind) {
    case SCTRL_EVENT_OPEN:
    case SCTRL_EVENT_OPEN_OTHER: v.openCount = 1; break;
    case SCTRL_EVENT_CLOSE: v.closeCount = 1; break;
    default:
      ZORQ_LOG(3, "Unsupported event type=%08x", r->event_kind);
      v.openCount = 1;
      break;
  }
  topNScannedFiles.AddCacheNode(v.name, v, ZORQTopNScannedFilesValue::Dump<std::string>, nullptr,
                                static_cast<unsigned long>(micros));
}

// The result as the event's own; an event that already has one keeps it.
void attach_result(_zorq_event *ev, zorq_scan_result *r) {
  // Ownership of r passes to this function on both paths: it is either freed here or kept by the
  // event, so callers must not touch r afterwards.
  if (ev->result) {
    ZORQ_LOG(3, "event 0x%x already carries a result, file=%s", ev->event_id, or_empty(r->path));
    zorq_event_free_scan_result(r);
    return;
  }
  ev->result = r;
  ev->result_size = sizeof *r;
  // With this function set, the event can free the result without knowing its type.
  ev->result_free = free_result;
}

// For these ids the requester has put an EventDispatchResult in the event's result slot, which
// sctrl_scan_event fills in place. For other ids the slot may take the scan result itself, so an
// id listed wrongly here would have its slot read as the wrong type.
bool waits_for_verdict(uint32_t id) {
  return id == ZORQ_EVENT_DISPATCHER_SCAN_FILE || id == ZORQ_EVENT_DISPATCHER_ZDVA_SCAN_FILE ||
         id == ZORQ_EVENT_DISPATCHER_ZDVA_SCAN_FILE_DEFERRABLE || id == ZORQ_EVENT_SCANENGINE_SCAN_FILE ||
         id == ZORQ_EVENT_SCANENGINE_SCAN_VM_FILE;
}

// The actions are copied into the result because the engine step rewrites them per file
// (archive_rule, for example, may set action_1st to 3), and the configuration is shared between
// scans. It is called only just before the engine scan, so a file skipped earlier does not get
// them.
void copy_actions(const zorq_am_config *c, zorq_scan_result *r) {
  r->active_action_enable = static_cast<uint8_t>(c->active_action_enable);
  r->action_1st = static_cast<uint8_t>(c->action_1st);
  r->action_2nd = static_cast<uint8_t>(c->action_2nd);
  r->action_other = static_cast<uint8_t>(c->action_other);
  r->action_generic = static_cast<uint8_t>(c->action_generic);
  memcpy(r->action_1st_by_type, c->action_1st_by_type, sizeof r->action_1st_by_type);
  memcpy(r->action_2nd_by_type, c->action_2nd_by_type, sizeof r->action_2nd_by_type);
  r->so_submission_enabled = c->soSubmissionEnabled;
  // Layout of action_overrides: bytes 0 to 3 belong to the first action, 4 to 7 to the second, and
  // 8 and 9 hold the two overwrite switches.
  memcpy(r->action_overrides, c->action_orlx_aggressive_level, 4);
  memcpy(r->action_overrides + 4, c->action2_orlx_aggressive_level, 4);
  r->action_overrides[8] = c->overwrite_cdf_act;
  r->action_overrides[9] = c->overwrite_udf_act;
}

// Adds the engine type and the pattern and engine version texts. Without an engine handle only the
// type is set, and a query that fails is logged and leaves its text as it was.
void versions(const am_engine *engine, zorq_scan_result *r) {
  r->engine_type = SCTRL_ENGINE_TYPE;
  if (!engine || !engine->handle) return;
  long n = 0;
  const char *family = r->xelo_enable ? "xelo$oth." : "mzq$sig.";
  int rc = NQGetPatternProperty(engine->handle, NQPP_PATTERN_NUMBER, family, &n);
  // The pattern number is split into three decimal groups: 1234567 gives 1234567 / 100000 = 12,
  // 12345 % 1000 = 345 and 1234567 % 100 = 67, so the text is "12.345.67".
  if (rc != 0)
    ZORQ_LOG(3, "sctrl_scan_callback(): NQGetPatternProperty() failed. error code: %d", rc);
  else
    snprintf(r->pattern_version, sizeof r->pattern_version, "%ld.%03d.%02d", n / 100000,
             static_cast<int>((n / 100) % 1000), static_cast<int>(n % 100));
  uint32_t v[4] = {0, 0, 0, 0};
  if (NQGetVersion(v) != 0)
    ZORQ_LOG(3, "sctrl_scan_callback(): NQGetVersion() failed.");
  else
    snprintf(r->engine_version, sizeof r->engine_version, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
}

}  // namespace

// Both 0 and values from 2048 up give the ceiling of 2147483648 bytes, so no setting goes beyond 2
// GiB. A setting of 100 gives 104857600 bytes.
uint64_t sctrl_scan_size_limit(uint32_t mb) {
  if (mb == 0 || mb >= 2048) return 2147483648ull;
  return static_cast<uint64_t>(mb) * 1048576ull;
}

// Runs one scan for an already filled result: holds the configuration, filters by event kind,
// size, origin and exclusions, lets the engine scan what is left, adds records for the skip
// reasons and lets the configuration go. It returns 3 without an object, 12 without a
// configuration, otherwise the engine step's value. A file skipped before the engine returns 0, so
// the reason must be read from scan_status.
int sctrl_do_scan(NQIOPlugIn *file, _sctrl_obj *obj, const char *, zorq_scan_result *r) {
  if (!obj) {
    ZORQ_LOG(3, "sctrl_do_scan(): sctrlObj is NULL.");
    return 3;
  }
  _scanctrl_am_config_info *info = static_cast<_scanctrl_am_config_info *>(r->am_config_ref);
  bool attached_here = false;
  // The engine the held object made for this configuration: a newer object
  // may have replaced info->engine since.
  am_engine *engine = nullptr;
  if (info) {
    // A configuration the request brought was added under the lock; its
    // engine is looked up under it too.
    am_config_info_ref_inc(info);
    pthread_mutex_lock(&sctrl_mutex);
    engine = am_engine_manager_find_engine(obj->engine_manager, info);
    pthread_mutex_unlock(&sctrl_mutex);
  } else {
    // One lookup gives both the configuration and the engine that belongs to it, so the two cannot
    // come from different configurations.
    info = sctrl_am_get_scan_config(obj, r->vm_id, r->profile_type, &engine);
    if (!info) {
      // A missing configuration is logged only for the other profiles; a real-time scan returns 12
      // without a line.
      if (r->profile_type != ZORQ_SCAN_PROFILE_REALTIME)
        ZORQ_LOG(3, "sctrl_do_scan(): sctrl_am_get_config_info_by_uuid() return NULL.");
      return 12;
    }
    // The content checks read the configuration's lists from the result.
    r->am_config_ref = info;
    // The result only borrows the configuration, so no release function goes with the pointer; the
    // reference is dropped at the end of this function.
    r->am_config_release = nullptr;
    attached_here = true;
  }
  const zorq_am_config *c = info->config;
  // Real-time scans carry a limit of 0 instead of the configured one.
  r->cpu_limit = r->profile_type == ZORQ_SCAN_PROFILE_REALTIME ? 0 : c->cpu_limit;
  r->am_config_id = c->config_id;
  const char *target = or_empty(r->path);
  int rc = 0;
  bool skip = false;
  // Bit 1 of scan_mode admits open events and bit 2 close events. With scan_mode 2 an OPEN is
  // ignored and a CLOSE is scanned. A dirty open is scanned whatever the mode, since its branch
  // leaves scan at true, and so is a kind not named here. Other profiles skip this test.
  if (r->profile_type == ZORQ_SCAN_PROFILE_REALTIME) {
    const int kind = r->event_kind;
    bool scan = true;
    if (kind == SCTRL_EVENT_OPEN_DIRTY) {
      ZORQ_LOG(7, "RT scan : ZORQ_FILE_EVENT_OPEN_DIRTY");
      if (!(c->scan_mode & 2)) ZORQ_LOG(7, "write mode - scanning on file dirty open event");
    } else if (kind == SCTRL_EVENT_OPEN || kind == SCTRL_EVENT_OPEN_OTHER) {
      scan = (c->scan_mode & 1) != 0;
    } else if (kind == SCTRL_EVENT_CLOSE) {
      scan = (c->scan_mode & 2) != 0;
    }
    if (!scan) {
      r->scan_status = SCTRL_STATUS_EVENT_SKIPPED;
      ZORQ_LOG(7, "scan target: ignored [%s][event_type=%d]", target, kind);
      // An ignored event also passes by the size test and the record switch below, so its result
      // gets no error record for the skip.
      skip = true;
    }
  }
  if (!skip) {
    // A size of 0 may only mean that the request did not give one, so the file object is asked
    // before the file is taken for empty. If that fails too, the size stays 0 and the file is
    // skipped below.
    if (r->file_size == 0 && file && file->get_size) {
      uint32_t size = 0;
      int got = file->get_size(file->handle, &size);
      if (got == 0)
        r->file_size = size;
      else
        ZORQ_LOG(3, "[%s] cf_GetSize(%d) error!", target, got);
    }
    const uint64_t limit = sctrl_scan_size_limit(sctrl_get_max_file_scan_size());
    // The tests run in order and the first that applies decides; only the last branch reaches the
    // engine. A file of exactly the limit is still scanned: with a limit of 1 MB, 1048576 bytes
    // pass and 1048577 are skipped.
    if (r->file_size == 0) {
      r->scan_status = SCTRL_STATUS_SKIPPED;
      ZORQ_LOG(6, "target_size(%llu) skip NQAPI scan:", static_cast<unsigned long long>(r->file_size));
    } else if (r->file_size > limit) {
      r->scan_status = SCTRL_STATUS_SKIPPED;
      ZORQ_LOG(6, "target_size(%llu) > (%llu) skip NQAPI scan:", static_cast<unsigned long long>(r->file_size),
               static_cast<unsigned long long>(limit));
    } else if (!c->cfg_scan_network_directory && r->access_origin == ZORQ_SCAN_ACCESS_REMOTE) {
      r->scan_status = SCTRL_STATUS_SKIPPED;
      ZORQ_LOG(6, "(Network Directory) skip NQAPI scan: [%s]", target);
    } else if (int ex = file_in_exclude_table(file, info, r)) {
      // The exclusion test's nonzero answer is itself a scan status and is stored unchanged.
      r->scan_status = ex;
      ZORQ_LOG(6, "(Exclude table) skip NQAPI scan: [%s]", target);
    } else {
      ZORQ_LOG(7, "do NQAPI scan: [%s]", target);
      copy_actions(c, r);
      SctrlHashSetConfig(c, &r->hash_config);
      rc = am_engine_scanfile_local(file, engine, r->path, r);
    }
    // This sees statuses from the tests above as well as those the engine step left, such as
    // EXCL_MIME from the content check or SKIPPED from overwrite_pacp. It therefore has to come
    // after both.
    switch (r->scan_status) {
      case SCTRL_STATUS_EXCL_EXT:
        sctrl_scan_add_virus_info(r, nullptr, "KV_EXCLUDED_EXTENSION", r->scan_status, 9);
        break;
      case SCTRL_STATUS_BLOCK_EXT:
        sctrl_scan_add_virus_info(r, nullptr, "KV_BLOCKED_EXTENSION", r->scan_status, 9);
        break;
      case SCTRL_STATUS_EXCL_MIME:
        sctrl_scan_add_virus_info(r, nullptr, "KV_EXCLUDED_MIME_TYPE", r->scan_status, 9);
        break;
      case SCTRL_STATUS_BLOCK_MIME:
        sctrl_scan_add_virus_info(r, nullptr, "KV_BLOCKED_MIME_TYPE", r->scan_status, 9);
        break;
      case SCTRL_STATUS_SKIPPED:
        sctrl_scan_add_error_info(r, nullptr, -89);
        r->nr_other_error = 1;
        break;
      default: break;
    }
  }
  // Only a result with detection records carries versions. The query uses the engine, so it is
  // made while the configuration is still held.
  if (r->n_virus_info > 0) versions(engine, r);
  if (attached_here) {
    // The borrowed pointer is taken out before the reference is dropped, because the result lives
    // on in an event and would otherwise point to a configuration nobody holds for it. One that
    // came with the result stays attached.
    r->am_config_ref = nullptr;
    r->am_config_release = nullptr;
  }
  // This ends the hold on the configuration; neither info nor c may be used after it.
  am_config_info_ref_dec(info);
  return rc;
}

namespace {

// The result's address and path as its lines show them, made only for a
// line the log level lets through: a clean file's line is not.
struct ResultTexts {
  explicit ResultTexts(const zorq_scan_result *r) : r_(r) {}
  const char *addr() {
    make();
    return addr_;
  }
  const char *path() {
    make();
    return path_.c_str();
  }

 private:
  // Both accessors come through here, and made_ lets the work happen once per object, however many
  // lines use the texts.
  void make() {
    if (made_) return;
    made_ = true;
    snprintf(addr_, sizeof addr_, "%p", static_cast<const void *>(r_));
    path_ = or_empty(r_->path);
    // The path is cut to 1023 bytes for the log lines; the result's own path is not changed.
    if (path_.size() > 1023) path_.resize(1023);
  }
  const zorq_scan_result *r_;
  bool made_ = false;
  char addr_[32];
  std::string path_;
};

}  // namespace

// Turns the status and the action outcomes into the requester's action and sets the send flag,
// which decides whether the command handler is told. The caller must preset *action: a clean or
// excluded file, among others, leaves it as it was, and the callers here pass 1.
void scanctrl_determine_send_dispatch_result(zorq_scan_result *r, int *action) {
  ResultTexts texts(r);
  const int status = r->scan_status, a1 = r->action_1st, a2 = r->action_2nd, r1 = r->action_1st_error;
  auto in_deny_set = [](int a) { return a == 0 || a == 1 || a == 2 || a == 4; };
  send_flag(r) = 0;
  switch (status) {
    case SCTRL_STATUS_VIRUS:
      // For first actions 0, 1, 2 and 4 the answer is 3, unless that action failed and the second
      // is 25, which gives 1. For first action 3, success gives 1, and a failure depends on the
      // second action: 2 gives 3, while 25 gives 1. Any other first action gives 1.
      if (in_deny_set(a1))
        *action = r1 != 0 && a2 == 25 ? 1 : 3;
      else if (a1 == 3)
        *action = r1 == 0 ? 1 : in_deny_set(a2) ? 3 : 1;
      else
        *action = 1;
      // A detection is reported to the command handler whatever action came out above.
      send_flag(r) = 1;
      ZORQ_LOG(4, "[SCTRL] (%s, %s) virus found: %d, act_1st=%d, act_2nd=%d, act_1st_error_code=%d", texts.addr(),
               texts.path(), status, a1, a2, r1);
      ZORQ_LOG(4, "[SCTRL] (%s, %s) action=%d", texts.addr(), texts.path(), *action);
      break;
    case SCTRL_STATUS_UNSCANNABLE:
      // For an unscannable file action_1st holds the configured action_other, put there by
      // am_engine_scanfile_local. Only 0 and 2 change the verdict and report the file; for other
      // values the preset stands.
      if (a1 == 0 || a1 == 2) {
        *action = 3;
        send_flag(r) = 1;
      }
      ZORQ_LOG(4, "[SCTRL] (%s, %s) unscanable: %d", texts.addr(), texts.path(), status);
      break;
    case SCTRL_STATUS_NONE:
      *action = 2;
      ZORQ_LOG(4, "[SCTRL] (%s, %s) unknown: %d", texts.addr(), texts.path(), status);
      break;
    case SCTRL_STATUS_FAILED:
      *action = 2;
      ZORQ_LOG(4, "[SCTRL]  (%s, %s) failed: %d", texts.addr(), texts.path(), status);
      break;
    case SCTRL_STATUS_EVENT_SKIPPED:
      // A skipped close event answers 2, while a skipped open keeps the caller's preset.
      if (r->event_kind == SCTRL_EVENT_CLOSE) *action = 2;
      ZORQ_LOG(7, "[SCTRL] (%s, %s) event type skipped: %d", texts.addr(), texts.path(), status);
      break;
    case SCTRL_STATUS_EXCL_EXT:
      ZORQ_LOG(4, "[SCTRL] (%s, %s) extension excluded: %d", texts.addr(), texts.path(), status);
      break;
    case SCTRL_STATUS_EXCL_DIR:
      ZORQ_LOG(4, "[SCTRL] (%s, %s) directory excluded: %d", texts.addr(), texts.path(), status);
      break;
    case SCTRL_STATUS_EXCL_NAME:
      ZORQ_LOG(4, "[SCTRL] (%s, %s) file name excluded: %d", texts.addr(), texts.path(), status);
      break;
    default: ZORQ_LOG(7, "[SCTRL] (%s, %s) not found: %d", texts.addr(), texts.path(), status); break;
  }
}

// Takes the result on every path: it is freed here when no event can be made, otherwise by the
// event. The process chain is attached first, while the result still belongs to this function.
void sctrl_send_scan_result_event(zorq_scan_result *r) {
  if (!r) return;
  sctrl_attach_process_chain(r);
  _zorq_event *ev = zorq_event_alloc(0);
  if (!ev) {
    zorq_event_free_scan_result(r);
    ZORQ_LOG(2, "zorq_event_alloc() failed");
    return;
  }
  ev->dest_id = ZORQ_MODULE_ID_CMD_HANDLER;
  ev->src_id = SCTRL_VMSCAN_MODULE_ID;
  ev->event_id = ZORQ_EVENT_CMD_HANDLER_SCAN_RESULT;
  ev->flags = ZORQ_EVENT_FLAG_DROPPABLE | ZORQ_EVENT_FLAG_SINGLE;
  // From here the event owns the result and frees it through data_free, so r must not be used once
  // the event is sent.
  ev->data = r;
  ev->data_size = sizeof *r;
  ev->data_free = free_result;
  send_zorq_event_async(ev);
  zorq_event_release(ev);
}

// Does no work on the result: it logs and returns 0, or -1 for a null result.
int sctrl_process_suspicious_event(zorq_scan_result *r) {
  if (!r) {
    ZORQ_LOG(3, "[SCANCTRL] Invalid input: sresult is NULL");
    return -1;
  }
  ZORQ_LOG(4, "[SCANCTRL] Function not supported on this platform");
  return 0;
}

// Returns a zeroed block of 224 bytes that takes nothing from the result. The caller owns it and
// must free it; null means a null result or no memory.
void *sctrl_convert_scan_result_to_feedback_metadata(const zorq_scan_result *r) {
  if (!r) {
    ZORQ_LOG(3, "[SCANCTRL] Invalid input: sresult is NULL");
    return nullptr;
  }
  ZORQ_LOG(4, "[SCANCTRL] Conversion not supported on this platform");
  void *meta = calloc(1, 224);
  if (!meta) ZORQ_LOG(3, "[SCANCTRL] malloc() failed.");
  return meta;
}

// Checks the request, builds the result, scans and then delivers by event id. Once new_result has
// succeeded, each path hands r on or frees it exactly once, and a new branch must do the same.
int sctrl_scan_event(_sctrl_manager *m, _sctrl_obj *obj, _zorq_event *ev) {
  auto *q = static_cast<zorq_scan_request *>(ev->data);
  // A data_size of 0 is accepted as "not stated"; a stated size must cover the whole request
  // structure before any field is read.
  if (!q || (ev->data_size != 0 && ev->data_size < sizeof *q)) {
    ZORQ_LOG(3, "Couldn't load scan request.");
    return 12;
  }
  // During shutdown the event returns 0 with no result attached and no verdict written.
  if (sctrl_is_going_to_stop.load()) {
    ZORQ_LOG(6, "Skip scanning sctrl_is_going_to_stop=%d, target=%s", sctrl_is_going_to_stop.load(), or_empty(q->path));
    return 0;
  }
  if (q->option & SCTRL_OPT_ASYNC) {
    ZORQ_LOG(7, "Skip scanning for async file event, target=%s", or_empty(q->path));
    return 0;
  }
  // Either a path or a file object is enough, as the engine step can open the file by its path
  // when no object came.
  if (!q->path && !q->ioplugin) {
    ZORQ_LOG(3, "Couldn't load scan request: it names no file.");
    return 12;
  }
  zorq_scan_result *r = new_result(obj, q);
  if (!r) {
    ZORQ_LOG(3, "malloc() failed.");
    return 12;
  }
  // The timer starts here, so the audit's total covers the scan but not the delivery. Without the
  // audit switch, or when memory runs out, ti is null and the scan runs untimed.
  am_time_info *ti = sctrl_audit_performance ? am_time_info_new() : nullptr;
  r->time_info = ti;
  // Only a real-time scan's time goes into the top-N list: no clock read
  // for the others.
  const bool timed = r->profile_type == ZORQ_SCAN_PROFILE_REALTIME;
  const uint64_t t0 = timed ? now_ns() : 0;
  int rc = sctrl_do_scan(q->ioplugin, obj, r->vm_id, r);
  const uint64_t t1 = timed ? now_ns() : 0;
  // The request has no slot for a configuration of its own, so none was
  // attached before the scan; the one the scan looked up it has released.
  if (r->error_code == NQ_RC_CLOUD_QUERY_FAIL) {
    ZORQ_LOG(3, "Xelo Query error, report to zorq Xelo module.");
    if (m && m->xelo_ops && m->xelo_ops->zorq_xelo_freeback_query_fail)
      m->xelo_ops->zorq_xelo_freeback_query_fail(m->xelo_handle, 1);
  }
  if (ti) {
    g_timer_stop(static_cast<GTimer *>(ti->timer));
    ti->total = g_timer_elapsed(static_cast<GTimer *>(ti->timer), nullptr);
    am_time_info_show(r->tag, ti, r->path);
    am_time_info_delete(ti);
    // The result outlives the audit record, so the pointer is cleared once the record is deleted.
    r->time_info = nullptr;
  }
  // scanned is set only when the engine step ran, so files skipped by size or exclusion are not
  // counted. The division turns nanoseconds into microseconds: 2500000 becomes 2500.
  if (timed && r->profile_type == ZORQ_SCAN_PROFILE_REALTIME && r->scanned) add_to_topn(r, (t1 - t0) / 1000);

  const uint32_t id = ev->event_id;
  if (waits_for_verdict(id)) {
    auto *d = static_cast<EventDispatchResult *>(ev->result);
    // Without a valid slot no verdict can be written, so the result goes to the command handler
    // whatever its status, and that call takes it over.
    if (!IsValidEventDispatchResult(d, ZORQ_DISPATCH_RESULT_TYPE_SCAN)) {
      ZORQ_LOG(3, "Invalid EventDispatchResult, file=%s", or_empty(r->path));
      sctrl_send_scan_result_event(r);
      return rc;
    }
    EventDispatchResultScan verdict = {r->scan_status, r->cpu_limit, r->scanned};
    memcpy(d->data, &verdict, sizeof verdict);
    int action = 1;
    scanctrl_determine_send_dispatch_result(r, &action);
    d->action = action;
    // This line reads r for the last time here, as both branches below give it away.
    ZORQ_LOG(7, "[SCTRL] Send dispatch result: action=%d, scan_rc=%d, cpu_limit=%d, target=%s", action, r->scan_status,
             static_cast<int>(r->cpu_limit), or_empty(r->path));
    if (send_flag(r))
      sctrl_send_scan_result_event(r);
    else
      zorq_event_free_scan_result(r);
  } else if (id == ZORQ_EVENT_SCANENGINE_SCAN_FILE_RESULT) {
    int action = 1;
    scanctrl_determine_send_dispatch_result(r, &action);
    attach_result(ev, r);
  } else if (id == ZORQ_EVENT_COMMON_SCAN_FILE_NO_RESULT) {
    zorq_event_free_scan_result(r);
  } else {
    attach_result(ev, r);
  }
  return rc;
}
