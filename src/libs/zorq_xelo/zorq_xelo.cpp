// The cloud reputation client's table: the context and the handler's
// initialisation, applying a global configuration, the server list, the
// engine's query callbacks, the handler's callbacks and the diagnostics.
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "orlx_api.h"
#include "xelo_handler.h"
#include "zorq_agent_version.h"
#include "zorq_log.h"
#include "zorq_xelo.h"
#include "zorq_xelo_core.h"

namespace {

// Puts an agent's global configuration into effect in the Xelo handler and hands the engine the
// callbacks it queries through. A caller takes the function table from get_xelo_operations() and
// goes through init, set_config, start, stop and fini. An applied change stops the check thread,
// so start has to follow it again. Each context keeps its own copy of the configuration, a server
// list and the structure sent to the handler, which set_config, start and stop touch under
// m_config_mutex. The fail-open state and the verify-peer flag belong to the whole process.
// Handler events come back through XeloEventCallBack(), which feeds that fail-open state.
const char kDefaultUserAgent[] =
    "ZD;9.5;0001;12345678-1234-1234-1234-123456789AAA;12345678-1234-1234-1234-123456789BBB";

// Shared by all contexts, so the last configuration applied decides for the process. It starts at
// 1, which keeps peer verification on until a configuration says otherwise.
volatile int g_verify_peer = 1;
// Taken inside m_config_mutex when zorq_xelo_set_config() applies a configuration; code that holds
// it must not go on to take an m_config_mutex, or two threads could deadlock.
pthread_mutex_t g_apply_mutex = PTHREAD_MUTEX_INITIALIZER;  // serialises set_server_config

// The process-wide fail-open state lives while some context does.
pthread_mutex_t g_failopen_users_mutex = PTHREAD_MUTEX_INITIALIZER;
// Guarded by g_failopen_users_mutex. It goes up once for each context that got past
// failopen_acquire() and down once when that context ends.
int g_failopen_users = 0;

// Only the step from 0 to 1 initialises the state. With two contexts the count runs 1, 2, 1, 0:
// one init at the start, one fini at the end. If the init fails the count stays 0, so the next
// caller tries again and this one must not release.
bool failopen_acquire() {
  pthread_mutex_lock(&g_failopen_users_mutex);
  bool ok = true;
  if (g_failopen_users == 0) ok = zorq_xelo_failopen_init(&zorq_xelo_failopen) == 0;
  if (ok) ++g_failopen_users;
  pthread_mutex_unlock(&g_failopen_users_mutex);
  return ok;
}

// Pairs with one successful failopen_acquire(). The test for a count above 0 keeps it from going
// negative, which would make a later acquire skip the init.
void failopen_release() {
  pthread_mutex_lock(&g_failopen_users_mutex);
  if (g_failopen_users > 0 && --g_failopen_users == 0) zorq_xelo_failopen_fini(&zorq_xelo_failopen);
  pthread_mutex_unlock(&g_failopen_users_mutex);
}

// The UTF-8 form of a wide field, for "%ls" lines.
std::string narrow(const XELO_WCHAR *w, size_t size) {
  // Stops at size when the field has no terminator, so a full field is not read past its end.
  size_t n = 0;
  while (n < size && w[n]) ++n;
  // The cast needs XELO_WCHAR to be as wide as gunichar, 4 bytes. Text that is not valid gives
  // null here and an empty string to the caller.
  gchar *s = g_ucs4_to_utf8(reinterpret_cast<const gunichar *>(w), static_cast<glong>(n), nullptr, nullptr, nullptr);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// For secrets in malloc memory. explicit_bzero() is used because a compiler may drop a plain
// memset() just before free(). The length is measured first, so the text must still be terminated.
void cleanse_free(char *s) {
  if (!s) return;
  explicit_bzero(s, strlen(s));
  free(s);
}

// Keeps "not set" apart from "empty": null stays null and "" becomes an allocated "", a difference
// that str_equal() sees later.
char *dup_or_null(const char *s) { return s ? strdup(s) : nullptr; }

// Null equals only null. A null user name against "" therefore counts as a change and causes a new
// apply.
bool str_equal(const char *a, const char *b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

// Entries before the NULL one, at most count when count >= 0.
int strv_count(char **v, int count) {
  if (!v) return 0;
  int n = 0;
  while (v[n] && (count < 0 || n < count)) ++n;
  return n;
}

// The result is an array of its own with its own strings, released by strv_free(). A negative
// count copies up to the terminator. The extra zeroed slot from calloc() is the new terminator: 3
// entries take 4 slots.
char **strv_dup(char **v, int count) {
  if (!v) return nullptr;
  int n = strv_count(v, count);
  char **out = static_cast<char **>(calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
  if (!out) return nullptr;
  for (int i = 0; i < n; ++i) out[i] = strdup(v[i]);
  return out;
}

void strv_free(char **v) {
  if (!v) return;
  for (char **p = v; *p; ++p) free(*p);  // by the terminator: the count may say otherwise
  free(v);
}

// The copy's owned strings.
void copy_release(zorq_global_config *c) {
  // The pointers must come from copy_take() or be null, as in a context fresh from calloc(). The
  // final memset() leaves nulls behind, so a second call frees nothing.
  strv_free(c->xelo_servers);
  free(c->xelo_global_server);
  free(c->proxy_addr);
  free(c->proxy_auth_user);
  cleanse_free(c->proxy_auth_pass);
  free(c->manager_guid);
  free(c->agent_guid);
  memset(c, 0, sizeof *c);
}

// A copy that holds no pointer it does not own: every text of the record
// is cleared, then the ones the client compares are duplicated.
void copy_take(zorq_global_config *c, const zorq_global_config *from) {
  // Brings over the plain values, such as pattern_ring_paused, which set_server_config() reads
  // later. It overwrites the old pointers, so copy_release() has to run first. A pointer field
  // added to the record must be cleared below, or the copy would keep the caller's pointer.
  memcpy(c, from, sizeof *c);
  c->xelo_servers = nullptr;
  c->xelo_global_server = c->proxy_addr = c->proxy_auth_user = c->proxy_auth_pass = nullptr;
  c->manager_guid = c->agent_guid = nullptr;
  c->host_guid = c->host_name = c->tenant_guid = c->tenant_name = c->company_id = nullptr;
  c->vantor_server = nullptr;
  c->vantor_proxy.host = c->vantor_proxy.user = c->vantor_proxy.password = nullptr;
  c->database_key = c->agent_version = c->agent_harden_password = nullptr;
  c->fyq_host_guid = c->fyq_tenant_guid = c->fyq_inv_url = c->fyq_hardcode_device_key = nullptr;
  c->fyq_device_key = c->fyq_backend_url = c->fyq_device_id = c->fyq_server_key = nullptr;
  c->fast_track_status = c->skip_fs_types_rt = nullptr;
  c->zdm_proxy.host = c->zdm_proxy.user = c->zdm_proxy.password = nullptr;
  c->cpu_usage = c->sys_root_ca = nullptr;

  c->xelo_servers = strv_dup(from->xelo_servers, -1);
  c->xelo_global_server = dup_or_null(from->xelo_global_server);
  c->proxy_addr = dup_or_null(from->proxy_addr);
  c->proxy_auth_user = dup_or_null(from->proxy_auth_user);
  c->proxy_auth_pass = dup_or_null(from->proxy_auth_pass);
  c->manager_guid = dup_or_null(from->manager_guid);
  c->agent_guid = dup_or_null(from->agent_guid);
}

// The name of the first field that differs, or null. Never a value: the
// proxy password is among the fields.
const char *first_difference(const zorq_global_config *old, const zorq_global_config *c) {
  // A field not compared here cannot trigger an apply: if it alone changes, zorq_xelo_set_config()
  // takes the record for the same one and skips it.
  if (old->xelo_enable != c->xelo_enable) return "xelo_enable";
  if (old->n_xelo_server != c->n_xelo_server) return "n_xelo_server";
  if (old->global_server_enable != c->global_server_enable) return "global_server_enable";
  if (old->disable_verify_peer != c->disable_verify_peer) return "disable_verify_peer";
  if (!str_equal(old->xelo_global_server, c->xelo_global_server)) return "xelo_global_server";
  if (old->proxy_enable != c->proxy_enable) return "proxy_enable";
  if (old->proxy_port != c->proxy_port) return "proxy_port";
  if (!str_equal(old->proxy_addr, c->proxy_addr)) return "proxy_addr";
  if (old->proxy_auth_enable != c->proxy_auth_enable) return "proxy_auth_enable";
  if (!str_equal(old->proxy_auth_user, c->proxy_auth_user)) return "proxy_auth_user";
  if (!str_equal(old->proxy_auth_pass, c->proxy_auth_pass)) return "proxy_auth_pass";
  // The counts are equal by now. With a count of 0 no entry of the list would be used, so the
  // lists are left uncompared. Null lists are settled here because zorq_strv_equal() warns and
  // says FALSE even when both are null.
  if (c->n_xelo_server >= 1) {
    bool same = (!old->xelo_servers || !c->xelo_servers) ? old->xelo_servers == c->xelo_servers
                                                          : zorq_strv_equal(old->xelo_servers, c->xelo_servers);
    if (!same) return "xelo_servers";
  }
  if (!str_equal(old->manager_guid, c->manager_guid)) return "manager_guid";
  if (!str_equal(old->agent_guid, c->agent_guid)) return "agent_guid";
  return nullptr;
}

bool is_set(const char *s) { return s && *s; }

// Without both GUIDs the handler keeps the agent string it already has, at first the default one
// from zorq_xelo_init(). With GUIDs M and A, tenant T and company C the text is
// "ZD;HUA;<version>;M;A;TENANT_ID=T;VNJ_ID=C"; the last two parts are left out when unset or
// empty.
void set_user_agent(const zorq_global_config *c) {
  if (!is_set(c->manager_guid) || !is_set(c->agent_guid)) return;
  std::string version;
  AgentVersion::GetInstance()->GetAgentFullVersionString(version);
  std::string ua = "ZD;HUA;" + version + ";" + c->manager_guid + ";" + c->agent_guid;
  if (is_set(c->tenant_guid)) ua += std::string(";TENANT_ID=") + c->tenant_guid;
  if (is_set(c->company_id)) ua += std::string(";VNJ_ID=") + c->company_id;
  gunichar *w = g_utf8_to_ucs4(ua.c_str(), -1, nullptr, nullptr, nullptr);
  if (!w) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Failed to allocate Xelo UserAgent");
    return;
  }
  // A failure is logged and goes no further: the configuration is still applied.
  int rc = XeloSetUserAgent(reinterpret_cast<const XELO_WCHAR *>(w));
  if (rc != 0) ZORQ_LOG(ZORQ_LOG_ERR, "[Xelo] ERROR XeloSetUserAgent() failed = 0X%X)", (unsigned)rc);
  ZORQ_LOG(ZORQ_LOG_INFO, "Xelo UserAgent: %s\n", ua.c_str());
  g_free(w);
}

void dump_server_config(const XELO_SERVER_CONFIG_EX *sc) {
  // Leaves early so that the conversions and the SSL query below cost nothing when debug lines are
  // off.
  if (!zorq_log_enabled(ZORQ_LOG_DEBUG)) return;
  ZORQ_LOG(ZORQ_LOG_DEBUG, "********** Dump Server Config **********");
  ZORQ_LOG(ZORQ_LOG_DEBUG, "Server Config =>");
  ZORQ_LOG(ZORQ_LOG_DEBUG, "Server Path = %s", narrow(sc->cfg.wszServerPath, XELO_PATH_CHARS).c_str());
  ZORQ_LOG(ZORQ_LOG_DEBUG, "bUseProxy = %d", sc->cfg.bUseProxy);
  if (sc->cfg.bUseProxy) {
    // The proxy address, port and user are logged, but never the password; keep it so when fields
    // are added.
    ZORQ_LOG(ZORQ_LOG_DEBUG, "Proxy Server = %s", narrow(sc->cfg.wszProxyServer, XELO_PROXY_CHARS).c_str());
    ZORQ_LOG(ZORQ_LOG_DEBUG, "Proxy Port = %u", sc->cfg.dwProxyPort);
    ZORQ_LOG(ZORQ_LOG_DEBUG, "Proxy User = %s", narrow(sc->cfg.wszProxyUser, XELO_CREDENTIAL_CHARS).c_str());
  }
  // Asks the handler for its options instead of using the flag of this module, so the line shows
  // what is really in force.
  XELO_SSL_OPTIONS ssl{};
  if (XeloGetSSLOptionsEx(&ssl) == 0) {
    ZORQ_LOG(ZORQ_LOG_DEBUG, "SSL Config =>");
    ZORQ_LOG(ZORQ_LOG_DEBUG, " Use VerifyPeer= %u", ssl.bVerifyPeer);
  }
}

// All or nothing: on failure the locks made so far are destroyed again, and the caller must not
// call clear_locks().
bool init_locks(zorq_xelo_ctx *ctx) {
  if (pthread_mutex_init(&ctx->m_mutex, nullptr) != 0) return false;
  pthread_condattr_t attr;
  bool ok = pthread_condattr_init(&attr) == 0;
  // Timed waits on this condition take deadlines of the monotonic clock, so a change of the system
  // time neither shortens nor stretches them. A deadline computed from the realtime clock would be
  // wrong here.
  ok = ok && pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&ctx->m_cond, &attr) == 0;
  pthread_condattr_destroy(&attr);
  if (!ok) {
    pthread_mutex_destroy(&ctx->m_mutex);
    return false;
  }
  if (pthread_mutex_init(&ctx->m_config_mutex, nullptr) != 0) {
    pthread_cond_destroy(&ctx->m_cond);
    pthread_mutex_destroy(&ctx->m_mutex);
    return false;
  }
  return true;
}

// No thread may hold or wait on any of the three, so the check thread has to be stopped before
// this.
void clear_locks(zorq_xelo_ctx *ctx) {
  pthread_cond_destroy(&ctx->m_cond);
  pthread_mutex_destroy(&ctx->m_mutex);
  pthread_mutex_destroy(&ctx->m_config_mutex);
}

// Passed to g_list_free_full(), which calls it once for each entry. Both blocks come from GLib's
// allocator, hence g_free().
void free_server(gpointer p) {
  zorq_xelo_server *s = static_cast<zorq_xelo_server *>(p);
  g_free(s->url);
  g_free(s);
}

// Runs while the shared object is being loaded, before any context exists, so it can count on
// nothing that zorq_xelo_init() sets up.
__attribute__((constructor)) void zorq_xelo_so_loaded() {
  ZORQ_LOG(ZORQ_LOG_WARN, "*** zorq_xelo_so_loaded() ***");
}

__attribute__((destructor)) void zorq_xelo_so_unloading() {
  ZORQ_LOG(ZORQ_LOG_WARN, "*** zorq_xelo_so_unloading() ***");
}

}  // namespace

extern "C" {

// Filled by position: the entries must stay in the member order of zorq_xelo_operations, or
// callers would reach the wrong function.
zorq_xelo_operations xelo_module_ope = {
    zorq_xelo_init,      zorq_xelo_fini,       zorq_xelo_start,
    zorq_xelo_stop,      zorq_xelo_get_handle, zorq_xelo_set_config,
    zorq_xelo_freeback_query_fail,
};

// Hands out the one static table, which the caller must not free.
zorq_xelo_operations *get_xelo_operations(void) {
  ZORQ_LOG(ZORQ_LOG_INFO, "[Xelo] Xelo is supported");
  return &xelo_module_ope;
}

// Sequentially consistent accesses: each is a full fence.
void xelo_set_verify_peer(int value) { __atomic_store_n(&g_verify_peer, value, __ATOMIC_SEQ_CST); }

int xelo_get_verify_peer(void) { return __atomic_load_n(&g_verify_peer, __ATOMIC_SEQ_CST); }

// The size counts characters, not bytes, and includes the terminator. Longer text is cut without
// an error: 5 characters into a field of 4 store 3 and a zero. On -1 the field is left as it was,
// and after success whatever stood behind the new terminator remains, so a field that held a
// secret needs clearing first.
int xelo_utf8_to_wchar(const char *utf8_str, XELO_WCHAR *field, size_t size) {
  if (!utf8_str) {
    ZORQ_LOG(ZORQ_LOG_ERR, "utf8_str == NULL");
    return -1;
  }
  if (!field || size == 0) return -1;
  glong n = 0;
  gunichar *w = g_utf8_to_ucs4(utf8_str, -1, nullptr, &n, nullptr);
  if (!w) {
    ZORQ_LOG(ZORQ_LOG_ERR, "xelo_utf8_to_wchar(): not a UTF-8 text");
    return -1;
  }
  size_t copy = static_cast<size_t>(n) < size - 1 ? static_cast<size_t>(n) : size - 1;
  memcpy(field, w, copy * sizeof(XELO_WCHAR));
  field[copy] = 0;
  g_free(w);
  return 0;
}

// Builds the context in stages and undoes them through the labels at the end, returning null. The
// caller owns the result and gives it to zorq_xelo_fini(). No server is known and no thread runs
// until a configuration is set and zorq_xelo_start() is called.
void *zorq_xelo_init(_xelo_init_option *option) {
  if (!option) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[Xelo] zorq_xelo_init() failed.");
    return nullptr;
  }
  gchar *cwd = g_get_current_dir();
  gchar *log_path = g_strdup(zorq_log_path ? zorq_log_path : ".");
  // Declared ahead of the first goto, because C++ does not allow a jump past an initialised
  // variable into its scope.
  zorq_xelo_ctx *ctx = nullptr;
  bool handler_up = false;
  int rc = 0;
  uint32_t v[4] = {0, 0, 0, 0};
  XELO_GLOBAL_CONFIG_EX *g = nullptr;

  // Comes before the handler is started, since XeloEventCallBack() writes to this state. If it
  // fails nothing was counted, so the jump goes past failopen_release().
  if (!failopen_acquire()) goto fail_nostate;
  ctx = static_cast<zorq_xelo_ctx *>(calloc(1, sizeof(zorq_xelo_ctx)));
  if (!ctx) {
    ZORQ_LOG(ZORQ_LOG_ERR, "zorq_xelo_ctx calloc() failed.");
    goto fail;
  }
  if (!init_locks(ctx)) {
    ZORQ_LOG(ZORQ_LOG_ERR, "ERROR g_mutex_new(m_mutex) failed.");
    // Freed and nulled here because the fail label would otherwise destroy locks that do not
    // exist.
    free(ctx);
    ctx = nullptr;
    goto fail;
  }

  // Only for the log; a failure here does not stop the initialisation.
  rc = XeloHandlerGetVersionInfo(&v[0], &v[1], &v[2], &v[3]);
  if (rc == 0)
    ZORQ_LOG(ZORQ_LOG_CRIT, "[XELO] Xelo engine: %u.%u.%u.%u", v[0], v[1], v[2], v[3]);
  else
    ZORQ_LOG(ZORQ_LOG_ERR, "[XELO] XeloHandlerGetVersionInfo() failed =0X%X", (unsigned)rc);

  g = &ctx->global_config;
  // Has to come before the assignments below, since loading the defaults later would overwrite
  // them.
  rc = XeloLoadDefaultGlobalConfigEx(8, 0, &g->base);
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[Xelo] XeloLoadDefaultGlobalConfigEx() failed =0X%X", (unsigned)rc);
    goto fail;
  }
  ZORQ_LOG(ZORQ_LOG_INFO, "[Xelo] XeloLoadDefaultGlobalConfigEx() dwStructSize=%llu, dwStructVer=%llu",
           (unsigned long long)g->base.dwStructSize, (unsigned long long)g->base.dwStructVer);
  g->base.qwInitTimeoutMs = 10000;
  // The directory is the one current at this moment. The temporary directory below is given as a
  // relative path.
  xelo_utf8_to_wchar(cwd, g->base.wszWorkDir, XELO_PATH_CHARS);
  xelo_utf8_to_wchar("./nqapi/tmp", g->base.wszTempDir, XELO_PATH_CHARS);
  xelo_utf8_to_wchar(cwd, g->base.wszPatternDir, XELO_PATH_CHARS);
  g->dwQueryThreads = 5;
  g->dwFlags = 0;
  g->dwCacheMode = 1;
  g->bEnableCache = 1;
  xelo_utf8_to_wchar(log_path, g->wszLogDir, XELO_PATH_CHARS);
  g->bEnableScheduledThread = 0;
  ZORQ_LOG(ZORQ_LOG_INFO, "[Xelo] set bEnableScheduledThread = false");

  rc = XeloHandlerInitializeEx(&g->base);
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[Xelo] XeloHandlerInitialize() failed =0X%X", (unsigned)rc);
    goto fail;
  }
  // From here on the fail label has to shut the handler down too.
  handler_up = true;

  {
    // The block keeps ua out of the scope that the goto statements jump across. A failed
    // conversion becomes rc -1 and ends the initialisation like a failed call.
    gunichar *ua = g_utf8_to_ucs4(kDefaultUserAgent, -1, nullptr, nullptr, nullptr);
    rc = ua ? XeloSetUserAgent(reinterpret_cast<const XELO_WCHAR *>(ua)) : -1;
    g_free(ua);
  }
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[Xelo] ERROR XeloSetUserAgent() failed = 0X%X)", (unsigned)rc);
    goto fail;
  }

  rc = XeloSetScanMode(XELO_CLOUD_SCAN);
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[XELO] XeloSetScanMode(CLOUD_SCAN) failed: %d", rc);
    goto fail;
  }
  ZORQ_LOG(ZORQ_LOG_ERR, "[XELO] XeloSetScanMode(CLOUD_SCAN) ok");

  // The handler keeps ctx as the callback's argument, so the context must outlive the handler.
  // purge_cache is still null from calloc() at this point, which the callback checks for.
  rc = RegisterXeloHandlerEventCallback(XeloEventCallBack, ctx);
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[Xelo] RegisterXeloHandlerEventCallback() failed =0X%X", (unsigned)rc);
    goto fail;
  }
  rc = RegisterXeloHandlerUpdateProgressCallback(zorq_xelo_callback, nullptr);
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[Xelo] RegisterXeloHandlerUpdateProgressCallback() failed =0X%X", (unsigned)rc);
    goto fail;
  }

  // The engine's way in to queries: it calls through these pointers, which zorq_xelo_get_handle()
  // hands out.
  ctx->handle.size = sizeof(NQ_XELO_HANDLE);
  ctx->handle.reserved1 = 0;
  ctx->handle.xelo_query_crc = xelo_query_crc;
  ctx->handle.xelo_free_bucket = xelo_free_bucket;
  ctx->handle.xelo_lcrcenum = xelo_lcrcenum;
  ctx->handle.xelo_vinfenum = xelo_vinfenum;
  ctx->purge_cache = option->purge_cache;
  ctx->try_update = option->try_update;
  ZORQ_LOG(ZORQ_LOG_INFO, "[Xelo] m_try_update() %d", ctx->try_update);
  g_free(cwd);
  g_free(log_path);
  return ctx;

fail:
  // Goes before the context is freed, because the handler may hold ctx for its event callback.
  if (handler_up) XeloHandlerDeinitialize();
  if (ctx) {
    clear_locks(ctx);
    free(ctx);
  }
  failopen_release();
fail_nostate:
  ZORQ_LOG(ZORQ_LOG_ERR, "[Xelo] zorq_xelo_init() failed.");
  g_free(cwd);
  g_free(log_path);
  return nullptr;
}

// Takes the context down for good; the pointer, and the handle obtained from it, are invalid
// afterwards. No other call on this context may be running, since the locks themselves are
// destroyed.
void zorq_xelo_fini(void *p) {
  zorq_xelo_ctx *ctx = static_cast<zorq_xelo_ctx *>(p);
  if (!ctx) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[Xelo] zorq_xelo_fini() NULL == pctx");
    return;
  }
  // The caller should have stopped it; a thread left running would read
  // freed memory.
  if (ctx->m_thread) stop_check_server(ctx);
  clear_locks(ctx);
  // Must come before free(ctx) and failopen_release(): the event callback uses both the context
  // and the fail-open state.
  XeloHandlerDeinitialize();
  copy_release(&ctx->copy);
  xelo_serverlist_delete(ctx);
  g_free(ctx->global_server.url);
  // The context holds the proxy password a second time, in wide form, and free() would leave it
  // readable in memory.
  explicit_bzero(ctx->server_config.cfg.wszProxyPassword, sizeof ctx->server_config.cfg.wszProxyPassword);
  free(ctx);
  failopen_release();
}

// Starts the thread only if the copied configuration enables the client. The copy is all zero
// before the first zorq_xelo_set_config(), so a start before that starts nothing. The returned
// code is that of the version query, which does not decide whether the thread starts.
int zorq_xelo_start(void *p) {
  zorq_xelo_ctx *ctx = static_cast<zorq_xelo_ctx *>(p);
  if (!ctx) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[Xelo] zorq_xelo_start() NULL == pctx");
    return -1;
  }
  uint32_t version = 0;
  int rc = XeloGetBloomFilterPatternVersion(&version);
  if (rc == 0)
    ZORQ_LOG(ZORQ_LOG_INFO, "[XELO]XeloGetBloomFilterPatternVersion() = %u", version);
  else
    ZORQ_LOG(ZORQ_LOG_ERR, "XeloGetBloomFilterPatternVersion() failed =0X%X", (unsigned)rc);
  // Keeps a configuration from being swapped between the look at xelo_enable and the start of the
  // thread.
  pthread_mutex_lock(&ctx->m_config_mutex);
  if (ctx->copy.xelo_enable) {
    ZORQ_LOG(ZORQ_LOG_INFO, "Xelo enable = 1, start check thread.");
    start_check_server(ctx);
  } else {
    ZORQ_LOG(ZORQ_LOG_INFO, "Xelo enable = 0, *NOT* to start check thread.");
  }
  pthread_mutex_unlock(&ctx->m_config_mutex);
  return rc;
}

// May be called when no thread runs; it then does nothing and returns 0. The configuration stays,
// so zorq_xelo_start() can follow directly.
int zorq_xelo_stop(void *p) {
  zorq_xelo_ctx *ctx = static_cast<zorq_xelo_ctx *>(p);
  if (!ctx) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[Xelo] zorq_xelo_stop() NULL == pctx");
    return -1;
  }
  pthread_mutex_lock(&ctx->m_config_mutex);
  if (ctx->m_thread) stop_check_server(ctx);
  pthread_mutex_unlock(&ctx->m_config_mutex);
  return 0;
}

// The handle is a part of the context, not a copy: it is valid until zorq_xelo_fini() and must not
// be freed.
NQ_XELO_HANDLE *zorq_xelo_get_handle(void *p) {
  zorq_xelo_ctx *ctx = static_cast<zorq_xelo_ctx *>(p);
  if (!ctx) {
    ZORQ_LOG(ZORQ_LOG_ERR, "zorq_xelo_ctx calloc() failed.");
    return nullptr;
  }
  return &ctx->handle;
}

// Counts failures in a row: fail, fail, success, fail gives 1, 2, 0, 1. The accesses are atomic
// because no lock is taken here.
void zorq_xelo_freeback_query_fail(void *p, int failed) {
  zorq_xelo_ctx *ctx = static_cast<zorq_xelo_ctx *>(p);
  if (!ctx) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[Xelo] zorq_xelo_freeback_query_fail() NULL == pctx");
    return;
  }
  if (failed)
    __atomic_add_fetch(&ctx->query_errors, 1, __ATOMIC_SEQ_CST);
  else
    __atomic_store_n(&ctx->query_errors, 0, __ATOMIC_SEQ_CST);
}

// Compares the record with the last copy and applies it only if something differs or the last
// apply did not finish. The caller keeps ownership of config, which must not be the context's own
// copy, because that is freed before config is read again.
int zorq_xelo_set_config(void *p, zorq_global_config *config) {
  zorq_xelo_ctx *ctx = static_cast<zorq_xelo_ctx *>(p);
  if (!ctx || !config) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[Xelo] zorq_xelo_set_config()");
    return -1;
  }
  pthread_mutex_lock(&ctx->m_config_mutex);
  ctx->set_config_calls += 1;
  // A configuration whose apply failed is applied again, never skipped.
  const char *diff = first_difference(&ctx->copy, config);
  if (ctx->config_applied && !diff) {
    ctx->set_config_skips += 1;
    ZORQ_LOG(ZORQ_LOG_CRIT, "[XELO] Skip set config because it's the same config %d/%d", ctx->set_config_skips,
             ctx->set_config_calls);
    pthread_mutex_unlock(&ctx->m_config_mutex);
    return 0;
  }
  if (diff) ZORQ_LOG(ZORQ_LOG_DEBUG, "[XELO] first difference: %s", diff);
  ZORQ_LOG(ZORQ_LOG_CRIT, "[XELO] set config because it's not the same config %d/%d", ctx->set_config_skips,
           ctx->set_config_calls);
  // Cleared before the first change, so that each early return below leaves it 0 and the same
  // record is applied again next time.
  ctx->config_applied = 0;
  // The thread must be down before the copy, the list and current are replaced. Nothing below
  // starts it again; that is left to zorq_xelo_start().
  if (ctx->m_thread) stop_check_server(ctx);
  copy_release(&ctx->copy);
  copy_take(&ctx->copy, config);
  zorq_global_config *c = &ctx->copy;

  xelo_serverlist_delete(ctx);
  // It may point into the list just freed.
  ctx->current = nullptr;
  // A disabled client counts as applied with no server chosen. The handler itself is not touched
  // and keeps its earlier settings.
  if (!c->xelo_enable) {
    c->n_xelo_server = 0;
    ctx->config_applied = 1;
    pthread_mutex_unlock(&ctx->m_config_mutex);
    return 0;
  }

  ZORQ_LOG(ZORQ_LOG_DEBUG, "[SCAN] old Xelo global server = [%s]",
           ctx->global_server.url ? ctx->global_server.url : "(null)");
  g_free(ctx->global_server.url);
  memset(&ctx->global_server, 0, sizeof ctx->global_server);
  if (c->global_server_enable) {
    ctx->global_server.global = 1;
    if (!c->xelo_global_server) {
      ZORQ_LOG(ZORQ_LOG_CRIT, "Xelo global server is enabled, but no URL form ZDM");
    } else if (!g_utf8_validate(c->xelo_global_server, -1, nullptr)) {
      ZORQ_LOG(ZORQ_LOG_ERR, "Xelo global server is not a UTF-8 text, left out");
    } else {
      ctx->global_server.url = g_strdup(c->xelo_global_server);
      ZORQ_LOG(ZORQ_LOG_NOTICE, "Add Xelo global server(%s) to server list", c->xelo_global_server);
      // Wraps the single URL as a list of one. The list takes a normalised copy, while
      // global_server.url keeps the text as configured.
      char *one[2] = {c->xelo_global_server, nullptr};
      xelo_serverlist_new(ctx, one, 1, 1);
    }
  } else {
    ZORQ_LOG(ZORQ_LOG_DEBUG, "[SCAN] Use local Xelo [%d] servers Only.", c->n_xelo_server);
    if (c->xelo_servers) xelo_serverlist_new(ctx, c->xelo_servers, c->n_xelo_server, 0);
  }

  // The first entry is the server in use. The list is empty only if no usable URL was found, and
  // then global_server stands in with a null url, so current is never null from here on.
  ctx->current = ctx->server_list ? static_cast<zorq_xelo_server *>(ctx->server_list->data) : &ctx->global_server;
  int global = ctx->current->global;
  ZORQ_LOG(ZORQ_LOG_NOTICE, "Set Xelo Scan Server= %s", ctx->current->url ? ctx->current->url : "");

  // Cleared first, so that without a URL the path is empty and not the one of the previous server.
  ctx->server_config.cfg.wszServerPath[0] = 0;
  if (ctx->current->url) xelo_utf8_to_wchar(ctx->current->url, ctx->server_config.cfg.wszServerPath, XELO_PATH_CHARS);

  // Tenant and company id are read from the caller's record: the copy
  // keeps neither.
  set_user_agent(config);

  uint32_t timeout = 0;
  int rc = XeloGetQueryTimeout(&timeout);
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_DEBUG, "ERROR XeloGetQueryTimeout() %d", rc);
    ZORQ_LOG(ZORQ_LOG_ERR, "[Xelo] zorq_xelo_set_config()");
    pthread_mutex_unlock(&ctx->m_config_mutex);
    return -1;
  }
  ZORQ_LOG(ZORQ_LOG_INFO, "XeloGetQueryTimeout() %u", timeout);
  rc = XeloSetQueryTimeout(timeout);
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_DEBUG, "ERROR XeloSetQueryTimeout() %d", rc);
    ZORQ_LOG(ZORQ_LOG_ERR, "[Xelo] zorq_xelo_set_config()");
    pthread_mutex_unlock(&ctx->m_config_mutex);
    return -1;
  }
  rc = XeloSetForceQueryPeriod(300);
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "ERROR XeloSetForceQueryPeriod() %d", rc);
    pthread_mutex_unlock(&ctx->m_config_mutex);
    return -1;
  }

  // Proxy data of an earlier configuration is wiped before anything new is written, since the
  // conversion does not clear the rest of a field.
  XELO_SERVER_CONFIG &sc = ctx->server_config.cfg;
  sc.bUseProxy = 0;
  sc.dwProxyPort = 0;
  memset(sc.wszProxyServer, 0, sizeof sc.wszProxyServer);
  memset(sc.wszProxyUser, 0, sizeof sc.wszProxyUser);
  explicit_bzero(sc.wszProxyPassword, sizeof sc.wszProxyPassword);
  // The proxy applies to the global server only; local servers are reached directly even when
  // proxy_enable is set.
  if (c->global_server_enable) {
    sc.bUseProxy = c->proxy_enable != 0;
    if (sc.bUseProxy) {
      if (c->proxy_addr) xelo_utf8_to_wchar(c->proxy_addr, sc.wszProxyServer, XELO_PROXY_CHARS);
      sc.dwProxyPort = static_cast<uint32_t>(c->proxy_port);
      if (c->proxy_auth_user) xelo_utf8_to_wchar(c->proxy_auth_user, sc.wszProxyUser, XELO_CREDENTIAL_CHARS);
      if (c->proxy_auth_pass) xelo_utf8_to_wchar(c->proxy_auth_pass, sc.wszProxyPassword, XELO_CREDENTIAL_CHARS);
    }
  }

  // Only the value 1 turns verification off; 0 or 2 leave it on. It has to be stored before
  // set_server_config(), which reads it back for the SSL options.
  xelo_set_verify_peer(c->disable_verify_peer != 1);
  rc = set_server_config(ctx, &ctx->server_config, global);
  // Dumped after the apply, so that the SSL part shows the options just set.
  dump_server_config(&ctx->server_config);
  if (rc == 0) ctx->config_applied = 1;
  pthread_mutex_unlock(&ctx->m_config_mutex);
  return rc;
}

char *xelo_normalise_url(const char *url) {
  if (!url) return nullptr;
  size_t n = strlen(url);
  std::string s = url;
  if (n >= 1 && (url[n - 1] == 's' || url[n - 1] == 'S'))
    s += "/?";
  else if (n >= 2 && url[n - 1] == '/' && (url[n - 2] == 's' || url[n - 2] == 'S'))
    s += "?";
  gchar *out = g_strdup(s.c_str());
  return g_strstrip(out);
}

// Appends to the list that is there, so a caller that wants a fresh one deletes the old one first.
// A count below 0 reads up to the null entry. The URLs are copied, and the result is the number
// added: three URLs with a bad second one give 2.
int xelo_serverlist_new(zorq_xelo_ctx *ctx, char **urls, int count, int global) {
  if (!ctx || !urls) return 0;
  int added = 0;
  for (int i = 0; count < 0 || i < count; ++i) {
    if (!urls[i]) {
      // A null inside the counted range ends the list: entries after it are not read.
      if (count >= 0) ZORQ_LOG(ZORQ_LOG_ERR, "xelo_serverlist_new() NULL Xelo server at index %d", i);
      break;
    }
    // The check thread would end on a URL it cannot convert.
    if (!g_utf8_validate(urls[i], -1, nullptr)) {
      ZORQ_LOG(ZORQ_LOG_ERR, "xelo_serverlist_new() Xelo server %d is not a UTF-8 text, left out", i);
      continue;
    }
    zorq_xelo_server *s = g_new0(zorq_xelo_server, 1);
    s->url = xelo_normalise_url(urls[i]);
    s->global = global;
    // Appending keeps the configured order, which matters because the first entry becomes the
    // current server.
    ctx->server_list = g_list_append(ctx->server_list, s);
    ++added;
  }
  return added;
}

// Returns how many entries were freed. Pointers into the list, such as ctx->current, are not reset
// here; that is up to the caller.
int xelo_serverlist_delete(zorq_xelo_ctx *ctx) {
  if (!ctx) return 0;
  int n = static_cast<int>(g_list_length(ctx->server_list));
  g_list_free_full(ctx->server_list, free_server);
  ctx->server_list = nullptr;
  return n;
}

// Pushes the server, the SSL options and the update policy to the handler under one lock, so that
// two contexts cannot mix their settings. ctx may be null, which counts as updates not paused.
// Without a server_config only the scan mode is logged and 0 returned. global is used for the log
// line alone.
int set_server_config(zorq_xelo_ctx *ctx, XELO_SERVER_CONFIG_EX *server_config, int global) {
  pthread_mutex_lock(&g_apply_mutex);
  uint32_t mode = 0;
  int rc = XeloGetScanMode(&mode);
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "ERROR XeloGetScanMode() 0X%X", (unsigned)rc);
    pthread_mutex_unlock(&g_apply_mutex);
    return -1;
  }
  if (mode != XELO_CLOUD_SCAN)
    ZORQ_LOG(ZORQ_LOG_INFO, "XeloGetScanMode(): LOCAL_SCAN");
  else
    ZORQ_LOG(ZORQ_LOG_INFO, "XeloGetScanMode(): CLOUD_SCAN");
  if (!server_config) {
    ZORQ_LOG(ZORQ_LOG_WARN, "pserver_config is NULL");
    pthread_mutex_unlock(&g_apply_mutex);
    return 0;
  }
  ZORQ_LOG(ZORQ_LOG_INFO, "XeloSetServerConfigEx() [%s]",
           narrow(server_config->cfg.wszServerPath, XELO_PATH_CHARS).c_str());
  server_config->dwStructVer = 1;
  rc = XeloSetServerConfigEx(server_config);
  if (rc != 0) ZORQ_LOG(ZORQ_LOG_ERR, "ERROR XeloSetServerConfig() %d", rc);
  // Drops answers cached under the previous server settings.
  rc = XeloCachePurge();
  if (rc != 0) ZORQ_LOG(ZORQ_LOG_ERR, "ERROR XeloCachePurge() %d", rc);
  // The value itself travels in the pointer argument, so the callback needs no memory that could
  // go away. It is fixed until the next apply registers it again.
  intptr_t paused = ctx ? ctx->copy.pattern_ring_paused : 0;
  RegisterXeloHandlerAskUpdateCallback(xelo_check_updatable, reinterpret_cast<void *>(paused));

  XELO_SSL_OPTIONS ssl{};
  // Loads the defaults first, so that only bVerifyPeer differs from them.
  XeloLoadDefaultSSLOptionEx(2, &ssl);
  // Peers are verified for local servers too, unless the setting turns it off.
  int verify = xelo_get_verify_peer();
  ssl.bVerifyPeer = static_cast<uint32_t>(verify);
  rc = XeloSetSSLOptionsEx(&ssl);
  if (rc == 0)
    ZORQ_LOG(ZORQ_LOG_INFO, "[Xelo] global:%d, XeloSetSSLOptionsEx verify_peer(%d)", global, verify);
  else
    ZORQ_LOG(ZORQ_LOG_ERR, "[Xelo] ERROR XeloSetSSLOptionsEx %d", rc);
  pthread_mutex_unlock(&g_apply_mutex);
  return rc;
}

// Gets the paused value as registered by set_server_config(): exactly 1 refuses the update, while
// 0 or any other value allows it.
int xelo_check_updatable(void *user) {
  if (reinterpret_cast<intptr_t>(user) == 1) {
    ZORQ_LOG(ZORQ_LOG_INFO, "xelo_check_updatable(): Unable to update because of policy setting");
    return 0;
  }
  ZORQ_LOG(ZORQ_LOG_INFO, "xelo_check_updatable(): Policy check passed, able to update");
  return 1;
}

// Called by the handler with the context given at registration. A null context only skips the
// cache purge, since the fail-open state is not part of it.
void XeloEventCallBack(const XELO_EVENT *event, void *p) {
  zorq_xelo_ctx *ctx = static_cast<zorq_xelo_ctx *>(p);
  if (!event) {
    ZORQ_LOG(ZORQ_LOG_ERR, "XeloEventCallBack() NULL event");
    return;
  }
  Xelo_dump_XELO_EVENT(event);
  switch (event->evtType) {
    case XELO_NEW_BLOOM_PATTERN_DOWNLOADED:
      ZORQ_LOG(ZORQ_LOG_WARN, "XeloEventCallBack() XELO_NEW_BLOOM_PATTERN_DOWNLOADED");
      if (ctx && ctx->purge_cache) {
        ZORQ_LOG(ZORQ_LOG_DEBUG, "Send Purge Cache f= %p", reinterpret_cast<void *>(ctx->purge_cache));
        ctx->purge_cache();
      }
      break;
    case XELO_QUERY_ERR_NETWORK_TIMEOUT:
      ZORQ_LOG(ZORQ_LOG_DEBUG, "ERROR XeloEventCallBack() XELO_QUERY_ERR_NETWORK_TIMEOUT");
      zorq_xelo_failopen_update_status(&zorq_xelo_failopen, 0);
      break;
    case XELO_QUERY_ERR_SERVER_ERROR:
      // A server error counts for the fail-open state only with this parameter value; others are
      // just logged, as the server did answer.
      if (event->dwParam == 0x194) {
        ZORQ_LOG(ZORQ_LOG_NOTICE, "ERROR XeloEventCallBack() XELO_QUERY_ERR_SERVER_ERROR");
        zorq_xelo_failopen_update_status(&zorq_xelo_failopen, 0);
      } else {
        ZORQ_LOG(ZORQ_LOG_NOTICE, "XeloEventCallBack() XELO_QUERY_ERR_SERVER_ERROR %u", event->dwParam);
      }
      break;
    case XELO_QUERY_ERR_NETWORK_ERROR:
      ZORQ_LOG(ZORQ_LOG_NOTICE, "ERROR XeloEventCallBack() XELO_QUERY_ERR_NETWORK_ERROR");
      zorq_xelo_failopen_update_status(&zorq_xelo_failopen, 0);
      break;
    default:
      ZORQ_LOG(ZORQ_LOG_NOTICE, "XeloEventCallBack() unknown event %u", event->evtType);
      break;
  }
}

// Logs after each further 1048576 bytes, not on each call. With a total of 3000000, calls at
// 500000, 1100000, 2000000 and 2200000 log the second and the fourth, 1100000 bytes apart. A total
// of 0 resets the mark, and so does the end of a download, so that the next one starts from 0.
int zorq_xelo_callback(double total, double done) {
  // Shared by all downloads of the process, and atomic because calls may come from different
  // threads.
  static std::atomic<double> last{0};
  if (total == 0) {
    last = 0;
    return 0;
  }
  if (done - last.load() >= 1048576) {
    ZORQ_LOG(ZORQ_LOG_DEBUG, "Download CRCZ %.0f/%.0f", done, total);
    last = done;
  }
  if (done == total) {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "Download CRCZ %.0f/%.0f done", done, total);
    last = 0;
  }
  return 0;
}

// Passes the handler's answer and return code through unchanged; the switch only picks the log
// line. The bucket from bucket_out goes back through xelo_free_bucket().
int xelo_query_crc(void *ctx, unsigned int bucket, const unsigned char *data, unsigned int length,
                   unsigned char **result, unsigned int *result_length, unsigned int flags, void **bucket_out) {
  int rc = XeloQuery(ctx, bucket, data, length, result, result_length, flags, bucket_out);
  switch (rc) {
    case 0: break;
    case -1: ZORQ_LOG(ZORQ_LOG_NOTICE, "ERROR XeloQuery() XELO_QUERY_FAIL_GET_RESULT"); break;
    case -2: ZORQ_LOG(ZORQ_LOG_NOTICE, "ERROR XeloQuery() XELO_QUERY_TIMEOUT"); break;
    case -3: ZORQ_LOG(ZORQ_LOG_NOTICE, "ERROR XeloQuery() XELO_QUERY_INVALID_BUCKETID"); break;
    case -4: ZORQ_LOG(ZORQ_LOG_NOTICE, "ERROR XeloQuery() XELO_QUERY_REQUIRE_SS"); break;
    default: ZORQ_LOG(ZORQ_LOG_ERR, "ERROR XeloQuery() UNKNOWN"); break;
  }
  return rc;
}

int xelo_free_bucket(void *ctx, void *bucket) { return XeloFreeBucket(ctx, bucket); }

// Fills its slot in the handle and reports 0 without touching the output arguments, so a caller
// must not read them.
int xelo_lcrcenum(void *, unsigned char **, unsigned int *) { return 0; }

int xelo_vinfenum(void *, unsigned int, unsigned char **, unsigned int *) { return 0; }

// Tests the server last stored in the context, with the SSL options the handler holds now, so the
// test runs under the same verification rule as the queries. A -1 may also mean that the options
// could not be read and no server was asked.
int zorq_xelo_check_server_status(zorq_xelo_ctx *ctx) {
  if (!ctx) {
    ZORQ_LOG(ZORQ_LOG_ERR, "NULL == pctx");
    return -1;
  }
  XELO_SSL_OPTIONS ssl{};
  if (XeloGetSSLOptionsEx(&ssl) != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "ERROR XeloGetSSLOptionsEx()");
    return -1;
  }
  uint32_t detail = 0;
  double elapsed = 0;
  int rc = XeloChkServerStatusEx(&ctx->server_config, &ssl, 20000, &detail, &elapsed);
  if (rc == 0)
    ZORQ_LOG(ZORQ_LOG_INFO, "server status: OK.");
  else
    ZORQ_LOG(ZORQ_LOG_ERR, "server status: failed %X %u", (unsigned)rc, detail);
  return rc;
}

void zorq_show_pattern_version(NQHANDLE engine) {
  static const struct {
    const char *family;
    const char *label;
  } kFamilies[] = {{"mzq$sig.", "(1) mzq$sig Ptn Ver = "},
                   {"xelo$oth.", "(2) Other Ptn Ver = "},
                   {"kvblack.", "(3) black Ptn Ver = "},
                   {"kvwhite.", "(4) white Ptn Ver = "}};
  ZORQ_LOG(ZORQ_LOG_INFO, "NQAPI pattern version List ");
  for (const auto &f : kFamilies) {
    long v = 0;
    int rc = NQGetPatternProperty(engine, NQPP_PATTERN_NUMBER, f.family, &v);
    if (rc != 0) {
      ZORQ_LOG(ZORQ_LOG_ERR, "NQGetPatternProperty() failed =%d", rc);
      // A family without a version does not keep the others from being shown.
      continue;
    }
    // Splits the number into three groups from the right: 1234567 is shown as 12.345.67.
    ZORQ_LOG(ZORQ_LOG_INFO, "%s%ld.%03d.%02d", f.label, v / 100000, (int)(v / 100 % 1000), (int)(v % 100));
  }
}

// Takes a snapshot in list order with its own copies of the URLs, so the event stays valid when
// the server list is deleted. An empty list gives an event without records, not null. The caller
// releases it with xelo_error_event_delete().
zorq_xelo_error_event *xelo_error_event_new(GList *servers) {
  zorq_xelo_error_event *e = g_new0(zorq_xelo_error_event, 1);
  for (GList *l = servers; l; l = l->next) {
    const zorq_xelo_server *s = static_cast<const zorq_xelo_server *>(l->data);
    zorq_xelo_error_record *r = g_new0(zorq_xelo_error_record, 1);
    r->url = g_strdup(s->url);
    r->status = s->status;
    r->detail = s->detail;
    e->records = g_list_append(e->records, r);
  }
  return e;
}

void xelo_error_event_delete(zorq_xelo_error_event *event) {
  if (!event) return;
  // The loop frees what the records hold, while the list nodes are still needed to walk on; they
  // go afterwards.
  for (GList *l = event->records; l; l = l->next) {
    zorq_xelo_error_record *r = static_cast<zorq_xelo_error_record *>(l->data);
    g_free(r->url);
    g_free(r);
  }
  g_list_free(event->records);
  g_free(event);
}

void check_sizeof_system(void) {
  printf("sizeof(char) = %ld\n", (long)sizeof(char));
  printf("sizeof(short) = %ld\n", (long)sizeof(short));
  printf("sizeof(int) = %ld\n", (long)sizeof(int));
  printf("sizeof(long) = %ld\n", (long)sizeof(long));
  printf("sizeof(long long) = %ld\n", (long)sizeof(long long));
  printf("sizeof(void *) = %ld\n", (long)sizeof(void *));
  printf("sizeof(XELO_WCHAR) = %ld\n", (long)sizeof(XELO_WCHAR));
  printf("sizeof(XELO_GLOBAL_CONFIG) = %ld\n", (long)sizeof(XELO_GLOBAL_CONFIG));
  printf("sizeof(XELO_SERVER_CONFIG) = %ld\n", (long)sizeof(XELO_SERVER_CONFIG));
  printf("sizeof(zorq_xelo_ctx) = %ld\n", (long)sizeof(zorq_xelo_ctx));
  // Pushes the lines out at once, even when stdout is a pipe or a file and therefore buffered.
  fflush(stdout);
}

void Xelo_dump_XELO_EVENT(const XELO_EVENT *event) {
  if (!event) return;
  ZORQ_LOG(ZORQ_LOG_DEBUG, "XELO_EVENT evtType=%u, dwParam=%u, iVersion=%d", event->evtType, event->dwParam,
           event->iVersion);
}

// Both arrays must end with a null entry. Two null arguments are not equal here but a warning and
// FALSE.
gboolean zorq_strv_equal(char **a, char **b) {
  if (!a || !b) {
    g_warning("zorq_strv_equal(): NULL argument");
    return FALSE;
  }
  size_t i = 0;
  for (; a[i] && b[i]; ++i)
    if (strcmp(a[i], b[i]) != 0) return FALSE;
  // Equal only if both ended together: {"a", "b"} against {"a"} leaves the loop at index 1 with
  // "b" remaining, so the result is FALSE.
  return !a[i] && !b[i];
}

}  // extern "C"
