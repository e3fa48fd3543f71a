// The global configuration document, root "AmGlobalConfig".
#ifndef ZDA_AM_GLOBAL_CONFIG_H
#define ZDA_AM_GLOBAL_CONFIG_H

#include "am_vm_config.h"
#include "zda_model_base.h"

namespace ZdaPluginAm {

// Builds the global configuration document from small settings classes, which are declared first
// and then composed. Their A rows are attributes, while a C row nests another class as a child
// element. CAmSetting gathers six of these children, and CAmGlobalConfig derives from it, so the
// root carries those six besides its own attributes and children. CAmHypersensitiveModeSetting
// comes from am_vm_config.h, which is why that header is included. Order matters: a class has to
// stand above the table expansion that nests it or derives from it. A row's one name serves both
// the C++ member and the XML attribute, so renaming a row changes the document format.
#define ZDA_AmXELOSetting(A, C)                    \
  A(BOOL, feldmarkEnabled, false, _)               \
  A(TEXT, feldmarkServers, _, _)                   \
  A(BOOL, useGlobalScanServer, false, _)           \
  A(TEXT, globalScanServer, _, _)                  \
  A(BOOL, disableVerifyPeer, false, _)             \
  A(INT, feldmarkProxyIDForGlobal, 0, _)           \
  A(BOOL, feldmarkAllowFallbackToGlobal, false, _) \
  A(INT, feldmarkServerCheckTimes, 1, _)           \
  A(TEXT, proxyHost, _, _)                         \
  A(BOOL, proxyEnable, false, _)                   \
  A(TEXT, proxyUser, _, _)                         \
  A(TEXT, proxyPasswd, _, _)                       \
  A(BOOL, proxyAuth, false, _)                     \
  A(INT, proxyPort, 0, _)
// The element name given here has to agree with the XeloSetting row of ZDA_AmSetting, which nests
// this class; if only one of the two is changed, the child's own name and the name its parent uses
// no longer match. CAmGlobalConfig gets this child through its base CAmSetting and so has no row
// for it. The numbers start at 0 except feldmarkServerCheckTimes, which starts at 1, so a document
// that omits it yields one check and not none. The switches start as false, so a feature or a
// proxy stays off until a document turns it on.
ZDA_CLASS(CAmXELOSetting, ZdaCore::XMLObject, L"XeloSetting", ZDA_AmXELOSetting)

#define ZDA_AmQuarantineSetting(A, C)       \
  A(INT, maxQuarantinedSpaceMB, 0, _)       \
  A(INT, maxGuestQuarantinedSpaceMB, 0, _)  \
  A(INT, maxQuarantinedFileSizeBytes, 0, _) \
  A(BOOL, enableAutoPurgeQuarantinedFolder, false, _)
ZDA_CLASS(CAmQuarantineSetting, ZdaCore::XMLObject, L"QuarantineSetting", ZDA_AmQuarantineSetting)

#define ZDA_AmAntiSpywareSetting(A, C)   \
  A(BOOL, approvedListEnabled, false, _) \
  A(TEXT, approvedSpywares, _, _)
ZDA_CLASS(CAmAntiSpywareSetting, ZdaCore::XMLObject, L"AntiSpywareSetting", ZDA_AmAntiSpywareSetting)

#define ZDA_AmScanLimitationSetting(A, C) \
  A(INT, maxFileScanSize, 0, _)           \
  A(BOOL, multiThreadScan, false, _)      \
  A(INT, multiThreadScanCount, 0, _)
ZDA_CLASS(CAmScanLimitationSetting, ZdaCore::XMLObject, L"ScanLimitationSetting", ZDA_AmScanLimitationSetting)

#define ZDA_AmScanOptionSetting(A, C)                                          \
  A(BOOL, enableQelmRTSWriteEventDeferredScan, false, _)                       \
  A(BOOL, enableWriteDeferredScan, false, _)                                   \
  A(TEXTC, skipFileSystemTypeListForOnDemandScan, _, SetSkipODSFileSystemType) \
  A(TEXT, skipFileSystemTypeListForRTScan, _, _)                               \
  A(TEXT, disabledWindowsDromikEventIDList, _, _)                              \
  A(BOOL, eventDenyListEnabled, false, _)                                      \
  A(INT, nqapiRationalScanMode, 0, _)                                          \
  A(BOOL, enableDeleteActionBackup, true, _)
ZDA_CLASS(CAmScanOptionSetting, ZdaCore::XMLObject, L"ScanOptionSetting", ZDA_AmScanOptionSetting)

#define ZDA_AmNqapiXSetting(A, C)              \
  A(BOOL, scanEnabled, false, _)               \
  A(BOOL, fetchPatternWithNewXuid, false, _)   \
  A(BOOL, whiteParentProcessEnabled, false, _) \
  A(BOOL, enableNqapixAssessmentMode, false, _)
ZDA_CLASS(CAmNqapiXSetting, ZdaCore::XMLObject, L"NqapiXSetting", ZDA_AmNqapiXSetting)

#define ZDA_QRLFeedbackConfiguration(A, C)       \
  A(BOOL, enableFeedback, false, _)              \
  A(BOOL, forceDisableVantorFeedback, false, _)  \
  A(INT, industryType, 0, _)                     \
  A(BOOL, enableSuspiciusFileFeedback, false, _) \
  A(INT, feedbackIntevalByMinutes, 0, _)         \
  A(INT, feedbackIntevalByThreats, 0, _)         \
  A(INT, bandwidthLimitation, 0, _)              \
  A(TEXT, parentGuid, _, _)                      \
  A(INT, proxyId, 0, _)
ZDA_CLASS(CQRLFeedbackConfiguration, ZdaCore::XMLObject, L"QRLFeedbackSetting", ZDA_QRLFeedbackConfiguration)

#define ZDA_AmScanCacheSetting(A, C) \
  A(INT, maxEntriesAM, 0, _)         \
  A(INT, maxEntriesAMRT, 0, _)       \
  A(INT, maxEntriesIM, 0, _)         \
  A(INT, maxConcurrentScans, 0, _)
ZDA_CLASS(CAmScanCacheSetting, ZdaCore::XMLObject, L"ScanCacheSettings", ZDA_AmScanCacheSetting)

#define ZDA_AmSuspiciousObject(A, C) \
  A(TEXT, ruleName, _, _)            \
  A(TEXT, filterCRC, _, _)           \
  A(TEXT, sha1, _, _)                \
  A(INT, detectedAction, 0, _)       \
  A(INT, sourceType, 0, _)           \
  A(I64, expireTime, 0, _)
ZDA_CLASS(CAmSuspiciousObject, ZdaCore::CIdNameObject, L"SuspiciousObject", ZDA_AmSuspiciousObject)
ZDA_LIST(CAmSuspiciousObjects, CAmSuspiciousObject, L"SuspiciousObjects")

#define ZDA_AmKaltrixSetting(A, C)     \
  A(TEXT, kaltrixServer, _, _)         \
  A(TEXT, kaltrixBehaviorServer, _, _) \
  A(INT, kaltrixProxyIDForGlobal, 0, _)
ZDA_CLASS(CAmKaltrixSetting, ZdaCore::XMLObject, L"KaltrixSetting", ZDA_AmKaltrixSetting)

#define ZDA_FastTrackSetting(A, C)   \
  A(TEXT, status, _, _)              \
  A(I64, durationSecond, 0, _)       \
  A(I64, uploadIntervalSecond, 0, _) \
  A(I64, startTime, 0, _)
ZDA_CLASS(CFastTrackSetting, ZdaCore::XMLObject, L"FastTrackSetting", ZDA_FastTrackSetting)

// Only the base of CAmGlobalConfig; no document carries its own name.
#define ZDA_AmSetting(A, C)                          \
  C(CAmXELOSetting, XeloSetting)                     \
  C(CAmQuarantineSetting, QuarantineSetting)         \
  C(CAmAntiSpywareSetting, AntiSpywareSetting)       \
  C(CAmScanLimitationSetting, ScanLimitationSetting) \
  C(CAmScanOptionSetting, ScanOptionSetting)         \
  C(CAmNqapiXSetting, NqapiXSetting)
ZDA_CLASS(CAmSetting, ZdaCore::XMLObject, L"AntiMalwareSetting", ZDA_AmSetting)

#define ZDA_AmGlobalConfig(A, C)                                    \
  A(BOOL, agentHardening, false, _)                                 \
  A(TEXTW, agentHardenPassword, _, SetAgentHardenPassword)          \
  A(TEXT, zdmGUID, _, _)                                            \
  A(TEXT, agentGUID, _, _)                                          \
  A(INT, timeoutEpsecScanRequest, 0, _)                             \
  A(INT, timeoutZdamCommandChannel, 0, _)                           \
  A(BOOL, sapFeatureOn, false, _)                                   \
  A(BOOL, enableVantorQuery, false, _)                              \
  A(BOOL, vantorUseGlobalServer, false, _)                          \
  A(TEXT, vantorServer, _, _)                                       \
  A(INT, vantorProxyIDForGlobal, 0, _)                              \
  A(INT, zdmProxyIDForGlobal, 0, _)                                 \
  A(BOOL, enableQuirnQuery, false, _)                               \
  A(BOOL, quirnUseGlobalServer, false, _)                           \
  A(TEXT, quirnServer, _, _)                                        \
  A(INT, quirnProxyIDForGlobal, 0, _)                               \
  A(BOOL, enableQelmRealtimeScanSystemClean, false, _)              \
  A(BOOL, disableQelmCommonScanCache, false, _)                     \
  A(BOOL, enableSparseFileQelmScan, false, _)                       \
  A(TEXT, additionalVantorSafetyNetErrCode, _, _)                   \
  A(BOOL, enableEngineUpdate, false, _)                             \
  A(TEXTW, databaseKey, _, SetDatabaseKey)                          \
  A(INT, maxSelfExtractRTScanSizeMB, 0, _)                          \
  A(BOOL, enableKVSignedProcessExclusion, false, _)                 \
  A(BOOL, enableWildcardExclusion, false, _)                        \
  A(BOOL, disableQelmFileCopyCache, false, _)                       \
  A(BOOL, disableQelmRemoteNonPEFileScan, false, _)                 \
  A(TEXT, agentVersion, _, _)                                       \
  A(INT, hostId, 0, _)                                              \
  A(TEXT, hostGuid, _, _)                                           \
  A(TEXT, hostName, _, _)                                           \
  A(INT, tenantId, 0, _)                                            \
  A(TEXT, tenantGuid, _, _)                                         \
  A(TEXT, tenantName, _, _)                                         \
  A(BOOL, enableWindowsAMSIEventProvider, false, _)                 \
  A(BOOL, enableWindowsResumeThreadsForDriverUnload, false, _)      \
  A(TEXT, companyId, _, _)                                          \
  A(BOOL, enableImRealtime, false, _)                               \
  A(INT, threadPoolMode, 0, _)                                      \
  A(BOOL, enableContainerFileOnAccessScan, false, _)                \
  A(BOOL, enableDriverFallback, false, _)                           \
  A(TEXT, deviceControlConfig, _, _)                                \
  A(BOOL, enableCleanScanTempFilesOnPatternUpdate, false, _)        \
  A(BOOL, enableAmRtsAsyncScanAction, false, _)                     \
  A(BOOL, enableWindowsNotifierAMPPL, false, _)                     \
  A(TEXT, fyqHostGUID, _, _)                                        \
  A(TEXT, fyqTenantGUID, _, _)                                      \
  A(TEXT, fyqInvUrl, _, _)                                          \
  A(TEXTW, fyqHardcodeDeviceKey, _, SetFYQHardcodeDeviceKey)        \
  A(TEXTW, fyqDeviceKey, _, SetFYQDeviceKey)                        \
  A(TEXT, fyqBackendUrl, _, _)                                      \
  A(TEXT, fyqDeviceID, _, _)                                        \
  A(TEXTW, fyqServerKey, _, SetFYQServerKey)                        \
  A(INT, patternRingID, 0, _)                                       \
  A(BOOL, patternRingPaused, false, _)                              \
  A(TEXT, cpuUsage, _, _)                                           \
  A(INT, smartSleepLevel, 0, _)                                     \
  A(INT, eventSourceMode, 0, _)                                     \
  A(BOOL, enableQueryUserSid, false, _)                             \
  A(BOOL, fyqIsSPC, false, _)                                       \
  A(TEXT, sysRootCA, _, _)                                          \
  C(ZdaCore::CNotificationConfiguration, NotificationConfiguration) \
  C(CQRLFeedbackConfiguration, QRLFeedbackSetting)                  \
  C(ZdaCore::CProxyConfigurations, ProxyConfigurations)             \
  C(CAmScanCacheSetting, ScanCacheSettings)                         \
  C(CAmSuspiciousObjects, SuspiciousObjects)                        \
  C(CAmKaltrixSetting, KaltrixSetting)                              \
  C(ZdaCore::CFeatures, Features)                                   \
  C(CFastTrackSetting, FastTrackSetting)                            \
  C(CAmHypersensitiveModeSetting, HyperSensitiveModeSetting)
ZDA_CLASS(CAmGlobalConfig, CAmSetting, L"AmGlobalConfig", ZDA_AmGlobalConfig)

}  // namespace ZdaPluginAm

#endif
