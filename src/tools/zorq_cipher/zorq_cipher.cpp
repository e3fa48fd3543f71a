// zorq_cipher enc|dec IN OUT over the content cipher, and keygen to make a
// new pair of key settings.
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "zorq_content.h"
#include "zorq_fileat.h"
#include "zorq_log.h"

namespace {

void usage() {
  fprintf(stderr,
          "Usage: zorq_cipher [-k keyfile -i ivfile] enc|dec IN OUT\n"
          "       zorq_cipher keygen KEYFILE IVFILE\n"
          "Without -k/-i the installation's settings are used:\n  %s\n  %s\n",
          ContentMgr::GetKeyFilePath().c_str(), ContentMgr::GetIvFilePath().c_str());
}

// The directory of path's last name, held by the walk of zorq_fileat (a
// link on the way only under its rule); 0 or the walk's code.
int held_parent(const char *path, int *dir, std::string *leaf) {
  return zorq_fileat_open_parent_here(path, dir, leaf);
}

// Whether something stands at path's last name (not followed).
bool exists(const char *path) {
  int dir = -1;
  std::string leaf;
  if (held_parent(path, &dir, &leaf) != 0) return false;
  struct stat st;
  bool there = fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  close(dir);
  return there;
}

void remove_name(const char *path) {
  int dir = -1;
  std::string leaf;
  if (held_parent(path, &dir, &leaf) != 0) return;
  unlinkat(dir, leaf.c_str(), 0);
  close(dir);
}

// Writes n fresh random bytes as hexadecimal digits into a new file that
// only its owner may read; an existing file is left alone.
int write_new_setting(const char *path, int n) {
  unsigned char raw[32];
  char hex[2 * sizeof raw + 2];
  if (RAND_bytes(raw, n) != 1) {
    fprintf(stderr, "zorq_cipher: no random bytes for %s\n", path);
    return -1;
  }
  for (int i = 0; i < n; ++i) snprintf(hex + 2 * i, 3, "%02x", raw[i]);
  hex[2 * n] = '\n';
  OPENSSL_cleanse(raw, sizeof raw);
  int dir = -1;
  std::string leaf;
  int rc = held_parent(path, &dir, &leaf);
  if (rc != 0) {
    OPENSSL_cleanse(hex, sizeof hex);
    fprintf(stderr, "zorq_cipher: cannot create %s: %s\n", path, zorq_fileat_why(rc));
    return -1;
  }
  int fd = openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    close(dir);
    OPENSSL_cleanse(hex, sizeof hex);
    if (e == EEXIST) return 0;
    fprintf(stderr, "zorq_cipher: cannot create %s: %s\n", path, strerror(e));
    return -1;
  }
  ssize_t w = write(fd, hex, 2 * n + 1);
  OPENSSL_cleanse(hex, sizeof hex);
  if (w != 2 * n + 1 || fsync(fd) != 0 || close(fd) != 0) {
    fprintf(stderr, "zorq_cipher: cannot write %s\n", path);
    unlinkat(dir, leaf.c_str(), 0);
    close(dir);
    return -1;
  }
  close(dir);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Errors of the cipher reach the terminal through GLib's own output.
  zorq_log_mask = 0x1f;
  std::string key, iv;
  int opt;
  while ((opt = getopt(argc, argv, "k:i:h")) != -1) {
    if (opt == 'k') {
      key = optarg;
    } else if (opt == 'i') {
      iv = optarg;
    } else {
      usage();
      return opt == 'h' ? 0 : 2;
    }
  }
  if (argc - optind != 3) {
    usage();
    return 2;
  }
  std::string cmd = argv[optind];
  const char *a = argv[optind + 1], *b = argv[optind + 2];
  if (cmd == "keygen") {
    // The key file and the IV file go together: one without the other
    // would encipher under a pair nobody kept.
    bool had_key = exists(a), had_iv = exists(b);
    if (had_key != had_iv) {
      fprintf(stderr, "zorq_cipher: %s exists without %s\n", had_key ? a : b, had_key ? b : a);
      return 1;
    }
    if (write_new_setting(a, 32) != 0) return 1;
    if (write_new_setting(b, 12) != 0) {
      if (!had_key) remove_name(a);
      return 1;
    }
    return 0;
  }
  if (cmd != "enc" && cmd != "dec") {
    usage();
    return 2;
  }
  ContentMgr *cm = ContentMgr::GetInstance();
  if (key.empty() != iv.empty()) {
    fprintf(stderr, "zorq_cipher: -k and -i go together\n");
    return 2;
  }
  bool keyed = key.empty() ? cm->LoadKey() : cm->SetKeyFiles(key, iv);
  if (!keyed) {
    fprintf(stderr, "zorq_cipher: no valid key settings\n");
    return 1;
  }
  bool ok = cmd == "enc" ? cm->EncryptFile(a, b) : cm->DecryptFile(a, b);
  if (!ok) {
    fprintf(stderr, "zorq_cipher: %s %s -> %s failed\n", cmd.c_str(), a, b);
    return 1;
  }
  return 0;
}
