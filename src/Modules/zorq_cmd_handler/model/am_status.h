// Status replies ("AmStatus", "ZdvaStatus") and the request and scan
// settings documents that nothing builds.
#ifndef ZDA_AM_STATUS_H
#define ZDA_AM_STATUS_H

#include "am_global_config.h"
#include "zda_model_base.h"

namespace ZdaPluginAm {

// Declares the status documents and the request and scan settings documents as attribute tables.
// Status is built up by inheritance: CAmScanStatus extends the core CScanStatus, and CAmStatus
// extends CAmScanStatus, while CZdvaStatus stands apart with a single flag. CAmRequest works by
// nesting instead, with a command text and two child elements for its targets and the process
// memory scan. CAmScanSetting reuses CAmScanCacheSetting, so this header depends on
// am_global_config.h.
#define ZDA_AmScanStatus(A, C) A(INT, moduleStatus, 0, _)
// A middle layer between the core status and CAmStatus: a row added to its table also appears in
// AmStatus, because that class inherits the attributes. A value meant for AmStatus alone belongs
// in ZDA_AmStatus.
ZDA_CLASS(CAmScanStatus, ZdaCore::CScanStatus, L"AmScanStatus", ZDA_AmScanStatus)

#define ZDA_AmStatus(A, C)               \
  A(INT, imScanStatus, 0, _)             \
  A(INT, imScanType, 0, _)               \
  A(INT, rcScanStatus, 0, _)             \
  A(BOOL, sapAdapterOutOfDate, false, _) \
  A(INT, driverOfflineReason, 0, _)      \
  A(BOOL, driverFallback, false, _)
ZDA_CLASS(CAmStatus, CAmScanStatus, L"AmStatus", ZDA_AmStatus)

#define ZDA_ZdvaStatus(A, C) A(BOOL, zdamModulesReady, false, _)
ZDA_CLASS(CZdvaStatus, ZdaCore::XMLObject, L"ZdvaStatus", ZDA_ZdvaStatus)

#define ZDA_AmSpecifiedScanDirectoryList(A, C) \
  A(TEXT, pathlist, _, _)                      \
  A(BOOLND, is_shell_scan, _, _)               \
  A(BOOL, include_system_scan, false, _)
ZDA_CLASS(CAmSpecifiedScanDirectoryList, ZdaCore::XMLObject, L"Targets", ZDA_AmSpecifiedScanDirectoryList)

#define ZDA_AmSpecifiedScanProcessList(A, C) A(BOOL, scanAll, false, _)
ZDA_CLASS(CAmSpecifiedScanProcessList, ZdaCore::XMLObject, L"ProcessMemoryScan", ZDA_AmSpecifiedScanProcessList)

#define ZDA_AmRequest(A, C)                 \
  A(TEXT, cmd, _, _)                        \
  C(CAmSpecifiedScanDirectoryList, Targets) \
  C(CAmSpecifiedScanProcessList, ProcessMemoryScan)
ZDA_CLASS(CAmRequest, ZdaCore::XMLObject, L"Request", ZDA_AmRequest)

#define ZDA_AmScanSetting(A, C)    \
  A(INT, maxConcurrentScans, 0, _) \
  C(CAmScanCacheSetting, ScanCacheSettings)
ZDA_CLASS(CAmScanSetting, ZdaCore::XMLObject, L"ScanSettings", ZDA_AmScanSetting)

}  // namespace ZdaPluginAm

#endif
