// Stand-in of the agent's command client: sends one request to the
// daemon's command socket and prints the response.
//
//   zd_agent_cli [-w workdir | -s socket] [-v vm] [-x] <command> [args]
//   zd_agent_cli [-w workdir] listen [-d dir] [--raw dir] [--exit-after n] [--stall n:s]
//                                    [--never-accept | --never-read]
//
// "rc=<n> length=<n>" goes to standard error, the body to standard output
// (hex with -x). Exit: 0 rc 0, 1 rc not 0, 2 usage, 3 no socket or no
// response. The wire is written here from the request and response tables
// on its own, so it checks the daemon's layout from outside.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#ifndef ZD_AGENT_WORK_DIR
#define ZD_AGENT_WORK_DIR "."
#endif

// The event sockets' listener (zd_agent_listen.cpp).
int agent_listen(int argc, char **argv, const std::string &workdir);

namespace {

// The fixed headers, each followed by its body: the last request field starts at 64 and the last
// response field at 8, four bytes each.
const size_t kRqSize = 68, kRspSize = 12;

// How the argument of a command becomes the request body: no body, the contents of a file, the
// text itself, or an integer as four bytes.
enum Arg { NONE, FILE_BODY, TEXT_BODY, INT_BODY };
struct Command {
  const char *name;
  int code;
  Arg arg;
  const char *help;
};
const Command kCommands[] = {
    {"global-config", 1, FILE_BODY, "<file>   store and apply the global configuration"},
    {"vm-config", 2, FILE_BODY, "<file>       store and apply the configuration of the VM (-v)"},
    {"scan-scheduled", 3, NONE, "           start a scheduled scan"},
    {"scan-manual", 4, NONE, "              start a manual scan"},
    {"scan-sync", 5, FILE_BODY, "<file>       on-demand scan of the files a JSON request lists"},
    {"scan-cancel", 6, NONE, "              cancel the running scan"},
    {"scan-status", 7, NONE, "              scan and driver status"},
    {"update-engine", 8, NONE, "            reload scan control"},
    {"update-pattern", 9, NONE, "           announce new patterns"},
    {"ready", 10, NONE, "                    whether all active modules are ready"},
    {"delete-vm", 11, NONE, "                forget the VM"},
    {"stop-vm", 12, NONE, "                  stop the scans of the VM"},
    {"vmotion-save", 13, NONE, "             the VM is about to move"},
    {"vmotion-restore", 14, NONE, "          the VM has arrived"},
    {"im-baseline", 15, NONE, "              integrity baseline scan"},
    {"im-incremental", 16, NONE, "           incremental integrity scan"},
    {"restore", 17, TEXT_BODY, "<name>         restore a quarantined file"},
    {"recommendation-scan", 18, FILE_BODY, "<file> recommendation scan"},
    {"notify", 19, TEXT_BODY, "<text>          store a notification text"},
    {"sap-scan", 20, INT_BODY, "<0|1>         switch SAP scanning"},
    {"metrics", 22, NONE, "                  metrics report"},
    {"rts-schedule-check", 23, NONE, "       re-check the real-time scan schedule"},
    {"status", 7, NONE, "                   scan and driver status (as scan-status)"},
    {"shutdown", 33, NONE, "                 shut the daemon down"},
    {"self-protection", 41, INT_BODY, "<0|1>  switch self protection"},
    {"sap-status", 48, NONE, "               SAP scan statistics"},
    {"delete-quarantine", 49, TEXT_BODY, "<name> delete a quarantined file"},
};

void usage() {
  fprintf(stderr,
          "usage: zd_agent_cli [-w workdir | -s socket] [-v vm] [-x] <command> [args]\n"
          "  -w workdir  the daemon's working directory (default %s)\n"
          "  -s socket   the command socket itself\n"
          "  -v vm       the VM id (default 0000-0000-0000, the host)\n"
          "  -x          print the reply body in hex\n"
          "commands:\n",
          ZD_AGENT_WORK_DIR);
  for (const Command &c : kCommands) fprintf(stderr, "  %s %s\n", c.name, c.help);
  fprintf(stderr, "  raw <code> [file|-]      any code, the body from a file or standard input\n");
  fprintf(stderr,
          "  listen [-d dir] [--raw dir] [--exit-after n] [--stall n:s] [--never-accept | --never-read]\n"
          "                           listen on the event sockets, one line per event\n");
}

// fread returns 0 both at the end and on an error, so ferror decides the result. Data read before
// an error stays in out.
bool read_all(FILE *f, std::string *out) {
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out->append(buf, n);
  return !ferror(f);
}

// "-" reads standard input, which is left open.
bool read_file(const char *path, std::string *out) {
  if (strcmp(path, "-") == 0) return read_all(stdin, out);
  FILE *f = fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "zd_agent_cli: %s: %s\n", path, strerror(errno));
    return false;
  }
  bool ok = read_all(f, out);
  fclose(f);
  return ok;
}

// send may accept part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL turns
// a closed connection into an error return instead of a SIGPIPE that would end the process.
bool send_all(int fd, const void *data, size_t n) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Succeeds with exactly n bytes or fails. A peer that closes early gives 0, and the receive
// timeout set in main gives an error; both return false.
bool recv_all(int fd, void *data, size_t n) {
  char *p = static_cast<char *>(data);
  while (n > 0) {
    ssize_t k = recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Copies the bytes in the host's own order. memcpy is used because buf is a plain byte array with
// no promise of alignment for T.
template <class T>
void put(unsigned char *buf, size_t off, T v) {
  memcpy(buf + off, &v, sizeof(T));
}
template <class T>
T get(const unsigned char *buf, size_t off) {
  T v;
  memcpy(&v, buf + off, sizeof(T));
  return v;
}

}  // namespace

int main(int argc, char **argv) {
  std::string workdir = ZD_AGENT_WORK_DIR, socket_path, vm = "0000-0000-0000";
  bool hex = false;
  int opt;
  // The leading '+' stops at the first word that is not an option, so the options after "listen"
  // reach agent_listen unread. -h has no case and ends in the usage text with exit code 2.
  while ((opt = getopt(argc, argv, "+w:s:v:xh")) != -1) {
    switch (opt) {
      case 'w': workdir = optarg; break;
      case 's': socket_path = optarg; break;
      case 'v': vm = optarg; break;
      case 'x': hex = true; break;
      default: usage(); return 2;
    }
  }
  if (optind >= argc) {
    usage();
    return 2;
  }
  // Handled before the command table and the socket path, so a path given with -s plays no part
  // here.
  if (strcmp(argv[optind], "listen") == 0) return agent_listen(argc - optind - 1, argv + optind + 1, workdir);
  if (socket_path.empty()) socket_path = workdir + "/am_cmd_socket";
  // The vm_id field spans offsets 12 to 59, which is 48 bytes; one is kept for the closing zero.
  if (vm.size() > 47) {
    fprintf(stderr, "zd_agent_cli: a VM id has at most 47 characters\n");
    return 2;
  }
  std::string name = argv[optind++];
  int code = 0;
  std::string body;
  int rest = argc - optind;
  if (name == "raw") {
    if (rest < 1 || rest > 2) {
      usage();
      return 2;
    }
    char *end = nullptr;
    errno = 0;
    long v = strtol(argv[optind], &end, 0);
    // Refuses an empty argument, trailing characters, an overflow in strtol and, where long is
    // wider than 32 bits, a value that would not fit the code field. Base 0 also takes hex, so
    // "0x10" is code 16.
    if (!*argv[optind] || *end || errno || v < INT32_MIN || v > INT32_MAX) {
      fprintf(stderr, "zd_agent_cli: bad code '%s'\n", argv[optind]);
      return 2;
    }
    code = static_cast<int>(v);
    // Without a second argument the body stays empty.
    if (rest == 2 && !read_file(argv[optind + 1], &body)) return 2;
  } else {
    const Command *c = nullptr;
    for (const Command &k : kCommands)
      if (name == k.name) c = &k;
    if (!c) {
      fprintf(stderr, "zd_agent_cli: unknown command '%s'\n", name.c_str());
      usage();
      return 2;
    }
    code = c->code;
    // A command without an argument must get none, and the others need exactly one.
    if ((c->arg == NONE) != (rest == 0) || rest > 1) {
      usage();
      return 2;
    }
    if (c->arg == FILE_BODY && !read_file(argv[optind], &body)) return 2;
    // Sent without a closing zero; data_len gives the length.
    if (c->arg == TEXT_BODY) body = argv[optind];
    if (c->arg == INT_BODY) {
      char *end = nullptr;
      long v = strtol(argv[optind], &end, 10);
      if (!*argv[optind] || *end) {
        usage();
        return 2;
      }
      int32_t flag = static_cast<int32_t>(v);
      body.assign(reinterpret_cast<const char *>(&flag), sizeof(flag));
    }
  }

  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, so that the zeroed address keeps at least one zero after the
  // path.
  if (socket_path.size() >= sizeof(addr.sun_path)) {
    fprintf(stderr, "zd_agent_cli: socket path too long: %s\n", socket_path.c_str());
    return 2;
  }
  memcpy(addr.sun_path, socket_path.c_str(), socket_path.size());
  // A failed socket call is caught here as well: connect is then skipped, and errno still holds
  // the reason.
  if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
    fprintf(stderr, "zd_agent_cli: cannot connect to %s: %s\n", socket_path.c_str(), strerror(errno));
    return 3;
  }
  // 300 seconds for each recv call, not for the whole reply; a body that keeps arriving in pieces
  // may take longer.
  struct timeval tv = {300, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  unsigned char rq[kRqSize];
  // Zeroing first gives vm_id its padding, as the copy below writes just the characters of the id.
  memset(rq, 0, sizeof(rq));
  put<uint32_t>(rq, 0, 1);                                           // version
  put<uint32_t>(rq, 4, static_cast<uint32_t>(getpid()));             // seq
  put<int32_t>(rq, 8, code);                                         // code
  memcpy(rq + 12, vm.c_str(), vm.size());                            // vm_id, NUL-padded
  put<uint32_t>(rq, 60, static_cast<uint32_t>(body.size()));         // data_len
  // Depends on the id alone, so naming the default id with -v counts as global as well.
  put<uint32_t>(rq, 64, vm == "0000-0000-0000" ? 0x80000000u : 0u);  // is_global
  // Header and body go out as one stream. An empty body sends nothing, since send_all returns at
  // once for n = 0.
  if (!send_all(fd, rq, sizeof(rq)) || !send_all(fd, body.data(), body.size())) {
    fprintf(stderr, "zd_agent_cli: sending the request failed: %s\n", strerror(errno));
    close(fd);
    return 3;
  }
  unsigned char rsp[kRspSize];
  if (!recv_all(fd, rsp, sizeof(rsp))) {
    fprintf(stderr, "zd_agent_cli: no response\n");
    close(fd);
    return 3;
  }
  uint32_t seq = get<uint32_t>(rsp, 0);
  int32_t rc = get<int32_t>(rsp, 4);
  uint32_t length = get<uint32_t>(rsp, 8);
  // A different seq is reported but changes neither the output nor the exit code.
  if (seq != static_cast<uint32_t>(getpid()))
    fprintf(stderr, "zd_agent_cli: response seq %u, sent %u\n", seq, static_cast<unsigned>(getpid()));
  fprintf(stderr, "rc=%d length=%u\n", rc, length);
  std::string reply;
  // A body is read just for rc 0. With any other rc the length is printed above, but the output
  // stays empty.
  if (rc == 0 && length > 0) {
    reply.resize(length);
    if (!recv_all(fd, &reply[0], length)) {
      fprintf(stderr, "zd_agent_cli: the reply body was cut\n");
      close(fd);
      return 3;
    }
  }
  close(fd);
  if (hex) {
    // 32 bytes to a line, and a newline after the last byte: 40 bytes give one line of 32 and one
    // of 8.
    for (size_t i = 0; i < reply.size(); ++i)
      printf("%02x%s", static_cast<unsigned char>(reply[i]), (i % 32 == 31 || i + 1 == reply.size()) ? "\n" : "");
  } else if (!reply.empty()) {
    fwrite(reply.data(), 1, reply.size(), stdout);
    // Ends the output with a newline if the body has none, so standard output can be one byte
    // longer than length.
    if (reply.back() != '\n') fputc('\n', stdout);
  }
  return rc == 0 ? 0 : 1;
}
