// The outside cloud reputation handler libXELOHdler: initialisation, server
// configuration and status checks, reputation queries, scan mode, cache
// purge, filter pattern updates and its callbacks. Every call returns 0 on
// success. Wide text is UCS-4, NUL-terminated inside its field.
#ifndef XELO_HANDLER_H
#define XELO_HANDLER_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

typedef uint32_t XELO_WCHAR;

enum {
  XELO_PATH_CHARS = 1024,
  XELO_PROXY_CHARS = 1024,
  XELO_CREDENTIAL_CHARS = 64,
};

// Result codes named by callers.
#define XELO_E_UPDATE_RUNNING 0x2000000Fu
#define XELO_E_UPDATE_CANCELLED 0x20000010u
#define XELO_E_BUFFER_SIZE 0x20000015u  // XeloErrorStr: the sizes were written

// Scan modes.
#define XELO_CLOUD_SCAN 0u
#define XELO_LOCAL_SCAN 1u

// Events of the event callback (evtType).
#define XELO_NEW_BLOOM_PATTERN_DOWNLOADED 0u
#define XELO_QUERY_ERR_NETWORK_TIMEOUT 1u
#define XELO_QUERY_ERR_SERVER_ERROR 2u  // dwParam: the HTTP status
#define XELO_QUERY_ERR_NETWORK_ERROR 3u

// 64-bit words sit on 4-byte boundaries: the base record ends at 12316.
#pragma pack(push, 4)
typedef struct XELO_GLOBAL_CONFIG {
  uint64_t dwStructSize;
  uint64_t dwStructVer;
  uint64_t qwInitTimeoutMs;
  XELO_WCHAR wszWorkDir[XELO_PATH_CHARS];
  XELO_WCHAR wszTempDir[XELO_PATH_CHARS];
  XELO_WCHAR wszPatternDir[XELO_PATH_CHARS];
  uint32_t dwReserved12312;
} XELO_GLOBAL_CONFIG;

// The form that version 8 fills (dwStructSize says which one a caller has).
typedef struct XELO_GLOBAL_CONFIG_EX {
  XELO_GLOBAL_CONFIG base;
  uint32_t dwQueryThreads;  // 12316
  uint32_t dwFlags;         // 12320
  uint8_t reserved12324[12];
  uint32_t dwCacheMode;  // 12336
  uint8_t bEnableCache;  // 12340
  uint8_t reserved12341[11];
  XELO_WCHAR wszLogDir[XELO_PATH_CHARS];  // 12352
  uint8_t reserved16448[99];
  uint8_t bEnableScheduledThread;  // 16547
} XELO_GLOBAL_CONFIG_EX;
#pragma pack(pop)

static_assert(sizeof(XELO_GLOBAL_CONFIG) == 12316, "global configuration");
static_assert(offsetof(XELO_GLOBAL_CONFIG, dwStructVer) == 8, "dwStructVer");
static_assert(offsetof(XELO_GLOBAL_CONFIG, qwInitTimeoutMs) == 16, "timeout");
static_assert(offsetof(XELO_GLOBAL_CONFIG, wszWorkDir) == 24, "working directory");
static_assert(offsetof(XELO_GLOBAL_CONFIG, wszTempDir) == 4120, "temporary directory");
static_assert(offsetof(XELO_GLOBAL_CONFIG, wszPatternDir) == 8216, "pattern directory");
static_assert(sizeof(XELO_GLOBAL_CONFIG_EX) == 16548, "extended global configuration");
static_assert(offsetof(XELO_GLOBAL_CONFIG_EX, dwQueryThreads) == 12316, "12316");
static_assert(offsetof(XELO_GLOBAL_CONFIG_EX, dwFlags) == 12320, "12320");
static_assert(offsetof(XELO_GLOBAL_CONFIG_EX, dwCacheMode) == 12336, "12336");
static_assert(offsetof(XELO_GLOBAL_CONFIG_EX, bEnableCache) == 12340, "12340");
static_assert(offsetof(XELO_GLOBAL_CONFIG_EX, wszLogDir) == 12352, "log directory");
static_assert(offsetof(XELO_GLOBAL_CONFIG_EX, bEnableScheduledThread) == 16547, "scheduled thread");

typedef struct XELO_SERVER_CONFIG {
  XELO_WCHAR wszServerPath[XELO_PATH_CHARS];
  uint8_t bUseProxy;
  uint8_t reserved4097[3];
  XELO_WCHAR wszProxyServer[XELO_PROXY_CHARS];
  uint32_t dwProxyPort;
  XELO_WCHAR wszProxyUser[XELO_CREDENTIAL_CHARS];
  XELO_WCHAR wszProxyPassword[XELO_CREDENTIAL_CHARS];  // secret
} XELO_SERVER_CONFIG;

typedef struct XELO_SERVER_CONFIG_EX {
  uint32_t dwStructVer;  // 1
  uint32_t reserved4;
  XELO_SERVER_CONFIG cfg;
} XELO_SERVER_CONFIG_EX;

static_assert(sizeof(XELO_SERVER_CONFIG) == 8712, "server configuration");
static_assert(offsetof(XELO_SERVER_CONFIG, bUseProxy) == 4096, "bUseProxy");
static_assert(offsetof(XELO_SERVER_CONFIG, wszProxyServer) == 4100, "proxy server");
static_assert(offsetof(XELO_SERVER_CONFIG, dwProxyPort) == 8196, "proxy port");
static_assert(offsetof(XELO_SERVER_CONFIG, wszProxyUser) == 8200, "proxy user");
static_assert(offsetof(XELO_SERVER_CONFIG, wszProxyPassword) == 8456, "proxy password");
static_assert(sizeof(XELO_SERVER_CONFIG_EX) == 8720, "extended server configuration");
static_assert(offsetof(XELO_SERVER_CONFIG_EX, cfg) + offsetof(XELO_SERVER_CONFIG, wszServerPath) == 8, "path at 8");
static_assert(offsetof(XELO_SERVER_CONFIG_EX, cfg) + offsetof(XELO_SERVER_CONFIG, bUseProxy) == 4104, "4104");
static_assert(offsetof(XELO_SERVER_CONFIG_EX, cfg) + offsetof(XELO_SERVER_CONFIG, wszProxyServer) == 4108, "4108");
static_assert(offsetof(XELO_SERVER_CONFIG_EX, cfg) + offsetof(XELO_SERVER_CONFIG, dwProxyPort) == 8204, "8204");
static_assert(offsetof(XELO_SERVER_CONFIG_EX, cfg) + offsetof(XELO_SERVER_CONFIG, wszProxyUser) == 8208, "8208");
static_assert(offsetof(XELO_SERVER_CONFIG_EX, cfg) + offsetof(XELO_SERVER_CONFIG, wszProxyPassword) == 8464, "8464");

typedef struct XELO_SSL_OPTIONS {
  uint32_t dwStructSize;
  uint32_t dwStructVer;
  uint32_t bVerifyPeer;
  uint32_t bVerifyHost;
  uint32_t dwMinTlsVersion;  // 0x0303: TLS 1.2
  uint32_t reserved;
} XELO_SSL_OPTIONS;

static_assert(sizeof(XELO_SSL_OPTIONS) == 24, "SSL options");
static_assert(offsetof(XELO_SSL_OPTIONS, bVerifyPeer) == 8, "verify peer");

typedef struct XELO_EVENT {
  uint32_t evtType;
  uint32_t dwParam;
  int32_t iVersion;
} XELO_EVENT;

static_assert(sizeof(XELO_EVENT) == 12, "event");
static_assert(offsetof(XELO_EVENT, dwParam) == 4, "dwParam");
static_assert(offsetof(XELO_EVENT, iVersion) == 8, "iVersion");

// A server's filter pattern.
typedef struct XELO_PTN_INFO {
  uint32_t dwVersion;
  uint32_t dwDetail;  // detail code of a failed query
  double dSize;
} XELO_PTN_INFO;

static_assert(sizeof(XELO_PTN_INFO) == 16, "pattern information");

// Callbacks. The handler calls them from its own threads (events) or from
// the caller's thread (progress, ask-update).
typedef void (*XeloEventCallback)(const XELO_EVENT *event, void *user);
typedef int (*XeloUpdateProgressCallback)(double total, double done);
typedef int (*XeloAskUpdateCallback)(void *user);  // 1 allows the update
// -1 cancels the download.
typedef int (*XeloDownloadProgressCallback)(double done, double total, void *user);

int XeloHandlerGetVersionInfo(uint32_t *major, uint32_t *minor, uint32_t *build, uint32_t *revision);
// cfg has room for the form of version ver (XELO_GLOBAL_CONFIG_EX for 8).
int XeloLoadDefaultGlobalConfigEx(uint32_t ver, uint32_t flags, XELO_GLOBAL_CONFIG *cfg);
int XeloHandlerInitializeEx(const XELO_GLOBAL_CONFIG *cfg);
int XeloHandlerDeinitialize(void);
int XeloSetUserAgent(const XELO_WCHAR *agent);
int XeloSetScanMode(uint32_t mode);
int XeloGetScanMode(uint32_t *mode);
int RegisterXeloHandlerEventCallback(XeloEventCallback cb, void *user);
int RegisterXeloHandlerUpdateProgressCallback(XeloUpdateProgressCallback cb, void *reserved);
int RegisterXeloHandlerAskUpdateCallback(XeloAskUpdateCallback cb, void *user);

int XeloQuery(void *ctx, unsigned int bucket, const unsigned char *data, unsigned int length, unsigned char **result,
              unsigned int *result_length, unsigned int flags, void **bucket_out);
int XeloFreeBucket(void *ctx, void *bucket);

int XeloGetBloomFilterPatternVersion(uint32_t *version);
int XeloGetQueryTimeout(uint32_t *ms);
int XeloSetQueryTimeout(uint32_t ms);
int XeloSetForceQueryPeriod(uint32_t seconds);
int XeloSetServerConfigEx(const XELO_SERVER_CONFIG_EX *cfg);
int XeloCachePurge(void);

int XeloLoadDefaultSSLOptionEx(uint32_t ver, XELO_SSL_OPTIONS *ssl);
int XeloSetSSLOptionsEx(const XELO_SSL_OPTIONS *ssl);
int XeloGetSSLOptionsEx(XELO_SSL_OPTIONS *ssl);

// 0 when the server of cfg answers.
int XeloChkServerStatusEx(const XELO_SERVER_CONFIG_EX *cfg, const XELO_SSL_OPTIONS *ssl, uint32_t timeout_ms,
                          uint32_t *detail, double *elapsed);
int XeloQueryRemoteServerPtnInfoEx(const XELO_SERVER_CONFIG_EX *cfg, const XELO_SSL_OPTIONS *ssl,
                                   uint32_t timeout_ms, XELO_PTN_INFO *info);
// 0 done, XELO_E_UPDATE_RUNNING, XELO_E_UPDATE_CANCELLED, or a failure.
int XeloTryUpdateVeltraComponentsEx(uint32_t server_version, const XELO_SERVER_CONFIG_EX *cfg,
                                    const XELO_SSL_OPTIONS *ssl, uint32_t timeout_ms, XeloDownloadProgressCallback cb,
                                    void *user, uint32_t *detail);

// With null texts: writes the sizes (terminator included) and returns
// XELO_E_BUFFER_SIZE. With texts of at least those sizes: writes them, 0.
int XeloErrorStr(uint32_t status, uint32_t detail, char *status_text, uint32_t *status_size, char *detail_text,
                 uint32_t *detail_size);
}

#endif
