// Detection events: scan results and behaviour-monitoring reports as agent
// documents on the anti-malware event socket.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <wchar.h>

#include <string>

#include "zorq_cmd_events.h"
#include "zorq_fileat.h"
#include "zorq_log.h"
#include "zorq_time.h"

namespace {

const char *S(const char *p) { return p ? p : ""; }

// In-place texts of outside records need not be terminated.
std::string bounded(const char *p, size_t n) { return std::string(p, strnlen(p, n)); }

// Whole seconds, with the nanosecond remainder dropped. Both converters read it once per event and
// derive recordTime (times 1000) and detectionTime (as is) from that one value, so the two can't
// disagree: 1700000000 is stored as 1700000000000 and 1700000000.
int64_t now_s() { return static_cast<int64_t>(ZORQTimeGetTimeStampNS() / 1000000000ull); }

// Used for both actions of a scan result whose am_config_id is -1. It differs from
// convert_scan_action in two codes: 0 gives 5 whatever the profile type, and 5 has no case of its
// own, so it ends as 0 like any unlisted code.
int convert_unconfigured(int code) {
  switch (code) {
    case 0: return 5;
    case 2: return 3;
    case 3: return 4;
    case 4: return 2;
    case 25: return 1;
    default: return 0;
  }
}

// Same table as convert_unconfigured, except that code 5 is known here and gives 6.
int convert_bm_action(int code) {
  switch (code) {
    case 0: return 5;
    case 2: return 3;
    case 3: return 4;
    case 4: return 2;
    case 5: return 6;
    case 25: return 1;
    default: return 0;
  }
}

// Scan type 3 is settled first and looks only for profile type 5, so scan type 3 with profile type
// 2 gives 0, while any other scan type with profile type 2 gives 1.
int scan_kind(int scan_type, int profile_type) {
  if (scan_type == 3) return profile_type == 5 ? 1 : 0;
  if (profile_type == 2) return 1;
  if (profile_type == 3) return 2;
  return 0;
}

// Follows the Char production of XML 1.0: tab, LF and CR are the only control characters let
// through below 0x20, and surrogates are out. The cast to unsigned turns a negative wchar_t into a
// huge value, which the upper bound then rejects.
bool is_xml_char(wchar_t c) {
  uint32_t u = static_cast<uint32_t>(c);
  if (u < 0x20) return u == 0x9 || u == 0xA || u == 0xD;
  if (u >= 0xD800 && u <= 0xDFFF) return false;
  return u != 0xFFFE && u != 0xFFFF && u <= 0x10FFFF;
}

// The locale's multibyte text, byte by byte: a byte that starts no valid
// character, or a character XML cannot carry, becomes "?". The state starts
// afresh after a bad byte, or one cut sequence spoils the rest.
wxString decode_path(const std::string &text) {
  wxString out;
  mbstate_t st;
  memset(&st, 0, sizeof(st));
  const char *p = text.data();
  size_t left = text.size();
  while (left > 0) {
    wchar_t wc;
    // mbrtowc reports an invalid sequence as -1 and one cut off by the end of the text as -2, both
    // cast to size_t. They must be caught before n is used as a length, or p would run far past
    // the buffer.
    size_t n = mbrtowc(&wc, p, left, &st);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      out += L'?';
      memset(&st, 0, sizeof(st));
      ++p;
      --left;
      continue;
    }
    // mbrtowc returns 0 for a NUL, which would leave the loop stuck on the same byte. The NUL
    // itself then fails is_xml_char and comes out as "?".
    if (n == 0) n = 1;  // an embedded NUL
    out += is_xml_char(wc) ? wc : L'?';
    p += n;
    left -= n;
  }
  return out;
}

// Prints the whole number and keeps its first max_chars characters, the sign included: with a
// limit of 4, -100 fits exactly and 12345 becomes "1234".
std::string decimal(long long v, size_t max_chars) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%lld", v);
  return std::string(buf, strnlen(buf, max_chars));
}

// The result points into path, so it lives only as long as path does. Without a slash the whole
// text is returned, and after a trailing slash the empty string. path must not be null.
const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Zeroing first and copying at most one byte less than the array holds keeps vm terminated, which
// the "%s" in the log calls relies on. A longer id is cut.
void copy_vm(ZdAm_VmId &vm, const char *src) {
  memset(vm, 0, sizeof(ZdAm_VmId));
  memcpy(vm, src, strnlen(src, sizeof(ZdAm_VmId) - 1));
}

}  // namespace

// Code 0 is the one case that depends on the profile: 5 for profile type 1, otherwise 1, the same
// as code 25.
int convert_scan_action(int code, int profile_type) {
  switch (code) {
    case 0: return profile_type == 1 ? 5 : 1;
    case 2: return 3;
    case 3: return 4;
    case 4: return 2;
    case 5: return 6;
    case 25: return 1;
    default: return 0;
  }
}

// Fills e from the result r, shared by all entries of its virus list, and from the single entry v.
// Numeric fields are assigned and also get SetAttributeNull(..., false) on their address; a new
// numeric field needs both steps. Optional texts are set only if their pointer is non-null. The
// return value is always 0.
int convert_am_event(const zorq_scan_result *r, const zorq_scan_virus_info *v, ZdAm_VmId &vm,
                     ZdaPluginAm::CSqlAmEvent &e) {
  copy_vm(vm, r->vm_id);
  e.amConfigId = r->am_config_id;
  e.SetAttributeNull(&e.amConfigId, false);
  int64_t now = now_s();
  e.recordTime = now * 1000;
  e.SetAttributeNull(&e.recordTime, false);
  e.SetMalwareName(bounded(v->name, sizeof(v->name)).c_str());
  // The reported path is dos_name, then r->path without its first dos_name_offset bytes, then
  // inner_name, with no separator added. With dos_name "X:", offset 10 and path "/mnt/share/a.txt"
  // the result is "X:/a.txt". The offset is clamped to the path length so that the append can't
  // start beyond the end, and a negative one skips nothing.
  if (r->path) {
    size_t len = strlen(r->path);
    size_t skip = 0;
    if (r->access_origin == 0 && r->path_style == 1 && r->dos_name_offset > 0)
      skip = static_cast<size_t>(r->dos_name_offset) < len ? static_cast<size_t>(r->dos_name_offset) : len;
    std::string joined = bounded(r->dos_name, sizeof(r->dos_name));
    joined.append(r->path + skip, len - skip);
    if (v->inner_name) joined += v->inner_name;
    e.SetInfectedFilePath(decode_path(joined));
    if (r->container_id) e.SetContainerId(r->container_id);
  }
  e.scanType = scan_kind(r->scan_type, r->profile_type);
  e.SetAttributeNull(&e.scanType, false);
  // Actions and results of the file as a whole; they stand unless the block on max_layer below
  // replaces them with those of the virus entry.
  e.scanResultAction1 = r->action_1st_error;
  e.scanResultAction2 = r->action_2nd_error;
  if (r->am_config_id == -1) {
    e.scanAction1 = convert_unconfigured(r->action_1st);
    e.scanAction2 = convert_unconfigured(r->action_2nd);
  } else {
    e.scanAction1 = convert_scan_action(r->action_1st, r->profile_type);
    e.scanAction2 = convert_scan_action(r->action_2nd, r->profile_type);
  }
  // Set when the entry's own actions are reported instead of the file's. This needs an action 3 or
  // 4 on the entry that succeeded (result 0), either as the first or as the second after the first
  // failed. For action_1st 2 with result 7 and action_2nd 4 with result 0, the event gets actions
  // 3 and 2 with results 7 and 0.
  bool member = false;
  if (r->scan_status == 2 && r->max_layer != 0 && r->top_action_status == 0) {
    bool cleaned = v->action_1st == 3 || v->action_1st == 4;
    bool cleaned2 = v->action_2nd == 3 || v->action_2nd == 4;
    if (v->result_1st == 0 && cleaned) {
      member = true;
      e.scanResultAction1 = 0;
      e.scanResultAction2 = v->result_2nd;
    } else if (v->result_1st != 0 && v->result_2nd == 0 && cleaned2) {
      member = true;
      e.scanResultAction1 = v->result_1st;
      e.scanResultAction2 = 0;
    }
    if (member) {
      // Overrides the earlier mapping even when am_config_id is -1, so convert_scan_action applies
      // here in every case.
      e.scanAction1 = convert_scan_action(v->action_1st, r->profile_type);
      e.scanAction2 = convert_scan_action(v->action_2nd, r->profile_type);
    }
  }
  // errorCode is listed although its value is assigned only after the loop: the call receives the
  // field's address, not its value.
  for (const void *m : {static_cast<const void *>(&e.scanResultAction1), static_cast<const void *>(&e.scanResultAction2),
                        static_cast<const void *>(&e.scanAction1), static_cast<const void *>(&e.scanAction2),
                        static_cast<const void *>(&e.errorCode)})
    e.SetAttributeNull(m, false);
  e.errorCode = r->error_code;
  // When the entry's own actions were reported, the quarantine id, size and type of the file are
  // left out of the event.
  if (!member && r->quarantine_id) {
    e.SetQuarantineFileId(r->quarantine_id);
    e.quarantineFileSizeBytes = static_cast<long long>(r->quarantine_size);
    e.SetAttributeNull(&e.quarantineFileSizeBytes, false);
    e.quarantineType = r->quarantine_type;
    e.SetAttributeNull(&e.quarantineType, false);
  }
  e.virusMajorType = v->major_type;
  e.SetAttributeNull(&e.virusMajorType, false);
  // Going through uint32_t keeps a negative value from being sign-extended: -1 is sent as
  // 4294967295.
  e.engineType = static_cast<long long>(static_cast<uint32_t>(r->engine_type));
  e.SetAttributeNull(&e.engineType, false);
  e.SetEngineVersion(bounded(r->engine_version, sizeof(r->engine_version)).c_str());
  e.SetPatternVersion(bounded(r->pattern_version, sizeof(r->pattern_version)).c_str());
  // Integer division by a million, dropping the rest: 1999999 becomes 1. modificationTime below is
  // scaled the same way.
  e.creationTime = v->ctime / 1000000;
  e.SetAttributeNull(&e.creationTime, false);
  e.modificationTime = v->mtime / 1000000;
  e.SetAttributeNull(&e.modificationTime, false);
  if (v->detected_sha1) e.SetDetectedSHA1(wxString::FromUTF8(v->detected_sha1));
  if (r->file_md5) e.SetFileMD5(r->file_md5);
  if (r->file_sha1) e.SetFileSHA1(r->file_sha1);
  if (r->file_sha256) e.SetFileSHA256(r->file_sha256);
  e.orlxDetectionLevel = r->orlx_detection_level;
  e.SetAttributeNull(&e.orlxDetectionLevel, false);
  // 0 falls back to orlx_detection_level, -100 is sent as an empty text, and any other level is
  // sent as its own number.
  if (r->aggressiveness_level == 0)
    e.SetDetectionAggressivenessLevel(decimal(r->orlx_detection_level, 4).c_str());
  else if (r->aggressiveness_level == -100)
    e.SetDetectionAggressivenessLevel("");
  else
    e.SetDetectionAggressivenessLevel(decimal(r->aggressiveness_level, 4).c_str());
  e.processPid = r->process_pid;
  e.SetAttributeNull(&e.processPid, false);
  if (r->process_image_path) e.SetProcessImagePath(r->process_image_path);
  // Taken from r->path alone, so neither dos_name nor inner_name shows up here, unlike in the
  // infected file path.
  if (r->path) e.SetInfectedFileBaseName(base_name(r->path));
  e.infectedFileSize = static_cast<long long>(r->file_size);
  e.infectedFileTrueType = r->true_type;
  e.infectedFileSubTrueType = r->sub_true_type;
  e.remoteAccess = r->access_origin == 2;
  e.detectionTime = now;
  for (const void *m :
       {static_cast<const void *>(&e.infectedFileSize), static_cast<const void *>(&e.infectedFileTrueType),
        static_cast<const void *>(&e.infectedFileSubTrueType), static_cast<const void *>(&e.remoteAccess),
        static_cast<const void *>(&e.detectionTime)})
    e.SetAttributeNull(m, false);
  if (r->process_chain_info) e.SetProcessChainInfo(r->process_chain_info);
  return 0;
}

// Sends one event per entry of the virus list. A failed send is logged and the loop goes on, so
// one bad entry doesn't hold back the rest, and the caller gets 0 in every case. Missing data
// counts as nothing to report, but event itself must not be null.
int handle_am_event(_zorq_event *event) {
  const zorq_scan_result *r = static_cast<const zorq_scan_result *>(event->data);
  if (!r) return 0;
  for (const zorq_scan_virus_info *v = r->virus_list; v; v = v->next) {
    // Built anew for each entry, since convert_am_event leaves optional fields untouched and they
    // would otherwise carry over from the entry before.
    ZdaPluginAm::CSqlAmEvent e;
    // Entries with this name prefix are never sent. strncmp reads at most five bytes, so the name
    // needs no terminator here.
    if (strncmp(v->name, "PACP_", 5) == 0) continue;
    ZdAm_VmId vm;
    convert_am_event(r, v, vm, e);
    // A terminated copy for the "%s" in both log calls, because v->name may fill its array
    // completely.
    std::string name = bounded(v->name, sizeof(v->name));
    ZORQ_LOG(ZORQ_LOG_NOTICE, "zdam_amEvent(%s,'%s',%d, %d, %s)", vm, name.c_str(), v->major_type, r->process_pid,
             S(r->process_image_path));
    int rc = zdam_amEvent(&vm, e);
    if (rc < 0) ZORQ_LOG(ZORQ_LOG_NOTICE, "zdam_amEvent(%s,'%s',%d) failed: %d", vm, name.c_str(), v->major_type, rc);
  }
  return 0;
}

// The counterpart of convert_am_event for behaviour reports, with the same handling of null marks
// and optional texts and the same constant return of 0. It has a single action and result instead
// of two.
int convert_bm_event(const zorq_bm_report_event_t *b, ZdAm_VmId &vm, ZdaPluginAm::CSqlMolvaneEvent &e) {
  copy_vm(vm, b->vm_id);
  e.amConfigId = b->am_config_id;
  e.SetAttributeNull(&e.amConfigId, false);
  int64_t now = now_s();
  e.recordTime = now * 1000;
  e.SetAttributeNull(&e.recordTime, false);
  e.SetMalwareName(b->malware_name ? b->malware_name : "KV_MALWARE_BEHAVIOR");
  e.scanType = 0;
  e.SetAttributeNull(&e.scanType, false);
  if (b->section_id) e.SetSectionId(b->section_id);
  if (b->policy_id) e.SetPolicyId(b->policy_id);
  e.SetPatternVersion(bounded(b->pattern_version, sizeof(b->pattern_version)).c_str());
  e.SetEngineVersion(bounded(b->engine_version, sizeof(b->engine_version)).c_str());
  e.scanAction = convert_bm_action(b->action);
  e.scanResultAction = b->action_result;
  e.errorCode = b->error_code;
  for (const void *m : {static_cast<const void *>(&e.scanAction), static_cast<const void *>(&e.scanResultAction),
                        static_cast<const void *>(&e.errorCode)})
    e.SetAttributeNull(m, false);
  if (b->file_md5) e.SetFileMD5(b->file_md5);
  if (b->file_sha1) e.SetFileSHA1(b->file_sha1);
  if (b->file_sha256) e.SetFileSHA256(b->file_sha256);
  e.SetProcessName(bounded(b->process_name, sizeof(b->process_name)).c_str());
  if (b->infected_path) e.SetInfectedFilePath(b->infected_path);
  if (b->command_line) e.SetCommandLine(b->command_line);
  if (b->target) e.SetTarget(b->target);
  e.targetType = b->target_type;
  e.SetAttributeNull(&e.targetType, false);
  // Hashes, base name, size, file types and the obj process fields are filled for target type 1
  // only; for other types they stay as constructed.
  if (b->target_type == 1) {
    if (b->target_md5) e.SetTargetMD5(b->target_md5);
    if (b->target_sha1) e.SetTargetSHA1(b->target_sha1);
    if (b->target_sha256) e.SetTargetSHA256(b->target_sha256);
    const char *target = S(b->target);
    e.SetTargetFileBaseName(base_name(target));
    // The size of the file at the name, never of what a link there leads
    // to: a user's link would tell the agent the size of root's file.
    struct stat st;
    // An empty or null target is never looked up. It is treated as a missing file and ends in the
    // "failed" log below.
    int rc = *target ? zorq_fileat_lstat(target, &st) : -ENOENT;
    // A lookup that succeeded on something other than a regular file is turned into an error code,
    // so a directory or link never passes on its size.
    if (rc == 0 && !S_ISREG(st.st_mode)) rc = S_ISLNK(st.st_mode) ? kZorqFileatLastIsLink : kZorqFileatNotRegular;
    // Without a usable size the field is neither assigned nor marked, and the rest of the event is
    // still built and sent.
    if (rc == 0) {
      e.targetFileSize = static_cast<long long>(st.st_size);
      e.SetAttributeNull(&e.targetFileSize, false);
    } else if (zorq_fileat_refused(rc)) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[CmdHdlr] stat(%s) refused: %s", target, zorq_fileat_why(rc));
    } else {
      ZORQ_LOG(ZORQ_LOG_ERR, "[CmdHdlr] stat(%s) failed: %d", target, -rc);
    }
    // These come from the report, not from the lookup above, so they are filled even if that
    // failed. The modification time is passed on undivided.
    e.targetFileTrueType = b->target_true_type;
    e.targetFileSubTrueType = b->target_sub_true_type;
    e.modificationTime = b->target_mtime;
    e.objProcessPid = b->obj_pid;
    e.objProcessLaunchTime = static_cast<long long>(b->obj_launch_time);
    for (const void *m :
         {static_cast<const void *>(&e.targetFileTrueType), static_cast<const void *>(&e.targetFileSubTrueType),
          static_cast<const void *>(&e.modificationTime), static_cast<const void *>(&e.objProcessPid),
          static_cast<const void *>(&e.objProcessLaunchTime)})
      e.SetAttributeNull(m, false);
    if (b->obj_command_line) e.SetObjCommandLine(b->obj_command_line);
    if (b->obj_user_name) e.SetObjProcessUserName(b->obj_user_name);
  }
  if (b->cve) e.SetCVE(b->cve);
  if (b->mitre) e.SetMITRE(b->mitre);
  // No special levels here: 0 is sent as "0" and -100 as "-100", unlike in convert_am_event.
  e.SetDetectionAggressivenessLevel(decimal(b->aggressiveness_level, 4).c_str());
  // Fifteen characters are enough for any 32-bit id, which takes at most 11 with a sign, so such a
  // uid or gid isn't cut.
  e.SetUserSid(decimal(b->uid, 15).c_str());
  e.SetGroupID(decimal(b->gid, 15).c_str());
  if (b->user_name) e.SetUserName(b->user_name);
  if (b->group_name) e.SetGroupName(b->group_name);
  if (b->process_chain_info) e.SetProcessChainInfo(b->process_chain_info);
  e.detectionTime = now;
  e.SetAttributeNull(&e.detectionTime, false);
  return 0;
}

// Unlike handle_am_event, this reports trouble to its caller: -1 for a null event or null data,
// and the negative code of zdam_bmEvent if sending fails.
int handle_bm_report(_zorq_event *event) {
  const zorq_bm_report_event_t *b = event ? static_cast<const zorq_bm_report_event_t *>(event->data) : nullptr;
  if (!b) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Receive BM report error: invalid event format");
    return -1;
  }
  // A terminated copy of the id for the log lines; the event is sent with v, which
  // convert_bm_event fills.
  std::string vm = bounded(b->vm_id, sizeof(b->vm_id) - 1);
  ZORQ_LOG(ZORQ_LOG_NOTICE, "Receive BM report: (%s, '%s', '%s', %s, %d)", vm.c_str(), S(b->infected_path),
           S(b->target), S(b->section_id), b->target_type);
  ZdaPluginAm::CSqlMolvaneEvent e;
  ZdAm_VmId v;
  convert_bm_event(b, v, e);
  int rc = zdam_bmEvent(&v, e);
  if (rc < 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "zdam_bmEvent(%s, '%s', '%s', %s, %d) failed: %d", vm.c_str(), S(b->infected_path),
             S(b->target), S(b->section_id), b->target_type, rc);
    return rc;
  }
  return 0;
}
