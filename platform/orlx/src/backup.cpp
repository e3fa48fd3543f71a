// The backup container of quarantined files, all integers big-endian:
//   "ZQTN", u16 version 1,
//   u16 name length, name, u16 platform length, platform,
//   u32 mode, u8 Unicode flag, u64 backup time (seconds), u32 owner,
//   u32 group, u64 content length, u32 CRC-32 of the plain content,
//   then the content, each byte XOR 0xA5.
// The file ends right after the content; anything else is damage.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "engine.h"
#include "paths.h"
#include "zorq_fileat_lease.h"

namespace {

const uint8_t kKey = 0xA5;
const size_t kChunk = 64 * 1024;

uint32_t crc_table(int i) {
  uint32_t c = static_cast<uint32_t>(i);
  for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  return c;
}

uint32_t crc32_update(uint32_t crc, const uint8_t *p, size_t n) {
  static uint32_t table[256];
  static bool ready = [] {
    for (int i = 0; i < 256; ++i) table[i] = crc_table(i);
    return true;
  }();
  (void)ready;
  crc = ~crc;
  while (n--) crc = table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void put(std::string &s, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool write_all(int fd, const void *p, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  while (n) {
    ssize_t w = write(fd, b, n);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

struct Header {
  std::string name, platform;
  uint32_t mode = 0;
  uint8_t unicode = 0;
  uint64_t time = 0;
  uint32_t owner = 0, group = 0;
  uint64_t length = 0;
  uint32_t crc = 0;
  uint64_t content_at = 0;  // where the content starts
};

// Reads and checks the header; the file must end right after the content.
int read_header(int fd, Header *h) {
  struct stat st;
  if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) return NQ_ERR_FORMAT;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t at = 0;
  auto get = [&](void *out, size_t n) {
    if (size - at < n) return false;
    if (zorq_fileat_pread_waiting(fd, out, n, at) != static_cast<ssize_t>(n)) return false;
    at += n;
    return true;
  };
  auto num = [&](uint64_t *v, int bytes) {
    uint8_t b[8];
    if (!get(b, bytes)) return false;
    *v = 0;
    for (int i = 0; i < bytes; ++i) *v = *v << 8 | b[i];
    return true;
  };
  auto text = [&](std::string *s) {
    uint64_t n;
    if (!num(&n, 2) || size - at < n) return false;
    s->resize(n);
    return n == 0 || get(&(*s)[0], n);
  };
  char magic[4];
  uint64_t version, mode, unicode, time, owner, group, length, crc;
  if (!get(magic, 4) || memcmp(magic, "ZQTN", 4) || !num(&version, 2) || version != 1 || !text(&h->name) ||
      !text(&h->platform) || !num(&mode, 4) || !num(&unicode, 1) || !num(&time, 8) || !num(&owner, 4) ||
      !num(&group, 4) || !num(&length, 8) || !num(&crc, 4))
    return NQ_ERR_FORMAT;
  if (size - at != length) return NQ_ERR_FORMAT;
  h->mode = static_cast<uint32_t>(mode);
  h->unicode = static_cast<uint8_t>(unicode);
  h->time = time;
  h->owner = static_cast<uint32_t>(owner);
  h->group = static_cast<uint32_t>(group);
  h->length = length;
  h->crc = static_cast<uint32_t>(crc);
  h->content_at = at;
  return 0;
}

// Decodes the content, checking it, and writes it to out_fd (or only
// checks it when out_fd is -1).
int decode(int fd, const Header &h, int out_fd) {
  std::vector<uint8_t> buf(kChunk);
  uint64_t at = h.content_at, left = h.length;
  uint32_t crc = 0;
  while (left) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    if (zorq_fileat_pread_waiting(fd, buf.data(), n, at) != static_cast<ssize_t>(n)) return NQ_ERR_READ;
    for (size_t i = 0; i < n; ++i) buf[i] ^= kKey;
    crc = crc32_update(crc, buf.data(), n);
    if (out_fd >= 0 && !write_all(out_fd, buf.data(), n)) return NQ_ERR_WRITE;
    at += n;
    left -= n;
  }
  return crc == h.crc ? 0 : NQ_ERR_FORMAT;
}

}  // namespace

// Definitions of the interface (C linkage from its header).

namespace {

// Writes the container of the content of in (from offset 0) to a new
// destination; the header carries name and the attributes given.
int encode(int in, const std::string &given, uint32_t mode, uint32_t owner, uint32_t group, const char *destination) {
  // A new file in the held directory; removed there when it cannot be
  // finished.
  int dir = -1;
  std::string leaf;
  if (orlx::held_parent(destination, &dir, &leaf) != 0) return NQ_ERR_OPEN;
  int out = zorq_fileat_openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (out < 0) {
    close(dir);
    return NQ_ERR_OPEN;
  }
  struct utsname u;
  std::string platform = uname(&u) == 0 ? u.sysname : "unknown";
  std::string name = given;
  if (name.size() > 0xFFFF) name.resize(0xFFFF);
  std::string hd = "ZQTN";
  put(hd, 1, 2);
  put(hd, name.size(), 2);
  hd += name;
  put(hd, platform.size(), 2);
  hd += platform;
  put(hd, mode, 4);
  put(hd, 1, 1);  // names are UTF-8
  put(hd, static_cast<uint64_t>(time(nullptr)), 8);
  put(hd, owner, 4);
  put(hd, group, 4);
  const size_t length_at = hd.size();
  put(hd, 0, 8);  // length and checksum, filled in at the end
  put(hd, 0, 4);
  int rc = fchmod(out, 0600) == 0 && write_all(out, hd.data(), hd.size()) ? 0 : NQ_ERR_WRITE;
  std::vector<uint8_t> buf(kChunk);
  uint64_t length = 0;
  uint32_t crc = 0;
  while (rc == 0) {
    // The source is non-blocking (opened so, or the caller's file object's).
    ssize_t n = zorq_fileat_pread_waiting(in, buf.data(), buf.size(), length);
    if (n < 0) rc = NQ_ERR_READ;
    if (n <= 0) break;
    crc = crc32_update(crc, buf.data(), static_cast<size_t>(n));
    for (ssize_t i = 0; i < n; ++i) buf[i] ^= kKey;
    if (!write_all(out, buf.data(), static_cast<size_t>(n))) rc = NQ_ERR_WRITE;
    length += static_cast<uint64_t>(n);
  }
  if (rc == 0) {
    std::string tail;
    put(tail, length, 8);
    put(tail, crc, 4);
    if (pwrite(out, tail.data(), tail.size(), static_cast<off_t>(length_at)) != static_cast<ssize_t>(tail.size()))
      rc = NQ_ERR_WRITE;
  }
  if (close(out) != 0 && rc == 0) rc = NQ_ERR_WRITE;
  if (rc != 0) unlinkat(dir, leaf.c_str(), 0);  // no half container stays
  close(dir);
  return rc;
}

}  // namespace

int NQEncBackupFile(const char *source, const char *destination) {
  ORLX_CALL("NQEncBackupFile", "%s, %s", source ? source : "(null)", destination ? destination : "(null)");
  if (!source || !destination) return call_.Ret(NQ_ERR_INVALID_PARAM);
  int in = orlx::open_by_walk(source, O_RDONLY | O_NONBLOCK);
  if (in < 0) return call_.Ret(NQ_ERR_OPEN);
  struct stat st;
  if (fstat(in, &st) < 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return call_.Ret(NQ_ERR_OPEN);
  }
  int rc = encode(in, source, st.st_mode, st.st_uid, st.st_gid, destination);
  close(in);
  return call_.Ret(rc);
}

int NQEncBackupFileFD(const NQBACKUPSOURCE *source, const char *destination) {
  ORLX_CALL("NQEncBackupFileFD", "%d, %s, %s", source ? source->bs_Fd : -1,
            source && source->bs_Name ? source->bs_Name : "(null)", destination ? destination : "(null)");
  if (!source || !source->bs_Name || !destination || source->bs_Fd < 0) return call_.Ret(NQ_ERR_INVALID_PARAM);
  if (source->bs_Size != sizeof(NQBACKUPSOURCE)) return call_.Ret(NQ_ERR_BAD_SIZE);
  struct stat st;
  if (fstat(source->bs_Fd, &st) < 0 || !S_ISREG(st.st_mode)) return call_.Ret(NQ_ERR_OPEN);
  return call_.Ret(
      encode(source->bs_Fd, source->bs_Name, source->bs_Mode, source->bs_Owner, source->bs_Group, destination));
}

int NQGetBackupFileInfo(const char *backup, NQBACKUPINFO *info) {
  ORLX_CALL("NQGetBackupFileInfo", "%s", backup ? backup : "(null)");
  if (!backup || !info) return call_.Ret(NQ_ERR_INVALID_PARAM);
  int fd = orlx::open_by_walk(backup, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return call_.Ret(NQ_ERR_OPEN);
  Header h;
  int rc = read_header(fd, &h);
  close(fd);
  if (rc < 0) return call_.Ret(rc);
  memset(info, 0, sizeof *info);
  info->bi_IsUnicode = h.unicode;
  info->bi_BackupTime = static_cast<uint32_t>(h.time);
  snprintf(info->bi_FileName, sizeof info->bi_FileName, "%s", h.name.c_str());
  snprintf(info->bi_PlatformName, sizeof info->bi_PlatformName, "%s", h.platform.c_str());
  info->bi_FileAttrib = static_cast<long>(h.mode);
  info->bi_Owner = h.owner;
  info->bi_Group = h.group;
  return call_.Ret(0);
}

int NQRestoreFile(const char *backup, const char *target) {
  ORLX_CALL("NQRestoreFile", "%s, %s", backup ? backup : "(null)", target ? target : "(null)");
  if (!backup || !target) return call_.Ret(NQ_ERR_INVALID_PARAM);
  int fd = orlx::open_by_walk(backup, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return call_.Ret(NQ_ERR_OPEN);
  Header h;
  // A damaged container is found before the target is touched.
  int rc = read_header(fd, &h);
  if (rc == 0) rc = decode(fd, h, -1);
  if (rc == 0) {
    // A new file only: never through a link, never over an existing
    // file, made and (half written) removed in the held directory.
    int dir = -1;
    std::string leaf;
    int out = orlx::held_parent(target, &dir, &leaf) == 0
                  ? zorq_fileat_openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, 0600)
                  : -1;
    if (out < 0) {
      rc = NQ_ERR_OPEN;
    } else {
      rc = decode(fd, h, out);
      if (rc == 0 && fchmod(out, h.mode & 0777) != 0) rc = NQ_ERR_WRITE;
      if (close(out) != 0 && rc == 0) rc = NQ_ERR_WRITE;
      if (rc != 0) unlinkat(dir, leaf.c_str(), 0);  // what it created, half written
    }
    if (dir >= 0) close(dir);
  }
  close(fd);
  return call_.Ret(rc);
}
