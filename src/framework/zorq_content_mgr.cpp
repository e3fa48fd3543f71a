/*
 * Encrypts and decrypts memory buffers and whole files with AES-256-GCM, using one key and IV for
 * the whole process. Both come from two hexadecimal setting files and are kept in a state guarded
 * by a mutex; they are loaded on first use, or at once when a caller names other files. Each
 * operation takes its own copy of the pair and then works without the lock. The file operations
 * read the input completely, run it through the same cipher routine and either hand back the
 * buffer or write a new file that replaces the target.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "zorq_content.h"
#include "zorq_file.h"
#include "zorq_fileat.h"
#include "zorq_log.h"
#include "zorq_prefix.h"

namespace {

// AES-256 needs 32 key bytes, and 12 bytes is OpenSSL's default IV length for GCM, so the cipher
// code sets no length. The setting files therefore hold 64 and 24 digits.
const int kKeyLen = 32;
const int kIvLen = 12;

// The mutex guards all the other members. The key and iv bytes mean something only while loaded is
// true; before that they are uninitialised.
struct KeyState {
  std::mutex mu;
  bool loaded = false;
  std::string key_path, iv_path;  // empty: the installation's
  unsigned char key[kKeyLen];
  unsigned char iv[kIvLen];
  ~KeyState() {
    // OPENSSL_cleanse is used because a plain memset on memory about to go away may be optimised
    // out.
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
  }
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
KeyState &key_state() {
  static KeyState s;
  return s;
}

// Takes the oldest entry off this thread's OpenSSL error queue, so a second call for the same
// failure would give a different text.
std::string ssl_error() {
  char buf[256];
  unsigned long e = ERR_get_error();
  if (!e) return "unknown error";
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Gives 0 to 15, so 'b' and 'B' are both 11, and -1 for anything that is not a hexadecimal digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One setting file: exactly n bytes as 2n hexadecimal digits, trailing white
// space allowed. The file must be private to its owner, who must be root or
// the running user: anyone else who can read it can read every protected
// file, anyone who can write it chooses the modules a root daemon loads.
bool read_setting(const std::string &path, unsigned char *out, int n) {
  // A FIFO in its place must not keep the start-up waiting.
  struct stat st;
  std::string why;
  int fd = zorq_open_for_read(path.c_str(), &st, &why);
  // errno is looked at straight after the open, before a log call can overwrite it.
  if (fd < 0 && errno == EINVAL) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "Content cipher setting %s: not a regular file", path.c_str());
    return false;
  }
  if (fd < 0) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "Content cipher setting %s: open failed: %s", path.c_str(), why.c_str());
    return false;
  }
  bool ok = false;
  char text[256];
  ssize_t got = 0;
  // The mask covers all group and other bits: mode 0600 gives 0 and passes, 0640 gives 040 and is
  // refused.
  if ((st.st_mode & 077) != 0) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "Content cipher setting %s: accessible by group or others (mode %04o)", path.c_str(),
             static_cast<unsigned>(st.st_mode & 07777));
  } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "Content cipher setting %s: not owned by root", path.c_str());
  } else if ((got = read(fd, text, sizeof text - 1)) < 0) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "Content cipher setting %s: read failed: %s", path.c_str(), strerror(errno));
  } else {
    int len = static_cast<int>(got);
    // An editor's final newline is harmless: 64 digits and a newline read as 65 bytes and are cut
    // to 64.
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == ' ' || text[len - 1] == '\t'))
      --len;
    // The exact length is settled before decoding, so the loop never indexes past the digits that
    // were read. An empty file fails here.
    ok = len == 2 * n;
    for (int i = 0; ok && i < n; ++i) {
      // Each pair of digits makes one byte, high half first: "3f" gives 3 * 16 + 15 = 63.
      int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
      if (hi < 0 || lo < 0)
        ok = false;
      else
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    if (!ok)
      ZORQ_LOG(ZORQ_LOG_CRIT, "Content cipher setting %s: expected %d bytes as %d hexadecimal digits", path.c_str(), n,
               2 * n);
    // The digits are the key in readable form, so they are wiped from the stack too.
    OPENSSL_cleanse(text, sizeof text);
  }
  close(fd);
  return ok;
}

// Reads both settings into the state; the caller must hold the mutex. The loaded mark is dropped
// first, so after a failure no key is in force and the next use tries the files again.
bool load(KeyState &s) {
  s.loaded = false;
  std::string keyPath = s.key_path.empty() ? ContentMgr::GetKeyFilePath() : s.key_path;
  std::string ivPath = s.iv_path.empty() ? ContentMgr::GetIvFilePath() : s.iv_path;
  // Local buffers take the result because read_setting may fail with its output half written; the
  // state is touched only when both files were good.
  unsigned char key[kKeyLen], iv[kIvLen];
  bool ok = read_setting(keyPath, key, kKeyLen) && read_setting(ivPath, iv, kIvLen);
  if (ok) {
    memcpy(s.key, key, sizeof key);
    memcpy(s.iv, iv, sizeof iv);
    s.loaded = true;
  }
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
  return ok;
}

// Copies the key and IV out under the lock, loading the installation's
// settings on first use.
bool current_key(unsigned char *key, unsigned char *iv) {
  // Handing out copies keeps the lock short, and a change of key files during a long operation
  // cannot mix two keys.
  KeyState &s = key_state();
  std::lock_guard<std::mutex> g(s.mu);
  if (!s.loaded && !load(s)) return false;
  memcpy(key, s.key, kKeyLen);
  memcpy(iv, s.iv, kIvLen);
  return true;
}

// Shared routine for both directions. out needs room for len bytes, since GCM output is as long as
// its input. The log lines carry the public method's name.
bool cipher(bool encrypt, const unsigned char *data, int len, unsigned char *out, int *outLen) {
  unsigned char key[kKeyLen], iv[kIvLen];
  if (!current_key(key, iv)) return false;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  const char *fn = encrypt ? "EncryptContentAES256GCM" : "DecryptContentAES256GCM";
  bool ok = false;
  if (!ctx) {
    ZORQ_LOG_AS(ZORQ_LOG_ERR, fn, "EVP_CIPHER_CTX_new() failed: %s", ssl_error().c_str());
  } else if ((encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), NULL, key, iv)
                      : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), NULL, key, iv)) != 1) {
    if (encrypt)
      ZORQ_LOG_AS(ZORQ_LOG_ERR, fn, "EVP_EncryptInit_ex() failed: %s", ssl_error().c_str());
    else
      ZORQ_LOG_AS(ZORQ_LOG_ERR, fn, "EVP_DecryptInit_ex() failed: %s", ssl_error().c_str());
  } else {
    ok = true;
    // *outLen is read as well as written: it is the starting offset in both data and out, so
    // callers must set it to 0 to process the whole input.
    int p = *outLen;
    while (p < len) {
      // Works in steps of at most 16 bytes; an input of 40 bytes goes through as 16, 16 and 8.
      int chunk = len - p < 16 ? len - p : 16, produced = 0;
      int rc = encrypt ? EVP_EncryptUpdate(ctx, out + p, &produced, data + p, chunk)
                       : EVP_DecryptUpdate(ctx, out + p, &produced, data + p, chunk);
      // GCM is a stream mode: a step that gives nothing would never end.
      if (rc != 1 || produced <= 0) {
        if (encrypt)
          ZORQ_LOG_AS(ZORQ_LOG_ERR, fn, "EVP_EncryptUpdate() failed: %s", ssl_error().c_str());
        else
          ZORQ_LOG_AS(ZORQ_LOG_ERR, fn, "EVP_DecryptUpdate() failed: %s", ssl_error().c_str());
        ok = false;
        break;
      }
      *outLen += produced;
      p = *outLen;
    }
    if (ok) {
      // No tag is written or checked, so the final step's verdict means
      // nothing here.
      int produced = 0;
      if (encrypt)
        EVP_EncryptFinal_ex(ctx, out + p, &produced);
      else
        EVP_DecryptFinal_ex(ctx, out + p, &produced);
      *outLen += produced;
      // Drops whatever the final step queued, so that a later ssl_error does not report it for an
      // unrelated failure.
      ERR_clear_error();
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
  return ok;
}

// Reads a whole file into a new input buffer and allocates an output buffer
// of its size + 32. On failure logs under fn and frees both.
bool read_whole(const char *fn, const std::string &path, unsigned char **in, unsigned char **out, int *size) {
  *in = *out = NULL;
  // Regular files only, never through a link: the size read below is the
  // size fstat gave, so a growing file or a device never keeps the reader.
  struct stat st;
  int fd = zorq_open_for_read(path.c_str(), &st);
  // After a successful fdopen the stream owns the descriptor and fclose closes it; if fdopen
  // fails, the descriptor must be closed by hand.
  FILE *f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (!f) {
    if (fd >= 0) close(fd);
    ZORQ_LOG_AS(ZORQ_LOG_ERR, fn, "Open input file %s failed", path.c_str());
    return false;
  }
  long n = static_cast<long>(st.st_size);
  // Sizes travel as int, and 32 is added for the output buffer, so the largest accepted file is
  // 2147483615 bytes.
  if (n < 0 || n > INT_MAX - 32) {
    ZORQ_LOG_AS(ZORQ_LOG_ERR, fn, "Read input file incompletely: (%d, %d)", 0, static_cast<int>(n));
    fclose(f);
    return false;
  }
  *in = static_cast<unsigned char *>(malloc(n > 0 ? n : 1));
  if (!*in) {
    ZORQ_LOG_AS(ZORQ_LOG_ERR, fn, "Can not allocate memory for input file buffer");
    fclose(f);
    return false;
  }
  *out = static_cast<unsigned char *>(malloc(n + 32));
  if (!*out) {
    ZORQ_LOG_AS(ZORQ_LOG_ERR, fn, "Can not allocate memory for output file buffer");
    free(*in);
    *in = NULL;
    fclose(f);
    return false;
  }
  // An empty file is valid: nothing is read, and both buffers still exist because neither
  // allocation asks for zero bytes.
  size_t got = n > 0 ? fread(*in, 1, n, f) : 0;
  fclose(f);
  // A file that shrank after its size was taken, or a read error, ends here instead of passing on
  // a partly filled buffer.
  if (got != static_cast<size_t>(n)) {
    ZORQ_LOG_AS(ZORQ_LOG_ERR, fn, "Read input file incompletely: (%d, %d)", static_cast<int>(got), static_cast<int>(n));
    free(*in);
    free(*out);
    *in = *out = NULL;
    return false;
  }
  *size = static_cast<int>(n);
  return true;
}

// Carries one file through read, cipher and write. The output is opened only after the cipher
// succeeded, so a failure before that leaves the target alone.
bool file_to_file(bool encrypt, const std::string &inPath, const std::string &outPath) {
  const char *fn = encrypt ? "EncryptFile" : "DecryptFile";
  unsigned char *in, *out;
  int size = 0;
  if (!read_whole(fn, inPath, &in, &out, &size)) return false;
  int outLen = 0;
  bool ok = cipher(encrypt, in, size, out, &outLen);
  if (!ok) {
    if (encrypt)
      ZORQ_LOG_AS(ZORQ_LOG_ERR, fn, "Encrypt file content failed");
    else
      ZORQ_LOG_AS(ZORQ_LOG_ERR, fn, "Decrypt file content failed");
  } else {
    // A new file renamed into place: never written into what stands at
    // the name (a link, another user's file, a second name, a FIFO).
    ZorqFileatOutput file;
    const ZorqFileatHow how = zorq_fileat_as_spelled();
    int rc = file.open(outPath, how, 0600);
    if (rc != 0) {
      ZORQ_LOG_AS(ZORQ_LOG_ERR, fn, "Open output file %s failed: %s", outPath.c_str(), zorq_fileat_why(rc));
      ok = false;
    } else {
      size_t done = 0, want = static_cast<size_t>(outLen);
      // write may take only part of the data or be interrupted by a signal, so the loop goes on
      // from where it stopped; any other error leaves done short of want.
      while (done < want) {
        ssize_t n = write(file.fd(), out + done, want - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      // The order matters: commit is not called unless every byte was written, so a partial result
      // never replaces the target.
      if (done != want || file.commit() != 0) {
        ZORQ_LOG_AS(ZORQ_LOG_ERR, fn, "Write output file %s faield", outPath.c_str());
        ok = false;
      }
    }
  }
  // After decryption this buffer holds the plain text, so all of its size + 32 bytes are wiped
  // before release.
  if (!encrypt) OPENSSL_cleanse(out, size + 32);
  free(in);
  free(out);
  return ok;
}

}  // namespace

ContentMgr::ContentMgr() = default;
ContentMgr::~ContentMgr() = default;

ContentMgr *ContentMgr::GetInstance() {
  static ContentMgr instance;
  return &instance;
}

// No separator is added, so the directory must already end in a slash.
std::string ContentMgr::GetKeyFilePath() { return ZORQPrefix::GetInstance()->GetBinDir() + "etc/zd_am_content.key"; }

std::string ContentMgr::GetIvFilePath() { return ZORQPrefix::GetInstance()->GetBinDir() + "etc/zd_am_content.iv"; }

// Switches to other setting files and loads them at once. If that fails, the new paths stay in
// place with no key loaded, and later operations retry those paths.
bool ContentMgr::SetKeyFiles(const std::string &keyPath, const std::string &ivPath) {
  KeyState &s = key_state();
  std::lock_guard<std::mutex> g(s.mu);
  s.key_path = keyPath;
  s.iv_path = ivPath;
  return load(s);
}

// Lets a caller find out early whether the settings are usable. A pair already loaded is kept
// without reading the files again.
bool ContentMgr::LoadKey() {
  KeyState &s = key_state();
  std::lock_guard<std::mutex> g(s.mu);
  return s.loaded || load(s);
}

bool ContentMgr::EncryptContentAES256GCM(const unsigned char *data, int len, unsigned char *out, int *outLen) {
  return cipher(true, data, len, out, outLen);
}

bool ContentMgr::DecryptContentAES256GCM(const unsigned char *data, int len, unsigned char *out, int *outLen) {
  return cipher(false, data, len, out, outLen);
}

// On success the caller owns *buffer and releases it with free; *length gives the byte count, and
// no terminator is added. On failure neither output is touched.
bool ContentMgr::DecryptFileToBuffer(const std::string &path, char **buffer, int *length) {
  unsigned char *in, *out;
  int size = 0;
  if (!read_whole("DecryptFileToBuffer", path, &in, &out, &size)) return false;
  int outLen = 0;
  if (!cipher(false, in, size, out, &outLen)) {
    ZORQ_LOG_AS(ZORQ_LOG_ERR, "DecryptFileToBuffer", "Decrypt file content failed");
    free(in);
    free(out);
    return false;
  }
  free(in);
  *buffer = reinterpret_cast<char *>(out);
  *length = outLen;
  return true;
}

bool ContentMgr::DecryptFile(const std::string &inPath, const std::string &outPath) {
  return file_to_file(false, inPath, outPath);
}

bool ContentMgr::EncryptFile(const std::string &inPath, const std::string &outPath) {
  return file_to_file(true, inPath, outPath);
}
