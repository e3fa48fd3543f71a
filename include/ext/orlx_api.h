// The outside scan engine liborlx: handles, patterns, configuration,
// callbacks, scanning through the file-access object, cleaning, the backup
// container of quarantine files and the telemetry service.
//
// Every function returns 0 (or a count) on success and a negative code on
// failure. Records are plain and in the machine's byte order; the sizes the
// callers rely on are pinned below. Records handed to a callback are lent
// for the call; records the caller hands in are read during the call only,
// unless said otherwise.
#ifndef ORLX_API_H
#define ORLX_API_H

#include <stddef.h>
#include <stdint.h>

#include "nqio_plugin.h"

extern "C" {

// An engine handle; 0 is none.
typedef unsigned long NQHANDLE;

// Codes of the engine.
enum {
  NQ_RC_NO_ERROR = 0,
  NQ_ERR_GENERAL = -1,         // also: a match that cannot be cleaned
  NQ_ERR_NOT_FOUND = -2,       // no such pattern, name or entry
  NQ_ERR_INVALID_HANDLE = -3,  // unknown or ended handle
  NQ_ERR_INVALID_PARAM = -4,   // a missing pointer or a value out of range
  NQ_ERR_BAD_SIZE = -5,        // a size word that does not fit the record
  NQ_ERR_NO_MEMORY = -6,
  NQ_ERR_OPEN = -7,
  NQ_ERR_READ = -8,
  NQ_ERR_WRITE = -9,
  NQ_ERR_FORMAT = -10,      // a damaged or foreign backup container
  NQ_ERR_NO_PATTERN = -11,  // the handle has no pattern loaded
  NQ_ERR_UNSUPPORTED = -13,
  NQ_ERR_BUSY = -14,
  // Statuses of an object's report.
  NQ_RC_CLOUD_QUERY_FAIL = -66,  // a reputation query failed
  NQ_RC_CRC_ERROR = -70,         // an archive member's checksum is wrong
  NQ_RC_ARCHIVE_CORRUPT = -73,   // a truncated archive
  NQ_RC_ARCHIVE_FOREIGN = -74,   // an archive of an unknown version
  NQ_RC_MEMBER_TRUNCATED = -82,  // a member's length passes the archive's end
  NQ_RC_STOP = -88,              // a callback stopped the scan
  NQ_RC_PASSWORD_PROTECTED = -92,
};

// Times of the process-file callback.
enum { NQ_TIME_SCANNED = 1, NQ_TIME_ACTION1 = 2, NQ_TIME_ACTION2 = 3 };
// Actions the process-file callback may return in *action.
enum { NQ_ACTION_NONE = -1, NQ_ACTION_CLEAN = 3, NQ_ACTION_DELETE = 4 };

enum { NQ_MAX_LAYER = 20 };       // the deepest decompress layer
enum { NQ_RESOURCE_SIZE = 144 };  // the size word of resource calls
enum { NQ_PATTERN_NAME_MAX = 256 };

// Numbered settings (NQSetConfig, NQGetConfig and the Ex forms).
#define NQCFG_GREY_FLAG 0x3000001u
#define NQCFG_PRODUCT_ID 0x11000001u
#define NQCFG_PETRAP_SENSITIVITY 0x22000001u
#define NQCFG_PATTERN_OPTION 0xFF000002u
#define NQCFG_MAIL_TRAP 0xFF000003u
#define NQCFG_AGGRESSIVE_FLAG 0xFF000007u
#define NQCFG_PAGING_FLAG 0xFF00000Au
#define NQCFG_XELO_HANDLE 0xFF000010u  // Ex: an NQ_XELO_HANDLE, lent for the handle's life
#define NQCFG_POLICY_CATEGORY 0xFF000028u
#define NQCFG_SO_LIST_FLAG 0xFF000029u         // 1: apply the suspicious-object lists
#define NQCFG_MULTIPLE_DETECTIONS 0xFF00002Eu  // 1: every signature of an object
#define NQCFG_ENGINE_TLM_CFG 0xFF000046u       // process-wide: telemetry on or off
#define NQCFG_PLATFORM_INFO 0xFF000048u        // Ex: an NQ_PLATFORM_INFO
#define NQCFG_ORLX_AGGRESSIVE_LEVEL 0x1010002u
#define NQCFG_RULE_EXCLUSION 0x1010008u  // Ex: a signature name not to report
#define NQCFG_ADV_FILE_INFO_EVENTS 0x100FFFDu

// Pattern properties.
#define NQPP_PATTERN_NUMBER 0x3000001u  // out: long
#define NQPP_QUERY_MAJOR 0x1000001u     // out: NQ_PROPERTY_DESC of type records
// Virus property of NQGetVirusPropertyByName: one type record.
#define NQVP_TYPE_RECORD 0x1000001u

// Data types the engine tells apart.
enum {
  NQ_DT_UNKNOWN = 0,
  NQ_DT_EXECUTABLE = 7,
  NQ_DT_TEXT = 18,
  NQ_DT_MARKUP = 28,  // subtype 1: HTML
  NQ_DT_JPEG = 4002,
  NQ_DT_GIF = 6005,
  NQ_DT_PDF = 6015,
  NQ_DT_ZQAR = 6100,  // the engine's own archive
};

// Pattern information: what NQGetLastPattern and NQReadVirusPattern report.
typedef struct NQPATTERNINFO {
  int32_t pi_Status;                  // 0 every line parses, 1 some lines were skipped
  uint32_t pi_Count;                  // signatures read
  long pi_Number;                     // the number of its "ORLXPTN" line
  char pi_Name[NQ_PATTERN_NAME_MAX];  // the file name
} NQPATTERNINFO;
static_assert(sizeof(NQPATTERNINFO) == 272, "pattern information");

// A descriptor of a list the caller reads: count and its records.
typedef struct NQ_PROPERTY_DESC {
  uint32_t count;
  uint32_t reserved;
  void *records;
} NQ_PROPERTY_DESC;
static_assert(sizeof(NQ_PROPERTY_DESC) == 16, "property descriptor");

// Type records are 22 bytes, packed one after the other, so they are read
// and written byte by byte: u16 first action at 0, u16 second action at 2,
// the type text (NUL-terminated) from 4.
enum { NQ_TYPE_RECORD_SIZE = 22, NQ_TYPE_TEXT_OFFSET = 4, NQ_TYPE_TEXT_SIZE = 18 };

// The cloud reputation client's block of query callbacks.
typedef int (*NQXeloQueryFunc)(void *ctx, unsigned int bucket, const unsigned char *data, unsigned int length,
                               unsigned char **result, unsigned int *result_length, unsigned int flags,
                               void **bucket_out);
typedef int (*NQXeloFreeFunc)(void *ctx, void *bucket);
typedef int (*NQXeloLcrcEnumFunc)(void *ctx, unsigned char **data, unsigned int *length);
typedef int (*NQXeloVinfEnumFunc)(void *ctx, unsigned int index, unsigned char **data, unsigned int *length);
typedef struct NQ_XELO_HANDLE {
  uint32_t size;  // 48
  uint32_t reserved0;
  uint64_t reserved1;  // 0
  NQXeloQueryFunc xelo_query_crc;
  NQXeloFreeFunc xelo_free_bucket;
  NQXeloLcrcEnumFunc xelo_lcrcenum;
  NQXeloVinfEnumFunc xelo_vinfenum;
} NQ_XELO_HANDLE;
static_assert(sizeof(NQ_XELO_HANDLE) == 48, "cloud handle block");
static_assert(offsetof(NQ_XELO_HANDLE, reserved1) == 8, "reserved word");
static_assert(offsetof(NQ_XELO_HANDLE, xelo_query_crc) == 16, "query callback");
static_assert(offsetof(NQ_XELO_HANDLE, xelo_vinfenum) == 40, "enumeration callback");

// The platform record of NQCFG_PLATFORM_INFO.
typedef struct NQ_PLATFORM_INFO {
  uint32_t size;  // 20
  uint32_t platform;
  uint32_t reserved[3];
} NQ_PLATFORM_INFO;
static_assert(sizeof(NQ_PLATFORM_INFO) == 20, "platform record");

// The suspicious-object list record of NQLoadBriselList: the header, then
// count entries; its size is 12 + 48 * count.
typedef struct NQ_BRISEL_HEADER {
  uint32_t header_size;  // 12
  uint32_t count;
  uint16_t version;      // 1
  uint16_t source_type;  // 1 CDF, 2 UDF
} NQ_BRISEL_HEADER;
typedef struct NQ_BRISEL_ENTRY {
  uint32_t filter_crc;
  uint8_t sha1[20];
  uint32_t detected_action;
  char virus_name[17];
  uint8_t reserved[3];
} NQ_BRISEL_ENTRY;
static_assert(sizeof(NQ_BRISEL_HEADER) == 12, "list header");
static_assert(sizeof(NQ_BRISEL_ENTRY) == 48, "list entry");
static_assert(offsetof(NQ_BRISEL_ENTRY, sha1) == 4, "entry digest");
static_assert(offsetof(NQ_BRISEL_ENTRY, detected_action) == 24, "entry action");
static_assert(offsetof(NQ_BRISEL_ENTRY, virus_name) == 28, "entry name");
enum { NQ_SOURCE_CDF = 1, NQ_SOURCE_UDF = 2 };

// One detection of an object: a signature (kind 0) or a list entry.
typedef struct NQ_DETECTION_RECORD {
  uint16_t dr_Valid;  // 1
  uint16_t dr_Kind;   // 0 pattern, 1 CDF list, 2 UDF list
  uint32_t dr_Reserved;
  const char *dr_LongName;
  uint8_t dr_SHA1[20];  // the object's digest
  uint16_t dr_Action;   // the list entry's detected action (kind 1, 2)
  uint16_t dr_Reserved2;
  struct NQ_DETECTION_RECORD *dr_Next;
} NQ_DETECTION_RECORD;
static_assert(sizeof(NQ_DETECTION_RECORD) == 48, "detection record");

// What the engine found in an object. The detection list is valid when
// vi_Size is at least 28.
typedef struct NQVIRUSINFO {
  uint16_t vi_Size;
  uint16_t vi_Count;  // records in the list
  int32_t vi_Level;   // 0 pattern detection, 1..4 rule detection level
  const char *vi_Name;
  uint64_t vi_Reserved;
  NQ_DETECTION_RECORD *vi_Detections;
} NQVIRUSINFO;
static_assert(sizeof(NQVIRUSINFO) == 32, "virus information");

// A resource's handle record: the object's data type once known.
typedef struct NQRESHANDLE {
  uint32_t rh_Size;  // 24
  int16_t rh_Type;   // -1 until known
  int16_t rh_SubType;
  uint64_t rh_Length;
  struct RESOURCE *rh_Resource;
} NQRESHANDLE;
static_assert(sizeof(NQRESHANDLE) == 24, "resource handle record");

// An object the engine reads: a whole file (path or file-access object) or
// an archive member inside one.
enum { NQ_RTYPE_PATH = 0, NQ_RTYPE_PLUGIN = 1, NQ_RTYPE_MEMBER = 2 };
typedef struct RESOURCE {
  uint32_t r_Size;     // NQ_RESOURCE_SIZE
  int32_t r_Type;      // NQ_RTYPE_...
  const char *r_Name;  // path or member name; may be NULL for a file-access object
  NQRESHANDLE *r_Handle;
  NQIOPlugIn *r_PlugIn;  // the file-access object of a plug-in resource
  int32_t r_Layer;       // archive layer (0 for a whole file)
  uint32_t r_Flags;      // member flags
  uint64_t r_Offset;     // a member's place in its file
  uint64_t r_Length;
  void *r_Private;  // the engine's own
  uint8_t r_Reserved[80];
} RESOURCE;
static_assert(sizeof(RESOURCE) == NQ_RESOURCE_SIZE, "resource");

// What NQScanResource scans: a resource, or the file at the path.
typedef struct NQSCANDESC {
  const char *sd_Path;
  const char *sd_Name;  // the name callbacks report for layer 0
  RESOURCE *sd_Resource;
  uint32_t sd_ResourceSize;  // NQ_RESOURCE_SIZE with a resource
  uint32_t sd_Reserved;
} NQSCANDESC;
static_assert(sizeof(NQSCANDESC) == 32, "scan descriptor");

// The process-file control block handed to the process-file callback.
// Names, types and subtypes of the enclosing archive members are indexed by
// layer, 1 to pfcb_CompressLayer - 1 (index 0: the scanned file; the type
// and subtype at pfcb_CompressLayer: the object's own).
typedef struct NQPFCB {
  int32_t pfcb_Status;  // 0 nothing found, > 0 detection, < 0 error
  int32_t pfcb_CompressLayer;
  void *pfcb_Context;  // the caller's scan context
  const char *pfcb_NameInArchive[NQ_MAX_LAYER + 1];
  int32_t pfcb_Type[NQ_MAX_LAYER + 1];
  int32_t pfcb_SubType[NQ_MAX_LAYER + 1];
  NQVIRUSINFO *pfcb_VirusInfo;  // NULL unless status > 0
  const char *pfcb_FileName;    // the object's own name
  const char *pfcb_NewName;     // "" unless renamed
} NQPFCB;
static_assert(sizeof(NQPFCB) == 376, "process-file control block");
static_assert(offsetof(NQPFCB, pfcb_NameInArchive) == 16, "member names");
static_assert(offsetof(NQPFCB, pfcb_VirusInfo) == 352, "virus information");

// An object embedded in a document.
typedef struct NQOLEEMBEDINFO {
  uint32_t oei_Size;  // 16
  int32_t oei_Layer;
  RESOURCE *oei_Resource;
} NQOLEEMBEDINFO;
static_assert(sizeof(NQOLEEMBEDINFO) == 16, "embedded-object information");

// Advanced file information: a chain of records of these ids.
enum {
  AFI_BASIC_ID = 1,
  AFI_PTN_ID = 6,
  AFI_LAYER_BGN_ID = 7,
  AFI_LAYER_END_ID = 8,
  AFI_SHA1_ID = 9,
  AFI_RULEMATCHED_ID = 14,
  AFI_CDMD_V1_ID = 22,
  AFI_PW_PROTECT_ID = 25,
};
typedef struct _NQAFIH {
  uint32_t afi_Id;
  uint32_t afi_Size;  // of the record at afi_Data
  uint32_t afi_Layer;
  uint32_t afi_Flags;
  void *afi_Data;
  struct _NQAFIH *afi_Next;
} _NQAFIH;
static_assert(sizeof(_NQAFIH) == 32, "advanced-information header");
typedef struct NQAFI_BASIC {
  uint32_t ulDataType;
  uint32_t ulSubType;
  const char *pFileName;
  uint32_t ulFileNameType;
  uint32_t reserved;
} NQAFI_BASIC;
typedef struct NQAFI_PTN {
  uint32_t count;
  uint32_t reserved;
  const char **names;
} NQAFI_PTN;
typedef struct NQAFI_SHA1 {
  uint8_t sha1[20];
} NQAFI_SHA1;
typedef struct NQAFI_RULEMATCHED {
  const char *rule;
  const char *name;
  int32_t level;
  int32_t category;
  int32_t detection_class;
  int32_t reserved;
} NQAFI_RULEMATCHED;
typedef struct NQAFI_CDMD_V1 {
  uint32_t filter_crc;
  uint8_t sha1[20];
} NQAFI_CDMD_V1;
typedef struct NQAFI_PW_PROTECT {
  uint32_t flag;  // non-zero: password protected
} NQAFI_PW_PROTECT;
static_assert(sizeof(NQAFI_BASIC) == 24 && sizeof(NQAFI_PTN) == 16 && sizeof(NQAFI_RULEMATCHED) == 32 &&
                  sizeof(NQAFI_CDMD_V1) == 24 && sizeof(NQAFI_PW_PROTECT) == 4,
              "advanced-information records");

// The header of a backup container.
typedef struct NQBACKUPINFO {
  uint32_t bi_IsUnicode;
  uint32_t bi_BackupTime;  // seconds
  char bi_FileName[1024];
  char bi_PlatformName[64];
  long bi_FileAttrib;  // the file's mode
  uint32_t bi_Owner;
  uint32_t bi_Group;
} NQBACKUPINFO;
static_assert(sizeof(NQBACKUPINFO) == 1112, "backup information");

// The text buffer of NQGetGenericData.
typedef struct NQGENERICDATA {
  uint32_t length;  // out: bytes written, without the NUL
  uint32_t size;    // the buffer's size
  char *buffer;
} NQGENERICDATA;
static_assert(sizeof(NQGENERICDATA) == 16, "generic-data descriptor");
enum { NQ_GENERIC_METRICS = 1, NQ_GENERIC_TELEMETRY = 2 };

// Callbacks, called in the scanning thread.
typedef int (*NQProcessFileFunc)(NQHANDLE h, NQPFCB *pfcb, int time, int *action);
typedef int (*NQPreExtractArchFunc)(NQHANDLE h, const char *path, const char *archive_name, void *context);
typedef int (*NQPostExtractArchFunc)(NQHANDLE h, RESOURCE *resource, void *context);
typedef int (*NQOleEmbedFunc)(NQHANDLE h, NQOLEEMBEDINFO *info, void *context);
typedef int (*NQAdvFileInfoFunc)(NQHANDLE h, _NQAFIH *first, void *context);

// Handles. caller: the caller's name; with a parent the new handle starts
// with the parent's settings and callbacks (not its patterns).
int NQInit(int flags, const char *caller, NQHANDLE parent, NQHANDLE *out);
int NQQuit(NQHANDLE h);
// major, minor, a third number, build.
int NQGetVersion(uint32_t version[4]);

// Patterns: files "<family>NNN" whose first line is "ORLXPTN <number>";
// the highest number is the newest.
int NQSetPatternPath(NQHANDLE h, const char *path);
int NQGetLastPattern(const char *dir, const char *family, NQPATTERNINFO *info, int validate);
// name: NQ_PATTERN_NAME_MAX bytes.
int NQFindNewestPattern(NQHANDLE h, const char *dir, const char *family, char *name);
// With a family: loads its newest file from the pattern path. With a parent
// (family and info NULL): shares the parent's loaded patterns.
int NQReadVirusPattern(NQHANDLE h, NQHANDLE parent, const char *family, NQPATTERNINFO *info);
int NQGetPatternProperty(NQHANDLE h, uint32_t id, const char *family, void *out);
int NQLoadBriselList(NQHANDLE h, uint32_t size, const void *record);

int NQSetConfig(NQHANDLE h, uint32_t id, long value, void *out);
int NQGetConfig(NQHANDLE h, uint32_t id, long *value);
int NQSetConfigEx(NQHANDLE h, uint32_t id, const void *data, uint32_t size);
int NQGetConfigEx(NQHANDLE h, uint32_t id, void *data, uint32_t size);

// Switches and limits: the setter stores the value for the handle, the
// getter returns it (or a negative code).
#define NQ_INT_SETTINGS(X)                                                                                        \
  X(ActiveScanFlag)                                                                                               \
  X(BackupEncodeFlag)                                                                                             \
  X(CleanBackupFlag)                                                                                              \
  X(CleanZipFlag) X(DecodeFlag) X(EncryptTempFileFlag) X(ExpandLiteFlag) X(ExtractAmgFlag) X(ExtractArchiveFlag)  \
      X(KeepDecompressFileFlag) X(LogFlag) X(RedAlertFlag) X(ScanBPFlag) X(ScanMemoryFlag) X(SmartDecompressFlag) \
          X(TamblorFlag) X(ProcessAllFileFlag) X(ProcessAllFileInArcFlag) X(DecompressLayer) X(OleEmbedScanLayer) \
              X(ExtractFileCountLimit) X(ExtractFileRatioLimit) X(ExtractFileSizeLimit) X(HeuristicLevel)         \
                  X(MemoryDecompressSize) X(NQVerboseLevel) X(StripMacroFlag) X(ScanMacroFlag)
#define NQ_DECLARE_INT_SETTING(name)      \
  int NQSet##name(NQHANDLE h, int value); \
  int NQGet##name(NQHANDLE h);
NQ_INT_SETTINGS(NQ_DECLARE_INT_SETTING)
#undef NQ_DECLARE_INT_SETTING
// NQSetDecompressLayer accepts 1 to NQ_MAX_LAYER.

// Read back by a configuration dump; each answers a negative code for an
// unknown handle.
int NQGetProcessAllSubDirFlag(NQHANDLE h);
int NQGetMsgScanLayer(NQHANDLE h);
int NQGetRTFScanLayer(NQHANDLE h);
// What the engine does to an infected object by itself (the process-file
// callback decides otherwise).
enum {
  NQ_VIRUS_ACTION_UNCHANGE = 0,
  NQ_VIRUS_ACTION_RENAME = 1,
  NQ_VIRUS_ACTION_MOVE = 2,
  NQ_VIRUS_ACTION_CLEAN = 3,
  NQ_VIRUS_ACTION_DELETE = 4,
  NQ_VIRUS_ACTION_ASK = 9,
  NQ_VIRUS_ACTION_PARAM_ERROR = -99,
};
int NQGetVirusAction(NQHANDLE h);
// The signatures the handle's patterns detect (0 without patterns).
int NQGetVirusCount(NQHANDLE h);
// Extension lists, each name ended by a NUL, into names: *size is the
// buffer's size on the way in and the bytes the names need on the way out.
// The count of names, or NQ_ERR_BAD_SIZE when they do not fit (names may be
// NULL with *size 0 to ask for the size).
int NQGetArchProcessExtNameList(NQHANDLE h, char *names, uint32_t *size);
int NQGetProcessExtNameList(NQHANDLE h, char *names, uint32_t *size);
int NQGetSpywareExcludeExtNameList(NQHANDLE h, char *names, uint32_t *size);
// Paths, as NQGetTempPath: NQ_ERR_BAD_SIZE when the text and its NUL do not
// fit.
int NQGetDefaultHospitalPath(NQHANDLE h, char *path, uint32_t size);
int NQGetDefaultPatternFile(NQHANDLE h, char *path, uint32_t size);
int NQGetDefaultPatternPath(NQHANDLE h, char *path, uint32_t size);
int NQGetDefaultTempPath(NQHANDLE h, char *path, uint32_t size);
int NQGetExtractPath(NQHANDLE h, char *path, uint32_t size);
int NQGetLogPath(NQHANDLE h, char *path, uint32_t size);
int NQGetPatternPath(NQHANDLE h, char *path, uint32_t size);
// NQGetConfig: 1 when detections of the silent patterns are reported (0 by
// default).
#define NQCFG_SILENT_PATTERN_REPORT 0xFF000004u

int NQSetVirusHospitalPath(NQHANDLE h, const char *path);
int NQGetVirusHospitalPath(NQHANDLE h, char *path, uint32_t size);
int NQSetTempPath(NQHANDLE h, const char *path);
int NQGetTempPath(NQHANDLE h, char *path, uint32_t size);

// Extension tables (extensions without the dot, any case). At layer 0 an
// extension of the exclude table is not scanned. In archives: with
// NQSetProcessAllFileInArcFlag(1) every member but those of the archive
// exclude table, with 0 only the members of the archive table.
int NQClearProcessExcludeExtNameTable(NQHANDLE h);
int NQAddProcessExcludeExtName(NQHANDLE h, const char *ext);
int NQClearArchProcessExtNameTable(NQHANDLE h);
int NQAddArchProcessExtName(NQHANDLE h, const char *ext);
int NQClearArchProcessExcludeExtNameTable(NQHANDLE h);
int NQAddArchProcessExcludeExtName(NQHANDLE h, const char *ext);

int NQSetProcessFileCallBackFunc(NQHANDLE h, NQProcessFileFunc f);
int NQSetPreExtractArchFunc(NQHANDLE h, NQPreExtractArchFunc f);
int NQSetPostExtractArchFunc(NQHANDLE h, NQPostExtractArchFunc f);
int NQSetOleEmbedCallBackFunc(NQHANDLE h, NQOleEmbedFunc f);

// Resources. kind NQ_RTYPE_PLUGIN: source is an NQIOPlugIn and size
// NQ_RESOURCE_SIZE; kind NQ_RTYPE_PATH: source is a path and size 0. *out
// is the caller's until NQCloseResource; a file-access object stays lent to
// it until then. Members handed to callbacks end with their scan.
int NQOpenResource(const void *source, uint32_t size, int kind, int reserved1, int reserved2, RESOURCE **out);
int NQCloseResource(RESOURCE *resource);
// The new position, or a negative code.
long NQLseekResource(RESOURCE *resource, long offset, int whence);
// *count 0 at the end.
int NQReadResource(RESOURCE *resource, void *buffer, unsigned int size, unsigned short *count);
// Runs the callbacks for the object and every object inside it; 0, a
// negative code, or NQ_RC_STOP when a callback stopped the scan.
int NQScanResource(NQHANDLE h, NQSCANDESC *desc, void *context);
// Fills the record's type and subtype; >= 0 on success.
int NQDataTypeFD(NQHANDLE h, NQRESHANDLE *record);
// out: type and subtype.
int NQResourceDataType(NQHANDLE h, NQIOPlugIn *io, uint32_t size, int reserved1, int reserved2, int16_t out[2]);
// id NQVP_TYPE_RECORD: out is one 22-byte type record.
int NQGetVirusPropertyByName(NQHANDLE h, const char *name, uint32_t id, uint32_t reserved, void *out);

// Overwrites every match in the file with filler; -1 when one cannot be
// cleaned (nothing is changed then).
int NQCleanVirus(NQHANDLE h, const char *path, int reserved1, int reserved2, int reserved3);
// The backup container: written 0600, never through a link.
int NQEncBackupFile(const char *source, const char *destination);
// The same container from a file the caller holds open: its content is read
// from offset 0 to its end through the descriptor (left open, its offset
// unchanged), and the header carries the name, mode, owner and group given
// here. The source's path is never opened.
typedef struct NQBACKUPSOURCE {
  uint32_t bs_Size;  // sizeof(NQBACKUPSOURCE)
  int32_t bs_Fd;
  const char *bs_Name;
  uint32_t bs_Mode;
  uint32_t bs_Owner;
  uint32_t bs_Group;
  uint32_t bs_Reserved;
} NQBACKUPSOURCE;
static_assert(sizeof(NQBACKUPSOURCE) == 32, "backup source");
int NQEncBackupFileFD(const NQBACKUPSOURCE *source, const char *destination);
int NQGetBackupFileInfo(const char *backup, NQBACKUPINFO *info);
int NQRestoreFile(const char *backup, const char *target);

// Telemetry: n idle worker threads; the number started.
int NQStartService(int threads);
int NQStopService(int timeout);
// kind NQ_GENERIC_...: a NUL-terminated JSON text within the buffer.
int NQGetGenericData(int kind, int reserved, NQGENERICDATA *data);
}

#endif
