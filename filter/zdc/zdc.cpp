// zdc: compiles a network-filter rule configuration into a compiled filter
// file.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cfg_parse.h"
#include "zdx.h"
#include "zorq_fileat.h"
#include "zorq_fileat_target.h"

#ifndef ZD_ROOT
#define ZD_ROOT ""
#endif

static const char *const zdc_version = "12.6.0.5211";
// Installation settings under the install root.
static const char *const zdc_passphrase_path = ZD_ROOT "/opt/zd_agent/etc/zdc.pass";
static const char *const zdc_lock_dir = ZD_ROOT "/var/opt/zd_agent";
static const char *const zdc_lock_name = "zdc.lck";

static const char *progname = "zdc";

static void usage() { fprintf(stderr, "%s: [-g] [-h] [-r] [-s] [-o <outfile>] -c <infile>\n", progname); }

static void help() {
  usage();
  printf(
      "\nOptions:\n  -h               print this help\n  -v               print version\n  -r               raw mode, "
      "no BIO "
      "(compression or encryption)\n  -s               dump statistics to zdc.stats\n  -g               guest mode\n  "
      "-o "
      "<outfile>     specify output file\n  -c <infile>      specify input file\n\nversion: %s\n",
      zdc_version);
}

// Serialises guest compiles. The lock file sits in a directory that only its
// owner can write, reached by the one walk; the file itself is never a link.
static void guest_lock() {
  int dir = -1;
  struct stat st;
  if (zorq_fileat_open_dir(zdc_lock_dir, &dir) != 0 || fstat(dir, &st) != 0 ||
      (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    if (dir >= 0) close(dir);
    fprintf(stderr, "%s: guest lock directory %s is not private\n", progname, zdc_lock_dir);
    exit(1);
  }
  std::string path = std::string(zdc_lock_dir) + "/" + zdc_lock_name;
  int fd = zorq_fileat_openat(dir, zdc_lock_name, O_RDWR | O_CREAT, 0660);
  close(dir);
  if (fd < 0) {
    fprintf(stderr, "%s: can't open guest lock %s: %s\n", progname, path.c_str(), strerror(-fd));
    exit(1);
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || lseek(fd, 0, SEEK_SET) != 0 || lockf(fd, F_LOCK, 0) != 0) {
    fprintf(stderr, "%s: can't lock guest lock %s: %s\n", progname, path.c_str(),
            S_ISREG(st.st_mode) ? strerror(errno) : "not a regular file");
    exit(1);
  }
  // Held until the process ends.
}

// Paths named on the command line or by a setting: relative to the working
// directory, "." and ".." as the system takes them.
static ZorqFileatHow named_path() { return zorq_fileat_as_spelled(); }

// Why a walk or a place was refused, for a line.
static std::string refusal_text(int rc, uid_t owner) {
  std::string why = zorq_fileat_why(rc);
  if (rc == kZorqFileatUntrusted && owner != 0) why += " (user " + std::to_string(owner) + ")";
  return why;
}

// What stands at an output's place and is no regular file (a FIFO, a
// device), or the caller's own descriptor that the name leads to: written
// through only when it is root's or the caller's (root's /dev/null is no
// other user's to anyone), and never a second name of a file. Empty when
// it may be written; else what it is.
static std::string through_refusal(const struct stat &st) {
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    const char *kind = S_ISREG(st.st_mode)                          ? "a file"
                       : S_ISFIFO(st.st_mode)                       ? "a FIFO"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                       : S_ISSOCK(st.st_mode)                       ? "a socket"
                                                                    : "a special file";
    return std::string(kind) + " of another user";
  }
  // Anyone who may write the directory may have linked root's FIFO or
  // device there: a second name of any kind is never written through.
  if (st.st_nlink > 1) return zorq_fileat_why(kZorqFileatManyNames);
  return std::string();
}

// A name that can only be a directory (its last name "." or "..", or
// nothing after a "/"), walked to as one: 0 when it is one, else the
// walk's code (-ENOENT, -ENOTDIR, a refusal); 1 for any other name.
static int directory_name(const std::string &name) {
  size_t cut = name.rfind('/');
  std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
  if (!last.empty() && last != "." && last != "..") return 1;
  std::string p = name;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return 0;
  ZorqFileatHow how = named_path();
  how.last = O_RDONLY | O_DIRECTORY | O_NONBLOCK;
  int fd = -1;
  int rc = zorq_fileat_walk(p, how, &fd, nullptr);
  if (rc == 0) close(fd);
  return rc;
}

// How long an output that is the caller's own FIFO waits for its reader.
static const int zdc_reader_wait_seconds = 60;

// Where an output goes, under the rule of the one walk (a link at its last
// name followed only when nobody but root or the owner of what it reaches
// could have put it there). Either *file holds a new file made beside the
// final name, to be renamed over it, or *through is what stands there and
// is no regular file, opened for writing. False with *why, and *refused
// when the place itself was refused rather than unreachable.
static bool place_output(const std::string &name, ZorqFileatOutput *file, int *through, std::string *why,
                         bool *refused) {
  *through = -1;
  *refused = true;
  ZorqFileatTarget t;
  uid_t owner = 0;
  int rc = zorq_fileat_target(name, named_path(), &t, &owner);
  const int dir_rc = rc == 0 ? 1 : directory_name(name);
  if ((rc == 0 && (t.exists || t.fd >= 0) && S_ISDIR(t.st.st_mode)) || dir_rc == 0) {
    // Nothing is written in place of a directory; said as the system says it.
    *refused = false;
    *why = strerror(EISDIR);
    return false;
  }
  if (dir_rc != 1) {
    // What stands on the way to a directory's name, not the name's form.
    *refused = dir_rc != -ENOTDIR && zorq_fileat_refused(dir_rc);
    *why = *refused ? refusal_text(dir_rc, owner) : strerror(-dir_rc);
    return false;
  }
  if (rc == 0 && (t.fd >= 0 || (t.exists && !S_ISREG(t.st.st_mode)))) {
    *why = through_refusal(t.st);
    if (!why->empty()) return false;
    // A FIFO without a reader yet: the reader may come after the writer.
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += zdc_reader_wait_seconds;
    for (;;) {
      int fd = zorq_fileat_target_open(&t, O_WRONLY | O_NOCTTY);
      if (fd >= 0) {
        *through = fd;
        return true;
      }
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const bool no_reader = fd == -ENXIO && S_ISFIFO(t.st.st_mode);
      if (no_reader && now.tv_sec < end.tv_sec) {
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        continue;
      }
      if (no_reader) {
        *refused = false;
        *why = "no reader came within " + std::to_string(zdc_reader_wait_seconds) + " seconds";
        return false;
      }
      rc = fd;
      break;
    }
  }
  if (rc == 0) rc = t.dir >= 0 ? file->open_at(t.dir, t.leaf, 0600) : -ENOENT;
  if (rc == 0) return true;
  *refused = zorq_fileat_refused(rc);
  *why = *refused ? refusal_text(rc, owner) : strerror(-rc);
  return false;
}

// "zdc.stats" is made afresh, a new file renamed into place, and never
// written through what stands at its name: a link (the caller's own too),
// a FIFO (which would wait for a reader), a device, another user's file or
// a second name of a file is left alone and the compile goes on without
// statistics. The file is in place from the start, so that a compile that
// fails still leaves its listing.
static const char zdc_stats_name[] = "zdc.stats";

// Why the statistics are not made at their name; empty when they may be.
static std::string stats_refusal() {
  int dir = -1;
  std::string leaf;
  int rc = zorq_fileat_walk(zdc_stats_name, named_path(), &dir, &leaf);
  if (rc != 0) return zorq_fileat_refused(rc) ? zorq_fileat_why(rc) : strerror(-rc);
  struct stat st;
  rc = fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
  close(dir);
  if (rc == -ENOENT) return std::string();
  if (rc != 0) return strerror(-rc);
  if (S_ISLNK(st.st_mode)) {
    // Said as for an output when someone else could have put it there.
    ZorqFileatTarget t;
    uid_t owner = 0;
    rc = zorq_fileat_target(zdc_stats_name, named_path(), &t, &owner);
    return rc == kZorqFileatUntrusted ? refusal_text(rc, owner) : "a link";
  }
  std::string why = through_refusal(st);
  if (!why.empty() || S_ISREG(st.st_mode)) return why;
  return S_ISFIFO(st.st_mode)                         ? "a FIFO"
         : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
         : S_ISSOCK(st.st_mode)                       ? "a socket"
                                                      : "a special file";
}

// Set when statistics were asked for and not written: the compile still
// writes its file, and the exit status says that the listing is missing.
static bool stats_missing = false;
static const int zdc_exit_no_stats = 2;

static void open_stats() {
  if (zdc_statsfp) return;
  std::string why = stats_refusal();
  int fd = -1;
  if (why.empty()) {
    ZorqFileatOutput file;
    int rc = file.open(zdc_stats_name, named_path(), 0600);
    if (rc == 0) {
      fd = fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
      rc = fd >= 0 ? file.commit() : -errno;
    }
    if (rc != 0) {
      why = zorq_fileat_refused(rc) ? zorq_fileat_why(rc) : strerror(-rc);
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
  if (fd >= 0 && !(zdc_statsfp = fdopen(fd, "w"))) {
    why = strerror(errno);
    close(fd);
  }
  if (!zdc_statsfp) {
    fprintf(stderr, "%s: not writing statistics into %s: %s\n", progname, zdc_stats_name, why.c_str());
    stats_missing = true;
  }
}

// The 32-byte pass phrase, 64 hexadecimal digits in a file only its owner
// may read.
static bool load_passphrase(unsigned char out[32]) {
  const char *env = getenv("ZDC_PASSPHRASE_FILE");
  const char *path = env && *env ? env : zdc_passphrase_path;
  struct stat st;
  uid_t owner = 0;
  int fd = zorq_fileat_target_read(path, named_path(), &st, &owner);
  if (fd < 0) {
    fprintf(stderr, "can't read pass phrase setting %s: %s\n", path,
            zorq_fileat_refused(fd) ? refusal_text(fd, owner).c_str() : strerror(-fd));
    return false;
  }
  if ((st.st_mode & 077) || (st.st_uid != 0 && st.st_uid != geteuid())) {
    fprintf(stderr, "pass phrase setting %s must be a private file (mode 0600)\n", path);
    close(fd);
    return false;
  }
  char text[130];
  ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  bool ok = n >= 64;
  for (ssize_t i = 64; ok && i < n; i++) ok = text[i] == '\n' || text[i] == '\r' || text[i] == ' ';
  for (int i = 0; ok && i < 32; i++) {
    int hi = hexval(text[2 * i]), lo = hexval(text[2 * i + 1]);
    if (hi < 0 || lo < 0)
      ok = false;
    else
      out[i] = (unsigned char)(hi << 4 | lo);
  }
  OPENSSL_cleanse(text, sizeof(text));
  if (!ok) {
    OPENSSL_cleanse(out, 32);
    fprintf(stderr, "invalid pass phrase setting %s\n", path);
  }
  return ok;
}

BIO *zdc_crypto_setup(FILE *fp) {
  BIO *file = BIO_new_fp(fp, BIO_NOCLOSE);
  if (!file) return nullptr;
  if (!zdc_use_bio) return file;
  unsigned char magic[8], salt[16];
  if (BIO_read(file, magic, 8) != 8 || BIO_read(file, salt, 16) != 16) {
    fputs("Error reading salt from encrypted input file", stderr);
    BIO_free(file);
    return nullptr;
  }
  if (memcmp(magic, "Salted__", 8) != 0) {
    fputs("Error reading salt from encrypted input file - invalid magic number", stderr);
    BIO_free(file);
    return nullptr;
  }
  const EVP_CIPHER *cipher = EVP_get_cipherbyname("aes-256-cbc");
  const EVP_MD *md = EVP_get_digestbyname("sha512");
  if (!cipher || !md) {
    fprintf(stderr, "SSL setup failed: aes-256-cbc or sha512 not available\n");
    BIO_free(file);
    return nullptr;
  }
  unsigned char pass[32];
  if (!load_passphrase(pass)) {
    BIO_free(file);
    return nullptr;
  }
  unsigned char kiv[64];
  int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pass), 32, salt, 16, 1000, md, 48, kiv);
  OPENSSL_cleanse(pass, sizeof(pass));
  BIO *cb = ok == 1 ? BIO_new(BIO_f_cipher()) : nullptr;
  if (!cb || BIO_set_cipher(cb, cipher, kiv, kiv + 32, 0) != 1) {
    OPENSSL_cleanse(kiv, sizeof(kiv));
    fprintf(stderr, "SSL setup failed: cipher set-up\n");
    BIO_free(cb);
    BIO_free(file);
    return nullptr;
  }
  OPENSSL_cleanse(kiv, sizeof(kiv));
  BIO_push(cb, file);
  BIO *buf = BIO_new(BIO_f_buffer());
  if (!buf) {
    BIO_free_all(cb);
    return nullptr;
  }
  return BIO_push(buf, cb);
}

void zdc_crypto_cleanup(BIO *chain) { BIO_free_all(chain); }

// The output's name: -o as given, else the input's without what follows
// its last "." and with ".yjf", at most 1023 bytes. A name that does not
// fit is not cut, which could name another file (the input itself, say):
// the run ends, as for a name the system will not take.
static std::string output_name(const char *in, const char *out) {
  if (out) return out;
  std::string s(in);
  size_t dot = s.rfind('.');
  if (dot != std::string::npos) s.erase(dot);
  char name[1024];
  if (snprintf(name, sizeof(name), "%s.yjf", s.c_str()) >= int(sizeof(name))) {
    fprintf(stderr, "can't open %s.yjf for writing: %s\n", s.c_str(), strerror(ENAMETOOLONG));
    exit(1);
  }
  return name;
}

// Whether the image would go where standard output goes (-o /dev/stdout,
// or a FIFO or device that standard output is too): the notes meant for
// standard output then go to standard error, so that nothing but the image
// reaches its stream. A regular file is replaced by a new one, never
// written through standard output's descriptor.
static bool image_on_stdout(const std::string &out) {
  struct stat so;
  if (fstat(1, &so) != 0) return false;
  ZorqFileatTarget t;
  if (zorq_fileat_target(out, named_path(), &t) != 0) return false;
  if (t.fd < 0 && (!t.exists || S_ISREG(t.st.st_mode))) return false;
  return t.st.st_dev == so.st_dev && t.st.st_ino == so.st_ino;
}

static std::string input_dir(const char *in) {
  std::string s(in);
  size_t cut = s.rfind('/');
  if (cut == std::string::npos) cut = s.rfind('\\');
  if (cut == 0) return "/";
  return cut == std::string::npos ? std::string() : s.substr(0, cut);
}

// Copies a finished image to a stream that cannot seek.
static int copy_stream(FILE *from, FILE *to) {
  if (fflush(from) != 0 || fseek(from, 0, SEEK_SET) != 0) return -1;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), from)) > 0)
    if (fwrite(buf, 1, n, to) != n) return -1;
  if (ferror(from) || fflush(to) != 0) return -1;
  return 0;
}

// The output, written whole into a new file renamed over its name, or
// through what stands there (a FIFO, a device, the caller's own standard
// output). Another user's file, FIFO or device, a second name of a file,
// or a link that someone else could have put on the way is never written.
static void write_output(zdx_config *cfg, const std::string &out) {
  ZorqFileatOutput file;
  int through = -1;
  std::string why;
  bool refused = false;
  if (!place_output(out, &file, &through, &why, &refused)) {
    if (refused) {
      fprintf(stderr, "%s: not writing into %s: %s\n", progname, out.c_str(), why.c_str());
      why = strerror(EACCES);
    }
    fprintf(stderr, "can't open %s for writing: %s\n", out.c_str(), why.c_str());
    exit(1);
  }
  if (through >= 0) {
    // Written through an anonymous image first: the writer goes back to
    // put the digest into the header.
    FILE *dev = fdopen(through, "wb");
    if (!dev) {
      int e = errno;
      close(through);
      fprintf(stderr, "can't open %s for writing: %s\n", out.c_str(), strerror(e));
      exit(1);
    }
    FILE *img = tmpfile();
    int rc = img ? zdx_write_filters(cfg, img) : -1;
    if (rc == 0) rc = copy_stream(img, dev);
    if (img) fclose(img);
    if (fclose(dev) != 0) rc = -1;
    if (rc != 0) {
      fprintf(stderr, "zdx_write_filters failed writing %s\n", out.c_str());
      exit(1);
    }
    return;
  }
  // exit() leaves the new file to be removed here, by abort().
  int fd = fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  FILE *fp = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!fp) {
    int e = errno;
    if (fd >= 0) close(fd);
    file.abort();
    fprintf(stderr, "can't open %s for writing: %s\n", out.c_str(), strerror(e));
    exit(1);
  }
  int rc = zdx_write_filters(cfg, fp);
  if (fclose(fp) != 0) rc = -1;
  if (rc != 0) {
    file.abort();
    fprintf(stderr, "zdx_write_filters failed, %s is left as it was\n", out.c_str());
    exit(1);
  }
  rc = file.commit();
  if (rc != 0) {
    // Something else came in its place meanwhile, or the name cannot be
    // replaced.
    fprintf(stderr, "%s: not writing into %s: %s\n", progname, out.c_str(),
            zorq_fileat_refused(rc) ? zorq_fileat_why(rc) : strerror(-rc));
    fprintf(stderr, "zdx_write_filters failed, %s is left as it was\n", out.c_str());
    exit(1);
  }
}

int main(int argc, char **argv) {
  zdc_fill_case_tables();
  progname = argc > 0 ? argv[0] : "zdc";
  const char *infile = nullptr, *outfile = nullptr;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (strcmp(a, "-h") == 0) {
      help();
      exit(0);
    } else if (strcmp(a, "-v") == 0) {
      printf("%s\n", zdc_version);
      exit(0);
    } else if (strcmp(a, "-g") == 0) {
      zdc_is_guest = 1;
      guest_lock();
    } else if (strcmp(a, "-r") == 0) {
      zdc_use_bio = 0;
    } else if (strcmp(a, "-s") == 0) {
      open_stats();
    } else if (strcmp(a, "-c") == 0 || strcmp(a, "-o") == 0) {
      if (i + 1 >= argc) {
        usage();
        exit(1);
      }
      (a[1] == 'c' ? infile : outfile) = argv[++i];
    } else {
      fprintf(stderr, "%s: invalid option '%s'\n\n", progname, a);
      usage();
      exit(1);
    }
  }
  if (!infile) {
    usage();
    exit(1);
  }

  // Read as every file named on a command is: a regular file only, never
  // waiting on a FIFO, reached through a link only under the walk's rule.
  // The caller's own descriptor ("/dev/stdin", "/dev/fd/N") is read as it
  // is, a pipe too: the caller opened it, nobody else chose it.
  struct stat ist;
  uid_t owner = 0;
  int ifd = -1;
  {
    ZorqFileatTarget t;
    if (zorq_fileat_target(infile, named_path(), &t) == 0 && t.fd >= 0 && !S_ISDIR(t.st.st_mode)) {
      ifd = t.fd;
      t.fd = -1;
    } else {
      ifd = zorq_fileat_target_read(infile, named_path(), &ist, &owner);
    }
  }
  if (ifd == kZorqFileatNotRegular) {
    ZorqFileatTarget t;
    if (zorq_fileat_target(infile, named_path(), &t) == 0 && t.exists && S_ISDIR(t.st.st_mode)) {
      fprintf(stderr, "Error reading input data:\n%s: %s\n", infile, strerror(EISDIR));
      exit(1);
    }
  }
  FILE *in = ifd >= 0 ? fdopen(ifd, "rb") : nullptr;
  if (!in) {
    if (ifd >= 0) close(ifd);
    if (zorq_fileat_refused(ifd))
      fprintf(stderr, "%s: not reading %s: %s\n", progname, infile, refusal_text(ifd, owner).c_str());
    fprintf(stderr, "can't open %s\n", infile);
    exit(1);
  }
  const std::string out = output_name(infile, outfile);
  if (image_on_stdout(out)) zdc_notefp = stderr;
  std::string dir = input_dir(infile);
  static zdx_config cfg;
  memset(&cfg, 0, sizeof(cfg));
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                      nullptr);
  BIO *chain = zdc_crypto_setup(in);
  if (!chain) {
    fprintf(stderr, "%s: error setting up bio\n", progname);
    exit(1);
  }
  parsefilters(dir.c_str(), chain, &cfg);
  zdc_crypto_cleanup(chain);
  fclose(in);

  write_output(&cfg, out);
  if (zdc_statsfp && fclose(zdc_statsfp) != 0) {
    fprintf(stderr, "%s: statistics in zdc.stats are incomplete: %s\n", progname, strerror(errno));
    stats_missing = true;
  }
  OPENSSL_thread_stop();
  exit(stats_missing ? zdc_exit_no_stats : 0);
}
