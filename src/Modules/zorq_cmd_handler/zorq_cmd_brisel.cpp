// The suspicious-object list files that scan control hands to the engine:
// "BriselListCDF" (source type 0) and "BriselListUDF" (the others).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "zorq_cmd_action.h"
#include "zorq_cmd_brisel.h"
#include "zorq_fileat.h"
#include "zorq_log.h"

using namespace ZdaPluginAm;

namespace {

const char kWrite[] = "write_brisel_list_data";
const char kConvert[] = "convert_brisel_list_config";

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Digit by digit up to the first non-digit: no sign, blank or "0x".
uint32_t ReadCrc(const wxString &s) {
  uint32_t v = 0;
  for (size_t i = 0; i < s.length(); ++i) {
    int d = HexDigit(static_cast<wchar_t>(s[i].GetValue()));
    if (d < 0) break;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

void ReadSha1(const wxString &s, uint8_t out[20]) {
  for (size_t i = 0; i < 40; ++i) {
    int d = i < s.length() ? HexDigit(static_cast<wchar_t>(s[i].GetValue())) : -1;
    if (d < 0) d = 0;
    out[i / 2] = static_cast<uint8_t>(i % 2 ? out[i / 2] | d : d << 4);
  }
}

// Whole write; false with errno set.
bool WriteAll(int fd, const void *p, size_t n) {
  const char *c = static_cast<const char *>(p);
  while (n) {
    ssize_t w = write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Whether dat of dir is a regular file holding exactly bytes. A ".dat"
// that is no regular file (a link, a directory) is never the same.
bool SameAsFile(int dir, const char *dat, const std::string &bytes) {
  int fd = zorq_fileat_openat(dir, dat, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(bytes.size());
  char buf[1024];
  for (size_t at = 0; same && at < bytes.size();) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    same = r > 0 && static_cast<size_t>(r) <= bytes.size() - at &&
           memcmp(buf, bytes.data() + at, static_cast<size_t>(r)) == 0;
    if (same) at += static_cast<size_t>(r);
  }
  close(fd);
  return same;
}

const char *LastName(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// A ".tmp" of the earlier way of writing, left by a crash: removed when it
// is root's own file of one name, never followed or emptied.
void RemoveStaleTmp(int dir, const char *tmp, const char *tmp_path) {
  struct stat st;
  if (fstatat(dir, tmp, &st, AT_SYMLINK_NOFOLLOW) != 0 || zorq_fileat_output_place(&st) != 0) return;
  if (unlinkat(dir, tmp, 0) == 0) ZORQ_LOG(ZORQ_LOG_NOTICE, "[%s] Removed the stale %s", kWrite, tmp_path);
}

// The lines name the new file by its ".tmp" name of old.
// The list written as dat, whose directory the walk holds (dir): through
// the resolver's one output, a new file of its own name there, renamed over
// dat only when the bytes differ. What stands at dat is never written into:
// a link, a FIFO, a second name or another user's file refuses the write.
int WriteIn(int dir, const char *tmp_path, const char *dat_path, const std::vector<brisel_config> &entries,
            int *changed) {
  const char *tmp = LastName(tmp_path), *dat = LastName(dat_path);
  RemoveStaleTmp(dir, tmp, tmp_path);
  int32_t n = static_cast<int32_t>(entries.size());
  if (n == 0) {
    struct stat st;
    if (fstatat(dir, dat, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      ZORQ_LOG(ZORQ_LOG_NOTICE, "[%s] Write %d entries successfully, but no update", kWrite, n);
      return 0;
    }
    ZORQ_LOG(ZORQ_LOG_NOTICE, "[%s] Write %d entries successfully, move %s to %s", kWrite, n, tmp_path, dat_path);
    if (unlinkat(dir, dat, 0) != 0 && errno != ENOENT) {
      int e = errno;
      ZORQ_LOG(ZORQ_LOG_ERR, "[%s] Remove %s failed: %s(%d)", kWrite, dat_path, strerror(e), e);
      return -e;
    }
    *changed = 1;
    return 0;
  }
  std::string bytes(reinterpret_cast<const char *>(&n), sizeof n);
  bytes.append(reinterpret_cast<const char *>(entries.data()), entries.size() * sizeof(brisel_config));
  ZorqFileatOutput out;
  int rc = out.open(dat_path, zorq_fileat_as_spelled(), 0600);
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[%s] Open file %s failed: %s(%d)", kWrite, dat_path, zorq_fileat_why(rc), -rc);
    return zorq_fileat_refused(rc) ? -ELOOP : rc;
  }
  int e = 0;
  if (!WriteAll(out.fd(), bytes.data(), sizeof n)) {
    e = errno;
    ZORQ_LOG(ZORQ_LOG_ERR, "[%s] Write count to file %s failed: %s(%d)", kWrite, tmp_path, strerror(e), e);
  } else if (!WriteAll(out.fd(), bytes.data() + sizeof n, bytes.size() - sizeof n)) {
    e = errno;
    ZORQ_LOG(ZORQ_LOG_ERR, "[%s] Write entry to file %s failed: %s(%d)", kWrite, tmp_path, strerror(e), e);
  }
  if (e != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[%s] Write %s failed, delete it.", kWrite, tmp_path);
    return -e;  // the new file goes with out
  }
  if (SameAsFile(dir, dat, bytes)) {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "[%s] Write %d entries successfully, but no update", kWrite, n);
    return 0;
  }
  ZORQ_LOG(ZORQ_LOG_NOTICE, "[%s] Write %d entries successfully, move %s to %s", kWrite, n, tmp_path, dat_path);
  // A full disk may only show at the sync of the commit: the cut file never
  // replaces the list in use.
  rc = out.commit();
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[%s] Rename %s to %s failed: %s(%d)", kWrite, tmp_path, dat_path, zorq_fileat_why(rc), -rc);
    return zorq_fileat_refused(rc) ? -ELOOP : rc;
  }
  *changed = 1;
  return 0;
}

}  // namespace

// tmp lies beside dat (the working directory's names in the product).
int write_brisel_list_data(const char *tmp, const char *dat, const std::vector<brisel_config> &entries, int *changed) {
  const ZorqFileatHow how = zorq_fileat_as_spelled();
  int dir = -1;
  std::string leaf;
  int rc = zorq_fileat_walk(dat, how, &dir, &leaf);
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[%s] Open file %s failed: %s(%d)", kWrite, tmp, zorq_fileat_why(rc), -rc);
    return zorq_fileat_refused(rc) ? -ELOOP : rc;
  }
  rc = WriteIn(dir, tmp, dat, entries, changed);
  close(dir);
  return rc;
}

bool convert_brisel_list_config(CAmGlobalConfig &doc, int *changed) {
  CAmSuspiciousObjects &objs = doc.SuspiciousObjects;
  ZORQ_LOG(ZORQ_LOG_NOTICE, "[%s] Total SuspiciousObjects entries is %d", kConvert, static_cast<int>(objs.size()));
  std::vector<brisel_config> cdf, udf;
  for (size_t i = 0; i < objs.size(); ++i) {
    CAmSuspiciousObject &o = *objs.at(i);
    brisel_config e;
    memset(&e, 0, sizeof e);
    e.filter_crc = ReadCrc(o.filterCRC);
    e.source_type = o.sourceType;
    e.detected_action = zorq_agent_action_to_scan(o.detectedAction);
    e.expire_time = o.expireTime;
    ReadSha1(o.sha1, e.sha1);
    wxScopedCharBuffer name = o.ruleName.utf8_str();
    memcpy(e.rule_name, name.data(), name.length() < 16 ? name.length() : 16);
    ZORQ_LOG(ZORQ_LOG_DEBUG,
             "[%s] RuleName=%s FilterCRC=%s, SHA1=%s, DetectedAction=%d, SourceType=%d, ExpireTime=%lld", kConvert,
             e.rule_name, static_cast<const char *>(o.filterCRC.utf8_str()),
             static_cast<const char *>(o.sha1.utf8_str()), e.detected_action, e.source_type,
             static_cast<long long>(e.expire_time));
    (e.source_type == 0 ? cdf : udf).push_back(e);
  }
  // Both are written, whatever the first gave.
  bool ok = write_brisel_list_data("BriselListCDF.tmp", "BriselListCDF.dat", cdf, changed) == 0;
  ok = write_brisel_list_data("BriselListUDF.tmp", "BriselListUDF.dat", udf, changed) == 0 && ok;
  return ok;
}
