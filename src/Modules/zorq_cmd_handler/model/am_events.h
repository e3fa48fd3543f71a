// Event records: the common base "AmObject" and the anti-malware,
// behaviour-monitoring, application-control and integrity-monitoring events.
#ifndef ZDA_AM_EVENTS_H
#define ZDA_AM_EVENTS_H

#include "zda_model_base.h"

namespace ZdaPluginAm {

// `eventId` is the one attribute of the model registered with the flag set.
#define ZDA_AmObject(A, C) \
  A(I64F, eventId, 0, _)   \
  A(I64, recordTime, 0, _)
// Declares the anti-malware, behaviour-monitoring, application-control and integrity-monitoring
// events as tables of XML attributes. An A row gives an attribute's kind, its name, its start
// value and a setter, with an underscore where a column is left open; ZDA_CLASS then turns the
// table into a class with a base and an element name. The four event classes derive from
// CAmObject, so eventId and recordTime reach them by inheritance and are not repeated in their
// tables. ZDA_LIST wraps each event class in a list under the plural element name. Some INT rows,
// such as virusMajorType, start at -1, which keeps an unset value apart from 0.
ZDA_CLASS(CAmObject, ZdaCore::XMLObject, L"AmObject", ZDA_AmObject)

#define ZDA_SqlAmEvent(A, C)                                                 \
  A(INT, amConfigId, 0, _)                                                   \
  A(TEXT, uuid, _, _)                                                        \
  A(TEXTC, malwareName, _, SetMalwareName)                                   \
  A(TEXTW, infectedFilePath, _, SetInfectedFilePath)                         \
  A(TEXT, infectedFileInCompressedFile, _, _)                                \
  A(TEXTC, containerId, _, SetContainerId)                                   \
  A(INT, scanType, 0, _)                                                     \
  A(INT, scanResultAction1, 0, _)                                            \
  A(INT, scanResultAction2, 0, _)                                            \
  A(INT, errorCode, 0, _)                                                    \
  A(TEXTC, quarantineFileId, _, SetQuarantineFileId)                         \
  A(I64, quarantineFileSizeBytes, 0, _)                                      \
  A(INT, scanAction1, 0, _)                                                  \
  A(INT, scanAction2, 0, _)                                                  \
  A(INT, virusMajorType, -1, _)                                              \
  A(I64, engineType, 0, _)                                                   \
  A(TEXTC, engineVersion, _, SetEngineVersion)                               \
  A(TEXTC, patternVersion, _, SetPatternVersion)                             \
  A(INT, orlxDetectionLevel, 0, _)                                           \
  A(TEXTC, fileSHA1, _, SetFileSHA1)                                         \
  A(INT, quarantineType, 0, _)                                               \
  A(I64, creationTime, 0, _)                                                 \
  A(I64, modificationTime, 0, _)                                             \
  A(TEXTW, detectedSHA1, _, SetDetectedSHA1)                                 \
  A(TEXT, userSid, _, _)                                                     \
  A(TEXTC, fileMD5, _, SetFileMD5)                                           \
  A(TEXTC, fileSHA256, _, SetFileSHA256)                                     \
  A(TEXT, filterCRC, _, _)                                                   \
  A(INT, detectionConfidence, 0, _)                                          \
  A(TEXT, relevantDetectionNames, _, _)                                      \
  A(INT, processPid, 0, _)                                                   \
  A(TEXTC, processImagePath, _, SetProcessImagePath)                         \
  A(TEXTC, processChainInfo, _, SetProcessChainInfo)                         \
  A(TEXTC, infectedFileBaseName, _, SetInfectedFileBaseName)                 \
  A(I64, infectedFileSize, 0, _)                                             \
  A(INT, infectedFileTrueType, -1, _)                                        \
  A(INT, infectedFileSubTrueType, -1, _)                                     \
  A(TEXT, infectedFileSignerInfoList, _, _)                                  \
  A(INT, objProcessPid, 0, _)                                                \
  A(TEXT, objCommandLine, _, _)                                              \
  A(INT, objProcessIntegrityLevel, -1, _)                                    \
  A(TEXT, objProcessUserName, _, _)                                          \
  A(TEXT, objProcessUserDomain, _, _)                                        \
  A(I64, objProcessLaunchTime, 0, _)                                         \
  A(TEXT, operation, _, _)                                                   \
  A(BOOL, remoteAccess, false, _)                                            \
  A(I64, detectionTime, 0, _)                                                \
  A(TEXTC, detectionAggressivenessLevel, _, SetDetectionAggressivenessLevel) \
  A(TEXT, eventGuid, _, _)                                                   \
  A(TEXT, extraInfo, _, _)
ZDA_CLASS(CSqlAmEvent, CAmObject, L"AntiMalwareEvent", ZDA_SqlAmEvent)
ZDA_LIST(CSqlAmEvents, CSqlAmEvent, L"AntiMalwareEvents")

#define ZDA_SqlMolvaneEvent(A, C)                                            \
  A(INT, amConfigId, 0, _)                                                   \
  A(TEXTC, malwareName, _, SetMalwareName)                                   \
  A(TEXTC, infectedFilePath, _, SetInfectedFilePath)                         \
  A(INT, scanType, 0, _)                                                     \
  A(INT, scanAction, 0, _)                                                   \
  A(INT, scanResultAction, 0, _)                                             \
  A(INT, errorCode, 0, _)                                                    \
  A(I64, engineType, 0, _)                                                   \
  A(TEXTC, engineVersion, _, SetEngineVersion)                               \
  A(TEXTC, patternVersion, _, SetPatternVersion)                             \
  A(TEXTC, target, _, SetTarget)                                             \
  A(INT, targetType, 0, _)                                                   \
  A(TEXTC, sectionId, _, SetSectionId)                                       \
  A(TEXTC, policyId, _, SetPolicyId)                                         \
  A(TEXTC, userSid, _, SetUserSid)                                           \
  A(TEXTC, fileSHA1, _, SetFileSHA1)                                         \
  A(TEXTC, fileMD5, _, SetFileMD5)                                           \
  A(TEXTC, fileSHA256, _, SetFileSHA256)                                     \
  A(TEXTC, processName, _, SetProcessName)                                   \
  A(TEXTC, commandLine, _, SetCommandLine)                                   \
  A(TEXTC, userName, _, SetUserName)                                         \
  A(TEXTC, groupName, _, SetGroupName)                                       \
  A(TEXTC, groupId, _, SetGroupID)                                           \
  A(TEXTC, cve, _, SetCVE)                                                   \
  A(TEXTC, mitre, _, SetMITRE)                                               \
  A(TEXTC, processChainInfo, _, SetProcessChainInfo)                         \
  A(TEXTC, targetFileBaseName, _, SetTargetFileBaseName)                     \
  A(I64, targetFileSize, 0, _)                                               \
  A(INT, targetFileTrueType, -1, _)                                          \
  A(INT, targetFileSubTrueType, -1, _)                                       \
  A(TEXT, targetFileSignerInfoList, _, _)                                    \
  A(I64, modificationTime, 0, _)                                             \
  A(INT, objProcessPid, 0, _)                                                \
  A(TEXTC, objCommandLine, _, SetObjCommandLine)                             \
  A(INT, objProcessIntegrityLevel, -1, _)                                    \
  A(TEXTC, objProcessUserName, _, SetObjProcessUserName)                     \
  A(TEXT, objProcessUserDomain, _, _)                                        \
  A(I64, objProcessLaunchTime, 0, _)                                         \
  A(TEXT, operation, _, _)                                                   \
  A(BOOL, remoteAccess, false, _)                                            \
  A(I64, detectionTime, 0, _)                                                \
  A(TEXTC, targetSHA1, _, SetTargetSHA1)                                     \
  A(TEXTC, targetMD5, _, SetTargetMD5)                                       \
  A(TEXTC, targetSHA256, _, SetTargetSHA256)                                 \
  A(INT, virusMajorType, -1, _)                                              \
  A(TEXTC, detectionAggressivenessLevel, _, SetDetectionAggressivenessLevel) \
  A(TEXT, eventGuid, _, _)                                                   \
  A(TEXT, extraInfo, _, _)
ZDA_CLASS(CSqlMolvaneEvent, CAmObject, L"AntiMalwareMolvaneEvent", ZDA_SqlMolvaneEvent)
ZDA_LIST(CSqlMolvaneEvents, CSqlMolvaneEvent, L"AntiMalwareMolvaneEvents")

#define ZDA_SqlAcEvent(A, C)         \
  A(TEXT, operationType, _, _)       \
  A(INT, source, 0, _)               \
  A(INT, blockReason, 0, _)          \
  A(TEXT, ruleset, _, _)             \
  A(INT, processId, 0, _)            \
  A(I64, fileSize, 0, _)             \
  A(I64, lastModificationTime, 0, _) \
  A(I64, createdTime, 0, _)          \
  A(INT, isAuthorized, 0, _)         \
  A(TEXT, md5, _, _)                 \
  A(TEXT, sha1, _, _)                \
  A(TEXT, sha256, _, _)              \
  A(TEXT, filePath, _, _)            \
  A(TEXT, processName, _, _)         \
  A(TEXT, procUser, _, _)            \
  A(TEXT, procGroup, _, _)           \
  A(TEXT, procUid, _, _)             \
  A(TEXT, procGid, _, _)             \
  A(TEXT, uid, _, _)                 \
  A(TEXT, gid, _, _)                 \
  A(TEXT, user, _, _)                \
  A(TEXT, group, _, _)               \
  A(TEXT, fileVersion, _, _)         \
  A(TEXT, productName, _, _)         \
  A(TEXT, companyName, _, _)         \
  A(TEXT, fileDescription, _, _)     \
  A(TEXT, fileSignerInfo, _, _)      \
  A(TEXT, processSignerInfo, _, _)
ZDA_CLASS(CSqlAcEvent, CAmObject, L"ApplicationControlEvent", ZDA_SqlAcEvent)
ZDA_LIST(CSqlAcEvents, CSqlAcEvent, L"ApplicationControlEvents")

#define ZDA_SqlImEvent(A, C)   \
  A(TEXT, operationType, _, _) \
  A(TEXT, filePath, _, _)      \
  A(TEXT, user, _, _)          \
  A(TEXT, process, _, _)       \
  A(TEXT, oldFilePath, _, _)
ZDA_CLASS(CSqlImEvent, CAmObject, L"IntegrityMonitoringEvent", ZDA_SqlImEvent)
ZDA_LIST(CSqlImEvents, CSqlImEvent, L"IntegrityMonitoringEvents")

}  // namespace ZdaPluginAm

#endif
