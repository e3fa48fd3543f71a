// The VM configuration document, root "AmSecurityConfig".
#ifndef ZDA_AM_VM_CONFIG_H
#define ZDA_AM_VM_CONFIG_H

#include "zda_model_base.h"

namespace ZdaPluginAm {

// Describes the VM configuration document bottom up: the settings classes and their lists come
// first, and CAmVmConfig at the end nests them under the root element. CAmConfig holds one scan
// configuration, and its directory, file and extension lists are plain INT attributes there, while
// the lists themselves stand beside it as children of the root. Most classes are generated from
// attribute tables, but CAmScanDirectoryList is written by hand because it registers an attribute
// of its own besides the inherited one. A new section needs its table, its class above the root,
// and a C row in ZDA_AmVmConfig whose name equals the class's element name.
#define ZDA_AmAssignment(A, C)              \
  A(INT, antiMalwareId, 0, _)               \
  A(INT, antiMalwareType, 0, _)             \
  A(INT, antiMalwareRealTimePriority, 0, _) \
  A(INT, antiMalwareRealTimeScheduleId, 0, _)
// Derives from plain XMLObject and not from CIdNameObject, so antiMalwareId is an ordinary
// attribute of the assignment and not an identity inherited from the core, unlike CAmConfig, which
// gets its id and name from its base. All four numbers start at 0, so an attribute left out of the
// document cannot be told from one written as 0. The list declared next carries the element name
// AntiMalwareAssignments, which the root's table repeats in its C row; the two have to change
// together.
ZDA_CLASS(CAmAssignment, ZdaCore::XMLObject, L"AntiMalwareAssignment", ZDA_AmAssignment)
ZDA_LIST(CAmAssignments, CAmAssignment, L"AntiMalwareAssignments")

#define ZDA_AmConfig(A, C)                           \
  A(INT, filesToScan, 0, _)                          \
  A(INT, scanFileExtList, 0, _)                      \
  A(BOOL, scanNetworkDirectory, false, _)            \
  A(INT, scanFilesActivity, 0, _)                    \
  A(BOOL, scanCompressed, false, _)                  \
  A(INT, scanCompressedSmaller, 0, _)                \
  A(INT, scanCompressedNumberOfFiles, 0, _)          \
  A(INT, scanCompressedLayer, 0, _)                  \
  A(BOOL, scanOle, false, _)                         \
  A(BOOL, scanOleExploit, false, _)                  \
  A(INT, scanOleLayer, 0, _)                         \
  A(INT, scanDirList, 0, _)                          \
  A(INT, excludedScanDirList, 0, _)                  \
  A(INT, excludedScanFileList, 0, _)                 \
  A(INT, excludedScanFileExtList, 0, _)              \
  A(INT, excludedScanProcessFileList, 0, _)          \
  A(BOOL, processWildcardExclusionEnabled, false, _) \
  A(INT, scanAction, 0, _)                           \
  A(INT, scanCustomAction1, 0, _)                    \
  A(INT, scanCustomAction2, 0, _)                    \
  A(INT, unScannableFileAction, 0, _)                \
  A(INT, scanCustomActionForVirus, 0, _)             \
  A(INT, scanCustomActionForTrojan, 0, _)            \
  A(INT, scanCustomActionForPacker, 0, _)            \
  A(INT, scanCustomActionForSpyware, 0, _)           \
  A(INT, scanCustomActionForGeneric, 0, _)           \
  A(INT, scanCustomActionForNqapixPattern, 0, _)     \
  A(INT, scanCustomActionForCookie, 0, _)            \
  A(INT, scanCustomActionForOtherThreat, 0, _)       \
  A(BOOL, enableQuellnet, false, _)                  \
  A(BOOL, enableSpywareScan, false, _)               \
  A(INT, cpuUsage, 0, _)                             \
  A(INT, cpuLimit, 0, _)                             \
  A(INT, scanCustomActionForOrlxLevel1, 0, _)        \
  A(INT, scanCustomActionForOrlxLevel2, 0, _)        \
  A(INT, scanCustomActionForOrlxLevel3, 0, _)        \
  A(INT, scanCustomActionForOrlxLevel4, 0, _)        \
  A(BOOL, enableOrlxDetection, false, _)             \
  A(INT, orlxDetectionLevel, 0, _)                   \
  A(BOOL, correlativeScan, false, _)                 \
  A(BOOL, suspiciousActivityDetection, false, _)     \
  A(BOOL, ransomwareDetection, false, _)             \
  A(BOOL, documentRecovery, false, _)                \
  A(BOOL, realtimeMemoryScan, false, _)              \
  A(BOOL, antiExploit, false, _)                     \
  A(BOOL, suspiciousBehaviorEnabled, false, _)       \
  A(BOOL, kaltrixScanEnabled, false, _)              \
  A(INT, scanCustomActionForKaltrix, 0, _)           \
  A(BOOL, kaltrixBehaviorEnabled, false, _)          \
  A(BOOL, molvaneUrgentDetectionEnabled, false, _)   \
  A(BOOL, quarveEnabled, false, _)                   \
  A(BOOL, amsiScriptScanEnabled, false, _)           \
  A(INT, scanCustomActionForAmsiScriptScan, 1, _)    \
  A(BOOL, amsiFileScanEnabled, false, _)             \
  A(INT, scanCustomActionForBehaviorMonitor, 0, _)   \
  A(BOOL, quarveReportEnabled, false, _)             \
  A(BOOL, normalObjectEnabled, false, _)             \
  A(BOOL, greyDetectionEnabled, false, _)            \
  A(BOOL, greyProtectionEnabled, false, _)           \
  A(BOOL, forceGreyProtectionEnabled, false, _)      \
  A(BOOL, processMemoryScan, true, _)                \
  A(INT, processMemoryScanAction, 0, _)              \
  A(BOOL, syncSensorSection, false, _)               \
  A(BOOL, asyncSensorSection, false, _)              \
  A(BOOL, nonCriticalThreatDetection, false, _)      \
  A(BOOL, nonCriticalAggressiveDetection, false, _)  \
  A(INT, detectionLevel, -1, _)                      \
  A(INT, preventionLevel, -1, _)                     \
  A(INT, mlDetectionLevel, -1, _)                    \
  A(INT, mlPreventionLevel, -1, _)                   \
  A(INT, bmDetectionLevel, -1, _)                    \
  A(INT, bmPreventionLevel, -1, _)                   \
  A(INT, amsiDetectionLevel, -1, _)                  \
  A(INT, amsiPreventionLevel, -1, _)                 \
  A(INT, pmsDetectionLevel, -1, _)                   \
  A(INT, pmsPreventionLevel, -1, _)
ZDA_CLASS(CAmConfig, ZdaCore::CIdNameObject, L"AntiMalware", ZDA_AmConfig)
ZDA_LIST(CAmConfigs, CAmConfig, L"AntiMalwares")

ZDA_CLASS(CAmScanFileList, ZdaCore::CIdNameItemsObject, L"ScanFileList", ZDA_NO_ROWS)
ZDA_LIST(CAmScanFileLists, CAmScanFileList, L"ScanFileLists")
ZDA_CLASS(CAmScanFileExtList, ZdaCore::CIdNameItemsObject, L"ScanFileExtList", ZDA_NO_ROWS)
ZDA_LIST(CAmScanFileExtLists, CAmScanFileExtList, L"ScanFileExtLists")

// A second "items" registration of its own; a reading fills both, and the
// conversion reads the core base's.
class CAmScanDirectoryList : public ZdaCore::CIdNameItemsObject {
 public:
  // Through this class the name items means this string, whatever the base declares under the same
  // name, so code that wants the core base's value has to go through CIdNameItemsObject. Assigning
  // to this member in code changes only this string and leaves the base's value as it was; the two
  // agree after a reading because both registrations are filled from the same attribute. The
  // string starts empty, since wxString's default constructor makes it so.
  wxString items;
  // The base constructor runs before this body, so the core's items registration comes first and
  // this one second. What is registered is the address of the member, which ties the entry to this
  // one object: the string has to live as long as the entry is used, and it does because both
  // belong to the same object. The last argument is the flag that only eventId has set, so it is
  // false here. The attribute name is the literal items, the same as the base's, and that is what
  // makes one XML attribute fill two strings.
  CAmScanDirectoryList() { AddAttribute(L"items", &items, false); }
  // The override compiles only because the base destructor is virtual, so deleting the object
  // through a base pointer also destroys the string. The order is fixed by the language: this
  // body, then the member items, then the base part. By the time the base destructor runs, the
  // string whose address was registered is already gone.
  ~CAmScanDirectoryList() override {}
  // Static, so the element name can be had from the type alone, before or without an instance. The
  // name is the singular ScanDirectoryList, for one entry; the enclosing list has its own name,
  // with an s at the end. The pointer refers to a string literal, so it stays valid for the whole
  // run and must not be freed.
  static const wchar_t *ElementName() { return L"ScanDirectoryList"; }
  // The virtual counterpart of ElementName, for callers that hold only a base pointer or
  // reference: they get ScanDirectoryList and not the name of the base. It forwards to the static
  // method so that the literal is written once and the two answers cannot differ.
  const wchar_t *GetElementName() const override { return ElementName(); }
};
// The hand-written class goes into the same list macro as the generated ones, so its public shape,
// with a default constructor, ElementName and GetElementName, should be kept when it is edited.
// The class has to be complete at this point, so the list comes after it. The root nests the
// result through its ScanDirectoryLists row, and a document then holds ScanDirectoryList entries
// inside one ScanDirectoryLists element.
ZDA_LIST(CAmScanDirectoryLists, CAmScanDirectoryList, L"ScanDirectoryLists")

#define ZDA_AmScanCachePolicyAssignment(A, C) \
  A(INT, amScheduled, 0, _)                   \
  A(INT, amOnDemand, 0, _)                    \
  A(INT, im, 0, _)                            \
  A(INT, amRealTime, 0, _)
ZDA_CLASS(CAmScanCachePolicyAssignment, ZdaCore::CIdNameObject, L"ScanCachePolicyAssignment",
          ZDA_AmScanCachePolicyAssignment)

#define ZDA_AmScanCachePolicy(A, C) \
  A(BOOL, useUSN, false, _)         \
  A(INT, expiryTimeSecs, 0, _)      \
  A(TEXT, includes, _, _)           \
  A(TEXT, excludes, _, _)
ZDA_CLASS(CAmScanCachePolicy, ZdaCore::CIdNameObject, L"ScanCachePolicy", ZDA_AmScanCachePolicy)
ZDA_LIST(CAmScanCachePolicys, CAmScanCachePolicy, L"ScanCachePolicys")

#define ZDA_AmOrlxRuleSetting(A, C)       \
  A(BOOL, ruleExclusionEnabled, false, _) \
  A(TEXT, ruleExclusion, _, _)
ZDA_CLASS(CAmOrlxRuleSetting, ZdaCore::XMLObject, L"OrlxRuleSetting", ZDA_AmOrlxRuleSetting)

#define ZDA_AmBrontelSetting(A, C)      \
  A(BOOL, soDetectionEnabled, false, _) \
  A(BOOL, soSubmissionEnabled, false, _)
ZDA_CLASS(CAmBrontelSetting, ZdaCore::XMLObject, L"BrontelSetting", ZDA_AmBrontelSetting)

#define ZDA_CmdLineException(A, C) \
  A(TEXT, subjectImg, _, _)        \
  A(TEXT, cmd, _, _)
ZDA_CLASS(CCmdLineException, ZdaCore::XMLObject, L"CmdLineException", ZDA_CmdLineException)
ZDA_LIST(CCmdLineExceptions, CCmdLineException, L"CmdLineExceptions")

#define ZDA_AmMolvaneSetting(A, C)                       \
  A(BOOL, pathExclusionEnabled, false, _)                \
  A(TEXT, pathExclusion, _, _)                           \
  A(TEXT, pathExploitLoadRemoteLibExclusion, _, _)       \
  A(TEXT, customizedPolicy, _, _)                        \
  A(INT, sendAmDetectionToMOLVANEEnabledLevel, 0, _)     \
  A(BOOL, molvaneSmbRansomSymptomForceSmbDeny, false, _) \
  C(CCmdLineExceptions, CmdLineExceptions)
ZDA_CLASS(CAmMolvaneSetting, ZdaCore::XMLObject, L"BehaviorMonitoringSetting", ZDA_AmMolvaneSetting)

#define ZDA_AmFileHashSetting(A, C)             \
  A(INT, maxFileHashFileSizeMB, 0, _)           \
  A(BOOL, fileHashCalculationEnabled, false, _) \
  A(BOOL, fileHashTypeMD5Enabled, false, _)     \
  A(BOOL, fileHashTypeSHA1Enabled, false, _)    \
  A(BOOL, fileHashTypeSHA256Enabled, false, _)
ZDA_CLASS(CAmFileHashSetting, ZdaCore::XMLObject, L"FileHashSetting", ZDA_AmFileHashSetting)

#define ZDA_AmKaltrixScanSetting(A, C)        \
  A(INT, maxScanFileSizeMB, 0, _)             \
  A(BOOL, fileSHA1ExclusionEnabled, false, _) \
  A(TEXT, fileSHA1Exclusion, _, _)            \
  A(BOOL, customGCLListEnabled, false, _)     \
  A(TEXT, customGCLList, _, _)                \
  A(TEXT, customTriggerIDList, _, _)          \
  A(BOOL, peImportTableEnabled, false, _)
ZDA_CLASS(CAmKaltrixScanSetting, ZdaCore::XMLObject, L"KaltrixScanSetting", ZDA_AmKaltrixScanSetting)

#define ZDA_AmKernelExclusionHiddenSetting(A, C)                   \
  A(TEXT, specialSeparatorExcludedScanProcessFileListForWin, _, _) \
  A(TEXT, kenelExcludeFolder, _, _)                                \
  A(TEXT, kenelExcludeFile, _, _)                                  \
  A(TEXT, excludeProcess, _, _)                                    \
  A(TEXT, excludeFolderAll, _, _)                                  \
  A(TEXT, excludeFileAll, _, _)                                    \
  A(TEXT, excludeProcessAll, _, _)
ZDA_CLASS(CAmKernelExclusionHiddenSetting, ZdaCore::XMLObject, L"KernelExclusionHiddenSetting",
          ZDA_AmKernelExclusionHiddenSetting)

#define ZDA_SensorDataSetting(A, C)                \
  A(BOOL, sensorIndicatorEnabled, false, _)        \
  A(BOOL, sensorActivityEnabled, false, _)         \
  A(INT, activityDataFormat, 0, _)                 \
  A(INT, activityDebugMode, 0, _)                  \
  A(TEXT, filteringRulesOverride, _, _)            \
  A(BOOL, q7UdsoEnabled, false, _)                 \
  A(BOOL, h4prIocEnabled, false, _)                \
  A(BOOL, hyperSensitiveModeEnabled, false, _)     \
  A(BOOL, fileDeleteEventEnabled, false, _)        \
  A(BOOL, fileTypesAllSupported, false, _)         \
  A(BOOL, calculateAllFileHashesEnabled, false, _) \
  A(BOOL, fileChmodEventEnabled, false, _)
ZDA_CLASS(CSensorDataSetting, ZdaCore::XMLObject, L"SensorDataSetting", ZDA_SensorDataSetting)

#define ZDA_AppControl(A, C) A(BOOL, trueFileTypeCheck, false, _)
ZDA_CLASS(CAppControl, ZdaCore::XMLObject, L"AppControl", ZDA_AppControl)

#define ZDA_ProtectionLoss(A, C)     \
  A(TEXT, version, _, _)             \
  A(TEXT, engineUpdateTime, _, _)    \
  A(TEXT, configID, _, _)            \
  A(TEXT, inventoryUpdateTime, _, _) \
  A(TEXT, configUpdateTime, _, _)
ZDA_CLASS(CProtectionLoss, ZdaCore::XMLObject, L"ProtectionLoss", ZDA_ProtectionLoss)

#define ZDA_AmExclusionCert(A, C) \
  A(TEXT, sha1, _, _)             \
  A(TEXT, sha256, _, _)           \
  A(TEXT, cn, _, _)
ZDA_CLASS(CAmExclusionCert, ZdaCore::XMLObject, L"AMExclusionCert", ZDA_AmExclusionCert)
ZDA_LIST(CAmExclusionCerts, CAmExclusionCert, L"AMExclusionCerts")

#define ZDA_AmCertExclusion(A, C)            \
  A(BOOL, enable, false, _)                  \
  A(BOOL, enableOnDemandQueryCert, false, _) \
  C(CAmExclusionCerts, AMExclusionCerts)
ZDA_CLASS(CAmCertExclusion, ZdaCore::XMLObject, L"AMCertExclusion", ZDA_AmCertExclusion)

#define ZDA_AmAmsiExclusion(A, C) A(INT, appNameMask, 0, _)
ZDA_CLASS(CAmAmsiExclusion, ZdaCore::XMLObject, L"AmsiExclusion", ZDA_AmAmsiExclusion)

#define ZDA_AmProcessMemoryScanSetting(A, C)                \
  A(BOOL, manualProcessMemoryScanEnabled, false, _)         \
  A(BOOL, realtimeProcessMemoryScanEnabled, false, _)       \
  A(INT, processMemoryScanDeferTimeInSecond, -1, _)         \
  A(INT, orlxProcessMemoryScanTimeoutInSecond, -1, _)       \
  A(INT, processMemoryScanScanIntervalInMilliSecond, -1, _) \
  A(INT, processMemoryScanQueueSize, -1, _)
ZDA_CLASS(CAmProcessMemoryScanSetting, ZdaCore::XMLObject, L"ProcessMemoryScanSetting", ZDA_AmProcessMemoryScanSetting)

#define ZDA_AmUMHSetting(A, C) A(BOOL, compatInitRoutineEnabled, false, _)
ZDA_CLASS(CAmUMHSetting, ZdaCore::XMLObject, L"UMHSetting", ZDA_AmUMHSetting)

#define ZDA_AmHypersensitiveModeSetting(A, C)  \
  A(BOOL, hyperSensitiveModeEnabled, false, _) \
  A(INT, suspiciousTriggerType, 0, _)
ZDA_CLASS(CAmHypersensitiveModeSetting, ZdaCore::XMLObject, L"HyperSensitiveModeSetting",
          ZDA_AmHypersensitiveModeSetting)

#define ZDA_AmVmConfig(A, C)                                       \
  A(INT, tenantId, 0, _)                                           \
  A(BOOL, asyncFeedbackEnabled, false, _)                          \
  A(INT, xdrWaveFieldsEnabledLevel, 0, _)                          \
  A(INT, processChainInfoSizeThresholdInKb, 0, _)                  \
  A(BOOL, queryDomainAccountEnabled, false, _)                     \
  A(BOOL, slowSpywareCleanEnabled, false, _)                       \
  A(BOOL, slowSpywareCleanTimeoutDenyEnabled, false, _)            \
  C(ZdaCore::CSchedules, Schedules)                                \
  C(CAmAssignments, AntiMalwareAssignments)                        \
  C(CAmConfigs, AntiMalwares)                                      \
  C(CAmScanFileLists, ScanFileLists)                               \
  C(CAmScanFileExtLists, ScanFileExtLists)                         \
  C(CAmScanDirectoryLists, ScanDirectoryLists)                     \
  C(CAmScanCachePolicyAssignment, ScanCachePolicyAssignment)       \
  C(CAmScanCachePolicys, ScanCachePolicys)                         \
  C(CAmOrlxRuleSetting, OrlxRuleSetting)                           \
  C(CAmBrontelSetting, BrontelSetting)                             \
  C(CAmMolvaneSetting, BehaviorMonitoringSetting)                  \
  C(CAmFileHashSetting, FileHashSetting)                           \
  C(CAmKaltrixScanSetting, KaltrixScanSetting)                     \
  C(CAmKernelExclusionHiddenSetting, KernelExclusionHiddenSetting) \
  C(CSensorDataSetting, SensorDataSetting)                         \
  C(CAppControl, AppControl)                                       \
  C(CProtectionLoss, ProtectionLoss)                               \
  C(CAmCertExclusion, AMCertExclusion)                             \
  C(CAmAmsiExclusion, AmsiExclusion)                               \
  C(CAmProcessMemoryScanSetting, ProcessMemoryScanSetting)         \
  C(CAmUMHSetting, UMHSetting)                                     \
  C(CAmHypersensitiveModeSetting, HyperSensitiveModeSetting)
ZDA_CLASS(CAmVmConfig, ZdaCore::XMLObject, L"AmSecurityConfig", ZDA_AmVmConfig)

}  // namespace ZdaPluginAm

#endif
