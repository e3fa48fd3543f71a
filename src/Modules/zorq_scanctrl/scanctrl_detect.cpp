// The engine's reports of one scan become the result's detection records,
// error records, counters and the actions it asks for.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "scanctrl.h"
#include "scanctrl_callbacks.h"
#include "scanctrl_detect.h"
#include "scanctrl_road.h"
#include "scanctrl_action.h"
#include "scanctrl_exclusion.h"
#include "zorq_log.h"

namespace {

// Turns the engine's callbacks into counters, virus and error records, and actions on one
// zorq_scan_result, reached through pfcb_Context. Control enters at sctrl_process_file, which
// routes by callback time and, for a scanned object, by the incoming action to sctrl_scan_callback
// or sctrl_scan_error_callback. A detection passes through three slots (UDF, CDF, global) that are
// filled from the engine's list; record_detection then picks one, appends it to the result's list
// and empties the slots. The result gathers counts over all objects of a scan, while the slots
// serve one object at a time.
enum { kUdf = 0, kCdf = 1, kGlobal = 2 };
// Indexed by the slot numbers above, so both must keep the same order.
const char *const zorq_scan_virus_detection_type_table[ZORQ_SCAN_DETECTION_EVENTS] = {"UDF", "CDF", "GLOBAL"};

// Compared without regard to case in sctrl_scan_callback when SCTRL_OPT_ACTIVE_CONTENT is set. A
// hit is recorded as active content with the spelling used here, not the engine's.
const char *const office_macros[] = {"GenericMac",       "GenericMac5_WM",   "GenericMac7_WM",
                                     "GenericMac7_XM",   "GenericMac8_P97M", "GenericMac8_W97M",
                                     "GenericMac8_X97M", "GenericMac_W97M",  "GenericMac_XM"};

const char *or_empty(const char *s) { return s ? s : ""; }

// p must not be null, but a null context is answered with null. sctrl_process_file makes that
// check once; the two scan callbacks use the result without testing it again.
zorq_scan_result *result_of(const NQPFCB *p) {
  auto *ctx = static_cast<sctrl_scan_context *>(p->pfcb_Context);
  return ctx ? ctx->result : nullptr;
}

// Separates objects that could not be scanned from real errors. Code -66 depends on the caller:
// sctrl_scan_callback passes true and counts it as unscannable, sctrl_scan_error_callback passes
// false and counts it under nr_other_error.
bool unscannable(int code, bool cloud_counts) {
  switch (code) {
    case -92:
    case -91:
    case -82:
    case -74:
    case -73:
    case -65: return true;
    case -66: return cloud_counts;
    default: return false;
  }
}

// Bounded appends into one buffer: whatever does not fit is cut.
struct PathWriter {
  char *buf;
  size_t size;
  // Length without the terminator; it stays at or below size - 1.
  size_t len = 0;
  void add(const char *s) {
    if (!s) return;
    size_t n = strnlen(s, size);
    // Leaves when only the terminator's byte remains, and also keeps the unsigned subtraction
    // below from wrapping. With size 4096 and len 4090, a ten-byte text is cut to 5 bytes, len
    // becomes 4095 and the terminator lands in the last byte.
    if (len + 1 >= size) return;
    if (n > size - 1 - len) n = size - 1 - len;
    memcpy(buf + len, s, n);
    len += n;
    buf[len] = '\0';
  }
};

// Both fill functions store at least an empty name, so a nameless record still counts as filled.
bool slot_filled(const zorq_scan_detection_event &e) { return e.name || e.long_name; }

// The slot owns its four strings. Zeroing after the frees makes a second clear harmless, but it
// also leaves type_index and level at 0, so those mean nothing until slot_filled says yes.
void slot_clear(zorq_scan_detection_event *e) {
  free(e->name);
  free(e->long_name);
  free(e->type_name);
  free(e->sha1);
  memset(e, 0, sizeof *e);
}

char *dup_or_null(const char *s) { return s ? strdup(s) : nullptr; }

// Forty hex digits and a terminator, owned by the caller. Each snprintf writes two digits and a
// terminator that the next round overwrites; the last one lands in byte 40.
char *sha1_text(const uint8_t d[20]) {
  char *t = static_cast<char *>(malloc(41));
  if (!t) return nullptr;
  for (int i = 0; i < 20; ++i) snprintf(t + 2 * i, 3, "%02x", d[i]);
  return t;
}

// The first table index whose text begins the engine's type text, else 17.
int type_index_of(const char *text) {
  for (int i = 0; i < SCTRL_MALWARE_TYPES; ++i) {
    // Only the table entry's length is compared, so an entry that is a prefix of a later one wins
    // over it: the table's order matters.
    size_t n = strlen(zorq_scan_malware_type_table[i]);
    if (text && strncmp(text, zorq_scan_malware_type_table[i], n) == 0) return i;
  }
  // One past the last type, so it must not index the per-type action arrays; fill_global_slot
  // replaces it with 7 before it does.
  return SCTRL_MALWARE_TYPES;
}

// Replaces the UDF or CDF slot with one list record. The slot is cleared first, so of several
// records of the same kind the last one stays.
void fill_list_slot(zorq_scan_result *r, const NQVIRUSINFO *vi, const NQ_DETECTION_RECORD *d, int which) {
  zorq_scan_detection_event *e = &r->detections[which];
  slot_clear(e);
  bool cdf = which == kCdf;
  e->name = dup_or_null(or_empty(vi->vi_Name));
  e->long_name = dup_or_null(d->dr_LongName);
  e->sha1 = sha1_text(d->dr_SHA1);
  e->type_index = cdf ? 12 : 13;
  e->type_name = strdup(cdf ? "CDF_DETECTION" : "UDF_DETECTION");
  // Override 8 belongs to CDF and 9 to UDF, with 255 meaning none is set. Override 255 with
  // dr_Action 2 gives 2; override 4 gives 4 whatever the record says.
  uint8_t over = r->action_overrides[cdf ? 8 : 9];
  e->action_1st = over != 255 ? over : d->dr_Action;
  e->action_2nd = 25;
  // Not 0, so record_detection's bypass rule for level 0 does not apply to list hits.
  e->level = -1;
}

// Fills the global slot in stages: the name's type record is fetched, the level picks the type
// index and the source of the actions, and names beginning with NQX_ may then replace those
// actions. The sha1 stays null from slot_clear, since a global hit carries none.
void fill_global_slot(NQHANDLE h, zorq_scan_result *r, const NQVIRUSINFO *vi, const NQ_DETECTION_RECORD *d) {
  zorq_scan_detection_event *e = &r->detections[kGlobal];
  slot_clear(e);
  const char *name = or_empty(vi->vi_Name);
  const int level = vi->vi_Level;
  uint8_t prop[NQ_TYPE_RECORD_SIZE] = {};
  bool have_prop = NQGetVirusPropertyByName(h, name, NQVP_TYPE_RECORD, 0, prop) >= 0;
  // One byte longer than the engine's field and zero-filled, so the text stays terminated even
  // when it uses the whole field.
  char type_text[NQ_TYPE_TEXT_SIZE + 1] = "";
  uint16_t rec1 = 25, rec2 = 25;
  if (have_prop) {
    memcpy(&rec1, prop, 2);
    memcpy(&rec2, prop + 2, 2);
    memcpy(type_text, prop + NQ_TYPE_TEXT_OFFSET, NQ_TYPE_TEXT_SIZE);
  }
  int index;
  uint16_t a1, a2;
  // Levels 1 to 4 take the first action from overrides 0 to 3 and the second from overrides 4 to
  // 7. Level 3, for example, gets index 11, action_overrides[2] and action_overrides[6].
  if (level == 1 || (level >= 2 && level <= 4)) {
    index = level == 1 ? 10 : 11;
    a1 = r->action_overrides[level - 1];
    a2 = r->action_overrides[level + 3];
  } else {
    // Pattern detections, and levels the table has no actions for.
    index = level == 0 ? type_index_of(type_text) : 7;
    // Without active action the per-type tables decide. An unknown type borrows the actions of
    // type 7, but the slot still records index 17.
    if (!r->active_action_enable) {
      int from = index;
      if (index >= SCTRL_MALWARE_TYPES) {
        ZORQ_LOG(3, "Global pattern: error malware type = %d", index);
        from = 7;
      }
      a1 = r->action_1st_by_type[from];
      a2 = r->action_2nd_by_type[from];
    } else {
      a1 = have_prop ? rec1 : 25;
      a2 = have_prop ? rec2 : 25;
      // Type 6 can be configured even under active action; 255 in its first action means it is
      // not, and the engine's pair stays. Both actions change together.
      if (index == 6 && r->action_1st_by_type[6] != 255) {
        a1 = r->action_1st_by_type[6];
        a2 = r->action_2nd_by_type[6];
      }
      ZORQ_LOG(6, "Global pattern: set active action!");
    }
  }
  if (strncmp(name, "NQX_", 4) == 0) {
    // The pair for type 16 is taken only when its first action is 2 or 25; with any other value
    // the actions chosen above stand.
    if (r->action_1st_by_type[16] == 2 || r->action_1st_by_type[16] == 25) {
      a1 = r->action_1st_by_type[16];
      a2 = r->action_2nd_by_type[16];
    }
    // Comes last so that assessment mode overrides every earlier choice, with 25 as the pass
    // action.
    if (sctrl_nqapix_switch() & 0x2) {
      a1 = a2 = 25;
      ZORQ_LOG(6, "nqapix assessment mode enabled. Change action to pass");
    }
  }
  e->name = strdup(name);
  e->long_name = dup_or_null(d->dr_LongName);
  e->type_name = strdup(type_text);
  e->type_index = index;
  e->level = level;
  e->action_1st = a1;
  e->action_2nd = a2;
}

// Must run before record_detection empties the slots. The level test comes first so that normal
// scans skip the loop.
void dump_virus_detection_events(const zorq_scan_result *r) {
  if (!zorq_log_enabled(7)) return;
  for (int i = 0; i < ZORQ_SCAN_DETECTION_EVENTS; ++i) {
    const zorq_scan_detection_event &e = r->detections[i];
    if (!slot_filled(e)) {
      ZORQ_LOG(7, "%s detection event: no matched, target=%s", zorq_scan_virus_detection_type_table[i],
               or_empty(r->path));
      continue;
    }
    ZORQ_LOG(7, "%s detection event: virus(%s/%s) malware(%s/%d) action(%d/%d) level=%d detectedSHA1=%s target=%s",
             zorq_scan_virus_detection_type_table[i], or_empty(e.name), or_empty(e.long_name), or_empty(e.type_name),
             e.type_index, e.action_1st, e.action_2nd, e.level, or_empty(e.sha1), or_empty(r->path));
  }
}

// The slot whose actions the result takes, or -1.
int sctrl_determine_final_action(zorq_scan_result *r) {
  const zorq_scan_detection_event *d = r->detections;
  int chosen = -1;
  // A UDF hit wins outright. Otherwise the global hit wins, unless its first action is 25 (pass)
  // and a CDF hit exists: global 25 with CDF 2 takes the CDF slot, global 3 with CDF 2 stays
  // global.
  if (slot_filled(d[kUdf]))
    chosen = kUdf;
  else if (slot_filled(d[kGlobal]))
    chosen = d[kGlobal].action_1st == 25 && slot_filled(d[kCdf]) ? kCdf : kGlobal;
  else if (slot_filled(d[kCdf]))
    chosen = kCdf;
  dump_virus_detection_events(r);
  if (chosen < 0) return -1;
  const zorq_scan_detection_event &e = d[chosen];
  r->action_1st = static_cast<uint8_t>(e.action_1st);
  r->action_2nd = static_cast<uint8_t>(e.action_2nd);
  r->orlx_detection_level = e.level;
  // Borrowed from the slot, not copied. record_detection sets it back to null before the slot's
  // string is freed.
  if (chosen != kGlobal) r->detected_sha1 = e.sha1;
  ZORQ_LOG(5, "Final detection event (%s): virus(%s/%s) malware(%s/%d) action(%d/%d) level=%d target=%s",
           zorq_scan_virus_detection_type_table[chosen], or_empty(e.name), or_empty(e.long_name),
           or_empty(e.type_name), e.type_index, e.action_1st, e.action_2nd, e.level, or_empty(r->path));
  return chosen;
}

// Final choice and its record; 0.
int record_detection(const NQPFCB *p, zorq_scan_result *r, const char *apath, int *action) {
  const int layer = p->pfcb_CompressLayer;
  int chosen = sctrl_determine_final_action(r);
  // Reached when the engine reported a detection but no slot was filled, for example when there
  // was no virus information; the object then counts as clean.
  if (chosen < 0) {
    ZORQ_LOG(3, "No virus detection event found for judging final action! Target=%s", or_empty(r->path));
    ++r->nr_clean;
    return 0;
  }
  zorq_scan_detection_event &e = r->detections[chosen];
  const char *name = e.long_name ? e.long_name : e.name;
  if (name && strncmp(name, "PACP_", 5) == 0) {
    ++r->nr_pacp;
    if (strncmp(name, "PACP_CORRUPTPE.STD", 18) == 0) {
      r->corrupt_pe = 1;
      ZORQ_LOG(7, "Found corrupted file %s", or_empty(r->path));
    }
  }
  // Has to precede the two clean-up steps below: name points into the slot, and the record copies
  // detected_sha1. The answer is ignored, so once the list is full nr_virus keeps rising while
  // n_virus_info stands still.
  sctrl_scan_add_virus_info(r, apath[0] ? apath : nullptr, name, SCTRL_STATUS_VIRUS, e.type_index);
  r->detected_sha1 = nullptr;
  ++r->nr_virus;
  r->detected = 1;
  // Copies for the log line at the end, since the slot's strings are freed before it; longer names
  // are cut to 63 characters.
  char vname[64];
  snprintf(vname, sizeof vname, "%s", or_empty(name));
  char vtype[NQ_TYPE_TEXT_SIZE + 1];
  snprintf(vtype, sizeof vtype, "%s", or_empty(e.type_name));
  // A later clean object of the same scan must not find this detection.
  for (auto &slot : r->detections) slot_clear(&slot);

  // Only objects inside an archive ask the engine for an action here; at layer 0 *action stays as
  // it came in.
  if (layer > 0) {
    ++r->nr_virus_in_compressed_file;
    const int a1 = r->action_1st, a2 = r->action_2nd;
    if (r->nr_action_error > 0) {
      *action = 25;
    } else if (a1 == 2) {
      // With first action 2 the second one is handed over if it is 3 or 4: the pair 2, 3 sets
      // *action to 3. The pair 2, 25 leaves *action alone and only raises the quarantine counter.
      if (a2 == 3 || a2 == 4)
        *action = a2;
      else
        ++r->nr_action_quarantine;
    } else if (a1 == 3) {
      *action = 3;
    } else if (a1 == 4 || a2 == 4) {
      *action = 4;
    } else if (a1 == 0) {
      ++r->nr_action_deny;
    }
    ZORQ_LOG(5, "compressed layer= %d, nr_action_error(%d) action=%d", layer, r->nr_action_error, *action);
  }
  const int D = r->orlx_detection_level, R = r->aggressiveness_level, P = r->aux728;
  // Both rules turn the result's actions into pass when P is too low. D=3, R=0, P=2 is bypassed
  // and P=3 is not; D=0, R=2, P=1 is bypassed by the second rule. They touch the result only, so
  // an *action set above stays.
  if (D != 0 && R == 0 && P < D) {
    r->action_1st = r->action_2nd = 25;
    ZORQ_LOG(6, "scan [%s] prevention_level(%d) < orlx_detection_level(%d), bypass", or_empty(r->path), P, D);
  } else if (D == 0 && P < R) {
    r->action_1st = r->action_2nd = 25;
    ZORQ_LOG(6, "scan [%s] prevention_level(%d) < rule_detection_level(%d), bypass", or_empty(r->path), P, R);
  }
  ZORQ_LOG(5, "[Virus Found]: %s %s (%s) (%s) (orlx_detection_level=%d) (action: %d, %d)", or_empty(r->path), apath,
           vname, vtype, D, r->action_1st, r->action_2nd);
  return 0;
}

void sctrl_dump_pfcb(const NQPFCB *p, int time, int action) {
  if (!zorq_log_enabled(7)) return;
  const zorq_scan_result *r = result_of(p);
  ZORQ_LOG(7, "[SCAN/%X] time=%d, action=%d,status[%d],FilePath=[%s],CompressLayer=[%d],NewName=[%s]", r ? r->tag : 0,
           time, action, p->pfcb_Status, or_empty(p->pfcb_FileName), p->pfcb_CompressLayer, or_empty(p->pfcb_NewName));
  // The per-layer arrays have a valid entry at NQ_MAX_LAYER itself, hence the inclusive loop;
  // deeper objects are shown only up to there.
  int top = p->pfcb_CompressLayer < NQ_MAX_LAYER ? p->pfcb_CompressLayer : NQ_MAX_LAYER;
  for (int i = 0; i <= top; ++i)
    ZORQ_LOG(7, "=>pfcb_NameInArchive[%d]=%s,pfcb_Type[%d]=%d,pfcb_SubType[%d]=%d\n", i,
             or_empty(p->pfcb_NameInArchive[i]), i, p->pfcb_Type[i], i, p->pfcb_SubType[i]);
}

}  // namespace

// Nests the names from the outermost inwards. At layer 3, with a.zip and b.zip as names 1 and 2
// and c.exe as the file, the text is (a.zip(b.zip(c.exe))), or (c.exe) in the short form. A null p
// also gives an empty text.
void sctrl_pfcb_path(const NQPFCB *p, char *buf, bool short_form) {
  buf[0] = '\0';
  if (!p || p->pfcb_CompressLayer <= 0) return;
  PathWriter w{buf, SCTRL_PFCB_PATH_SIZE};
  if (short_form) {
    w.add("(");
    w.add(or_empty(p->pfcb_FileName));
    w.add(")");
    return;
  }
  // Enclosing names are indexed by layer; the array ends at NQ_MAX_LAYER.
  int enclosing = p->pfcb_CompressLayer - 1;
  if (enclosing > NQ_MAX_LAYER) enclosing = NQ_MAX_LAYER;
  for (int i = 1; i <= enclosing; ++i) {
    w.add("(");
    w.add(or_empty(p->pfcb_NameInArchive[i]));
  }
  w.add("(");
  w.add(or_empty(p->pfcb_FileName));
  w.add(")");
  // One bracket for each enclosing name; a path that was cut for length can lack some of them.
  for (int i = 1; i <= enclosing; ++i) w.add(")");
}

// Appends at the tail, so records keep the order of detection. It gives -1 for a null result, a
// full list or no memory, and the record is linked only once it is complete, so a failure leaves
// the list as it was.
int sctrl_scan_add_virus_info(zorq_scan_result *r, const char *apath, const char *name, int status, int type) {
  if (!r || r->n_virus_info >= sctrl_virus_info_count) return -1;
  auto *v = static_cast<zorq_scan_virus_info *>(calloc(1, sizeof(zorq_scan_virus_info)));
  if (!v) return -1;
  snprintf(v->name, sizeof v->name, "%s", or_empty(name));
  if (apath) {
    v->inner_name = strdup(apath);
    if (!v->inner_name) {
      free(v);
      return -1;
    }
  }
  v->detect_type = status;
  v->major_type = type;
  v->ctime = r->ctime;
  v->mtime = r->mtime;
  // Unlike the inner name, a failed copy here does not drop the record; the field just stays null.
  if (r->detected_sha1) v->detected_sha1 = strdup(r->detected_sha1);
  if (r->virus_last)
    r->virus_last->next = v;
  else
    r->virus_list = v;
  r->virus_last = v;
  ++r->n_virus_info;
  return 0;
}

// Same scheme as the virus list, with its own limit. The returned record is already linked and
// belongs to the result.
zorq_scan_error_info *sctrl_scan_add_error_info(zorq_scan_result *r, const char *apath, int code) {
  if (!r || r->n_error_info >= sctrl_error_info_count) return nullptr;
  auto *e = static_cast<zorq_scan_error_info *>(calloc(1, sizeof(zorq_scan_error_info)));
  if (!e) return nullptr;
  if (apath) {
    e->text = strdup(apath);
    if (!e->text) {
      free(e);
      return nullptr;
    }
  }
  e->code = code;
  if (r->error_last)
    r->error_last->next = e;
  else
    r->error_list = e;
  r->error_last = e;
  ++r->n_error_info;
  return e;
}

int sctrl_scan_callback(NQHANDLE h, NQPFCB *p, int *action) {
  zorq_scan_result *r = result_of(p);
  const int layer = p->pfcb_CompressLayer;
  if (layer > r->max_layer) r->max_layer = layer;
  char apath[SCTRL_PFCB_PATH_SIZE];
  sctrl_pfcb_path(p, apath, (r->scan_flags & SCTRL_OPT_SHORT_PATH) != 0);
  const int status = p->pfcb_Status;
  if (status < 0) {
    // Recorded only for objects inside an archive, and only on request. error_code below is
    // overwritten by each failing object, so it holds the latest.
    if (layer > 0 && (r->scan_flags & SCTRL_OPT_ERROR_PATH)) sctrl_scan_add_error_info(r, apath, status);
    r->error_code = status;
    if (unscannable(status, true)) {
      ++r->nr_unscannable;
      ZORQ_LOG(5, "sctrl_scan_error_callback(%s(%s)) scan error = unscanable(%d)", or_empty(r->path), apath, status);
      return 0;
    }
    ++r->nr_error;
    ZORQ_LOG(3, "sctrl_scan_callback(%s(%s)) scan error = %d", or_empty(r->path), apath, status);
    // Other errors answer 14, whereas unscannable objects answer 0.
    return 14;
  }
  if (status == 0) {
    // A status of 0 still leads to a record if a UDF or CDF slot is filled; a filled global slot
    // alone does not count here.
    if (!slot_filled(r->detections[kUdf]) && !slot_filled(r->detections[kCdf])) {
      ++r->nr_clean;
      ZORQ_LOG(7, "sctrl_scan_callback(%s(%s)) scan ok: layer(%d)", or_empty(r->path), apath, layer);
      return 0;
    }
    return record_detection(p, r, apath, action);
  }
  const NQVIRUSINFO *vi = p->pfcb_VirusInfo;
  if (!vi) return record_detection(p, r, apath, action);
  if ((r->scan_flags & SCTRL_OPT_ACTIVE_CONTENT) && vi->vi_Name) {
    for (const char *m : office_macros)
      if (strcasecmp(vi->vi_Name, m) == 0) {
        sctrl_scan_add_virus_info(r, apath[0] ? apath : nullptr, m, SCTRL_STATUS_ACTIVE_CONTENT, 8);
        r->scan_status = SCTRL_STATUS_ACTIVE_CONTENT;
        ZORQ_LOG(5, "sctrl_scan_callback(%s(%s)) scan ok: found office_macros", or_empty(r->path), apath);
        return 0;
      }
  }
  // Drops leftovers, so that only this object's records compete for the final action.
  for (auto &slot : r->detections) slot_clear(&slot);
  if (vi->vi_Size >= 28) {
    // The list is the engine's; a count bounds a list that loops.
    int guard = 0;
    for (const NQ_DETECTION_RECORD *d = vi->vi_Detections; d && guard < 4096; d = d->dr_Next, ++guard) {
      // Records not marked valid, and kinds other than CDF, UDF and 0, are skipped.
      if (!d->dr_Valid) continue;
      if (d->dr_Kind == NQ_SOURCE_CDF)
        fill_list_slot(r, vi, d, kCdf);
      else if (d->dr_Kind == NQ_SOURCE_UDF)
        fill_list_slot(r, vi, d, kUdf);
      else if (d->dr_Kind == 0)
        fill_global_slot(h, r, vi, d);
    }
  }
  return record_detection(p, r, apath, action);
}

// Handles a scanned object whose incoming action was not NQ_ACTION_NONE. It records and counts the
// status but answers 0 for each code, and it does not raise max_layer.
int sctrl_scan_error_callback(NQHANDLE, NQPFCB *p) {
  zorq_scan_result *r = result_of(p);
  const int layer = p->pfcb_CompressLayer;
  char apath[SCTRL_PFCB_PATH_SIZE];
  sctrl_pfcb_path(p, apath, (r->scan_flags & SCTRL_OPT_SHORT_PATH) != 0);
  const int status = p->pfcb_Status;
  if (layer > 0 && (r->scan_flags & SCTRL_OPT_ERROR_PATH)) sctrl_scan_add_error_info(r, apath, status);
  r->error_code = status;
  if (unscannable(status, false)) {
    ++r->nr_unscannable;
    ZORQ_LOG(5, "[SCAN/%d] scan error(unscanable). file: %s (%s) (%d)", static_cast<int>(r->tag), or_empty(r->path),
             apath, status);
  } else {
    ++r->nr_other_error;
    ZORQ_LOG(5, "%ssctrl_scan_error_callback(): scan error. file: %s (%s) (%d)", "", or_empty(r->path), apath, status);
  }
  return 0;
}

int sctrl_process_file(NQHANDLE h, NQPFCB *p, int time, int *action) {
  if (!p) {
    ZORQ_LOG(3, "%s: pfcb NULL", __func__);
    return 0;
  }
  zorq_scan_result *r = result_of(p);
  if (!r) {
    ZORQ_LOG(3, "%s: sresult NULL", __func__);
    return 0;
  }
  // Stands in for a missing action, so the handlers below can read and write through the pointer
  // without a test.
  int dummy = NQ_ACTION_NONE;
  if (!action) action = &dummy;
  ZORQ_LOG(7, "[SCAN/%X] time=%d, action=%d,status[%d],Filename=[%s],CompressLayer=[%d],NewName=[%s]", r->tag, time,
           *action, p->pfcb_Status, or_empty(p->pfcb_FileName), p->pfcb_CompressLayer, or_empty(p->pfcb_NewName));
  sctrl_dump_pfcb(p, time, *action);
  // Must come before the switch: resetting the action sends a scanned object to
  // sctrl_scan_callback instead of the error callback, and the changed status makes it an ordinary
  // object there.
  if (p->pfcb_Status == NQ_RC_CRC_ERROR) {
    ZORQ_LOG(6,
             "Filename=[%s] ZIP CRC error encountered. Changing status to NQ_RC_NO_ERROR and setting action to -1",
             or_empty(p->pfcb_FileName));
    *action = NQ_ACTION_NONE;
    p->pfcb_Status = NQ_RC_NO_ERROR;
  }
  switch (time) {
    case NQ_TIME_ACTION1: return sctrl_action_callback(h, p, action);
    case NQ_TIME_ACTION2: return sctrl_action2_callback(h, p, action);
    case NQ_TIME_SCANNED:
      return *action == NQ_ACTION_NONE ? sctrl_scan_callback(h, p, action) : sctrl_scan_error_callback(h, p);
    default: ZORQ_LOG(3, "%s time:%d", __func__, time); return 0;
  }
}
