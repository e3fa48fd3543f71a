// The send helpers, the thread-pool mode, GUID texts and quoted command lines.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <tinyxml2.h>

#include "zorq_event.h"
#include "zorq_file.h"
#include "zorq_log.h"

namespace {

// Far more than any stored global configuration; a longer file is cut and
// then fails to parse.
const size_t kStoredConfigMax = 64u << 20;

// A whole decimal integer of int's range: "0x2", "2abc" and a number that
// would wrap into a valid mode are none.
bool whole_decimal(const char *text, int *out) {
  if (!text) return false;
  const char *digits = text + (*text == '-' || *text == '+');
  if (*digits < '0' || *digits > '9') return false;
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno == ERANGE || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

_zorq_event *new_event(uint32_t dest_id, uint32_t src_id, uint32_t event_id, uint32_t flags) {
  _zorq_event *ev = zorq_event_alloc(0);
  if (!ev) return nullptr;
  ev->dest_id = dest_id;
  ev->src_id = src_id;
  ev->event_id = event_id;
  ev->flags = flags;
  return ev;
}

// The result of a handled synchronous event passes to the caller.
void take_result(_zorq_event *ev, zorq_event_result *result) {
  if (!result) return;
  *result = zorq_event_result{nullptr, 0, nullptr};
  if (!ev->result) return;
  *result = zorq_event_result{ev->result, ev->result_size, ev->result_free ? ev->result_free : free};
  ev->result = nullptr;
  ev->result_size = 0;
}

// Sends, takes the result when asked, and drops the sender's reference.
int send_and_release(_zorq_event *ev, bool sync, zorq_event_result *result) {
  if (sync) {
    send_zorq_event_sync(ev);
    take_result(ev, result);
  } else {
    if (result) *result = zorq_event_result{nullptr, 0, nullptr};
    send_zorq_event_async(ev);
  }
  zorq_event_release(ev);
  return ZORQ_SEND_OK;
}

}  // namespace

int zorq_send_no_payload(uint32_t dest_id, uint32_t src_id, uint32_t event_id, uint32_t flags, bool sync,
                         zorq_event_result *result) {
  _zorq_event *ev = new_event(dest_id, src_id, event_id, flags);
  if (!ev) return ZORQ_SEND_NO_EVENT;
  return send_and_release(ev, sync, result);
}

int zorq_send_lent_payload(uint32_t dest_id, uint32_t src_id, uint32_t event_id, uint32_t flags, void *payload,
                           size_t size, zorq_event_result *result) {
  _zorq_event *ev = new_event(dest_id, src_id, event_id, flags);
  if (!ev) return ZORQ_SEND_NO_EVENT;
  ev->data = payload;
  ev->data_size = size;
  // Synchronous: the destination is done with the payload on return. Detach
  // it before the release so that the event never frees what it borrowed,
  // whoever holds the last reference.
  send_zorq_event_sync(ev);
  ev->data = nullptr;
  ev->data_size = 0;
  take_result(ev, result);
  zorq_event_release(ev);
  return 0;
}

int zorq_send_owned_payload(uint32_t dest_id, uint32_t src_id, uint32_t event_id, uint32_t flags, void *payload,
                            size_t size, zorq_free_func payload_free, bool sync, zorq_event_result *result) {
  _zorq_event *ev = new_event(dest_id, src_id, event_id, flags);
  if (!ev) {
    if (payload) (payload_free ? payload_free : free)(payload);
    return ZORQ_SEND_NO_EVENT;
  }
  ev->data = payload;
  ev->data_size = payload ? size : 0;
  ev->data_free = payload_free;
  return send_and_release(ev, sync, result);
}

bool zorq_thread_pool_mode_valid(int mode) { return mode >= 0 && mode <= 2; }

bool zorq_thread_pool_mode_set(int mode) { return mode == 1 || mode == 2; }

bool zorq_event_source_mode_valid(int mode) { return mode >= -1 && mode <= 2; }

bool zorq_thread_pool_mode_changed(int mode) {
  return !zorq_thread_pool_mode_set(zorq_thread_pool_mode_ini) && zorq_thread_pool_mode_set(mode) &&
         mode != zorq_thread_pool_mode;
}

int zorq_thread_pool_mode_get_from_config() {
  static const char kFile[] = "./amgblcfg.xml";
  // Read before the first thread of the start-up: a FIFO or a device in
  // its place must not keep it waiting.
  std::string why, text;
  if (!zorq_read_file(kFile, kStoredConfigMax, text, &why)) {
    if (errno == ENOENT) return 0;
    ZORQ_LOG(ZORQ_LOG_ERR, "Refuse %s: %s", kFile, why.c_str());
    ZORQ_LOG(ZORQ_LOG_ERR, "Failed to load %s", kFile);
    return 0;
  }
  tinyxml2::XMLDocument doc;
  if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Failed to load %s", kFile);
    return 0;
  }
  int c = 0;
  const tinyxml2::XMLElement *root = doc.RootElement();
  if (root && strncmp(root->Name(), "AmGlobalConfig", 14) == 0) {
    int v = 0;
    if (whole_decimal(root->Attribute("threadPoolMode"), &v) && zorq_thread_pool_mode_valid(v)) c = v;
  }
  ZORQ_LOG(ZORQ_LOG_CRIT, "Thread pool mode from config is %d", c);
  return c;
}

void zorq_thread_pool_mode_set_default() {
  if (zorq_thread_pool_mode_set(zorq_thread_pool_mode_ini)) {
    zorq_thread_pool_mode = zorq_thread_pool_mode_ini;
    return;
  }
  int c = zorq_thread_pool_mode_get_from_config();
  zorq_thread_pool_mode = zorq_thread_pool_mode_set(c) ? c : 1;
}

char *zorq_gen_guid() {
  static const char kHex[] = "0123456789ABCDEF";
  static const char kVariant[] = "89AB";
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[ZORQCommon] >>>zorq_gen_guid");
  char *g = static_cast<char *>(malloc(37));
  if (!g) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[ZORQCommon] Memory allocation failed");
    return nullptr;
  }
  // From the kernel's generator: rand() would give every process that did
  // not seed it (or forked from one that did) the same GUIDs.
  unsigned char r[36];
  if (getrandom(r, sizeof r, 0) != (ssize_t)sizeof r)
    for (unsigned char &b : r) b = static_cast<unsigned char>(rand());
  for (int i = 0; i < 36; ++i) g[i] = kHex[r[i] % 16];
  g[14] = '4';
  g[8] = g[13] = g[18] = g[23] = '-';
  g[19] = kVariant[r[19] % 4];
  g[36] = '\0';
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[ZORQCommon] Generated GUID -> %s", g);
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[ZORQCommon] <<<zorq_gen_guid");
  return g;
}

int escape_snprintf(char *buf, size_t size, const char *text) {
  size_t out = 0;  // what snprintf would have written
  const char *p = text;
  while (true) {
    const char *q = strchr(p, '\'');
    int n;
    size_t room = out < size ? size - out : 0;
    if (!q) {
      n = snprintf(room ? buf + out : nullptr, room, "%s", p);
      out += n > 0 ? static_cast<size_t>(n) : 0;
      break;
    }
    n = snprintf(room ? buf + out : nullptr, room, "%.*s'\\''", static_cast<int>(q - p), p);
    out += n > 0 ? static_cast<size_t>(n) : 0;
    if (out >= size) break;  // the buffer is full
    p = q + 1;
  }
  return static_cast<int>(out);
}

int zorq_gen_cmdline(char *buf, size_t size, const char *dir, const char *name, const char *const *args,
                     const char *extra) {
  if (!buf || size == 0) return -1;
  buf[0] = '\0';
  size_t len = 0;
  auto room = [&]() { return len < size ? size - len : 0; };
  auto put = [&](const char *s) {
    if (room() == 0) return;
    int n = snprintf(buf + len, room(), "%s", s);
    len += n > 0 ? static_cast<size_t>(n) : 0;
  };
  auto put_escaped = [&](const char *s) {
    if (room() == 0) return;
    len += static_cast<size_t>(escape_snprintf(buf + len, room(), s ? s : ""));
  };
  put("'");
  put_escaped(dir);
  if (name && *name) {
    put("/");
    put_escaped(name);
  }
  put("'");
  for (const char *const *a = args; a && *a; ++a) {
    put(" '");
    put_escaped(*a);
    put("'");
  }
  if (extra && *extra) {
    put(" ");
    put(extra);
  }
  return len < size ? 0 : -1;
}
