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
#include <deque>
#include <string>

#include "cfg_parse.h"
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

static void open_stats() {
  int fd = open("zdc.stats", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (fchmod(fd, 0600) != 0) {
    close(fd);
    return;
  }
  zdc_statsfp = fdopen(fd, "w");
  if (!zdc_statsfp) close(fd);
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

// A directory on the way to the output, held open so that what was checked
// is what gets used. One that may be searched but not read is kept by its
// path instead.
class dir_ref {
 public:
  dir_ref() = default;
  dir_ref(const dir_ref &) = delete;
  dir_ref &operator=(const dir_ref &) = delete;
  ~dir_ref() { reset(-1, std::string()); }

  bool open_start(bool root) {
    int fd = open(root ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno != EACCES) return false;
    reset(fd, root ? "/" : fd < 0 ? "." : "");
    return true;
  }
  // Into the subdirectory name (which was seen not to be a link).
  bool enter(const std::string &name) {
    std::string path = join(name);
    int fd = openat(at(), arg(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno != EACCES) return false;
    reset(fd, path);
    return true;
  }
  void take(dir_ref &other) {
    reset(other.fd_, other.path_);
    other.fd_ = -1;
  }
  void copy_from(const dir_ref &other) { reset(other.fd_ >= 0 ? dup(other.fd_) : -1, other.path_); }
  bool valid() const { return fd_ >= 0 || !path_.empty(); }
  void clear() { reset(-1, std::string()); }

  int at() const { return fd_ >= 0 ? fd_ : AT_FDCWD; }
  std::string arg(const std::string &name) const { return fd_ >= 0 ? name : join(name); }
  std::string join(const std::string &name) const {
    if (path_.empty()) return name;
    return path_ == "/" ? "/" + name : path_ + "/" + name;
  }
  int stat_self(struct stat *st) const { return fd_ >= 0 ? fstat(fd_, st) : stat(path_.c_str(), st); }

 private:
  void reset(int fd, const std::string &path) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
    path_ = path;
  }
  int fd_ = -1;
  std::string path_;
};

// The kernel's rule for protected links: in a sticky or world-writable
// directory only a link of the caller or of the directory's owner is
// followed, so that nobody can plant one for root to write through.
static bool may_follow(const dir_ref &dir, const struct stat &link) {
  struct stat d;
  if (dir.stat_self(&d) != 0) return false;
  if (!(d.st_mode & (S_ISVTX | S_IWOTH))) return true;
  return link.st_uid == geteuid() || link.st_uid == d.st_uid;
}

static bool read_link(const dir_ref &dir, const std::string &name, std::string &target) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlinkat(dir.at(), dir.arg(name).c_str(), &buf[0], buf.size());
    if (n < 0) return false;
    if (size_t(n) < buf.size()) {
      target.assign(buf, 0, size_t(n));
      return true;
    }
    if (buf.size() >= 65536) {
      errno = ENAMETOOLONG;
      return false;
    }
    buf.resize(buf.size() * 2);
  }
}

// Where the output goes: a name in a directory, reached one name at a time.
// A regular file (or none yet) is replaced through a temporary file in that
// directory, so a failed write keeps the old one; a link is followed (as
// may_follow allows) and the file it names is replaced, so the link stays;
// anything else (a device, a FIFO) is written in place.
struct output_target {
  dir_ref dir;
  std::string name;
  bool replace = true;
  bool follow_last = false;  // open name as a link the kernel alone can follow
  int err = 0;
  std::string refused;  // the link that was not followed
};

static void split_into(const std::string &path, std::deque<std::string> &rest) {
  std::deque<std::string> parts;
  size_t a = 0;
  while (a <= path.size()) {
    size_t b = path.find('/', a);
    if (b == std::string::npos) b = path.size();
    if (b > a) parts.push_back(path.substr(a, b - a));
    a = b + 1;
  }
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

static void resolve_output(const std::string &out, output_target &t) {
  std::deque<std::string> rest;
  split_into(out, rest);
  if (rest.empty() || !t.dir.open_start(!out.empty() && out[0] == '/')) {
    t.err = out.empty() ? ENOENT : rest.empty() ? EISDIR : errno;
    return;
  }
  // The last link whose target names nothing but the kernel still reaches
  // something that is no file (/dev/stdout to "pipe:[...]").
  dir_ref magic;
  std::string magic_name;
  for (int hops = 0; !rest.empty();) {
    const std::string name = rest.front();
    rest.pop_front();
    const bool last = rest.empty();
    struct stat st;
    if (fstatat(t.dir.at(), t.dir.arg(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      t.err = errno;
      if (t.err != ENOENT || !last) return;
      t.err = 0;
      if (magic.valid()) {
        t.dir.take(magic);
        t.name = magic_name;
        t.replace = false;
        t.follow_last = true;
      } else {
        t.name = name;
      }
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!may_follow(t.dir, st)) {
        t.refused = t.dir.join(name);
        t.err = EACCES;
        return;
      }
      std::string target;
      if (++hops > 40) {
        t.err = ELOOP;
        return;
      }
      if (!read_link(t.dir, name, target)) {
        t.err = errno;
        return;
      }
      if (target.empty()) {
        t.err = ENOENT;
        return;
      }
      magic.clear();
      struct stat ts;
      if (last && target.find('/') == std::string::npos && fstatat(t.dir.at(), t.dir.arg(name).c_str(), &ts, 0) == 0 &&
          !S_ISREG(ts.st_mode) && !S_ISDIR(ts.st_mode)) {
        magic.copy_from(t.dir);
        magic_name = name;
      }
      split_into(target, rest);
      if (target[0] == '/' && !t.dir.open_start(true)) {
        t.err = errno;
        return;
      }
      continue;
    }
    if (last) {
      t.name = name;
      t.replace = S_ISREG(st.st_mode);
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      t.err = ENOTDIR;
      return;
    }
    if (!t.dir.enter(name)) {
      t.err = errno;
      return;
    }
  }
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

// A new file of its own in the directory, never one that was there.
static int create_temp(const dir_ref &dir, std::string &name) {
  static const char digits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t x = uint64_t(ts.tv_nsec) ^ uint64_t(ts.tv_sec) << 20 ^ uint64_t(getpid()) << 40;
  for (int tries = 0; tries < 100; tries++) {
    name = ".zdc.";
    for (int k = 0; k < 6; k++) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      name += digits[(x >> 33) % 62];
    }
    int fd = openat(dir.at(), dir.arg(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

static void write_output(zdx_config *cfg, const std::string &out) {
  output_target t;
  resolve_output(out, t);
  if (t.err) {
    if (!t.refused.empty())
      fprintf(stderr, "%s: not following %s: a link of another user in a sticky or world-writable directory\n",
              progname, t.refused.c_str());
    fprintf(stderr, "can't open %s for writing: %s\n", out.c_str(), strerror(t.err));
    exit(1);
  }
  if (!t.replace) {
    // Written through an anonymous image first: the writer goes back to
    // put the digest into the header.
    int fd = openat(t.dir.at(), t.dir.arg(t.name).c_str(), O_WRONLY | O_CLOEXEC | (t.follow_last ? 0 : O_NOFOLLOW));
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
  int fd = create_temp(t.dir, tmp);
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
  if (zdc_statsfp) fclose(zdc_statsfp);
  OPENSSL_thread_stop();
  exit(0);
}
