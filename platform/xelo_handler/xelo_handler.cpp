// Stand-in of the cloud reputation handler libXELOHdler. Unscripted, every
// server answers and the local and server pattern versions are equal, so
// the daemon runs with it. Tests script it through xelo_handler_testing.h;
// ZD_XELO_RECORD=<file> appends every call to that file in daemon runs.
//
// One lock (g_mutex) guards all state; callbacks are called without it.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "xelo_handler.h"
#include "xelo_handler_testing.h"
#include "zorq_file.h"
#include "zorq_stub_record.h"

namespace {

// A forced return code for one function. Without always it is used up by the first call that meets
// it.
struct Script {
  int code;
  bool always;
};

// The scripted answer to a status check of one server, kept under the exact text of its url.
struct Server {
  int status;
  uint32_t detail;
  double elapsed;
};

// Everything the handler remembers, in one object, so that xelo_testing_reset can restore the
// defaults by assigning a fresh State.
struct State {
  std::map<std::string, Script> codes;
  std::map<std::string, Server> servers;
  uint32_t local_version = 1000;
  uint32_t server_version = 1000;
  std::deque<int> update_codes;
  bool update_blocks = false;
  int progress_calls = 0;
  xelo_testing_applied applied;
  XELO_SSL_OPTIONS ssl{};
  XeloEventCallback event_cb = nullptr;
  void *event_user = nullptr;
  XeloUpdateProgressCallback progress_cb = nullptr;
  XeloAskUpdateCallback ask_cb = nullptr;
  void *ask_user = nullptr;
  std::deque<std::string> calls;
  std::string raw_global;
  std::string raw_server;
};

std::mutex g_mutex;
// The reference is to shared data: callers hold g_mutex while they use it.
State &state() {
  static State *s = new State;  // lives to the end: handler calls may come late
  return *s;
}

// Up to the terminator, never past n characters.
std::string narrow(const XELO_WCHAR *w, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && w[i]; ++i) {
    uint32_t c = w[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Has no bound, so the text must be terminated. It serves XeloSetUserAgent, which gets a plain
// pointer instead of a fixed field.
size_t wlen(const XELO_WCHAR *w) {
  size_t n = 0;
  while (w[n]) ++n;
  return n;
}

// Under g_mutex.
void note_locked(const std::string &line) {
  State &s = state();
  s.calls.push_back(line);
  if (s.calls.size() > 20000) s.calls.pop_front();
  const char *path = getenv("ZD_XELO_RECORD");
  if (!path || !*path) return;
  zorq_stub_append_line(path, line);
}

// The common way out of the handler functions: it logs the call with its result and passes the
// code through. The code is written as a signed decimal, so the parameter error 0x20000001 appears
// as "= 536870913". Needs g_mutex held.
int done_locked(const std::string &call, int rc) {
  note_locked(call + " = " + std::to_string(rc));
  return rc;
}

// Under g_mutex: the scripted code of name, if any.
bool scripted_locked(const std::string &name, int *code) {
  State &s = state();
  auto it = s.codes.find(name);
  if (it == s.codes.end()) return false;
  *code = it->second.code;
  if (!it->second.always) s.codes.erase(it);
  return true;
}

// Returns from the enclosing function when a code is scripted for name, so it stands after the
// lock is taken and before the function does its work. The call text is evaluated just in that
// case. Arguments are not checked before it, so a scripted code wins over a parameter error.
#define XELO_SCRIPTED(name, call)                 \
  do {                                            \
    int scripted_code_;                           \
    if (scripted_locked(name, &scripted_code_)) { \
      return done_locked((call), scripted_code_); \
    }                                             \
  } while (0)

std::string u(uint64_t v) { return std::to_string(v); }

}  // namespace

extern "C" {

// Reports the fixed version 3.2.1.1005. The four pointers are checked together, so a null one
// leaves the others unwritten.
int XeloHandlerGetVersionInfo(uint32_t *major, uint32_t *minor, uint32_t *build, uint32_t *revision) {
  std::lock_guard<std::mutex> l(g_mutex);
  XELO_SCRIPTED("XeloHandlerGetVersionInfo", "XeloHandlerGetVersionInfo()");
  if (!major || !minor || !build || !revision) return done_locked("XeloHandlerGetVersionInfo()", 0x20000001);
  *major = 3;
  *minor = 2;
  *build = 1;
  *revision = 1005;
  return done_locked("XeloHandlerGetVersionInfo()", 0);
}

int XeloLoadDefaultGlobalConfigEx(uint32_t ver, uint32_t flags, XELO_GLOBAL_CONFIG *cfg) {
  std::lock_guard<std::mutex> l(g_mutex);
  std::string call = "XeloLoadDefaultGlobalConfigEx(" + u(ver) + ", " + u(flags) + ")";
  XELO_SCRIPTED("XeloLoadDefaultGlobalConfigEx", call);
  if (!cfg) return done_locked(call, 0x20000001);
  // The version chooses how much memory is cleared: from 8 on, the caller must pass a whole
  // XELO_GLOBAL_CONFIG_EX, even though the parameter has the shorter type. A smaller record would
  // be written past its end.
  size_t size = ver >= 8 ? sizeof(XELO_GLOBAL_CONFIG_EX) : sizeof(XELO_GLOBAL_CONFIG);
  memset(cfg, 0, size);
  // XeloHandlerInitializeEx relies on this size to tell the two record forms apart.
  cfg->dwStructSize = size;
  cfg->dwStructVer = ver;
  cfg->qwInitTimeoutMs = 30000;
  if (ver >= 8) reinterpret_cast<XELO_GLOBAL_CONFIG_EX *>(cfg)->bEnableScheduledThread = 1;
  return done_locked(call, 0);
}

// Takes over the client's settings for the read-back. A scripted code or a bad record returns
// before anything is changed, so initialized stays as it was.
int XeloHandlerInitializeEx(const XELO_GLOBAL_CONFIG *cfg) {
  std::lock_guard<std::mutex> l(g_mutex);
  XELO_SCRIPTED("XeloHandlerInitializeEx", "XeloHandlerInitializeEx()");
  if (!cfg || cfg->dwStructSize < sizeof(XELO_GLOBAL_CONFIG))
    return done_locked("XeloHandlerInitializeEx()", 0x20000001);
  State &s = state();
  s.applied.initialized = true;
  // Copies as many bytes as the record claims to have, so dwStructSize must not exceed the memory
  // behind cfg.
  s.raw_global.assign(reinterpret_cast<const char *>(cfg), static_cast<size_t>(cfg->dwStructSize));
  s.applied.work_dir = narrow(cfg->wszWorkDir, XELO_PATH_CHARS);
  // The log directory and the thread flag exist in the longer record alone. With the shorter one
  // they keep their former values, which for scheduled_thread is -1 at the start.
  if (cfg->dwStructSize >= sizeof(XELO_GLOBAL_CONFIG_EX)) {
    const XELO_GLOBAL_CONFIG_EX *ex = reinterpret_cast<const XELO_GLOBAL_CONFIG_EX *>(cfg);
    s.applied.log_dir = narrow(ex->wszLogDir, XELO_PATH_CHARS);
    s.applied.scheduled_thread = ex->bEnableScheduledThread;
  }
  // The defaults apply until the client sets its own.
  s.ssl = XELO_SSL_OPTIONS{sizeof(XELO_SSL_OPTIONS), 2, 1, 1, 0x0303, 0};
  return done_locked("XeloHandlerInitializeEx(" + s.applied.work_dir + ")", 0);
}

// Takes no scripted code. The callbacks are dropped, so a client that initialises again must
// register them again; until then xelo_testing_fire_event returns false. Settings, scripts and the
// call log are kept.
int XeloHandlerDeinitialize(void) {
  std::lock_guard<std::mutex> l(g_mutex);
  State &s = state();
  s.applied.initialized = false;
  s.event_cb = nullptr;
  s.event_user = nullptr;
  s.progress_cb = nullptr;
  s.ask_cb = nullptr;
  s.ask_user = nullptr;
  return done_locked("XeloHandlerDeinitialize()", 0);
}

int XeloSetUserAgent(const XELO_WCHAR *agent) {
  std::lock_guard<std::mutex> l(g_mutex);
  XELO_SCRIPTED("XeloSetUserAgent", "XeloSetUserAgent()");
  if (!agent) return done_locked("XeloSetUserAgent(null)", 0x20000001);
  State &s = state();
  s.applied.user_agent = narrow(agent, wlen(agent));
  return done_locked("XeloSetUserAgent(" + s.applied.user_agent + ")", 0);
}

int XeloSetScanMode(uint32_t mode) {
  std::lock_guard<std::mutex> l(g_mutex);
  std::string call = "XeloSetScanMode(" + u(mode) + ")";
  XELO_SCRIPTED("XeloSetScanMode", call);
  // Modes run from 0 to XELO_LOCAL_SCAN; a higher one is refused and the former mode stays.
  if (mode > XELO_LOCAL_SCAN) return done_locked(call, 0x20000001);
  state().applied.scan_mode = mode;
  return done_locked(call, 0);
}

int XeloGetScanMode(uint32_t *mode) {
  std::lock_guard<std::mutex> l(g_mutex);
  XELO_SCRIPTED("XeloGetScanMode", "XeloGetScanMode()");
  if (!mode) return done_locked("XeloGetScanMode()", 0x20000001);
  *mode = state().applied.scan_mode;
  return done_locked("XeloGetScanMode()", 0);
}

// A new registration replaces the one before it. A null callback is accepted and leaves none
// registered.
int RegisterXeloHandlerEventCallback(XeloEventCallback cb, void *user) {
  std::lock_guard<std::mutex> l(g_mutex);
  XELO_SCRIPTED("RegisterXeloHandlerEventCallback", "RegisterXeloHandlerEventCallback()");
  state().event_cb = cb;
  state().event_user = user;
  return done_locked("RegisterXeloHandlerEventCallback()", 0);
}

int RegisterXeloHandlerUpdateProgressCallback(XeloUpdateProgressCallback cb, void *) {
  std::lock_guard<std::mutex> l(g_mutex);
  XELO_SCRIPTED("RegisterXeloHandlerUpdateProgressCallback", "RegisterXeloHandlerUpdateProgressCallback()");
  state().progress_cb = cb;
  return done_locked("RegisterXeloHandlerUpdateProgressCallback()", 0);
}

int RegisterXeloHandlerAskUpdateCallback(XeloAskUpdateCallback cb, void *user) {
  std::lock_guard<std::mutex> l(g_mutex);
  XELO_SCRIPTED("RegisterXeloHandlerAskUpdateCallback", "RegisterXeloHandlerAskUpdateCallback()");
  state().ask_cb = cb;
  state().ask_user = user;
  return done_locked("RegisterXeloHandlerAskUpdateCallback()", 0);
}

// Succeeds without a result: the outputs that were passed are set to null and zero, so a caller
// does not read old values. A scripted code returns earlier and leaves them untouched.
int XeloQuery(void *, unsigned int bucket, const unsigned char *, unsigned int length, unsigned char **result,
              unsigned int *result_length, unsigned int, void **bucket_out) {
  std::lock_guard<std::mutex> l(g_mutex);
  std::string call = "XeloQuery(" + u(bucket) + ", " + u(length) + ")";
  XELO_SCRIPTED("XeloQuery", call);
  if (result) *result = nullptr;
  if (result_length) *result_length = 0;
  if (bucket_out) *bucket_out = nullptr;
  return done_locked(call, 0);
}

// Releases the bucket with free, so it must be null or come from malloc. Under a scripted code it
// is not released.
int XeloFreeBucket(void *, void *bucket) {
  std::lock_guard<std::mutex> l(g_mutex);
  XELO_SCRIPTED("XeloFreeBucket", "XeloFreeBucket()");
  free(bucket);
  return done_locked("XeloFreeBucket()", 0);
}

// Gives the local pattern version, which a successful XeloTryUpdateVeltraComponentsEx raises or
// lowers to the version it was asked for.
int XeloGetBloomFilterPatternVersion(uint32_t *version) {
  std::lock_guard<std::mutex> l(g_mutex);
  XELO_SCRIPTED("XeloGetBloomFilterPatternVersion", "XeloGetBloomFilterPatternVersion()");
  if (!version) return done_locked("XeloGetBloomFilterPatternVersion()", 0x20000001);
  *version = state().local_version;
  return done_locked("XeloGetBloomFilterPatternVersion()", 0);
}

int XeloGetQueryTimeout(uint32_t *ms) {
  std::lock_guard<std::mutex> l(g_mutex);
  XELO_SCRIPTED("XeloGetQueryTimeout", "XeloGetQueryTimeout()");
  if (!ms) return done_locked("XeloGetQueryTimeout()", 0x20000001);
  State &s = state();
  // Zero counts as not set. The default is stored as well as returned, so after this call the
  // read-back shows 5000, also when the client had set 0.
  if (s.applied.query_timeout == 0) s.applied.query_timeout = 5000;
  *ms = s.applied.query_timeout;
  return done_locked("XeloGetQueryTimeout()", 0);
}

int XeloSetQueryTimeout(uint32_t ms) {
  std::lock_guard<std::mutex> l(g_mutex);
  std::string call = "XeloSetQueryTimeout(" + u(ms) + ")";
  XELO_SCRIPTED("XeloSetQueryTimeout", call);
  state().applied.query_timeout = ms;
  return done_locked(call, 0);
}

int XeloSetForceQueryPeriod(uint32_t seconds) {
  std::lock_guard<std::mutex> l(g_mutex);
  std::string call = "XeloSetForceQueryPeriod(" + u(seconds) + ")";
  XELO_SCRIPTED("XeloSetForceQueryPeriod", call);
  state().applied.force_period = seconds;
  return done_locked(call, 0);
}

int XeloSetServerConfigEx(const XELO_SERVER_CONFIG_EX *cfg) {
  std::lock_guard<std::mutex> l(g_mutex);
  XELO_SCRIPTED("XeloSetServerConfigEx", "XeloSetServerConfigEx()");
  // Version 1 of the record is required. A refused call leaves the former settings and the count
  // in server_configs unchanged.
  if (!cfg || cfg->dwStructVer != 1) return done_locked("XeloSetServerConfigEx()", 0x20000001);
  xelo_testing_applied &a = state().applied;
  // The password is kept for the read-back only; it never reaches the call log.
  a.server_path = narrow(cfg->cfg.wszServerPath, XELO_PATH_CHARS);
  a.use_proxy = cfg->cfg.bUseProxy != 0;
  a.proxy_server = narrow(cfg->cfg.wszProxyServer, XELO_PROXY_CHARS);
  a.proxy_port = cfg->cfg.dwProxyPort;
  a.proxy_user = narrow(cfg->cfg.wszProxyUser, XELO_CREDENTIAL_CHARS);
  a.proxy_password = narrow(cfg->cfg.wszProxyPassword, XELO_CREDENTIAL_CHARS);
  a.server_configs += 1;
  // Keeps the whole record byte for byte, so a test can also check fields that are not taken over
  // above.
  state().raw_server.assign(reinterpret_cast<const char *>(cfg), sizeof *cfg);
  return done_locked("XeloSetServerConfigEx(" + a.server_path + ", proxy=" + (a.use_proxy ? "1" : "0") + ")", 0);
}

int XeloCachePurge(void) {
  std::lock_guard<std::mutex> l(g_mutex);
  XELO_SCRIPTED("XeloCachePurge", "XeloCachePurge()");
  state().applied.purges += 1;
  return done_locked("XeloCachePurge()", 0);
}

// Fills the caller's record alone; the options in use change when it is passed to
// XeloSetSSLOptionsEx. The version asked for is written into the record.
int XeloLoadDefaultSSLOptionEx(uint32_t ver, XELO_SSL_OPTIONS *ssl) {
  std::lock_guard<std::mutex> l(g_mutex);
  std::string call = "XeloLoadDefaultSSLOptionEx(" + u(ver) + ")";
  XELO_SCRIPTED("XeloLoadDefaultSSLOptionEx", call);
  if (!ssl) return done_locked(call, 0x20000001);
  *ssl = XELO_SSL_OPTIONS{sizeof(XELO_SSL_OPTIONS), ver, 1, 1, 0x0303, 0};
  return done_locked(call, 0);
}

int XeloSetSSLOptionsEx(const XELO_SSL_OPTIONS *ssl) {
  std::lock_guard<std::mutex> l(g_mutex);
  XELO_SCRIPTED("XeloSetSSLOptionsEx", "XeloSetSSLOptionsEx()");
  // The size must match exactly, unlike in XeloHandlerInitializeEx, where a longer record is
  // accepted.
  if (!ssl || ssl->dwStructSize != sizeof(XELO_SSL_OPTIONS)) return done_locked("XeloSetSSLOptionsEx()", 0x20000001);
  State &s = state();
  s.ssl = *ssl;
  s.applied.verify_peer = ssl->bVerifyPeer;
  return done_locked("XeloSetSSLOptionsEx(verify_peer=" + u(ssl->bVerifyPeer) + ")", 0);
}

int XeloGetSSLOptionsEx(XELO_SSL_OPTIONS *ssl) {
  std::lock_guard<std::mutex> l(g_mutex);
  XELO_SCRIPTED("XeloGetSSLOptionsEx", "XeloGetSSLOptionsEx()");
  if (!ssl) return done_locked("XeloGetSSLOptionsEx()", 0x20000001);
  *ssl = state().ssl;
  return done_locked("XeloGetSSLOptionsEx()", 0);
}

// Answers from the script for the url in cfg, without any network traffic. The return value is the
// scripted status. The options and the timeout appear in the log line but do not affect the
// answer.
int XeloChkServerStatusEx(const XELO_SERVER_CONFIG_EX *cfg, const XELO_SSL_OPTIONS *ssl, uint32_t timeout_ms,
                          uint32_t *detail, double *elapsed) {
  std::lock_guard<std::mutex> l(g_mutex);
  std::string url = cfg ? narrow(cfg->cfg.wszServerPath, XELO_PATH_CHARS) : "";
  std::string call =
      "XeloChkServerStatusEx(" + url + ", verify_peer=" + u(ssl ? ssl->bVerifyPeer : 0) + ", " + u(timeout_ms) + ")";
  // Cleared before the scripted code is looked up, so that detail and elapsed are defined on each
  // way out.
  if (detail) *detail = 0;
  if (elapsed) *elapsed = 0;
  XELO_SCRIPTED("XeloChkServerStatusEx", call);
  if (!cfg || !ssl) return done_locked(call, 0x20000001);
  State &s = state();
  auto it = s.servers.find(url);
  // A url without a script counts as a server that answers, with the same 0.01 seconds that
  // xelo_testing_set_server uses by default.
  if (it == s.servers.end()) {
    if (elapsed) *elapsed = 0.01;
    return done_locked(call, 0);
  }
  if (detail) *detail = it->second.detail;
  if (elapsed) *elapsed = it->second.elapsed;
  return done_locked(call, it->second.status);
}

// The version is the same for each url: answers set with xelo_testing_set_server do not apply
// here. To make this call fail, script a code for its name.
int XeloQueryRemoteServerPtnInfoEx(const XELO_SERVER_CONFIG_EX *cfg, const XELO_SSL_OPTIONS *ssl, uint32_t timeout_ms,
                                   XELO_PTN_INFO *info) {
  std::lock_guard<std::mutex> l(g_mutex);
  std::string url = cfg ? narrow(cfg->cfg.wszServerPath, XELO_PATH_CHARS) : "";
  std::string call = "XeloQueryRemoteServerPtnInfoEx(" + url + ", verify_peer=" + u(ssl ? ssl->bVerifyPeer : 0) + ", " +
                     u(timeout_ms) + ")";
  XELO_SCRIPTED("XeloQueryRemoteServerPtnInfoEx", call);
  if (!cfg || !ssl || !info) return done_locked(call, 0x20000001);
  info->dwVersion = state().server_version;
  info->dwDetail = 0;
  // 4 * 1024 * 1024.
  info->dSize = 4194304;
  return done_locked(call, 0);
}

// Simulates an update. In blocking mode with a callback it reports progress until the client
// cancels; otherwise it takes the next code from update_codes, or 0 when none is left. The lock is
// a unique_lock because it must be released around the callback.
int XeloTryUpdateVeltraComponentsEx(uint32_t server_version, const XELO_SERVER_CONFIG_EX *cfg,
                                    const XELO_SSL_OPTIONS *ssl, uint32_t timeout_ms, XeloDownloadProgressCallback cb,
                                    void *user, uint32_t *detail) {
  std::unique_lock<std::mutex> l(g_mutex);
  std::string call = "XeloTryUpdateVeltraComponentsEx(" + u(server_version) + ", " + u(timeout_ms) + ")";
  if (detail) *detail = 0;
  XELO_SCRIPTED("XeloTryUpdateVeltraComponentsEx", call);
  if (!cfg || !ssl) return done_locked(call, 0x20000001);
  State &s = state();
  if (s.update_blocks && cb) {
    // A blocking update logs two lines, this one and the one with the result, so a count by
    // function name finds both. A test can wait for this line to know that the update is running.
    note_locked(call + " started");
    // Has no end of its own: after 65536 steps of 1024 the reported progress passes the total of
    // 67108864 and goes on. update_blocks is read once before the loop, so switching it off does
    // not stop an update that is already running.
    for (double done = 0;; done += 1024) {
      s.progress_calls += 1;
      // The callback may call the handler itself, which would deadlock if g_mutex were still held.
      // State can change meanwhile, even through a reset; the reference s stays valid because the
      // object is never destroyed.
      l.unlock();
      int r = cb(done, 1048576.0 * 64, user);
      l.lock();
      if (r == -1) return done_locked(call, static_cast<int>(XELO_E_UPDATE_CANCELLED));
      // Released during the pause too, so that other threads get to use the handler while an
      // update blocks.
      l.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      l.lock();
    }
  }
  int rc = 0;
  if (!s.update_codes.empty()) {
    rc = s.update_codes.front();
    s.update_codes.pop_front();
  }
  // Success takes the version the caller passed, not the scripted server version. After a failure
  // code the local version stays, so the client still sees an update as due if the versions
  // differed.
  if (rc == 0) s.local_version = server_version;
  return done_locked(call, rc);
}

// Meant to be called twice: first without texts to learn the sizes, then with buffers of at least
// those sizes. The first call returns XELO_E_BUFFER_SIZE although it did its work, so a client
// must not take that code for a failure there.
int XeloErrorStr(uint32_t status, uint32_t detail, char *status_text, uint32_t *status_size, char *detail_text,
                 uint32_t *detail_size) {
  std::lock_guard<std::mutex> l(g_mutex);
  std::string call = "XeloErrorStr(" + u(status) + ", " + u(detail) + (status_text ? ", texts)" : ", sizes)");
  XELO_SCRIPTED("XeloErrorStr", call);
  if (!status_size || !detail_size) return done_locked(call, 0x20000001);
  char st[64], dt[64];
  if (status == 0)
    snprintf(st, sizeof st, "XELO_OK");
  else
    snprintf(st, sizeof st, "XELO_ERROR_%X", status);
  if (detail == 0)
    snprintf(dt, sizeof dt, "No error");
  else
    snprintf(dt, sizeof dt, "Detail error %u", detail);
  // Sizes include the terminator: status 0 and detail 0 give 8 for "XELO_OK" and 9 for "No error".
  uint32_t ns = static_cast<uint32_t>(strlen(st) + 1), nd = static_cast<uint32_t>(strlen(dt) + 1);
  if (!status_text || !detail_text) {
    *status_size = ns;
    *detail_size = nd;
    return done_locked(call, static_cast<int>(XELO_E_BUFFER_SIZE));
  }
  // Both buffers are checked before either is written, so a short one leaves both texts untouched.
  // The sizes are not updated here.
  if (*status_size < ns || *detail_size < nd) return done_locked(call, static_cast<int>(XELO_E_BUFFER_SIZE));
  memcpy(status_text, st, ns);
  memcpy(detail_text, dt, nd);
  return done_locked(call, 0);
}

}  // extern "C"

void xelo_testing_reset() {
  std::lock_guard<std::mutex> l(g_mutex);
  State &s = state();
  // The registrations are copied out first because the assignment below overwrites the object that
  // s refers to.
  XeloEventCallback cb = s.event_cb;
  void *user = s.event_user;
  XeloUpdateProgressCallback pcb = s.progress_cb;
  XeloAskUpdateCallback acb = s.ask_cb;
  void *auser = s.ask_user;
  bool initialized = s.applied.initialized;
  s = State{};
  // Registrations belong to whoever initialised the handler.
  s.event_cb = cb;
  s.event_user = user;
  s.progress_cb = pcb;
  s.ask_cb = acb;
  s.ask_user = auser;
  s.applied.initialized = initialized;
}

// One code is held per function name, so a second call for the same name replaces the first
// instead of queueing behind it.
void xelo_testing_set_code(const std::string &name, int code, bool always) {
  std::lock_guard<std::mutex> l(g_mutex);
  state().codes[name] = Script{code, always};
}

void xelo_testing_set_server(const std::string &url, int status, uint32_t detail, double elapsed) {
  std::lock_guard<std::mutex> l(g_mutex);
  state().servers[url] = Server{status, detail, elapsed};
}

void xelo_testing_set_versions(uint32_t local, uint32_t server) {
  std::lock_guard<std::mutex> l(g_mutex);
  state().local_version = local;
  state().server_version = server;
}

// Replaces the codes still waiting from an earlier call.
void xelo_testing_set_update_codes(const std::vector<int> &codes) {
  std::lock_guard<std::mutex> l(g_mutex);
  state().update_codes.assign(codes.begin(), codes.end());
}

void xelo_testing_set_update_blocks(bool on) {
  std::lock_guard<std::mutex> l(g_mutex);
  state().update_blocks = on;
}

int xelo_testing_progress_calls() {
  std::lock_guard<std::mutex> l(g_mutex);
  return state().progress_calls;
}

// The event is logged even when no callback is registered. Its line has no result, unlike those of
// the handler functions.
bool xelo_testing_fire_event(uint32_t type, uint32_t param, int32_t version) {
  XeloEventCallback cb;
  void *user;
  {
    // The callback and its user pointer are copied under one lock so that they belong together.
    // The lock ends with this block, which lets the callback call handler functions.
    std::lock_guard<std::mutex> l(g_mutex);
    cb = state().event_cb;
    user = state().event_user;
    note_locked("event(" + u(type) + ", " + u(param) + ")");
  }
  if (!cb) return false;
  XELO_EVENT ev{type, param, version};
  // The captures by reference are valid because join keeps this function waiting until the
  // callback has returned. For the same reason the caller must not hold a lock that the callback
  // needs.
  std::thread t([&] { cb(&ev, user); });
  t.join();
  return true;
}

// Returns a copy, so a test can compare its fields while the daemon's threads go on calling the
// handler.
xelo_testing_applied xelo_testing_get_applied() {
  std::lock_guard<std::mutex> l(g_mutex);
  return state().applied;
}

std::vector<std::string> xelo_testing_calls() {
  std::lock_guard<std::mutex> l(g_mutex);
  return std::vector<std::string>(state().calls.begin(), state().calls.end());
}

// Counts failed and scripted calls too, since these are logged as well. The prefix "XeloQuery"
// also matches XeloQueryRemoteServerPtnInfoEx; "XeloQuery(" does not. Lines dropped from the log
// are no longer counted.
int xelo_testing_count(const std::string &prefix) {
  std::lock_guard<std::mutex> l(g_mutex);
  int n = 0;
  for (const std::string &c : state().calls)
    if (c.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

std::string xelo_testing_raw_global_config() {
  std::lock_guard<std::mutex> l(g_mutex);
  return state().raw_global;
}

std::string xelo_testing_raw_server_config() {
  std::lock_guard<std::mutex> l(g_mutex);
  return state().raw_server;
}

// Runs the callback on the caller's own thread, unlike xelo_testing_fire_event, and without
// g_mutex. Gives -1 when none is registered.
int xelo_testing_ask_update() {
  XeloAskUpdateCallback cb;
  void *user;
  {
    std::lock_guard<std::mutex> l(g_mutex);
    cb = state().ask_cb;
    user = state().ask_user;
  }
  return cb ? cb(user) : -1;
}
