// Whether process wildcard exceptions are on, and the merged pattern list.
#include <errno.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>

#include "zorq_exception.h"
#include "zorq_file.h"
#include "zorq_log.h"
#include "zorq_option_pairs.h"
#include "zorq_prefix.h"
#include "zorq_strsplit.h"

uint32_t ExceptionInfoBase::enabled_features = 0;
// 1 and 0 override the policy words; -1 leaves the decision to them.
int32_t ExceptionInfoBase::wildcard_exception_ini_enabled = -1;
// Index 0 holds the word of the global configuration, index 1 that of the machine configuration.
int32_t ExceptionInfoBase::wildcard_exception_policy_enabled[2] = {0, 0};

namespace {
// A line of the ini files, newline included, fits a 4096-byte buffer.
const size_t kIniLineMax = 4094;
const size_t kIniFileMax = 16u << 20;

// Accepts the text only if strtol consumes it to the end without a range error: "12" gives 12,
// while "12x" and "" fail. On failure out keeps its old value.
bool ParseDecimal(const std::string &text, long &out) {
  if (text.empty()) return false;
  errno = 0;
  char *end = nullptr;
  long v = strtol(text.c_str(), &end, 10);
  if (errno || *end) return false;
  out = v;
  return true;
}
}  // namespace

bool zorq_exception_strsplit(const char *text, bool allow_blank, const char *tag, std::vector<std::string> &out) {
  out.clear();
  char **items = am_config_strsplit(text, allow_blank ? 1 : 0, tag);
  for (char **p = items; p && *p; ++p) out.push_back(*p);
  g_strfreev(items);
  return !out.empty();
}

void ExceptionInfoBase::IndexMergedList() {
  m_mergedHints.clear();
  m_mergedHints.reserve(m_mergedList.size());
  for (const std::string &p : m_mergedList) {
    size_t first = p.find_first_of("*?");
    ExceptionPatternHint h;
    if (first == std::string::npos) {
      h.prefix = h.min_len = static_cast<uint32_t>(p.size());
      h.suffix = 0;
    } else {
      size_t last = p.find_last_of("*?");
      h.prefix = static_cast<uint32_t>(first);
      h.suffix = static_cast<uint32_t>(p.size() - last - 1);
      h.min_len = h.prefix + h.suffix;
    }
    m_mergedHints.push_back(h);
  }
}

ExceptionInfoProc *ExceptionInfoProc::GetInstance() {
  static ExceptionInfoProc instance;
  return &instance;
}

bool ExceptionInfoProc::IsFeatureOn() { return (enabled_features & (EXCEPT_FEATURE_AM | EXCEPT_FEATURE_SENSOR)) != 0; }

bool ExceptionInfoProc::IsSapOn() { return (enabled_features & EXCEPT_FEATURE_SAP) != 0; }

int ExceptionInfoProc::IsWildcardExceptEnabledIni() { return wildcard_exception_ini_enabled; }

bool ExceptionInfoProc::IsWildcardExceptEnabledGlobalPolicy() { return wildcard_exception_policy_enabled[0] != 0; }

bool ExceptionInfoProc::IsWildcardExceptEnabledPolicy() {
  return wildcard_exception_policy_enabled[0] > 0 || wildcard_exception_policy_enabled[1] > 0;
}

bool ExceptionInfoProc::IsWildcardExceptEnabledAll() {
  // The ini setting wins in both directions. Only when it is neither 1 nor 0 does a positive
  // global or machine policy word turn wildcards on.
  if (wildcard_exception_ini_enabled == 1) return true;
  if (wildcard_exception_ini_enabled == 0) return false;
  return IsWildcardExceptEnabledPolicy();
}

void ExceptionInfoProc::LoadExceptionIni() {
  ZORQPrefix *prefix = ZORQPrefix::GetInstance();
  LoadExceptionIni(prefix->GetExcludeProcImgIni());
  LoadExceptionIni(prefix->GetProcExceptWildcardIni());
}

// The ini files are outside input that decides what goes unscanned: opened
// like every settings file, and used whole or not at all.
void ExceptionInfoProc::LoadExceptionIni(const std::string &path) {
  struct stat st;
  std::string why;
  int fd = zorq_open_for_read(path.c_str(), &st, &why);
  // A missing file gets its own message. errno has to be tested here, before another call can
  // change it.
  if (fd < 0 && errno == ENOENT) {
    ZORQ_LOG(ZORQ_LOG_ERR, "path %s doesn't exist. %s(%d)", path.c_str(), strerror(ENOENT), ENOENT);
    return;
  }
  if (fd < 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[Except] Refuse exception ini file %s: %s", path.c_str(), why.c_str());
    return;
  }
  std::string text;
  bool ok = zorq_settings_trusted(st, &why) && zorq_read_all(fd, st, kIniFileMax, text, &why);
  close(fd);
  if (!ok) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[Except] Refuse exception ini file %s: %s", path.c_str(), why.c_str());
    return;
  }
  std::vector<std::string> lines;
  size_t start = 0;
  int number = 0;
  // A last line without a newline is still read. For "a*\nb*" the first pass ends at 2 and sets
  // start to 3; the second finds no newline, ends at 5 and sets start to 6, which stops the loop.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (line.size() > kIniLineMax) {
      // A tail piece of an over-long line ("*") would exclude every process.
      ZORQ_LOG(ZORQ_LOG_WARN, "[Except] %s line %d is longer than %d characters, ignored", path.c_str(), number,
               static_cast<int>(kIniLineMax));
      continue;
    }
    // Matching passes patterns as C strings, so text after a NUL would be lost and the shorter
    // pattern could cover more paths than the line says.
    if (line.find('\0') != std::string::npos) {
      ZORQ_LOG(ZORQ_LOG_WARN, "[Except] %s line %d holds a NUL character, ignored", path.c_str(), number);
      continue;
    }
    // Trims the end only; leading blanks stay part of the pattern. A line of blanks becomes empty
    // and is then dropped for having no '*'.
    size_t last = line.find_last_not_of(" \t\r\n\v\f");
    line.erase(last == std::string::npos ? 0 : last + 1);
    if (line.find('*') != std::string::npos) lines.push_back(line);
  }
  // Appends, so both ini files end up in one list. The patterns take effect at the next
  // MergeLists, which also drops repeats.
  m_iniList.insert(m_iniList.end(), lines.begin(), lines.end());
}

// Splits at every bar and keeps empty items: "a||b" adds "a", "" and "b". An empty list would add
// one empty pattern, which is why MergeLists skips it. Unlike the ini and policy patterns, items
// without a '*' are kept.
void ExceptionInfoProc::LoadKernelExceptionAll(const std::string &list) {
  size_t start = 0;
  for (;;) {
    size_t bar = list.find('|', start);
    m_mergedList.push_back(list.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
}

void ExceptionInfoProc::LoadSapDefaultExcept() {
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[Except] -->sap_default_exclusion()");
  m_mergedList.push_back("/usr/sap/*/*/exe/disp+work");
  m_mergedList.push_back("/usr/sap/*/*/exe/jlaunch");
  m_mergedList.push_back("/sapmnt/*/exe/linux*/*/hdbxsengine");
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[Except] <--sap_default_exclusion()");
}

ExceptionConfigHandler::ExceptionConfigHandler() : m_kernelLists(2), m_vmKernelLists(2) {
  m_infos.push_back(ExceptionInfoProc::GetInstance());
}

void ExceptionConfigHandler::ParseArg(const char *args) {
  if (args) {
    zorq_for_each_option_pair(args, [this](const std::string &key, const std::string &value) {
      long v = 0;
      if (key == "wildcard_exception_enable") {
        // Anything but "0" or "1" in value, such as "2" or "yes", gives -1 and so hands the choice
        // back to the policy. ParseDecimal must come first in the condition because it sets v.
        ExceptionInfoBase::wildcard_exception_ini_enabled =
            ParseDecimal(value, v) && (v == 0 || v == 1) ? static_cast<int32_t>(v) : -1;
      } else if (key == "proc_exception_cache_capacity") {
        // The upper bound keeps the value within a 32-bit signed integer, as it is logged as one
        // below. A rejected value leaves the earlier capacity in place.
        if (ParseDecimal(value, v) && v > 0 && v <= 0x7FFFFFFF)
          m_infos[EXCEPTION_TYPE_PROC]->m_capacity = static_cast<uint32_t>(v);
        else
          ZORQ_LOG(ZORQ_LOG_WARN, "[ExceptConfig] proc_exception_cache_capacity=%s is not a capacity, ignored",
                   value.c_str());
      }
    });
  }
  ZORQ_LOG(ZORQ_LOG_NOTICE, "[ExceptConfig] wildcard_exception_enable=%d",
           ExceptionInfoBase::wildcard_exception_ini_enabled);
  ZORQ_LOG(ZORQ_LOG_NOTICE, "[ExceptConfig] proc_exception_cache_capacity=%d",
           static_cast<int>(m_infos[EXCEPTION_TYPE_PROC]->m_capacity));
}

// Compares with the stored values, so it must run before ParseGlobalConfig overwrites them. It
// also has a side effect: a SAP change sets m_reparse, which makes the next UpdateVMConfig rebuild
// the merged list even if the VM configuration itself is the same.
bool ExceptionConfigHandler::IsConfigChanged(const zorq_global_config *config) {
  if (!config) return false;
  uint32_t f = ExceptionInfoBase::enabled_features;
  bool sap = (config->enabled_features & ZORQ_FEATURE_SAP) != 0;
  if (sap != ((f & EXCEPT_FEATURE_SAP) != 0)) {
    m_reparse = true;
    return true;
  }
  bool am = (config->enabled_features & ZORQ_FEATURE_AM) != 0;
  bool sensor = (config->enabled_features & ZORQ_FEATURE_SENSOR) != 0;
  if (am != ((f & EXCEPT_FEATURE_AM) != 0) || sensor != ((f & EXCEPT_FEATURE_SENSOR) != 0)) return true;
  // Against the stored global word alone: the combined policy would hide a
  // global change while the machine policy is on.
  return (config->wildcard_exclusion_enabled > 0) != (ExceptionInfoBase::wildcard_exception_policy_enabled[0] > 0);
}

void ExceptionConfigHandler::ParseGlobalConfig(const zorq_global_config *config) {
  // Clears just the three bits set below, so a feature that was turned off disappears while other
  // bits survive.
  uint32_t f = ExceptionInfoBase::enabled_features & ~(EXCEPT_FEATURE_AM | EXCEPT_FEATURE_SAP | EXCEPT_FEATURE_SENSOR);
  if (config->enabled_features & ZORQ_FEATURE_AM) f |= EXCEPT_FEATURE_AM;
  if (config->enabled_features & ZORQ_FEATURE_SAP) f |= EXCEPT_FEATURE_SAP;
  if (config->enabled_features & ZORQ_FEATURE_SENSOR) f |= EXCEPT_FEATURE_SENSOR;
  ExceptionInfoBase::enabled_features = f;
  ExceptionInfoBase::wildcard_exception_policy_enabled[0] = config->wildcard_exclusion_enabled;
}

// Returns 0 when the configuration was taken over, and 1 when it is null or brings no change.
int ExceptionConfigHandler::UpdateGlobalConfig(const zorq_global_config *config) {
  if (!IsConfigChanged(config)) return 1;
  ExceptionInfoBase *info = m_infos[EXCEPTION_TYPE_PROC];
  // Has to be read before ParseGlobalConfig, which replaces the policy word this answer depends
  // on.
  const bool was_on = info->IsWildcardExceptEnabledAll();
  ParseGlobalConfig(config);
  // Left to the next VM configuration, the patterns of a policy the agent
  // turned off would go on excluding processes (with SAP on, matching stays
  // on). Before the first VM configuration there is no list to rebuild.
  if (m_enableValue != -1 && info->IsWildcardExceptEnabledAll() != was_on) {
    // Rebuilds from the kernel lists and policy patterns kept from the last VM configuration, so
    // none has to be passed in.
    MergeLists(true);
    // Recorded here so that the next VM configuration does not see this switch as a new change.
    m_enableValue = info->IsWildcardExceptEnabledAll() ? 1 : 0;
  }
  return 0;
}

// Picks the configuration named by the last usable index; negative or out-of-range indexes and
// null entries are passed over. With n_am_config 3 and slots ending in 0, 2, 5, the 5 is out of
// range and entry 2 is returned. The result points into config and lives no longer than it does.
// Null means no slot gave a usable entry.
const zorq_am_config *ExceptionConfigHandler::MachineConfig(const zorq_vm_config *config) {
  if (!config || config->n_am_config < 0 || config->n_am_config > 1024 || !config->am_configs) return nullptr;
  const zorq_am_config *found = nullptr;
  for (int i = 0; i < 168; ++i) {
    int idx = config->assignment.realtime_scan_index[i];
    if (idx >= 0 && idx < config->n_am_config && config->am_configs[idx]) found = config->am_configs[idx];
  }
  return found;
}

// Makes a null list equal to an empty one, so going from one to the other is not a change.
static std::string OrEmpty(const char *s) { return s ? s : ""; }

bool ExceptionConfigHandler::IsConfigChanged(const zorq_vm_config *config) {
  if (!config) return false;
  if (OrEmpty(config->kernel_exclude_process) != m_kernelLists[0] ||
      OrEmpty(config->kernel_exclude_process_all) != m_kernelLists[1])
    return true;
  const zorq_am_config *machine = MachineConfig(config);
  ExceptionInfoBase *info = m_infos[EXCEPTION_TYPE_PROC];
  int32_t enable;
  // Taken as 0 or 1, as the stored value is, so an unchanged policy word
  // above 1 does not count as a change every time.
  if (info->IsWildcardExceptEnabledIni() != -1)
    enable = info->IsWildcardExceptEnabledIni();
  else if (ExceptionInfoBase::wildcard_exception_policy_enabled[0] > 0)
    enable = 1;
  else
    enable = machine && machine->exception_proc_wildcard_enabled > 0 ? 1 : 0;
  if (enable != m_enableValue) return true;
  if (!machine) return false;
  return OrEmpty(machine->exception_proc_list) != m_procList || machine->list_allow_blank_item != m_allowBlank;
}

void ExceptionConfigHandler::ParseVMConfig(const zorq_vm_config *config) { ParseVMConfigLists(config); }

void ExceptionConfigHandler::ParseVMConfigLists(const zorq_vm_config *config) {
  ExceptionInfoBase *info = m_infos[EXCEPTION_TYPE_PROC];
  // Reset first, so that a configuration without a machine entry does not inherit the previous
  // machine policy.
  ExceptionInfoBase::wildcard_exception_policy_enabled[1] = 0;
  info->m_policyList.clear();
  const zorq_am_config *machine = config ? MachineConfig(config) : nullptr;
  if (machine) ExceptionInfoBase::wildcard_exception_policy_enabled[1] = machine->exception_proc_wildcard_enabled;
  if (config) {
    // Kept even while wildcards are off, so that a later global switch can bring these lists into
    // the merged list.
    m_vmKernelLists[0] = OrEmpty(config->kernel_exclude_process);
    m_vmKernelLists[1] = OrEmpty(config->kernel_exclude_process_all);
  }
  if (machine) {
    m_allowBlank = machine->list_allow_blank_item;
    m_procList = OrEmpty(machine->exception_proc_list);
    if (machine->exception_proc_list) {
      zorq_exception_strsplit(machine->exception_proc_list, machine->list_allow_blank_item != 0, "Except",
                              info->m_policyList);
    }
  }
  MergeLists(config != nullptr);
}

// SAP patterns, then, while wildcard exceptions are on, the ini patterns,
// the kernel lists and the policy patterns of the last VM configuration.
void ExceptionConfigHandler::MergeLists(bool with_vm) {
  ExceptionInfoBase *info = m_infos[EXCEPTION_TYPE_PROC];
  // Queries read this list and its hints under the read lock of ExceptionCore, so a rebuild must
  // not overlap with them.
  info->m_mergedList.clear();
  if (info->IsSapOn()) info->LoadSapDefaultExcept();
  ZORQ_LOG(ZORQ_LOG_DEBUG, "wildcard_exception_policy_enabled = %s",
           info->IsWildcardExceptEnabledPolicy() ? "true" : "false");
  const bool on = info->IsWildcardExceptEnabledAll();
  // Drops repeats among the ini and policy patterns. Kernel items do not pass through it and may
  // occur twice, which costs time but does not change a match.
  std::set<std::string> seen;
  if (on)
    for (const std::string &p : info->m_iniList)
      if (seen.insert(p).second) info->m_mergedList.push_back(p);
  if (with_vm && on) {
    // The copy IsConfigChanged compares with. It follows the received lists only when they are
    // really merged.
    m_kernelLists = m_vmKernelLists;
    for (const std::string &list : m_kernelLists)
      if (!list.empty()) info->LoadKernelExceptionAll(list);
    for (const std::string &p : info->m_policyList)
      if (p.find('*') != std::string::npos && seen.insert(p).second) {
        info->m_mergedList.push_back(p);
        ZORQ_LOG(ZORQ_LOG_DEBUG, "exception_list_array(Type: %d) = %s", EXCEPTION_TYPE_PROC, p.c_str());
      }
  }
  // Must come last, when the number and order of the patterns are final.
  info->IndexMergedList();
}

// Runs after ParseVMConfig, because the enabled state it stores depends on the machine policy word
// set there.
void ExceptionConfigHandler::AssignConfigForCompare() {
  m_reparse = false;
  m_enableValue = m_infos[EXCEPTION_TYPE_PROC]->IsWildcardExceptEnabledAll() ? 1 : 0;
}

int ExceptionConfigHandler::UpdateVMConfig(const zorq_vm_config *config) {
  if (!config) return 1;
  // IsConfigChanged alone would miss a SAP switch, which alters the merged list without touching
  // the VM configuration.
  if (!IsConfigChanged(config) && !m_reparse) return 1;
  ParseVMConfig(config);
  AssignConfigForCompare();
  return 0;
}
