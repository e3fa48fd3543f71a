// A scan configuration's settings on its engine handle. Each refused
// setting is logged and the next one made: the engine keeps its default.
#include <stdlib.h>
#include <string.h>

#include "scanctrl.h"
#include "zorq_log.h"

namespace {

// Ties one bit of the configuration's flag word to the engine setter that takes it. The name
// serves only the log line written when the setter refuses.
struct FlagRow {
  int bit;
  int (*set)(NQHANDLE, int);
  const char *name;
};

// Bits 0 to 10, set before the archive extension lists. Bits 11 to 13 are in neither table, so
// this code never passes them to the engine.
const FlagRow kLowFlags[] = {
    {0, NQSetActiveScanFlag, "ACTIVE_SCAN"},
    {1, NQSetBackupEncodeFlag, "BACKUP_ENCODE"},
    {2, NQSetCleanBackupFlag, "CLEAN_BACKUP"},
    {3, NQSetCleanZipFlag, "CLEAN_ZIP"},
    {4, NQSetDecodeFlag, "DECODE"},
    {5, NQSetEncryptTempFileFlag, "ENCRYPT_TEMP_FILE"},
    {6, NQSetExpandLiteFlag, "EXPAND_LITE"},
    {7, NQSetExtractAmgFlag, "EXTRACT_AMG"},
    {8, NQSetExtractArchiveFlag, "EXTRACT_ARCHIVE"},
    {9, NQSetKeepDecompressFileFlag, "KEEP_DECOMPRESS_FILE"},
    {10, NQSetLogFlag, "LOG"},
};
const FlagRow kHighFlags[] = {
    {14, NQSetRedAlertFlag, "RED_ALERT"},     {15, NQSetScanBPFlag, "SCAN_BP"},
    {16, NQSetScanMemoryFlag, "SCAN_MEMORY"}, {17, NQSetSmartDecompressFlag, "SMART_DECOMPRESS"},
    {18, NQSetTamblorFlag, "TAMBLOR"},
};

// Each switch gets its bit's value: a bit that is off turns the engine's
// default off too.
void set_flags(NQHANDLE h, uint32_t flags, const FlagRow *rows, size_t n) {
  // With flags 0x10, the row for bit 4 computes (0x10 >> 4) & 1 = 1 and NQSetDecodeFlag gets 1,
  // while the other rows of that table pass 0. A negative return is a refusal; the loop logs it
  // and goes on to the next row.
  for (size_t i = 0; i < n; ++i)
    if (rows[i].set(h, static_cast<int>((flags >> rows[i].bit) & 1u)) < 0)
      ZORQ_LOG(3, "am_engine_set_config() failed: %s", rows[i].name);
}

// For setters that report refusal with a negative value. NQSetConfig reports it with any non-zero
// value, so set_cfg has its own test and the two helpers cannot be swapped.
void set_int(NQHANDLE h, int (*set)(NQHANDLE, int), int value, const char *what) {
  if (set(h, value) < 0) ZORQ_LOG(3, "am_engine_set_config(): %s failed.", what);
}

void set_cfg(NQHANDLE h, uint32_t id, long value, const char *what) {
  if (NQSetConfig(h, id, value, nullptr) != 0) ZORQ_LOG(3, "am_engine_set_config(): %s failed.", what);
}

// An argument of -1 means none was given. Any other value wins, 0 included: argument 0 with 500
// configured gives 0, argument -1 gives 500.
int32_t limit(int32_t argument, int32_t configured) { return argument != -1 ? argument : configured; }

}  // namespace

// Returns nothing: without a record or an engine it does nothing, and a refused setting shows only
// in the log.
void am_engine_set_config(_scanctrl_am_config_info *info, am_engine *engine) {
  if (!info || !info->config || !engine) return;
  // Read only: a query copies the stored record without the lock, and the
  // record was stored with the grey flag this gives the engine.
  const zorq_am_config *c = info->config;
  NQHANDLE h = engine->handle;
  ZORQ_LOG(7, "-->am_engine_set_config %p %lu", static_cast<const void *>(c), static_cast<unsigned long>(h));
  set_flags(h, c->flags, kLowFlags, sizeof kLowFlags / sizeof kLowFlags[0]);
  // Done whatever the record says. The extension lists below go only into the archive tables, so
  // they do not narrow which plain files are processed.
  if (NQSetProcessAllFileFlag(h, 1) < 0) ZORQ_LOG(3, "NQSetProcessAllFileFlag(1) failed.");
  if (NQClearProcessExcludeExtNameTable(h) != 0) ZORQ_LOG(3, "NQClearProcessExcludeExtNameTable() failed.");

  // This option bit gates both lists. Without it neither is read and all files in archives are
  // processed; with it the process list comes first, and the exclude list counts only when there
  // is no process list.
  bool by_list = (info->list_options & ZORQ_AM_LIST_ARCHIVE_BY_EXTLIST) != 0;
  if (info->extlist_Process && by_list) {
    ZORQ_LOG(6, "Disable all files flag in compressed file.");
    NQSetProcessAllFileInArcFlag(h, 0);
    // Clearing before adding keeps names already in the table from mixing with this
    // configuration's list.
    NQClearArchProcessExtNameTable(h);
    // The list ends at a null pointer. An empty but present list still takes this branch, leaving
    // the all-files flag off and the table without names.
    for (char **e = info->extlist_Process; *e; ++e) {
      int rc = NQAddArchProcessExtName(h, *e);
      if (rc != 0) ZORQ_LOG(3, "NQAddArchProcessExtName(%s) failed (%d)", *e, rc);
      ZORQ_LOG(7, "NQAddArchProcessExtName(%s) return (%d)", *e, rc);
    }
  } else {
    ZORQ_LOG(6, "Enable all files flag in compressed file.");
    NQSetProcessAllFileInArcFlag(h, 1);
    NQClearArchProcessExcludeExtNameTable(h);
    // The all-files flag stays on here, and the names are exceptions to it.
    if (info->extlist_ProcessExclude && by_list)
      for (char **e = info->extlist_ProcessExclude; *e; ++e) {
        int rc = NQAddArchProcessExcludeExtName(h, *e);
        if (rc != 0) ZORQ_LOG(3, "NQAddArchProcessExcludeExtName(%s) failed (%d)", *e, rc);
      }
  }
  set_flags(h, c->flags, kHighFlags, sizeof kHighFlags / sizeof kHighFlags[0]);

  if (NQSetDecompressLayer(h, c->scanlayer_decompress) < 0)
    ZORQ_LOG(3, "am_engine_set_config(): NQSetDecompressLayer() failed. (It should be 1~20) value: %d",
             c->scanlayer_decompress);
  set_int(h, NQSetOleEmbedScanLayer, c->scanlayer_ole, "NQSetOleEmbedScanLayer()");
  set_int(h, NQSetExtractFileCountLimit, limit(sctrl_extract_file_count, c->extract_file_count),
          "NQSetExtractFileCountLimit()");
  // Reads the limit back from the engine, so after a refused call the log shows the value really
  // in force.
  ZORQ_LOG(7, "NQGetExtractFileCountLimit(%d)", NQGetExtractFileCountLimit(h));
  set_int(h, NQSetExtractFileRatioLimit, limit(sctrl_extract_file_ratio, c->extract_file_ratio),
          "NQSetExtractFileRatioLimit()");
  ZORQ_LOG(7, "NQGetExtractFileRatioLimit(%d)", NQGetExtractFileRatioLimit(h));
  set_int(h, NQSetExtractFileSizeLimit, limit(sctrl_extract_file_size, c->extract_file_size),
          "NQSetExtractFileSizeLimit()");
  ZORQ_LOG(7, "NQGetExtractFileSizeLimit(%d)", NQGetExtractFileSizeLimit(h));

  set_cfg(h, NQCFG_GREY_FLAG, sctrl_grey_flag(c), "NQCFG_GREY_FLAG");
  set_cfg(h, NQCFG_PRODUCT_ID, c->cfg_product_id, "NQCFG_PRODUCT_ID");
  set_cfg(h, NQCFG_PETRAP_SENSITIVITY, c->cfg_PETrapSensitivity, "NQCFG_PETRAP_SENSITIVITY");
  set_cfg(h, NQCFG_PATTERN_OPTION, c->cfg_ScriptPatternOption, "NQCFG_PATTERN_OPTION");
  set_cfg(h, NQCFG_MAIL_TRAP, c->cfg_MailTrap, "NQCFG_MAIL_TRAP");
  set_cfg(h, NQCFG_AGGRESSIVE_FLAG, c->cfg_aggressive, "NQCFG_AGGRESSIVE_FLAG");
  set_cfg(h, NQCFG_POLICY_CATEGORY, 1, "NQCFG_POLICY_CATEGORY");
  // A null path is not passed on, so the engine keeps the one it has. The temporary path below
  // follows the same rule.
  if (c->path_hospital && NQSetVirusHospitalPath(h, c->path_hospital) != 0)
    ZORQ_LOG(3, "am_engine_set_config(): NQSetVirusHospitalPath() failed.");
  if (c->path_tmp && NQSetTempPath(h, c->path_tmp) != 0) ZORQ_LOG(3, "am_engine_set_config(): NQSetTempPath() failed.");
  set_int(h, NQSetHeuristicLevel, c->heuristic_level, "NQSetHeuristicLevel()");
  set_int(h, NQSetMemoryDecompressSize, static_cast<int>(c->memory_decompress_size), "NQSetMemoryDecompressSize()");
  set_int(h, NQSetNQVerboseLevel, c->verbose_level, "NQSetNQVerboseLevel()");
  // The strip-macro switch is the byte right after cfg_aggressive.
  uint8_t strip_macro = reinterpret_cast<const uint8_t *>(c)[offsetof(zorq_am_config, cfg_aggressive) + 1];
  set_int(h, NQSetStripMacroFlag, strip_macro, "NQSetStripMacroFlag()");
  ZORQ_LOG(7, "NQGetKeepDecompressFileFlag= %d", NQGetKeepDecompressFileFlag(h));
  // Kept on the engine object itself, not passed to the library handle.
  engine->scan_mode = c->scan_mode;
  set_int(h, NQSetScanMacroFlag, c->cfg_scanole ? 1 : 0, "NQSetScanMacroFlag()");
  // Sent only to switch the flag on. Unlike the flag tables, a disabled setting here leaves the
  // engine's current value alone.
  if (c->soDetectionEnabled) set_cfg(h, NQCFG_SO_LIST_FLAG, 1, "NQCFG_SO_LIST_FLAG");
  set_cfg(h, NQCFG_MULTIPLE_DETECTIONS, 1, "NQCFG_MULTIPLE_DETECTIONS");
  set_cfg(h, NQCFG_ORLX_AGGRESSIVE_LEVEL, c->cfg_orlx_aggressive_level, "NQCFG_ORLX_AGGRESSIVE_LEVEL");
  set_cfg(h, NQCFG_ADV_FILE_INFO_EVENTS, 25, "NQCFG_ADV_FILE_INFO_EVENTS");

  if (c->cfg_orlx_rule_exclusion_enabled && c->cfg_orlx_rule_exclusion) {
    // strtok_r writes NULs into the text it splits, and the record must not be changed, so a copy
    // is split.
    char *copy = strdup(c->cfg_orlx_rule_exclusion);
    if (!copy) {
      ZORQ_LOG(3, "No memory allocated for adding rule exclusion setting");
    } else {
      char *save = nullptr;
      // Empty pieces are skipped: "a;;b;" makes two calls, for a and for b. One refused rule does
      // not stop those after it.
      for (char *name = strtok_r(copy, ";", &save); name; name = strtok_r(nullptr, ";", &save)) {
        if (NQSetConfigEx(h, NQCFG_RULE_EXCLUSION, name, 0) == 0)
          ZORQ_LOG(6, "successfull set exclusion rule %s", name);
        else
          ZORQ_LOG(3, "Add ORLX rule exclusion failed, rule_name=%s", name);
      }
      free(copy);
      ZORQ_LOG(7, "Add rule exlusion done");
    }
  }
  ZORQ_LOG(7, "<--am_engine_set_config()");
}
