// The stand-in agent's listening side: binds both event sockets and prints
// one flushed line per event. Headers are decoded here from the wire table
// on their own ('=III48sII', host order), so the daemon's writer is checked
// from outside.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <tinyxml2.h>

#include "zorq_file_output.h"
#include "zorq_fileat.h"

namespace {

// Accepts connections on two Unix stream sockets, gathers the bytes of each connection and turns
// every complete event into a line on stdout, with diagnostics on stderr. agent_listen parses the
// options, binds both sockets and runs one poll loop; what it reads goes into a Conn's buffer,
// from which take_events cuts events and counts them across both sockets. One thread does all of
// it, so a stall holds up every connection at once. The header size is 3*4 + 48 + 2*4 = 68 bytes.
const size_t kHdr = 68;
// 64 MiB. A length is checked against this before it is added to kHdr, so the sum cannot overflow
// and a bad header cannot make a buffer grow without end.
const uint32_t kMaxBody = 64u << 20;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// There is no destructor: agent_listen closes fd. buf holds the bytes not yet taken and starts at
// a header boundary.
struct Conn {
  int fd;
  const char *sock;  // "am" or "ac"
  std::string buf;
};

struct Options {
  std::string dir, raw;
  // -1 means the option was not given; parse_long refuses negative numbers, so the command line
  // cannot set it.
  long exit_after = -1;
  long stall_after = -1, stall_s = 0;
  // An agent that is up but takes nothing: its sockets listen and no
  // connection is accepted, or each is accepted and never read.
  bool never_accept = false, never_read = false;
};

// Copied with memcpy because b.data() + off need not be aligned for a uint32_t. The caller makes
// sure that off + 4 bytes are there.
uint32_t u32(const std::string &b, size_t off) {
  uint32_t v;
  memcpy(&v, b.data() + off, 4);
  return v;
}

// Control characters as "?", so an event stays one line.
std::string printable(const char *p, size_t n) {
  std::string out(p, n);
  // Bytes from 0x80 up are kept, so UTF-8 text passes through unchanged.
  for (char &c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

std::string xml_fields(const std::string &body, uint32_t type) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS || !doc.RootElement())
    return std::string(" xml-error=") + doc.ErrorName();
  const tinyxml2::XMLElement *e = doc.RootElement();
  std::string out = std::string(" element=") + e->Name();
  const char *names2[] = {"malwareName", "infectedFilePath", "scanAction1", "scanAction2", "quarantineFileId"};
  const char *names17[] = {"malwareName", "infectedFilePath", "scanAction", "target", "targetFileSize"};
  // Both arrays must keep the same length: only then is the conditional still an array that the
  // loop can walk. Attributes the element lacks are left out of the line.
  for (const char *n : type == 17 ? names17 : names2) {
    const char *v = e->Attribute(n);
    if (v) out += std::string(" ") + n + "=" + printable(v, strlen(v));
  }
  return out;
}

std::string hex16(const std::string &body) {
  static const char *d = "0123456789abcdef";
  std::string out;
  // At most 16 bytes are shown, so 32 digits; a byte 0xAF gives d[10] and d[15], "af".
  for (size_t i = 0; i < body.size() && i < 16; ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

void save_raw(const Options &o, const char *sock, uint32_t seq, const std::string &body) {
  std::string path = o.raw + "/" + sock + "-" + std::to_string(seq) + ".body";
  // A failed write is only reported; the event still counts and the connection goes on.
  int rc = zorq_write_output(path, body, 0600);
  if (rc != 0) fprintf(stderr, "zd_agent_cli: cannot write %s: %s\n", path.c_str(), zorq_fileat_why(rc));
}

// Prints the complete events at the front of c.buf. false ends the
// connection (a header that cannot be trusted).
bool take_events(Conn &c, const Options &o, long *count) {
  for (;;) {
    // An incomplete header or body stays in the buffer, and true asks the caller to come back with
    // more bytes.
    if (c.buf.size() < kHdr) return true;
    uint32_t version = u32(c.buf, 0), seq = u32(c.buf, 4), type = u32(c.buf, 8), length = u32(c.buf, 60),
             flags = u32(c.buf, 64);
    if (version != 1) {
      printf("%s bad event: version %u, connection closed\n", c.sock, version);
      fflush(stdout);
      return false;
    }
    if (length > kMaxBody) {
      printf("%s bad event: seq=%u length %u over %u, connection closed\n", c.sock, seq, length, kMaxBody);
      fflush(stdout);
      return false;
    }
    if (c.buf.size() < kHdr + length) return true;
    // Points into c.buf, so it may be used only until the erase below. The id may fill all 48
    // bytes without a terminator, hence strnlen.
    const char *vm = c.buf.data() + 12;
    size_t vm_len = strnlen(vm, 48);
    bool global = (flags & 0x80000000u) != 0;
    bool vm_zero = true;
    for (size_t i = 0; i < 48; ++i) vm_zero = vm_zero && vm[i] == 0;
    std::string body = c.buf.substr(kHdr, length);
    std::string line = std::string(c.sock) + " seq=" + std::to_string(seq) + " type=" + std::to_string(type) +
                       " vm=" + (global ? std::string("global") : printable(vm, vm_len)) +
                       " len=" + std::to_string(length);
    if (type == 1)
      line += " notice=" + printable(body.data(), body.size());
    else if (type == 2 || type == 17)
      line += xml_fields(body, type);
    else if (type == 22)
      line += " json=" + printable(body.data(), body.size());
    else if (length)
      line += " hex=" + hex16(body);
    // The top flag bit must be set exactly when all 48 id bytes are zero, and the other 31 bits
    // must be clear. A mismatch only warns; the event is printed all the same.
    if (global != vm_zero || (flags & 0x7fffffffu))
      fprintf(stderr, "zd_agent_cli: warning: %s seq=%u flags 0x%x against vm '%s'\n", c.sock, seq, flags,
              printable(vm, vm_len).c_str());
    printf("%s\n", line.c_str());
    fflush(stdout);
    if (!o.raw.empty()) save_raw(o, c.sock, seq, body);
    c.buf.erase(0, kHdr + length);
    ++*count;
    // Checked after each event, so complete events still waiting in the buffer are not printed.
    // _exit flushes no stdio buffers, which is why stdout is flushed above, and it leaves the
    // socket files for the next bind_socket to remove.
    if (o.exit_after >= 0 && *count >= o.exit_after) {
      fprintf(stderr, "zd_agent_cli: exit after %ld events\n", *count);
      _exit(0);
    }
    // Equality makes the stall happen once, as the count only grows. A handled signal ends the
    // sleep early.
    if (o.stall_after >= 0 && *count == o.stall_after) {
      fprintf(stderr, "zd_agent_cli: stalled for %ld s\n", o.stall_s);
      sleep(static_cast<unsigned>(o.stall_s));
    }
  }
}

int bind_socket(const std::string &path, int backlog) {
  struct stat st;
  // lstat does not follow links, so a symbolic link, even to a socket, is refused rather than
  // removed.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      fprintf(stderr, "zd_agent_cli: %s exists and is not a socket\n", path.c_str());
      return -1;
    }
    unlink(path.c_str());  // a listener of an earlier run
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a;
  memset(&a, 0, sizeof(a));
  a.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, since the terminating zero left by memset needs the
  // last byte.
  if (fd < 0 || path.size() >= sizeof(a.sun_path)) {
    fprintf(stderr, "zd_agent_cli: cannot make %s\n", path.c_str());
    if (fd >= 0) close(fd);
    return -1;
  }
  memcpy(a.sun_path, path.c_str(), path.size());
  // bind creates the file under this mask, so group and others have no access even before chmod
  // runs. The mask belongs to the whole process and is put back at once.
  mode_t old = umask(077);
  int r = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
  umask(old);
  if (r != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, backlog) != 0) {
    fprintf(stderr, "zd_agent_cli: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

bool parse_long(const char *s, long *out) {
  char *end;
  errno = 0;
  long v = strtol(s, &end, 10);
  // Refuses an empty string, trailing characters ("5x"), overflow (through errno) and negatives;
  // *out is then left as it was.
  if (!*s || *end || errno || v < 0) return false;
  *out = v;
  return true;
}

void listen_usage() {
  fprintf(stderr,
          "usage: zd_agent_cli [-w workdir] listen [-d <dir>] [--raw <dir>] [--exit-after <n>] [--stall <n>:<s>]\n"
          "                    [--never-accept | --never-read]\n"
          "  -d dir          where event_socket_am and event_socket_ac are bound (default: the parent of workdir)\n"
          "  --raw dir       keep each body as <socket>-<seq>.body\n"
          "  --exit-after n  exit after n events\n"
          "  --stall n:s     stop reading for s seconds after n events\n"
          "  --never-accept  listen (backlog 128) and never accept a connection\n"
          "  --never-read    accept every connection and never read from it\n");
}

}  // namespace

// Returns 0 after a stop, 2 for wrong usage and 3 when a socket cannot be bound.
int agent_listen(int argc, char **argv, const std::string &workdir) {
  Options o;
  o.dir = workdir + "/..";
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    bool has = i + 1 < argc;
    if (a == "-d" && has) {
      o.dir = argv[++i];
    } else if (a == "--raw" && has) {
      o.raw = argv[++i];
    } else if (a == "--exit-after" && has) {
      if (!parse_long(argv[++i], &o.exit_after)) return listen_usage(), 2;
    } else if (a == "--never-accept") {
      o.never_accept = true;
    } else if (a == "--never-read") {
      o.never_read = true;
    } else if (a == "--stall" && has) {
      std::string v = argv[++i];
      size_t colon = v.find(':');
      if (colon == std::string::npos || !parse_long(v.substr(0, colon).c_str(), &o.stall_after) ||
          !parse_long(v.substr(colon + 1).c_str(), &o.stall_s))
        return listen_usage(), 2;
    } else {
      listen_usage();
      return 2;
    }
  }
  std::string am_path = o.dir + "/event_socket_am", ac_path = o.dir + "/event_socket_ac";
  if (o.never_accept && o.never_read) return listen_usage(), 2;
  int backlog = o.never_accept || o.never_read ? 128 : 16;
  int am = bind_socket(am_path, backlog);
  if (am < 0) return 3;
  int ac = bind_socket(ac_path, backlog);
  // Undoes the first bind, so a failed start leaves no am socket behind.
  if (ac < 0) {
    close(am);
    unlink(am_path.c_str());
    return 3;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  // The handler only sets g_stop; the loop condition acts on it, after poll returns with EINTR or
  // times out.
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  fprintf(stderr, "zd_agent_cli: listening on %s and %s%s\n", am_path.c_str(), ac_path.c_str(),
          o.never_accept ? ", accepting nothing"
          : o.never_read ? ", reading nothing"
                         : "");
  std::vector<Conn> conns;
  // Held open but never polled or read, so the peer sees a live connection until shutdown.
  std::vector<int> unread;
  long count = 0;
  while (!g_stop) {
    if (o.never_accept) {
      poll(nullptr, 0, 500);  // the stop flag is seen within half a second
      continue;
    }
    // Rebuilt each round: entries 0 and 1 are the listeners, and conns[i] is at i + 2.
    std::vector<struct pollfd> p = {{am, POLLIN, 0}, {ac, POLLIN, 0}};
    for (const Conn &c : conns) p.push_back({c.fd, POLLIN, 0});
    int r = poll(p.data(), p.size(), 500);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    for (int i = 0; i < 2; ++i)
      if (p[i].revents & POLLIN) {
        int fd = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 && o.never_read) {
          fprintf(stderr, "zd_agent_cli: %s connection accepted, never read\n", i == 0 ? "am" : "ac");
          unread.push_back(fd);
        } else if (fd >= 0) {
          conns.push_back(Conn{fd, i == 0 ? "am" : "ac", std::string()});
        }
      }
    std::vector<Conn> kept;
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn &c = conns[i];
      // Connections accepted in this round have no poll entry yet. With 3 polled, p.size() is 5,
      // so a new one at i = 3 gets 0 and is kept for the next round.
      short ev = i + 2 < p.size() ? p[i + 2].revents : 0;
      bool open = true;
      if (ev & (POLLIN | POLLHUP | POLLERR)) {
        char chunk[65536];
        // One read per connection and round, so a busy sender cannot keep the others waiting.
        ssize_t n = read(c.fd, chunk, sizeof(chunk));
        if (n > 0) {
          c.buf.append(chunk, static_cast<size_t>(n));
          open = take_events(c, o, &count);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          // Bytes left at the end of the stream are an unfinished event. A full header here has
          // already passed the version and length checks in take_events; with length 50 and 100
          // bytes received it prints "100 bytes of 118".
          if (!c.buf.empty()) {
            if (c.buf.size() >= kHdr)
              printf("%s cut event: seq=%u %zu bytes of %zu, connection closed\n", c.sock, u32(c.buf, 4), c.buf.size(),
                     kHdr + u32(c.buf, 60));
            else
              printf("%s cut event: %zu bytes of a header, connection closed\n", c.sock, c.buf.size());
            fflush(stdout);
          }
          open = false;
        }
      }
      // Moving the open ones into a new vector drops the closed ones without erasing during the
      // walk.
      if (open)
        kept.push_back(std::move(c));
      else
        close(c.fd);
    }
    conns.swap(kept);
  }
  for (Conn &c : conns) close(c.fd);
  for (int fd : unread) close(fd);
  close(am);
  close(ac);
  unlink(am_path.c_str());
  unlink(ac_path.c_str());
  return 0;
}
