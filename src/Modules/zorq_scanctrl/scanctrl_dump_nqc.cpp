// The diagnostic dump of an engine handle's configuration: every value read
// back through the engine's own getter, section by section.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "orlx_api.h"
#include "scanctrl.h"
#include "zorq_log.h"

namespace {

// Prints an engine handle's settings to standard output, one section after another, for someone
// diagnosing a configuration. scanctrl_dump_nqc drives it: tables pair a printed label with an
// engine getter, and one loop per section reads and prints the rows. In the checked sections the
// first getter that fails ends the dump through failed(), which names the getter, flushes the
// output and supplies the -1 that is returned. A complete run also ends the handle, so the dump is
// the handle's last use.
int failed(const char *getter) {
  printf("[NQC] %s() failed. exit.\n", getter);
  fflush(stdout);
  return -1;
}

// Used in two steps: without a buffer it answers NQ_ERR_BAD_SIZE and stores the bytes needed; with
// one it fills in the names and returns their count.
typedef int (*ListGetter)(NQHANDLE, char *, uint32_t *);

// One extension list with its count, ended by a bare "[NQC]" line.
bool dump_list(NQHANDLE h, const char *title, const char *getter, ListGetter get) {
  uint32_t size = 0;
  int n = get(h, nullptr, &size);
  std::vector<char> names;
  // Any other answer to the sizing call is final. A count of 0, for instance, prints the title
  // with 0 and no names.
  if (n == NQ_ERR_BAD_SIZE) {
    names.resize(size);
    n = get(h, names.data(), &size);
  }
  // failed() returns -1, so the comparison is false: the message is printed and the caller sees
  // false.
  if (n < 0) return failed(getter) == 0;
  printf("[NQC] %s: %d\n", title, n);
  // The names lie end to end, each with its own terminator. For EXE and DOC the size is 8, the
  // offsets are 0 and 4, and the loop stops at 8.
  for (size_t at = 0; at < names.size() && at < size; at += strlen(&names[at]) + 1) printf("[NQC]   %s\n", &names[at]);
  printf("[NQC]\n");
  return true;
}

// The getter's name is kept as text beside the pointer so that a failure can say which call it
// was. Rows print in table order.
struct IntRow {
  const char *name;
  const char *getter;
  int (*get)(NQHANDLE);
};

// Answers 0 on success; the last argument is the buffer's size.
typedef int (*PathGetter)(NQHANDLE, char *, uint32_t);
struct PathRow {
  const char *name;
  const char *getter;
  PathGetter get;
};

}  // namespace

// Unlisted values get the last text, so the result is never null and can go straight into a %s.
// The strings are constants that the caller must not free.
const char *scanctrl_nqc_action_text(int action) {
  switch (action) {
    case NQ_VIRUS_ACTION_UNCHANGE: return "UNCHANGE (take no action)";
    case NQ_VIRUS_ACTION_RENAME: return "RENAME (infected file is renamed)";
    case NQ_VIRUS_ACTION_MOVE: return "MOVE (infected file is quarantined)";
    case NQ_VIRUS_ACTION_CLEAN: return "CLEAN (infected file is cleaned)";
    case NQ_VIRUS_ACTION_DELETE: return "DELETE (infected file is deleted)";
    case NQ_VIRUS_ACTION_ASK: return "ASK (user-defined action function is called)";
    case NQ_VIRUS_ACTION_PARAM_ERROR: return "parameter error";
    default: return "Unknown action or unknown error";
  }
}

int scanctrl_dump_nqc(NQHANDLE h) {
  ZORQ_LOG(3, "dump_nqc() test: ACTIVE_SCAN");
  uint32_t v[4] = {0, 0, 0, 0};
  if (NQGetVersion(v) != 0) return failed("NQGetVersion");
  printf("[NQC] [Version]\n[NQC] NQAPI Version : %u.%u.%u.%u\n", v[0], v[1], v[2], v[3]);

  printf("[NQC] [Ext]\n");
  // The chain stops at the first list that fails, and dump_list has already printed the reason by
  // then.
  if (!dump_list(h, "archive process extensions", "NQGetArchProcessExtNameList", NQGetArchProcessExtNameList) ||
      !dump_list(h, "process extensions", "NQGetProcessExtNameList", NQGetProcessExtNameList) ||
      !dump_list(h, "spyware exclusion extensions", "NQGetSpywareExcludeExtNameList", NQGetSpywareExcludeExtNameList))
    return -1;

  printf("[NQC] [Flags]\n");
  const IntRow flags[] = {{"ActiveScan", "NQGetActiveScanFlag", NQGetActiveScanFlag},
                          {"BackupEncode", "NQGetBackupEncodeFlag", NQGetBackupEncodeFlag},
                          {"CleanBackup", "NQGetCleanBackupFlag", NQGetCleanBackupFlag},
                          {"CleanZip", "NQGetCleanZipFlag", NQGetCleanZipFlag},
                          {"Decode", "NQGetDecodeFlag", NQGetDecodeFlag},
                          {"EncryptTempFile", "NQGetEncryptTempFileFlag", NQGetEncryptTempFileFlag},
                          {"ExpandLite", "NQGetExpandLiteFlag", NQGetExpandLiteFlag},
                          {"ExtractAmg", "NQGetExtractAmgFlag", NQGetExtractAmgFlag},
                          {"ExtractArchive", "NQGetExtractArchiveFlag", NQGetExtractArchiveFlag},
                          {"KeepDecompress", "NQGetKeepDecompressFileFlag", NQGetKeepDecompressFileFlag},
                          {"Log", "NQGetLogFlag", NQGetLogFlag},
                          {"ProcessAllFile", "NQGetProcessAllFileFlag", NQGetProcessAllFileFlag},
                          {"ProcessAllArc", "NQGetProcessAllFileInArcFlag", NQGetProcessAllFileInArcFlag},
                          {"ProcessAllSubDir", "NQGetProcessAllSubDirFlag", NQGetProcessAllSubDirFlag},
                          {"RedAlert", "NQGetRedAlertFlag", NQGetRedAlertFlag},
                          {"ScanBP", "NQGetScanBPFlag", NQGetScanBPFlag},
                          {"ScanMemory", "NQGetScanMemoryFlag", NQGetScanMemoryFlag},
                          {"SmartDecompress", "NQGetSmartDecompressFlag", NQGetSmartDecompressFlag},
                          {"Tamblor", "NQGetTamblorFlag", NQGetTamblorFlag}};
  for (const IntRow &f : flags) {
    int r = f.get(h);
    // Only a negative value is a failure; 0 prints as disabled and any positive value as enabled.
    if (r < 0) return failed(f.getter);
    printf("[NQC] %s %s\n", f.name, r ? "enabled." : "disabled.");
  }

  printf("[NQC] [Scan Layers]\n");
  const IntRow layers[] = {{"DecompressLayer", "NQGetDecompressLayer", NQGetDecompressLayer},
                           {"MsgScanLayer", "NQGetMsgScanLayer", NQGetMsgScanLayer},
                           {"OleScanLayer", "NQGetOleEmbedScanLayer", NQGetOleEmbedScanLayer},
                           {"RTFScanLayer", "NQGetRTFScanLayer", NQGetRTFScanLayer}};
  for (const IntRow &f : layers) {
    int r = f.get(h);
    if (r < 0) return failed(f.getter);
    printf("[NQC] %s = %d\n", f.name, r);
  }

  printf("[NQC] [Config]\n");
  long grey = 0;
  if (NQGetConfig(h, NQCFG_GREY_FLAG, &grey) != 0) return failed("NQGetConfig(greyware)");
  // Any set bit counts here, so a value of 2 prints enabled although its only set bit is ADWARE.
  printf("[NQC] spyware = %s\n", grey ? "enabled." : "disabled.");
  printf("[NQC] greyware = %ld\n", grey);
  static const char *const kGrey[] = {"SPYWARE", "ADWARE", "DIALER", "HACKTOOL", "JOKE", "REMOTEACCESS", "PASSWDCRACK"};
  // Bit b belongs to name b, so the loop's limit must match the table's length. A value of 5
  // enables SPYWARE and DIALER and shows the other five as disabled.
  for (int b = 0; b < 7; ++b) printf("[NQC]   %s %s\n", kGrey[b], (grey >> b) & 1 ? "enable" : "disable");
  // These rows share one getter and differ by id, so the failure message below is built from the
  // row's name instead of going through failed().
  struct Cfg {
    const char *name;
    uint32_t id;
  };
  const Cfg cfgs[] = {
      {"product id", NQCFG_PRODUCT_ID},           {"PE trap sensitivity", NQCFG_PETRAP_SENSITIVITY},
      {"pattern option", NQCFG_PATTERN_OPTION},   {"mail trap", NQCFG_MAIL_TRAP},
      {"aggressive flag", NQCFG_AGGRESSIVE_FLAG}, {"silent pattern report", NQCFG_SILENT_PATTERN_REPORT}};
  for (const Cfg &c : cfgs) {
    long value = 0;
    if (NQGetConfig(h, c.id, &value) != 0) {
      printf("[NQC] NQGetConfig(%s) failed. exit.\n", c.name);
      fflush(stdout);
      return -1;
    }
    printf("[NQC] %s = %ld\n", c.name, value);
  }

  printf("[NQC] [Path]\n");
  const PathRow paths[] = {{"default hospital path", "NQGetDefaultHospitalPath", NQGetDefaultHospitalPath},
                           {"default pattern file", "NQGetDefaultPatternFile", NQGetDefaultPatternFile},
                           {"default pattern path", "NQGetDefaultPatternPath", NQGetDefaultPatternPath},
                           {"default temp path", "NQGetDefaultTempPath", NQGetDefaultTempPath},
                           {"extract path", "NQGetExtractPath", NQGetExtractPath},
                           {"log path", "NQGetLogPath", NQGetLogPath},
                           {"pattern path", "NQGetPatternPath", NQGetPatternPath},
                           {"temp path", "NQGetTempPath", NQGetTempPath},
                           {"virus hospital path", "NQGetVirusHospitalPath", NQGetVirusHospitalPath}};
  // One buffer serves all the paths; each getter is told its size.
  std::vector<char> path(4096);
  for (const PathRow &p : paths) {
    // Any nonzero answer is a failure here, whereas the flag and layer getters fail only below
    // zero.
    if (p.get(h, path.data(), static_cast<uint32_t>(path.size())) != 0) return failed(p.getter);
    printf("[NQC] %s = %s\n", p.name, path.data());
  }

  printf("[NQC] [Limits]\n");
  const IntRow limits[] = {{"extract file count", "NQGetExtractFileCountLimit", NQGetExtractFileCountLimit},
                           {"extract file ratio", "NQGetExtractFileRatioLimit", NQGetExtractFileRatioLimit},
                           {"extract file size", "NQGetExtractFileSizeLimit", NQGetExtractFileSizeLimit}};
  // From here on values are printed as they come: a negative answer shows up as a number and does
  // not end the dump.
  for (const IntRow &f : limits) printf("[NQC] %s = %d\n", f.name, f.get(h));
  printf("[NQC] [Others]\n");
  printf("[NQC] heuristic level = %d\n", NQGetHeuristicLevel(h));
  printf("[NQC] memory decompress size = %d\n", NQGetMemoryDecompressSize(h));
  printf("[NQC] verbose level = %d\n", NQGetNQVerboseLevel(h));

  printf("[NQC] [Action]\n");
  int action = NQGetVirusAction(h);
  printf("[NQC] virus action = %d %s\n", action, scanctrl_nqc_action_text(action));
  printf("[NQC] number of detectable viruses = %d\n", NQGetVirusCount(h));
  fflush(stdout);
  // Ends the caller's handle, which must not be used after a return of 0. The earlier returns of
  // -1 skip this step and leave the handle open.
  NQQuit(h);
  return 0;
}
