/* The update relay library libmorvarelay: the calls and records the update
 * Lua module exchanges with it. Plain C; the records are the relay's, laid
 * out for LP64 (the target is big-endian; offsets are the same here). */
#ifndef MORVARELAY_H
#define MORVARELAY_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every call returns a status; greater than 0 is success. */
typedef int32_t MORVARELAY_Status;

/* Wide strings are NUL-terminated, 4-byte characters. */
typedef struct MORVA_Version {
  uint64_t major;
  uint64_t minor; /* four-digit fraction: 2000 means .2 */
  uint64_t build;
  uint64_t revision;
} MORVA_Version;

/* One product or component identity. */
typedef struct MORVARELAY_EntityItem {
  /* Not spelled class, which is a keyword in C++, where this header must also compile. */
  int32_t klass;
  int32_t type;
  int32_t language;
  int32_t platform;
  int32_t region;
  int32_t oem;
  /* The six 4-byte fields before it take 24 bytes, so the version's 8-byte members are aligned
     without hidden padding. */
  MORVA_Version version;
} MORVARELAY_EntityItem;

/* The identity is held inline, while the components sit behind a pointer with their number in
   component_count. Copying the struct copies only that pointer, so both copies share one array. */
typedef struct MORVARELAY_Product {
  MORVARELAY_EntityItem identity;
  MORVARELAY_EntityItem *components;
  uint64_t component_count;
} MORVARELAY_Product;

typedef struct MORVARELAY_Proxy {
  int32_t kind;
  /* Fills bytes 4 to 7, so that host starts at offset 8. */
  int32_t reserved0;
  wchar_t *host;
  uint16_t port;
  /* Fills bytes 18 to 23 after the 2-byte port. As a named member it is zeroed by an ordinary
     initializer, which plain padding need not be. */
  uint8_t reserved1[6];
  wchar_t *user;
  wchar_t *password;
} MORVARELAY_Proxy;

typedef struct MORVARELAY_Source {
  wchar_t *url;
  /* The two reserved words hold bytes 8 to 23 and keep proxy at offset 24. */
  uint64_t reserved0;
  uint64_t reserved1;
  MORVARELAY_Proxy *proxy;
} MORVARELAY_Source;

/* A listing or duplication result; allocated by the relay, released with
 * MORVARELAY_DestroyData. */
typedef struct MORVARELAY_Information {
  MORVARELAY_Product *products;
  uint64_t product_count;
} MORVARELAY_Information;

/* Passed with a download or removal event. */
typedef struct MORVARELAY_EventData {
  wchar_t *information;
  uint64_t total;
  /* Both counters are unsigned, so total - finished wraps to a huge value if finished is ever the
     larger. */
  uint64_t finished;
} MORVARELAY_EventData;

/* The struct is only declared here, so callers can hold and pass the handle but cannot look inside
   it or allocate one themselves. */
typedef struct MORVARELAY_ContextRec *MORVARELAY_Context;

/* Called synchronously on the caller's thread, inside the relay call in
 * progress; answers 0 or 1. data may be null. */
typedef int32_t (*MORVARELAY_EventCallback)(int32_t event, const MORVARELAY_EventData *data, void *user);

/* Test this and the other statuses with > 0. A plain truth test would take -1 for success, and a
   test for >= 0 would take 0 for it. */
MORVARELAY_Status MORVARELAY_Startup(int32_t flags);
MORVARELAY_Status MORVARELAY_Shutdown(void);
MORVARELAY_Status MORVARELAY_GetVersion(MORVA_Version *version);
/* Writes a NUL-terminated text of at most 64 wide characters. */
MORVARELAY_Status MORVARELAY_GetStatusMessage(wchar_t *buffer, MORVARELAY_Status status);
/* Takes the address of the handle, since the new context is returned through it. */
MORVARELAY_Status MORVARELAY_CreateContext(MORVARELAY_Context *context, const wchar_t *repository);
/* Takes the handle by value, so the caller's variable still holds the old pointer afterwards and
   must not be used again. */
MORVARELAY_Status MORVARELAY_DestroyContext(MORVARELAY_Context context);
/* Each array travels with its own element count. The result comes back through a pointer to a
   pointer, because the relay allocates it. */
MORVARELAY_Status MORVARELAY_GetInformation(MORVARELAY_Context context, const MORVARELAY_Product *products,
                                            uint64_t product_count, const MORVARELAY_Source *sources,
                                            uint64_t source_count, MORVARELAY_Information **information);
/* Has the same parameter list as MORVARELAY_GetInformation, so the compiler cannot notice if one
   is called in place of the other. */
MORVARELAY_Status MORVARELAY_Duplicate(MORVARELAY_Context context, const MORVARELAY_Product *products,
                                       uint64_t product_count, const MORVARELAY_Source *sources,
                                       uint64_t source_count, MORVARELAY_Information **information);
MORVARELAY_Status MORVARELAY_DestroyData(MORVARELAY_Information *information);
/* The component is passed by value, all 56 bytes of it, unlike the product arrays above. */
MORVARELAY_Status MORVARELAY_ExportComponent(MORVARELAY_Context context, MORVARELAY_EntityItem component,
                                             const wchar_t *destination);
MORVARELAY_Status MORVARELAY_SetOption(MORVARELAY_Context context, int32_t option, int64_t value);
/* Registers for one event number per call. Whatever user points to must stay valid for as long as
   the callback can run. */
MORVARELAY_Status MORVARELAY_SubscribeEvent(MORVARELAY_Context context, int32_t event,
                                            MORVARELAY_EventCallback callback, void *user);

/* Counts characters, not bytes: a wchar_t buffer of this length takes 64 * 4 = 256 bytes. */
#define MORVARELAY_STATUS_MESSAGE_CHARS 64

#ifdef __cplusplus
} /* extern "C" */
#endif

#if defined(__cplusplus)
/* C++ and C11 spell the compile-time check differently; this name covers both and is undefined
   again after the last check. */
#define MORVARELAY_ASSERT(c, m) static_assert(c, m)
#else
#define MORVARELAY_ASSERT(c, m) _Static_assert(c, m)
#endif
/* Fails the build where wchar_t is 2 bytes, as on Windows or with GCC's -fshort-wchar, since every
   string passed would then have the wrong layout. */
MORVARELAY_ASSERT(sizeof(wchar_t) == 4, "relay wide characters are 4 bytes");
MORVARELAY_ASSERT(sizeof(MORVA_Version) == 32, "MORVA_Version");
MORVARELAY_ASSERT(sizeof(MORVARELAY_EntityItem) == 56, "MORVARELAY_EntityItem");
/* The offsets are checked as well as the size, because swapping two fields of equal width would
   leave the size at 56. */
MORVARELAY_ASSERT(offsetof(MORVARELAY_EntityItem, klass) == 0, "class");
MORVARELAY_ASSERT(offsetof(MORVARELAY_EntityItem, type) == 4, "type");
MORVARELAY_ASSERT(offsetof(MORVARELAY_EntityItem, language) == 8, "language");
MORVARELAY_ASSERT(offsetof(MORVARELAY_EntityItem, platform) == 12, "platform");
MORVARELAY_ASSERT(offsetof(MORVARELAY_EntityItem, region) == 16, "region");
MORVARELAY_ASSERT(offsetof(MORVARELAY_EntityItem, oem) == 20, "oem");
MORVARELAY_ASSERT(offsetof(MORVARELAY_EntityItem, version) == 24, "version");
MORVARELAY_ASSERT(offsetof(MORVA_Version, minor) == 8, "minor");
MORVARELAY_ASSERT(offsetof(MORVA_Version, build) == 16, "build");
MORVARELAY_ASSERT(offsetof(MORVA_Version, revision) == 24, "revision");
/* 56 bytes of identity, an 8-byte pointer and an 8-byte count make 72. */
MORVARELAY_ASSERT(sizeof(MORVARELAY_Product) == 72, "MORVARELAY_Product");
MORVARELAY_ASSERT(offsetof(MORVARELAY_Product, components) == 56, "components");
MORVARELAY_ASSERT(offsetof(MORVARELAY_Product, component_count) == 64, "component count");
MORVARELAY_ASSERT(sizeof(MORVARELAY_Source) == 32, "MORVARELAY_Source");
MORVARELAY_ASSERT(offsetof(MORVARELAY_Source, reserved0) == 8, "source word 1");
MORVARELAY_ASSERT(offsetof(MORVARELAY_Source, reserved1) == 16, "source word 2");
MORVARELAY_ASSERT(offsetof(MORVARELAY_Source, proxy) == 24, "proxy");
/* 4+4+8+2+6+8+8 = 40. With 4-byte pointers the sum would be 28, so a 32-bit build stops here. */
MORVARELAY_ASSERT(sizeof(MORVARELAY_Proxy) == 40, "MORVARELAY_Proxy");
MORVARELAY_ASSERT(offsetof(MORVARELAY_Proxy, host) == 8, "host");
MORVARELAY_ASSERT(offsetof(MORVARELAY_Proxy, port) == 16, "port");
MORVARELAY_ASSERT(offsetof(MORVARELAY_Proxy, user) == 24, "user");
MORVARELAY_ASSERT(offsetof(MORVARELAY_Proxy, password) == 32, "password");
MORVARELAY_ASSERT(sizeof(MORVARELAY_Information) == 16, "MORVARELAY_Information");
MORVARELAY_ASSERT(offsetof(MORVARELAY_Information, product_count) == 8, "product count");
MORVARELAY_ASSERT(sizeof(MORVARELAY_EventData) == 24, "MORVARELAY_EventData");
MORVARELAY_ASSERT(offsetof(MORVARELAY_EventData, total) == 8, "total");
MORVARELAY_ASSERT(offsetof(MORVARELAY_EventData, finished) == 16, "finished");
#undef MORVARELAY_ASSERT

#endif
