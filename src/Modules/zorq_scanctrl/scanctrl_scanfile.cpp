// Scanning one file on a clone of its configuration's engine: the content
// checks, the engine scan, the status from what the callbacks recorded,
// the archive rule and the action step; the archive and embedded-object
// callbacks and the advanced file information.
#include <ctype.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "MetaInvUtil.h"
#include "dt_table.h"
#include "grenmo.h"
#include "sapscan.h"
#include "sapscan_log.h"
#include "scanctrl_action.h"
#include "scanctrl_callbacks.h"
#include "scanctrl_detect.h"
#include "scanctrl_exclusion.h"
#include "scanctrl_hash.h"
#include "scanctrl_road.h"
#include "scanctrl_scanfile.h"
#include "zorq_ioplugin.h"
#include "zorq_log.h"
#include "zorq_record_alloc.h"

namespace {

const char *or_empty(const char *s) { return s ? s : ""; }

// Gives 0.0 when the audit is off, so callers need no test of their own for the timer.
double elapsed(const zorq_scan_result *r) {
  auto *t = static_cast<am_time_info *>(r->time_info);
  return t && t->timer ? g_timer_elapsed(static_cast<GTimer *>(t->timer), nullptr) : 0.0;
}

// A row with subtype -1 stands for every subtype of its type; the type itself must be equal.
bool row_matches(const dt_row_t &row, int type, int subtype) {
  return row.type == type && (row.subtype == -1 || row.subtype == subtype);
}

// The last row a thread looked up in one table: a walk's files are mostly
// of a few types, and a type no row names reads every row.
struct RowSeen {
  bool valid;
  uint32_t generation;
  int type, subtype, index;  // index -1: no row
};
// Each thread keeps its own entry, so reading and writing it needs no lock.
thread_local RowSeen t_row_seen;

const dt_row_t *row_of(int type, int subtype) {
  // The generation marks which table an answer belongs to: once it changes, the kept answer no
  // longer matches and the rows are read again.
  const uint32_t generation = __atomic_load_n(&g_dt_table_generation, __ATOMIC_ACQUIRE);
  RowSeen &seen = t_row_seen;
  if (seen.valid && seen.generation == generation && seen.type == type && seen.subtype == subtype) {
    // "No row" is kept as an answer too, which saves a full pass over the table for each further
    // file of an unknown type.
    if (seen.index < 0) return nullptr;
    // The kept index is tested against the table as it is now, and if it no longer fits, the full
    // search below runs.
    if (seen.index < g_ulNumOfDtTable && row_matches(DataTypeTable[seen.index], type, subtype))
      return &DataTypeTable[seen.index];
  }
  int index = -1;
  // The first matching row wins, so table order matters: if a row with subtype -1 stands before an
  // exact one, the exact one is not reached.
  for (int i = 0; i < g_ulNumOfDtTable; ++i) {
    if (row_matches(DataTypeTable[i], type, subtype)) {
      index = i;
      break;
    }
  }
  seen = {true, generation, type, subtype, index};
  return index < 0 ? nullptr : &DataTypeTable[index];
}

// Clones are closed under am_engine_mutex, so only one NQQuit made through here runs at a time.
void quit_clone(NQHANDLE h) {
  pthread_mutex_lock(&am_engine_mutex);
  NQQuit(h);
  pthread_mutex_unlock(&am_engine_mutex);
}

// The engine's data type of a plug-in; engine is the address of the handle.
int resource_data_type(void *engine, NQIOPlugIn *io, int kind, int a, int b, int16_t pair[2]) {
  // Only the address is tested here; the handle it points to goes to the engine as it is.
  if (!engine) return NQ_ERR_INVALID_HANDLE;
  return NQResourceDataType(*static_cast<NQHANDLE *>(engine), io, static_cast<uint32_t>(kind), a, b, pair);
}

const char *result_extension(const zorq_scan_result *r) { return sctrl_result_extension(r); }

void sapscan_sink(int level, const char *file, int line, const char *func, const char *text) {
  // The line shows the bare file name without directories or its last suffix: "/a/b/scan.cpp"
  // becomes "scan", and a name without a dot is printed whole. Null texts print as empty.
  const char *base = file ? file : "";
  for (const char *p = base; *p; ++p)
    if (*p == '/') base = p + 1;
  const char *dot = strrchr(base, '.');
  int stem = dot ? static_cast<int>(dot - base) : static_cast<int>(strlen(base));
  g_log(NULL, G_LOG_LEVEL_MESSAGE, "[zd_am/%d] | %s | %.*s:%d:%s", level, text ? text : "", stem, base, line,
        func ? func : "");
}

// The action step and its warning line.
void take_actions(NQIOPlugIn *file, NQHANDLE h, zorq_scan_result *r) {
  // The step's return value goes only into the log line; later code reads the actions and their
  // errors from the result.
  int ret = sctrl_engine_take_action_local(file, h, r);
  ZORQ_LOG(4, "%ssctrl_engine_take_action_local(%d(%d),%d(%d)) ret=%d(%d)", "", r->action_1st, r->action_1st_error,
           r->action_2nd, r->action_2nd_error, ret, r->error_code);
}

// Status 2 inside an archive: what to do with the whole file. True when the
// action step ran.
bool archive_rule(NQIOPlugIn *file, NQHANDLE h, zorq_scan_result *r) {
  bool step = false;
  // The order of these tests is the rule, and the first that applies decides. Errors or a
  // quarantine inside the archive force actions 2 and 0 on the whole file; a denied member gives 0
  // without a step. If 3 of 3 detections were cleaned the result is 3. If only 2 of 3 were cleaned
  // and nr_virus_in_compressed_file is 1, it becomes 25 and no step runs.
  if (r->nr_error > 0 || r->nr_action_error > 0 || r->nr_action_quarantine > 0) {
    r->action_1st = 2;
    r->action_2nd = 0;
    step = true;
  } else if (r->nr_action_deny > 0) {
    r->action_1st = 0;
    r->action_1st_error = 0;
  } else if (r->nr_cleaned_in_archive == r->nr_virus) {
    r->action_1st = 3;
    r->action_1st_error = 0;
  } else if (r->nr_virus_in_compressed_file == 0) {
    // No detection was counted as lying in a compressed file, so the configured actions run
    // unchanged on the whole file.
    step = true;
  } else {
    r->action_1st = 25;
    r->action_1st_error = 0;
  }
  ZORQ_LOG(5,
           "%s[SCAN/%X] sctrl_engine_take_action_local(%d,%d) for compressed file nr_error(%d), nr_action_error(%d), "
           "nr_virus(%d/%d), nr_virus_in_compressed_file(%d), nr_action_deny(%d) nr_action_quarantine(%d)",
           step ? "" : "SKIP ", r->tag, r->action_1st, r->action_2nd, r->nr_error, r->nr_action_error,
           r->nr_cleaned_in_archive, r->nr_virus, r->nr_virus_in_compressed_file, r->nr_action_deny,
           r->nr_action_quarantine);
  if (step) take_actions(file, h, r);
  return step;
}

// Adds a record without an object or virus name, so that unscannable and failed files also have an
// entry carrying their status.
void unnamed_record(zorq_scan_result *r, int status) { sctrl_scan_add_virus_info(r, nullptr, nullptr, status, 7); }

// Every detection a corrupt-executable marker: the file is skipped.
bool overwrite_pacp(zorq_scan_result *r) {
  // Two zero counts would also be equal, so callers ask only when nr_virus is above 0. With 3
  // detections of which 2 are markers the file stays a detection.
  if (r->nr_pacp != r->nr_virus) return false;
  // sctrl_do_scan later sees SKIPPED and adds the same error record as for an oversized file.
  r->scan_status = SCTRL_STATUS_SKIPPED;
  r->action_1st = 25;
  r->action_2nd = 255;
  // The detection records are dropped because the file is no longer reported as infected.
  zorq_event_free_virus_info(r);
  ZORQ_LOG(7, "Overwrite PACP file virus_found to %d, actions to (%d/%d), target=%s", r->scan_status, r->action_1st,
           r->action_2nd, or_empty(r->path));
  return true;
}

}  // namespace

// Gives the content-check library the functions and settings of this module that it calls back, so
// it must run before a content check depends on them. The log mask is passed by address, so the
// library can see later changes to it.
void sctrl_sapscan_bind(void) {
  sapscan_engine_calls.resource_data_type = resource_data_type;
  sapscan_engine_calls.metainv_filetype_query = am_engine_metainv_filetype_query;
  sapscan_engine_calls.add_virus_info = sctrl_scan_add_virus_info;
  sapscan_engine_calls.filetype_cache_enable = sctrl_filetype_cache_enable;
  sapscan_engine_calls.extension = result_extension;
  sapscan_set_log(sapscan_sink, &zorq_log_mask);
  sapscan_debug_read_unit = sctrl_debug_read_unit;
}

// Lists have the form ";exe;dll;". The extension is lower-cased and wrapped in semicolons, so only
// whole entries match: "do" does not match ";doc;". The list is compared as it is and so must be
// lower-case already.
int sctrl_extension_in_list(const char *list, const char *ext) {
  if (!list || !ext) return 0;
  char key[64];
  size_t n = strlen(ext);
  // The key needs two semicolons and a terminator, so 61 characters is the longest extension that
  // fits in 64 bytes; a longer one counts as not listed.
  if (n + 2 >= sizeof key) return 0;
  key[0] = ';';
  for (size_t i = 0; i < n; ++i) key[i + 1] = static_cast<char>(tolower(static_cast<unsigned char>(ext[i])));
  key[n + 1] = ';';
  key[n + 2] = '\0';
  return strstr(list, key) ? 1 : 0;
}

// patterns is an array that ends with a null pointer. A null type or a null array matches nothing.
int scanctrl_mime_type_matching(const char *mime, char **patterns) {
  if (!mime || !patterns) return 0;
  for (char **p = patterns; *p; ++p)
    if (zorq_wildcard_match(*p, mime)) return 1;
  return 0;
}

namespace {

// For a type that takes any extension, whether ext is one that another
// type's rows claim: 0 when a row of the type lists ext as compatible, 1
// when only other types' rows do, -1 when none does.
int claimed_elsewhere(int type, int subtype, const char *ext) {
  // A row of the type itself that lists the extension ends the search with 0, even after another
  // type's row has set found to 1. The whole table must therefore be read before 1 can be
  // returned.
  int found = -1;
  for (int i = 0; i < g_ulNumOfDtTable; ++i) {
    const dt_row_t &other = DataTypeTable[i];
    if (!sctrl_extension_in_list(other.compat, ext)) continue;
    if (row_matches(other, type, subtype)) return 0;
    found = 1;
  }
  return found;
}

// The answers above for the last few (type, subtype, extension) a thread
// asked of one table: a walk meets the same few extensions again and
// again, and every answer reads every row.
struct Claimed {
  uint32_t generation;
  int type, subtype, answer;
  char ext[24];
};
// Eight slots per thread, used as a ring: t_claimed_next is the slot to fill next and
// t_claimed_used the number filled so far, so the search does not read unset slots.
thread_local Claimed t_claimed[8];
thread_local unsigned t_claimed_next, t_claimed_used;

int claimed_elsewhere_kept(int type, int subtype, const char *ext) {
  const size_t n = strlen(ext);
  // A slot holds 23 characters and the terminator; a longer extension is looked up directly and
  // not kept.
  if (n >= sizeof t_claimed[0].ext) return claimed_elsewhere(type, subtype, ext);
  const uint32_t generation = __atomic_load_n(&g_dt_table_generation, __ATOMIC_ACQUIRE);
  for (unsigned i = 0; i < t_claimed_used; ++i) {
    const Claimed &c = t_claimed[i];
    if (c.generation == generation && c.type == type && c.subtype == subtype && strcmp(c.ext, ext) == 0)
      return c.answer;
  }
  // When all slots are filled, this is the one written longest ago, no matter how recently it was
  // read.
  Claimed &c = t_claimed[t_claimed_next];
  t_claimed_next = (t_claimed_next + 1) % 8;
  if (t_claimed_used < 8) ++t_claimed_used;
  c.generation = generation;
  c.type = type;
  c.subtype = subtype;
  memcpy(c.ext, ext, n + 1);
  c.answer = claimed_elsewhere(type, subtype, ext);
  return c.answer;
}

}  // namespace

// Appends a type record to the result's list and returns it; the result owns it. Null means no
// result, no memory or a full list, so callers must test it. *mismatch is written only when an
// extension, the pointer and a table row are all present, so the caller has to preset it.
zorq_scan_object_info *sctrl_scan_add_object_info(zorq_scan_result *r, const char *name, const char *ext, int type,
                                                  int subtype, int *mismatch) {
  if (!r || r->n_obj_info >= sctrl_object_info_count) return nullptr;
  const dt_row_t *row = row_of(type, subtype);
  if (ext && mismatch && row) {
    // A row with "*" takes any extension, yet one that only other types' rows claim still counts
    // as a mismatch. If no row lists the extension the answer is -1 and *mismatch is left alone.
    if (row->ext && row->ext[0] == '*' && row->ext[1] == '\0') {
      const int claimed = claimed_elsewhere_kept(type, subtype, ext);
      if (claimed >= 0) *mismatch = claimed;
    } else if (!sctrl_extension_in_list(row->ext, ext)) {
      *mismatch = 1;
    }
  }
  // One for every scanned file: see zorq_zeroed_malloc.
  auto *o = static_cast<zorq_scan_object_info *>(zorq_zeroed_malloc(sizeof(zorq_scan_object_info)));
  if (!o) return nullptr;
  if (name) {
    // Two brackets and the terminator make the 3: "a.txt" needs 8 bytes for "(a.txt)".
    size_t n = strlen(name) + 3;
    o->name = static_cast<char *>(malloc(n));
    if (o->name) snprintf(o->name, n, "(%s)", name);
  }
  o->data_type = type;
  o->data_subtype = subtype;
  // A type that has no row takes its MIME name from the table's first row.
  const dt_row_t *mime_row = row ? row : (g_ulNumOfDtTable > 0 ? &DataTypeTable[0] : nullptr);
  if (mime_row && mime_row->mime) o->type_name = strdup(mime_row->mime);
  // file_name receives the extension passed in, while the member's name is in o->name.
  if (ext) o->file_name = strdup(ext);
  // The tail pointer keeps records in the order they were added without walking the list.
  if (r->obj_info_last)
    r->obj_info_last->next = o;
  else
    r->obj_info_list = o;
  r->obj_info_last = o;
  ++r->n_obj_info;
  return o;
}

// Asks the file type store for the true type. Returns 0 with the outputs written, or the failing
// call's code with the outputs untouched, so callers can preset a fallback. Without a result, size
// and time are passed as 0.
int am_engine_metainv_filetype_query(void *engine_handle, NQIOPlugIn *file, zorq_scan_result *r, const char *name,
                                     int option, int *type, int *subtype) {
  MetaUtilUserData_t ud{};
  ud.io = file;
  ud.engine_handle = static_cast<unsigned long *>(engine_handle);
  MetaUtilQueryOption_t o{};
  o.wanted = 0x100;  // the true file type
  o.object_kind = static_cast<uint32_t>(option);
  o.control = 0;
  // The result travels as a plain integer in the query's context; nothing here takes ownership of
  // it.
  o.context = reinterpret_cast<uint64_t>(r);
  o.path = const_cast<char *>(name);
  o.file_size = r ? r->file_size : 0;
  o.mtime_ns = r ? static_cast<uint64_t>(r->mtime) : 0;
  MetaInvUtil q;
  q.SetQueryOption(o);
  q.SetPrivateUserData(ud);
  uint32_t rc = q.QueryMeta();
  if (rc != 0) {
    ZORQ_LOG(3, "QueryMeta failed: %d path=%s", static_cast<int>(rc), or_empty(name));
    return static_cast<int>(rc);
  }
  int t = -2, st = -2;
  rc = q.GetFileType(t, st);
  if (rc != 0) {
    ZORQ_LOG(3, "GetFileType failed: %d path=%s", static_cast<int>(rc), or_empty(name));
    return static_cast<int>(rc);
  }
  if (type) *type = t;
  if (subtype) *subtype = st;
  return 0;
}

// A hashing failure is only logged, so the scan goes on with its verdict and actions.
void sctrl_engine_hash_file(NQIOPlugIn *file, zorq_scan_result *r) {
  int rc = SctrlCalculateFileHashes(file, r, 0);
  if (rc != 0) ZORQ_LOG(3, "[SCAN/%X] calculate file hash failed: rc=%d, file=%s", r->tag, rc, or_empty(r->path));
}

// Runs the checks that can settle a file before the engine reads it. Its return value is 0 in
// every case; the outcome is in scan_status, and any value other than NONE makes
// am_engine_scanfile_local leave out the engine scan.
int am_engine_scan_content(NQHANDLE h, NQIOPlugIn *file, zorq_scan_result *r) {
  // The MIME check takes the address of a handle, so it is given the address of a local copy.
  NQHANDLE handle = h;
  am_engine_check_mime_type(&handle, file, r);
  zorq_scan_object_info *rec = nullptr;
  int mismatch = 0;
  // Whether the extension suits the type decides only the unsuitable
  // extension block; else it is for the notice lines alone, and not worked
  // out when they are not written.
  const bool notice = zorq_log_enabled(5);
  const bool block = (r->scan_flags & SCTRL_OPT_CHECK_TYPE) && (r->scan_flags & SCTRL_OPT_BLOCK_UNSUITABLE);
  int *want = block || notice ? &mismatch : nullptr;
  if (r->scan_flags & SCTRL_OPT_CHECK_TYPE) {
    rec = sctrl_scan_add_object_info(r, nullptr, sctrl_result_extension(r), r->true_type, r->sub_true_type, want);
    auto *info = static_cast<_scanctrl_am_config_info *>(r->am_config_ref);
    // The unsuitable extension block comes first: when it applies, the MIME lists are not
    // consulted.
    if (block && mismatch) {
      sctrl_scan_add_virus_info(r, nullptr, "KV_BLOCK_UNSUITABLE_EXTENSION", SCTRL_STATUS_UNSUITABLE_EXT, 9);
      r->scan_status = SCTRL_STATUS_UNSUITABLE_EXT;
    } else if (rec && rec->type_name && info) {
      // The three tests run in rising priority, each overwriting the one before, so a type on both
      // the exclude and the block list ends as BLOCK_MIME. Without a mime_typelist_Process list no
      // type is shut out by the first test.
      if (info->mime_typelist_Process && !scanctrl_mime_type_matching(rec->type_name, info->mime_typelist_Process))
        r->scan_status = SCTRL_STATUS_EXCL_MIME;
      if (scanctrl_mime_type_matching(rec->type_name, info->mime_typelist_ProcessExclude))
        r->scan_status = SCTRL_STATUS_EXCL_MIME;
      if (scanctrl_mime_type_matching(rec->type_name, info->mime_typelist_ProcessBlock))
        r->scan_status = SCTRL_STATUS_BLOCK_MIME;
    }
    if (notice && rec && rec->type_name)
      ZORQ_LOG(5, "am_engine_scanfile_local() - dt_type(%d,%d),mime_type(%s),mismatch(%d)\n", r->true_type,
               r->sub_true_type, rec->type_name, mismatch);
    else if (notice)
      ZORQ_LOG(5, "am_engine_scanfile_local() - dt_type(%d,%d),mismatch(%d)\n", r->true_type, r->sub_true_type,
               mismatch);
  } else if (r->scan_flags & SCTRL_OPT_OBJECT_INFO) {
    rec = sctrl_scan_add_object_info(r, nullptr, sctrl_result_extension(r), r->true_type, r->sub_true_type, want);
    if (notice)
      ZORQ_LOG(5, "am_engine_scanfile_local() - dt_type(%d,%d),mime_mismatch(%d)\n", r->true_type, r->sub_true_type,
               mismatch);
  }
  if (rec && rec->type_name) {
    // mime refers to the result's own field, so the old text is freed before the new copy replaces
    // it.
    char *&mime = sctrl_result_mime_type(r);
    if (mime) {
      ZORQ_LOG(5, "am_engine_scanfile_local() - releasing mime_type(%s) which was allocated previously\n", mime);
      free(mime);
    }
    mime = strdup(rec->type_name);
  }
  // The active content check runs only when nothing above has settled the status.
  if (r->scan_status == SCTRL_STATUS_NONE && (r->scan_flags & SCTRL_OPT_ACTIVE_CONTENT))
    am_engine_scan_active_content(file, r);
  return 0;
}

// Clones the engine, scans, derives the status from what the callbacks counted in the result, and
// acts on it. Without an engine or a clone it returns 14 and leaves the result as it was. Past the
// clone there is no early return, so quit_clone is reached on every path, and new code must keep
// it so.
int am_engine_scanfile_local(NQIOPlugIn *file, am_engine *engine, const char *target, zorq_scan_result *r) {
  if (!engine) {
    ZORQ_LOG(3, "sctrl_enginfo_scanfile_local(): enginfo is NULL.");
    return 14;
  }
  NQHANDLE h = 0;
  if (am_engine_clone_nqc(&h, engine) != 0) return 14;
  auto *ti = static_cast<am_time_info *>(r->time_info);
  double start = 0;
  if (ti) {
    ti->verdict = ti->action = 0;
    start = elapsed(r);
  }
  // The context lives on this stack frame; the callbacks receive its address during NQScanResource
  // and must not keep it.
  sctrl_scan_context ctx = {r, file};
  int outcome = 0;
  if (file) {
    RESOURCE *res = nullptr;
    int rc = NQOpenResource(file, NQ_RESOURCE_SIZE, NQ_RTYPE_PLUGIN, 0, 0, &res);
    if (rc != 0) {
      ZORQ_LOG(3, "sctrl_engine_scanfile_local(): NQScanResource() failed. error code: %d", rc);
      outcome = rc;
    } else {
      am_engine_scan_content(h, file, r);
      // A status set by the content check stands, and the engine does not read the file.
      if (r->scan_status == SCTRL_STATUS_NONE) {
        NQSCANDESC desc = {target, target, res, NQ_RESOURCE_SIZE, 0};
        outcome = NQScanResource(h, &desc, &ctx);
      }
      NQCloseResource(res);
    }
  } else {
    // No object came with the request: the engine reads the file the path
    // names through root's links only, never by the path itself; with no
    // object nothing is changed (the action step has no file).
    NQIOPlugIn *own = target ? CreateMetaInvIOPlugin(target) : nullptr;
    RESOURCE *res = nullptr;
    if (!own) {
      // This covers a null target as well as a file object that could not be made.
      outcome = NQ_ERR_OPEN;
    } else if ((outcome = NQOpenResource(own, NQ_RESOURCE_SIZE, NQ_RTYPE_PLUGIN, 0, 0, &res)) != 0) {
      ZORQ_LOG(3, "sctrl_engine_scanfile_local(): NQScanResource() failed. error code: %d", outcome);
    } else {
      NQSCANDESC desc = {target, target, res, NQ_RESOURCE_SIZE, 0};
      outcome = NQScanResource(h, &desc, &ctx);
      // The resource reads through own, so it is closed before own is freed.
      NQCloseResource(res);
    }
    FreeMetaInvIOPlugin(own);
  }
  // Set even when opening failed: it tells that the engine step was reached, not that it
  // succeeded.
  r->scanned = 1;

  // Detections outrank the engine's return code: with an error and one virus counted the status is
  // VIRUS, and only an error without detections is FAILED. An unscannable count matters only
  // without detections. CLEAN replaces nothing but NONE, so a status from the content check or a
  // callback survives.
  if (outcome == 0) {
    if (r->nr_virus > 0) {
      if (!overwrite_pacp(r)) r->scan_status = SCTRL_STATUS_VIRUS;
    } else if (r->nr_unscannable > 0) {
      r->scan_status = SCTRL_STATUS_UNSCANNABLE;
      unnamed_record(r, SCTRL_STATUS_UNSCANNABLE);
    } else if (r->scan_status == SCTRL_STATUS_NONE) {
      r->scan_status = SCTRL_STATUS_CLEAN;
    }
  } else if (r->nr_virus == 0) {
    r->scan_status = SCTRL_STATUS_FAILED;
    // An error code that a callback has already stored is kept, and the general outcome only fills
    // an empty one.
    if (r->error_code == 0) r->error_code = outcome;
    unnamed_record(r, SCTRL_STATUS_FAILED);
  } else if (!overwrite_pacp(r)) {
    r->scan_status = SCTRL_STATUS_VIRUS;
  }
  if (ti) ti->verdict = elapsed(r) - start;

  int ret;
  switch (r->scan_status) {
    case SCTRL_STATUS_CLEAN: ret = 0; break;
    case SCTRL_STATUS_VIRUS:
      // Hashes are taken before the action step, which may change the file.
      if (r->hash_config.enabled) sctrl_engine_hash_file(file, r);
      // Detections with layers go through the archive rule. When that rule settles the actions
      // without running a step, the engine's own outcome is returned instead of 0.
      if (r->max_layer > 0 && r->detected) {
        ret = archive_rule(file, h, r) ? 0 : outcome;
      } else {
        take_actions(file, h, r);
        ret = 0;
      }
      break;
    case SCTRL_STATUS_FAILED:
      // Both actions become 25 and no action step runs for a failed scan.
      r->action_1st = r->action_2nd = 25;
      ZORQ_LOG(4, "%sscan error - ret=%d(%d)", "", outcome, r->error_code);
      ret = outcome;
      break;
    case SCTRL_STATUS_UNSCANNABLE: {
      if (r->hash_config.enabled) sctrl_engine_hash_file(file, r);
      // Unscannable files use the configured action_other as first action, with 25 as the second.
      r->action_1st = r->action_other;
      r->action_2nd = 25;
      int step = sctrl_engine_take_action_local(file, h, r);
      ZORQ_LOG_AS(r->action_1st != 25 ? 4 : 5, __func__,
                  "%ssctrl_engine_take_action_local(other_action=%d(%d)) ret=%d(%d)", "", r->action_1st,
                  r->action_1st_error, step, r->error_code);
      ret = 0;
      break;
    }
    // Statuses settled without a detection, such as EXCL_MIME or SKIPPED, return 14 although the
    // result is complete, so callers must look at scan_status.
    default: ret = 14; break;
  }
  // Measured from the same start as verdict, so it includes it: a verdict after 0.2 seconds and
  // 0.1 seconds of actions give 0.3.
  if (ti) ti->action = elapsed(r) - start;
  // The action steps above still use the clone, so it is closed only now.
  quit_clone(h);
  ZORQ_LOG(7, "am_engine_scanfile_local() << ret:%d\n", ret);
  return ret;
}

int sctrl_pre_exact_arch(NQHANDLE, const char *path, const char *archive_name, void *context) {
  auto *ctx = static_cast<sctrl_scan_context *>(context);
  ZORQ_LOG(7, "[SCAN/%d] path=[%s] archivename=[%s]", ctx && ctx->result ? static_cast<int>(ctx->result->tag) : 0,
           or_empty(path), or_empty(archive_name));
  return 0;
}

// Works out the type and extension of one archive member and adds an object record. The type
// starts at (-1, -1), then takes what the handle already knows, then a fresh lookup; a lookup that
// fails leaves the earlier value.
int sctrl_post_exact_arch(NQHANDLE h, RESOURCE *res, void *context) {
  auto *ctx = static_cast<sctrl_scan_context *>(context);
  if (!res) {
    ZORQ_LOG(3, "%s: NULL Res", __func__);
    return 0;
  }
  zorq_scan_result *r = ctx ? ctx->result : nullptr;
  if (!r) {
    ZORQ_LOG(3, "%s: NULL sresult", __func__);
    return 0;
  }
  if (!(r->scan_flags & SCTRL_OPT_OBJECT_INFO)) return 0;
  const char *name = or_empty(res->r_Name);
  int type = -1, subtype = -1;
  if (res->r_Handle && res->r_Handle->rh_Type != -1) {
    type = res->r_Handle->rh_Type;
    subtype = res->r_Handle->rh_SubType;
  }
  const int tag = static_cast<int>(r->tag);
  if (sctrl_filetype_cache_enable) {
    // No file object is passed, and the outputs are written only on success, so the handle's type
    // remains if the query fails.
    am_engine_metainv_filetype_query(&h, nullptr, r, name, 0, &type, &subtype);
  } else if (res->r_Handle) {
    int rc = NQDataTypeFD(h, res->r_Handle);
    if (rc >= 0) {
      type = res->r_Handle->rh_Type;
      subtype = res->r_Handle->rh_SubType;
    } else {
      ZORQ_LOG(7, "[SCAN/%d] NQDataTypeFD() = %d Failed: RESOURCE[%s][%d]: dt(%d,%d)", tag, rc, name, res->r_Type, type,
               subtype);
    }
  } else {
    ZORQ_LOG(7, "[SCAN/%d] RESOURCE[%s(%d)]: no r_Handle", tag, name, res->r_Type);
  }
  char ext[32] = "";
  const char *dot = strrchr(name, '.');
  const char *sep = nullptr;
  for (const char *p = name; *p; ++p)
    if (*p == '/' || *p == '\\') sep = p;
  // The dot counts only after the last separator of either style: "a.d/readme" has no extension
  // and "a.d/x.doc" gives "doc". Longer extensions are cut to 31 characters.
  if (dot && (!sep || dot > sep)) snprintf(ext, sizeof ext, "%s", dot + 1);
  // Type 5 is kept only for the extension "com" in any letter case; other members of that type are
  // recorded as (-1, 11).
  if (type == 5 && strcasecmp(ext, "com") != 0) {
    type = -1;
    subtype = 11;
  }
  // No mismatch pointer is passed, so a member's extension is not compared with its type. Once the
  // list is full, further members are left out.
  sctrl_scan_add_object_info(r, name, ext, type, subtype, nullptr);
  ZORQ_LOG(7, "[SCAN/%d] RESOURCE[%s][%d]: dt(%d,%d)", tag, name, res->r_Type, type, subtype);
  return 0;
}

int sctrl_process_ole_embed(NQHANDLE, NQOLEEMBEDINFO *info, void *context) {
  auto *ctx = static_cast<sctrl_scan_context *>(context);
  zorq_scan_result *r = ctx ? ctx->result : nullptr;
  if (!r) return 0;
  const int tag = static_cast<int>(r->tag);
  // A null info enters this block whatever the options, so it returns here and the lines after the
  // block can read info freely.
  if ((r->scan_flags & SCTRL_OPT_OLE_JS) || !info) {
    if (!info) {
      ZORQ_LOG(7, "sctrl_process_ole_embed(%d) oei=NULL", tag);
      return 0;
    }
    const char *name = info->oei_Resource ? info->oei_Resource->r_Name : nullptr;
    const char *dot = name ? strrchr(name, '.') : nullptr;
    if (dot && strcasecmp(dot + 1, "js") == 0) {
      // This status outlasts the scan when nothing worse is found, because only NONE turns into
      // CLEAN; a counted detection still replaces it with VIRUS.
      r->scan_status = SCTRL_STATUS_ACTIVE_CONTENT;
      sctrl_scan_add_virus_info(r, nullptr, "KV_ACTIVE_CONTENT_JAVASCRIPT_OLE_EMBED", SCTRL_STATUS_ACTIVE_CONTENT, 8);
    }
  }
  const RESOURCE *res = info->oei_Resource;
  if (res && res->r_Handle)
    ZORQ_LOG(7, "sctrl_process_ole_embed(%d) Layer=[%d] RType[%d] DType[%d,%d]", tag, info->oei_Layer, res->r_Type,
             res->r_Handle->rh_Type, res->r_Handle->rh_SubType);
  else
    ZORQ_LOG(7, "sctrl_process_ole_embed(%d) Layer=[%d] RType[none]", tag, info->oei_Layer);
  return 0;
}

// Walks the engine's chain of information records. The records are logged, and only the password
// record changes the result. The context may lack a result, so r is tested before it is written
// to.
int sctrl_adv_file_info_callback(NQHANDLE, _NQAFIH *first, void *context) {
  auto *ctx = static_cast<sctrl_scan_context *>(context);
  zorq_scan_result *r = ctx ? ctx->result : nullptr;
  const char *target = r ? or_empty(r->path) : "";
  int n = 0;
  for (_NQAFIH *a = first; a; a = a->afi_Next, ++n) {
    ZORQ_LOG(7, "(%d) FIXME - %u %u %u %u %p", n, a->afi_Id, a->afi_Size, a->afi_Layer, a->afi_Flags, a->afi_Data);
    switch (a->afi_Id) {
      case AFI_BASIC_ID: {
        auto *b = static_cast<const NQAFI_BASIC *>(a->afi_Data);
        if (b)
          ZORQ_LOG(6, "AFI_BASIC_ID: ulDataType=0x%.8X, ulSubType=0x%.8X, pFileName=%s, ulFileNameType=0x%.8X",
                   b->ulDataType, b->ulSubType, or_empty(b->pFileName), b->ulFileNameType);
        break;
      }
      case AFI_PTN_ID: {
        auto *p = static_cast<const NQAFI_PTN *>(a->afi_Data);
        if (!p || p->count == 0 || !p->names) {
          ZORQ_LOG(6, "AFI_PTN_ID: %d %s", 0, "");
          break;
        }
        for (uint32_t i = 0; i < p->count; ++i)
          ZORQ_LOG(6, "AFI_PTN_ID: %d %s", static_cast<int>(i), or_empty(p->names[i]));
        break;
      }
      case AFI_LAYER_BGN_ID:
      case AFI_LAYER_END_ID: ZORQ_LOG(7, "AFI layer %u: %u", a->afi_Id, a->afi_Layer); break;
      case AFI_SHA1_ID: {
        auto *s = static_cast<const NQAFI_SHA1 *>(a->afi_Data);
        // Twenty bytes give 40 digits plus the terminator. Each step writes two digits and a
        // terminator that the next one overwrites; without data the text stays empty.
        char hex[41] = "";
        for (int i = 0; s && i < 20; ++i) snprintf(hex + 2 * i, 3, "%02X", s->sha1[i]);
        ZORQ_LOG(6, "AFI_SHA1_ID: SHA1=%s, target=%s", hex, target);
        break;
      }
      case AFI_RULEMATCHED_ID: {
        auto *m = static_cast<const NQAFI_RULEMATCHED *>(a->afi_Data);
        if (m)
          ZORQ_LOG(6, "AFI_RULEMATCHED_ID: [%s] [%s] level:%d category:%d detection_class:%d target=%s",
                   or_empty(m->rule), or_empty(m->name), m->level, m->category, m->detection_class, target);
        break;
      }
      case AFI_CDMD_V1_ID: {
        auto *c = static_cast<const NQAFI_CDMD_V1 *>(a->afi_Data);
        char hex[41] = "";
        for (int i = 0; c && i < 20; ++i) snprintf(hex + 2 * i, 3, "%02X", c->sha1[i]);
        ZORQ_LOG(6, "AFI_CDMD_V1_ID: filterCRC=0x%.8X, SHA1=%s, target=%s", c ? c->filter_crc : 0u, hex, target);
        break;
      }
      case AFI_PW_PROTECT_ID: {
        auto *w = static_cast<const NQAFI_PW_PROTECT *>(a->afi_Data);
        uint32_t flag = w ? w->flag : 0;
        ZORQ_LOG(6, "AFI_PW_PROTECT_ID: flag=0x%.8X %s", flag, flag ? "password protected" : "not password protected");
        // Raising nr_unscannable makes am_engine_scanfile_local report UNSCANNABLE if nothing was
        // detected. The test for error_code 0 keeps an earlier error, and since the code is then
        // -92, a second such record does not count the file again.
        if (flag && r && r->true_type == 1 && r->sub_true_type == 6 && r->error_code == 0) {
          r->error_code = -92;
          ++r->nr_unscannable;
        }
        break;
      }
      default: ZORQ_LOG(3, "Unexpected AFI ID=%d", static_cast<int>(a->afi_Id)); break;
    }
  }
  return 0;
}
