// Symmetric cipher (AES-256-GCM on OpenSSL), hex helpers and zdFopen.
#include "zda_core/crypto.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <wx/log.h>

#include "zda_core/zda_core_testing.h"
#include "zorq_fileat.h"

namespace ZdaCore {

namespace {

// Encrypts and decrypts whole buffers under a key read from a file for each operation, turns bytes
// into hex and back, and opens regular files as stdio streams. Both public cipher calls end in Op,
// which admits one key number; Run, called from there, loads the key and works in memory, so
// nothing reaches the output stream before the cipher has succeeded. The key file and the files of
// zdFopen are opened by the same walk. The key path is shared state under a mutex.
const int kKeyId = 2;
const unsigned char kVersion = 1;
// An encrypted text is the version byte, the IV, the ciphertext and the tag, in that order: 5
// bytes of plain text become 1 + 12 + 5 + 16 = 34.
const size_t kKeyLen = 32, kIvLen = 12, kTagLen = 16;

// path opened as open(path, flags, 0600) would, but by the walk of
// zorq_fileat: links on the way only under its rule, never at the last
// name, never waiting on a FIFO. The descriptor, or -1 with errno (ELOOP
// for the walk's own refusals).
int open_by_walk(const char *path, int flags) {
  const ZorqFileatHow how = zorq_fileat_as_spelled();
  int dir = -1;
  std::string leaf;
  int rc = zorq_fileat_walk(path, how, &dir, &leaf);
  if (rc != 0) {
    errno = zorq_fileat_refused(rc) ? ELOOP : -rc;
    return -1;
  }
  int fd = zorq_fileat_openat(dir, leaf.c_str(), flags, 0600);
  close(dir);
  // The failure comes back as a negative errno in fd, so the close above cannot disturb the value
  // reported.
  if (fd < 0) {
    errno = -fd;
    return -1;
  }
  return fd;
}

std::mutex g_key_mutex;
std::string g_key_override;  // set by tests

// Returns a copy, so the path stays valid after the lock is released, even if a test changes the
// override meanwhile.
std::string KeyFile() {
  std::lock_guard<std::mutex> l(g_key_mutex);
  return g_key_override.empty() ? std::string(ZDA_CORE_KEY_FILE) : g_key_override;
}

// The installed key, or false with a log line saying what is wrong.
bool LoadKey(unsigned char key[kKeyLen]) {
  std::string path = KeyFile();
  int fd = open_by_walk(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    wxLogError("zda_core: cannot open the key file %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  struct stat st;
  const char *bad = nullptr;
  // The checks ask the open descriptor, not the path, so they concern the very file that is read
  // below. Mode 0600 or 0400 passes; 0640 fails, since 0640 & 077 is 040.
  if (fstat(fd, &st) != 0)
    bad = "cannot be examined";
  else if (!S_ISREG(st.st_mode))
    bad = "is not a regular file";
  else if (st.st_uid != geteuid() && st.st_uid != 0)
    bad = "belongs to another user";
  else if (st.st_mode & 077)
    bad = "is open to group or others";
  else if (st.st_size != static_cast<off_t>(kKeyLen))
    bad = "does not hold 32 bytes";
  size_t got = 0;
  while (!bad && got < kKeyLen) {
    ssize_t r = read(fd, key + got, kKeyLen - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0)
      bad = "cannot be read";
    else
      got += static_cast<size_t>(r);
  }
  close(fd);
  if (bad) {
    OPENSSL_cleanse(key, kKeyLen);
    wxLogError("zda_core: the key file %s %s", path.c_str(), bad);
    return false;
  }
  return true;
}

struct Ctx {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(c); }
};

// Whole-buffer operation; `out` is filled only on success.
bool Run(bool encrypt, const unsigned char *in, size_t len, std::vector<unsigned char> &out) {
  unsigned char key[kKeyLen];
  if (!LoadKey(key)) return false;
  Ctx ctx;
  bool ok = ctx.c != nullptr;
  int n = 0;
  if (encrypt) {
    out.assign(1 + kIvLen + len + kTagLen, 0);
    out[0] = kVersion;
    unsigned char *iv = out.data() + 1, *ct = iv + kIvLen;
    // Each encryption draws a new IV, because GCM loses its protection when an IV repeats under
    // one key. The cipher is set first, then the IV length, then key and IV, since the length
    // decides how much of iv is read.
    ok = ok && RAND_bytes(iv, kIvLen) == 1 &&
         EVP_EncryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_IVLEN, kIvLen, nullptr) == 1 &&
         EVP_EncryptInit_ex(ctx.c, nullptr, nullptr, key, iv) == 1;
    if (ok && len) ok = EVP_EncryptUpdate(ctx.c, ct, &n, in, static_cast<int>(len)) == 1;
    // The tag exists only after the final step. GCM adds no padding, so the tag goes exactly len
    // bytes past ct.
    ok = ok && EVP_EncryptFinal_ex(ctx.c, ct + n, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, kTagLen, ct + len) == 1;
  } else {
    // Must precede the subtraction below, which would wrap for an input under 29 bytes. It also
    // keeps in[0] from being read when the input is empty.
    if (len < 1 + kIvLen + kTagLen || in[0] != kVersion) {
      OPENSSL_cleanse(key, kKeyLen);
      wxLogError("zda_core: not an encrypted text of this core");
      return false;
    }
    size_t ctlen = len - 1 - kIvLen - kTagLen;
    const unsigned char *iv = in + 1, *ct = iv + kIvLen;
    unsigned char tag[kTagLen];
    memcpy(tag, ct + ctlen, kTagLen);
    out.assign(ctlen, 0);
    ok = ok && EVP_DecryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_IVLEN, kIvLen, nullptr) == 1 &&
         EVP_DecryptInit_ex(ctx.c, nullptr, nullptr, key, iv) == 1;
    if (ok && ctlen) ok = EVP_DecryptUpdate(ctx.c, out.data(), &n, ct, static_cast<int>(ctlen)) == 1;
    // The tag is compared in the final step. Until that succeeds the text in out is unverified, so
    // it is wiped if anything failed.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.c, out.data() + n, &n) == 1;
    if (!ok) {
      OPENSSL_cleanse(out.data(), out.size());
      out.clear();
      wxLogError("zda_core: decryption failed");
    }
  }
  OPENSSL_cleanse(key, kKeyLen);
  return ok;
}

bool Op(bool encrypt, bool alt, int key, const unsigned char *in, size_t len, wxOutputStream &out) {
  if (key != kKeyId || alt) {
    wxLogError("zda_core: no symmetric key %d%s", key, alt ? " (alternative)" : "");
    return false;
  }
  std::vector<unsigned char> res;
  bool ok = Run(encrypt, in, len, res);
  // Decrypting the text of an empty input gives an empty result, which succeeds without a write.
  if (ok && !res.empty()) {
    out.Write(res.data(), res.size());
    ok = out.LastWrite() == res.size();
  }
  OPENSSL_cleanse(res.data(), res.size());
  return ok;
}

}  // namespace

bool Crypt_SymmKeyOp(bool encrypt, bool alt, int key, wxInputStream &in, wxOutputStream &out) {
  std::vector<unsigned char> buf;
  unsigned char chunk[8192];
  while (true) {
    // Everything is collected first, because the cipher works on whole buffers and a wrong tag
    // shows only at the end.
    in.Read(chunk, sizeof chunk);
    size_t got = in.LastRead();
    buf.insert(buf.end(), chunk, chunk + got);
    wxStreamError err = in.GetLastError();
    if (err == wxSTREAM_EOF || (got == 0 && err == wxSTREAM_NO_ERROR)) break;
    if (err != wxSTREAM_NO_ERROR) {
      OPENSSL_cleanse(buf.data(), buf.size());
      OPENSSL_cleanse(chunk, sizeof chunk);
      wxLogError("zda_core: the input stream failed");
      return false;
    }
  }
  bool ok = Op(encrypt, alt, key, buf.data(), buf.size(), out);
  OPENSSL_cleanse(buf.data(), buf.size());
  OPENSSL_cleanse(chunk, sizeof chunk);
  return ok;
}

// The caller's buffer is wiped on failure too, even when the key number is refused. A null buffer
// passes only with length 0.
bool Crypt_SymmKeyOp_and_Cleanse(bool encrypt, bool alt, int key, char *buf, size_t len, wxOutputStream &out) {
  bool ok = (buf || len == 0) && Op(encrypt, alt, key, reinterpret_cast<const unsigned char *>(buf), len, out);
  if (buf && len) OPENSSL_cleanse(buf, len);
  return ok;
}

wxString toHexString(const void *bytes, size_t len, bool upperCase) {
  const char *digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  std::wstring s;
  s.resize(len * 2);
  for (size_t i = 0; i < len; ++i) {
    s[2 * i] = static_cast<wchar_t>(digits[p[i] >> 4]);
    s[2 * i + 1] = static_cast<wchar_t>(digits[p[i] & 15]);
  }
  return wxString(s);
}

wxString toHexString(const wxMemoryBuffer &bytes, bool upperCase) {
  return toHexString(bytes.GetData(), bytes.GetDataLen(), upperCase);
}

// Decodes into a local vector, so bytes keeps its content when the text is refused. Empty text is
// valid and empties bytes.
bool fromHexString(const wxString &text, wxMemoryBuffer &bytes) {
  size_t n = text.length();
  if (n % 2) return false;
  std::vector<unsigned char> out(n / 2);
  for (size_t i = 0; i < n; ++i) {
    wxUniChar c = text[i];
    unsigned v;
    if (c >= '0' && c <= '9')
      v = c.GetValue() - '0';
    else if (c >= 'a' && c <= 'f')
      v = c.GetValue() - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c.GetValue() - 'A' + 10;
    else
      return false;
    // The first digit of a pair fills the high half: "4f" stores 4 << 4 = 64, then 64 | 15 = 79.
    out[i / 2] = static_cast<unsigned char>(i % 2 ? out[i / 2] | v : v << 4);
  }
  bytes.SetDataLen(0);
  if (!out.empty()) bytes.AppendData(out.data(), out.size());
  return true;
}

FILE *zdFopen(const char *path, const char *mode) {
  if (!path || !mode || !*mode) {
    errno = EINVAL;
    return nullptr;
  }
  bool plus = strchr(mode, '+') != nullptr;
  int flags = O_NONBLOCK;
  bool truncate = false;
  switch (mode[0]) {
    case 'r': flags |= plus ? O_RDWR : O_RDONLY; break;
    case 'w':
      flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT;
      truncate = true;
      break;
    case 'a': flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
  }
  // Not O_TRUNC: the file is checked before anything in it changes.
  int fd = open_by_walk(path, flags);
  if (fd < 0) return nullptr;
  struct stat st;
  int err = 0;
  // Type and link count are tested before ftruncate, so a refused file keeps its content. A file
  // with a second hard link is refused with EMLINK. O_NONBLOCK served the opening alone and is
  // taken off before the stream is made.
  if (fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  else if (st.st_nlink != 1)
    err = EMLINK;
  else if (truncate && ftruncate(fd, 0) != 0)
    err = errno;
  else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    err = errno;
  // On success the stream owns the descriptor and fclose closes it. On failure it is still ours,
  // and errno is saved before close can change it.
  FILE *f = err ? nullptr : fdopen(fd, mode);
  if (!f) {
    if (!err) err = errno;
    close(fd);
    errno = err;
  }
  return f;
}

namespace Testing {
void SetKeyFile(const char *path) {
  std::lock_guard<std::mutex> l(g_key_mutex);
  g_key_override = path ? path : "";
}
const char *InstalledKeyFile() { return ZDA_CORE_KEY_FILE; }
}  // namespace Testing

}  // namespace ZdaCore
