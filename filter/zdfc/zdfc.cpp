// zdfc: hands a compiled filter file to the filter driver, or clears the
// driver's configuration.
#include <fcntl.h>
#include <libgen.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zorq_fileat.h"
#include "zorq_fileat_target.h"

static const unsigned long ZDA_IOCTL_CLR_FILTER_CONFIG = 0x0A000000ul;
static const unsigned long ZDA_IOCTL_SET_FILTER_CONFIG = 0x0100F800ul;
static const uint32_t REVISION = 5059;
static const uint32_t REL[4] = {12, 6, 0, 5211};

// The request argument of both requests.
struct zda_filter_config_arg {
  uint64_t addr;
  uint64_t zero0;
  uint32_t length;
  uint32_t zero1;
};
static_assert(sizeof(zda_filter_config_arg) == 24, "request argument");

static const char *progname = "zdfc";

static void help(FILE *to) {
  fprintf(to,
          "%s - Zedguard Filter Control\n\n%s [-h | -c | -l <file.bin>]\n\n  -h               print this help\n  -c "
          "              clear configuration\n  -l               load configuration file\n\nExample:\n  %s -l  "
          "/var/opt/zd_agent/config.bin\n",
          progname, progname, progname);
}

__attribute__((format(printf, 1, 2), noreturn)) static void bail(const char *fmt, ...) {
  int saved = errno;
  fflush(stdout);
  fflush(stderr);
  fputs("ERROR: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  if (saved != 0) fprintf(stderr, "\nERROR: %s", strerror(saved));
  fputc('\n', stderr);
  exit(-1);
}

static int open_device() {
  errno = 0;
  int fd = open("/dev/zda", O_RDWR);
  if (fd < 0) bail("open /dev/zda failed");
  return fd;
}

static int request(int fd, unsigned long code, zda_filter_config_arg *arg) {
  int rc = ioctl(fd, code, arg);
  if (rc == -1) rc = errno;
  return rc;
}

// The file's words are big-endian whatever the host.
static uint32_t word(const unsigned char *p, size_t off) {
  return (uint32_t(p[off]) << 24) | (uint32_t(p[off + 1]) << 16) | (uint32_t(p[off + 2]) << 8) | p[off + 3];
}

static int clear_config() {
  int fd = open_device();
  zda_filter_config_arg arg;
  memset(&arg, 0, sizeof(arg));
  errno = 0;
  int rc = request(fd, ZDA_IOCTL_CLR_FILTER_CONFIG, &arg);
  // errno is the driver's (0 unless it refused with -1): bail writes it.
  if (rc != 0 && rc != -10017) bail("ioctl ZDA_IOCTL_CLR_FILTER_CONFIG, rc=%d", rc);
  close(fd);
  printf("success.\n");
  return 0;
}

static int load_config(const char *path) {
  if (!path) {
    errno = 0;
    bail("need to specify a file to load");
  }
  // Reached as the compiler's preload is, since both go to the driver: by
  // the one walk, through a link at its name only when nobody but root or
  // the owner of what it leads to could have put it there, and only a
  // regular file is opened (a FIFO never keeps the open waiting).
  const ZorqFileatHow how = zorq_fileat_as_spelled();
  struct stat st;
  uid_t owner = 0;
  int ffd = zorq_fileat_target_read(path, how, &st, &owner);
  errno = 0;
  if (ffd == kZorqFileatNotRegular) bail("%s is not a regular file", path);
  if (ffd < 0 && ffd != -ENOTDIR && zorq_fileat_refused(ffd)) {
    if (ffd == kZorqFileatUntrusted && owner != 0)
      bail("not loading %s: %s (user %u)", path, zorq_fileat_why(ffd), unsigned(owner));
    bail("not loading %s: %s", path, zorq_fileat_why(ffd));
  }
  if (ffd < 0) {
    errno = -ffd;
    bail("open %s failed", path);
  }
  if (fstat(ffd, &st) != 0) bail("fstat on %s failed", path);
  // Only a file that no other user could have written is handed over.
  if (st.st_uid != 0 && st.st_uid != geteuid())
    bail("not loading %s: not owned by root or the caller (owner %u)", path, unsigned(st.st_uid));
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    bail("not loading %s: writable by group or others (mode %04o)", path, unsigned(st.st_mode & 07777));
  // The driver's length field has 32 bits: a longer file would be handed
  // over cut to its length modulo 2^32.
  if (uint64_t(st.st_size) > UINT32_MAX) {
    errno = 0;
    bail("%s is too large for the driver, %lld bytes (at most %u)", path, static_cast<long long>(st.st_size),
         UINT32_MAX);
  }
  if (st.st_size <= 4343) {
    errno = 0;
    bail("%s seems too small, %d bytes", path, int(st.st_size));
  }
  void *map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, ffd, 0);
  if (map == MAP_FAILED) bail("mmap of %s (%d) failed", path, int(st.st_size));
  const unsigned char *h = static_cast<const unsigned char *>(map);
  bool header_ok = word(h, 0) == REVISION && word(h, 8) == REL[0] && word(h, 12) == REL[1] && word(h, 16) == REL[2] &&
                   word(h, 20) == REL[3];
  if (header_ok)
    printf("R%u.%u.%u.%u (%d)\n", word(h, 8), word(h, 12), word(h, 16), word(h, 20), int(REVISION));
  else
    printf("config revision %d (expected %u)\n", int(word(h, 0)), REVISION);

  int fd = open_device();
  zda_filter_config_arg arg;
  memset(&arg, 0, sizeof(arg));
  arg.addr = uint64_t(reinterpret_cast<uintptr_t>(map));
  arg.length = uint32_t(st.st_size);
  errno = 0;
  int rc = request(fd, ZDA_IOCTL_SET_FILTER_CONFIG, &arg);
  if (rc != 0) {
    if (header_ok) {
      // errno is the driver's (0 unless it refused with -1): bail writes it.
      bail(
          "ioctl(ZDA_IOCTL_SET_FILTER_CONFIG) returned error %d.\nERROR: driver R%u.%u.%u.%u didn't accept "
          "configuration.\n       The file %s could be corrupt.\n       Please reactivate your ZD Agent.\n",
          rc, REL[0], REL[1], REL[2], REL[3], path);
    }
    fflush(stdout);
    fprintf(stderr,
            "WARNING: driver R%u.%u.%u.%u didn't accept R%u.%u.%u.%u configuration.\n         It's normal to see this "
            "when upgrading ZDA.  The ZD Agent will\n         start shortly and configure the driver.\n",
            REL[0], REL[1], REL[2], REL[3], word(h, 8), word(h, 12), word(h, 16), word(h, 20));
  }
  close(fd);
  close(ffd);
  return 0;
}

int main(int argc, char **argv) {
  if (argc > 0) {
    char *copy = strdup(argv[0]);
    if (copy) progname = strdup(basename(copy));
    free(copy);
    if (!progname) progname = "zdfc";
  }
  // Only a dash and one letter is an option; "-1", "-?" or "--" is not.
  if (argc < 2 || argv[1][0] != '-' || !isalpha(static_cast<unsigned char>(argv[1][1])) || argv[1][2] != '\0') {
    help(stderr);
    return 1;
  }
  switch (argv[1][1]) {
    case 'h': help(stdout); return 0;
    case 'c': return clear_config();
    case 'l': return load_config(argc > 2 ? argv[2] : nullptr);
    default: errno = 0; bail("unknown option %s; try -h", argv[1]);
  }
}
