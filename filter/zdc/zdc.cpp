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
#include "path_walk.h"
#include "zdx.h"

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
// owner can write, and is never reached through a link.
static void guest_lock() {
  struct stat st;
  if (lstat(zdc_lock_dir, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
      (st.st_mode & (S_IWGRP | S_IWOTH))) {
    fprintf(stderr, "%s: guest lock directory %s is not private\n", progname, zdc_lock_dir);
    exit(1);
  }
  std::string path = std::string(zdc_lock_dir) + "/" + zdc_lock_name;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd < 0) {
    fprintf(stderr, "%s: can't open guest lock %s: %s\n", progname, path.c_str(), strerror(errno));
    exit(1);
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || lseek(fd, 0, SEEK_SET) != 0 || lockf(fd, F_LOCK, 0) != 0) {
    fprintf(stderr, "%s: can't lock guest lock %s: %s\n", progname, path.c_str(), strerror(errno));
    exit(1);
  }
  // Held until the process ends.
}

// Set when statistics were asked for and not written: the compile still
// writes its file, and the exit status says that the listing is missing.
static bool stats_missing = false;
static const int zdc_exit_no_stats = 2;

// "zdc.stats" is made afresh: only the caller's own regular file with one
// link is removed first; anything else there (another user's file, a FIFO,
// a link, a second name of another file) is left alone and the compile goes
// on without statistics.
static void open_stats() {
  if (zdc_statsfp) return;
  static const char name[] = "zdc.stats";
  struct stat st;
  std::string why;
  if (fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    const bool own_file = S_ISREG(st.st_mode) && st.st_uid == geteuid();
    if (S_ISLNK(st.st_mode)) {
      why = "a link";
    } else if (own_file && st.st_nlink == 1) {
      if (unlinkat(AT_FDCWD, name, 0) != 0 && errno != ENOENT) why = strerror(errno);
    } else if (own_file) {
      why = "a file with more than one name";
    } else {
      why = zdx::output_refusal(st);
      if (why.empty())
        why = S_ISDIR(st.st_mode) ? "a directory" : S_ISREG(st.st_mode) ? "a file of another user" : "not a regular file";
    }
  } else if (errno != ENOENT) {
    why = strerror(errno);
  }
  int fd = -1;
  if (why.empty()) {
    fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) why = errno == EEXIST ? "made by someone else meanwhile" : strerror(errno);
  }
  if (fd >= 0 && (fchmod(fd, 0600) != 0 || !(zdc_statsfp = fdopen(fd, "w")))) {
    why = strerror(errno);
    close(fd);
  }
  if (!zdc_statsfp) {
    fprintf(stderr, "%s: not writing statistics into %s: %s\n", progname, name, why.c_str());
    stats_missing = true;
  }
}

// The 32-byte pass phrase, 64 hexadecimal digits in a file only its owner
// may read.
static bool load_passphrase(unsigned char out[32]) {
  const char *env = getenv("ZDC_PASSPHRASE_FILE");
  const char *path = env && *env ? env : zdc_passphrase_path;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "can't read pass phrase setting %s: %s\n", path, strerror(errno));
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) || (st.st_uid != 0 && st.st_uid != geteuid())) {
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

static std::string output_name(const char *in, const char *out) {
  if (out) return out;
  std::string s(in);
  size_t dot = s.rfind('.');
  if (dot != std::string::npos) s.erase(dot);
  char name[1024];
  snprintf(name, sizeof(name), "%s.yjf", s.c_str());
  return name;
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

[[noreturn]] static void refuse_output(const std::string &out, const std::string &why) {
  fprintf(stderr, "%s: not writing into %s: %s\n", progname, out.c_str(), why.c_str());
  fprintf(stderr, "can't open %s for writing: %s\n", out.c_str(), strerror(EACCES));
  exit(1);
}

// What stands at the output's name and is no regular file (a FIFO, a
// device, standard output): opened without waiting and kept only when it is
// the caller's own. The caller's FIFO without a reader is waited on, as a
// blocking open would, but each try is judged on what it opened.
static int open_in_place(const zdx::path_target &t, const std::string &out) {
  const int nofollow = t.follow_last ? 0 : O_NOFOLLOW;
  const std::string name = t.dir.arg(t.name);
  for (;;) {
    struct stat st;
    int fd = openat(t.dir.at(), name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | nofollow);
    if (fd >= 0) {
      if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
      }
      std::string why = zdx::output_refusal(st);
      if (why.empty() && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) why = "it changed while it was opened";
      if (!why.empty()) {
        close(fd);
        refuse_output(out, why);
      }
      int fl = fcntl(fd, F_GETFL);
      if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
      }
      return fd;
    }
    if (errno == EINTR) continue;
    if (errno != ENXIO) return -1;
    // No reader yet: only the caller's own FIFO is worth waiting for.
    if (fstatat(t.dir.at(), name.c_str(), &st, nofollow ? AT_SYMLINK_NOFOLLOW : 0) != 0) return -1;
    std::string why = zdx::output_refusal(st);
    if (!why.empty()) refuse_output(out, why);
    if (!S_ISFIFO(st.st_mode)) {
      errno = ENXIO;
      return -1;
    }
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

static void write_output(zdx_config *cfg, const std::string &out) {
  zdx::path_target t;
  zdx::resolve_path(out, t);
  if (t.err) {
    if (!t.refused.empty())
      fprintf(stderr, "%s: not following %s: a link of another user in a sticky or world-writable directory\n",
              progname, t.refused.c_str());
    fprintf(stderr, "can't open %s for writing: %s\n", out.c_str(), strerror(t.err));
    exit(1);
  }
  // Written only into what the caller makes or owns: another user's file,
  // FIFO or device in its place is left alone, and never opened.
  if (t.exists) {
    std::string why = zdx::output_refusal(t.st);
    if (!why.empty()) refuse_output(out, why);
  }
  // A regular file (or none yet) is replaced through a temporary file in
  // its directory, so a failed write keeps the old one and a followed link
  // stays; anything else is written in place.
  if (t.exists && (t.follow_last || !S_ISREG(t.st.st_mode))) {
    // Written through an anonymous image first: the writer goes back to
    // put the digest into the header.
    int fd = open_in_place(t, out);
    FILE *dev = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!dev) {
      int e = errno;
      if (fd >= 0) close(fd);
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
  // Created 0600 since the header holds secrets.
  std::string tmp;
  int fd = zdx::create_temp(t.dir, ".zdc.", tmp);
  FILE *fp = fd >= 0 && fchmod(fd, 0600) == 0 ? fdopen(fd, "w+b") : nullptr;
  if (!fp) {
    int e = errno;
    if (fd >= 0) {
      close(fd);
      unlinkat(t.dir.at(), t.dir.arg(tmp).c_str(), 0);
    }
    fprintf(stderr, "can't open %s for writing: %s\n", out.c_str(), strerror(e));
    exit(1);
  }
  int rc = zdx_write_filters(cfg, fp);
  if (rc == 0 && (fflush(fp) != 0 || fsync(fileno(fp)) != 0)) rc = -1;
  if (fclose(fp) != 0) rc = -1;
  // rename replaces the name itself, whatever was put there meanwhile.
  if (rc == 0 && renameat(t.dir.at(), t.dir.arg(tmp).c_str(), t.dir.at(), t.dir.arg(t.name).c_str()) != 0) rc = -1;
  if (rc != 0) {
    fprintf(stderr, "zdx_write_filters failed, %s is left as it was\n", out.c_str());
    unlinkat(t.dir.at(), t.dir.arg(tmp).c_str(), 0);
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

  FILE *in = fopen(infile, "rb");
  if (!in) {
    fprintf(stderr, "can't open %s\n", infile);
    exit(1);
  }
  struct stat ist;
  if (fstat(fileno(in), &ist) == 0 && S_ISDIR(ist.st_mode)) {
    fprintf(stderr, "Error reading input data:\n%s: %s\n", infile, strerror(EISDIR));
    exit(1);
  }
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

  write_output(&cfg, output_name(infile, outfile));
  if (zdc_statsfp && fclose(zdc_statsfp) != 0) {
    fprintf(stderr, "%s: statistics in zdc.stats are incomplete: %s\n", progname, strerror(errno));
    stats_missing = true;
  }
  OPENSSL_thread_stop();
  exit(stats_missing ? zdc_exit_no_stats : 0);
}
