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

// Same bytes in both names of dir, or neither exists. A ".dat" that is no
// regular file (a link, a directory) is never the same.
bool SameFiles(int dir, const char *a, const char *b) {
  int fa = zorq_fileat_openat(dir, a, O_RDONLY | O_NONBLOCK);
  int fb = zorq_fileat_openat(dir, b, O_RDONLY | O_NONBLOCK);
  bool same;
  if (fa < 0 || fb < 0) {
    struct stat st;
    same = fa < 0 && fb < 0 && fstatat(dir, a, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
           fstatat(dir, b, &st, AT_SYMLINK_NOFOLLOW) != 0;
  } else {
    struct stat sa, sb;
    same = fstat(fa, &sa) == 0 && fstat(fb, &sb) == 0 && S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) &&
           sa.st_size == sb.st_size;
    char ba[1024], bb[1024];
    while (same) {
      ssize_t ra = read(fa, ba, sizeof ba), rb = read(fb, bb, sizeof bb);
      if (ra < 0 || rb < 0 || ra != rb || memcmp(ba, bb, static_cast<size_t>(ra)) != 0) same = false;
      if (ra <= 0) break;
    }
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return same;
}

const char *LastName(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The list written to tmp and moved over dat, both names of the directory
// the walk holds (dat's): the file is opened there never through a link,
// never a FIFO or a second name, and renamed or removed there.
int WriteIn(int dir, const char *tmp_path, const char *dat_path, const std::vector<brisel_config> &entries,
            int *changed) {
  const char *tmp = LastName(tmp_path), *dat = LastName(dat_path);
  int32_t n = static_cast<int32_t>(entries.size());
  if (n != 0) {
    // No link followed; a new file is private.
    int fd = zorq_fileat_openat(dir, tmp, O_WRONLY | O_CREAT, 0600);
    struct stat st;
    if (fd >= 0) {
      int bad = fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : st.st_nlink != 1 ? EMLINK : 0;
      if (bad) {
        close(fd);
        fd = -bad;
      }
    }
    if (fd >= 0 && ftruncate(fd, 0) != 0) {
      int e = errno;
      close(fd);
      fd = -e;
    }
    if (fd < 0) {
      int e = -fd;
      ZORQ_LOG(ZORQ_LOG_ERR, "[%s] Open file %s failed: %s(%d)", kWrite, tmp_path,
               e == EINVAL ? "not a regular file" : strerror(e), e);
      return -e;
    }
    int e = 0;
    if (!WriteAll(fd, &n, sizeof n)) {
      e = errno;
      ZORQ_LOG(ZORQ_LOG_ERR, "[%s] Write count to file %s failed: %s(%d)", kWrite, tmp_path, strerror(e), e);
    } else if (!WriteAll(fd, entries.data(), entries.size() * sizeof(brisel_config))) {
      e = errno;
      ZORQ_LOG(ZORQ_LOG_ERR, "[%s] Write entry to file %s failed: %s(%d)", kWrite, tmp_path, strerror(e), e);
    } else if (fsync(fd) != 0) {
      // A full disk may only show here or at close; the cut file must not
      // replace the list in use.
      e = errno;
      ZORQ_LOG(ZORQ_LOG_ERR, "[%s] Write entry to file %s failed: %s(%d)", kWrite, tmp_path, strerror(e), e);
    }
    if (close(fd) != 0 && e == 0) {
      e = errno;
      ZORQ_LOG(ZORQ_LOG_ERR, "[%s] Write entry to file %s failed: %s(%d)", kWrite, tmp_path, strerror(e), e);
    }
    if (e != 0) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[%s] Write %s failed, delete it.", kWrite, tmp_path);
      unlinkat(dir, tmp, 0);
      return -e;
    }
  } else if (unlinkat(dir, tmp, 0) == 0) {
    // A ".tmp" left by a crash would otherwise be compared with ".dat".
    ZORQ_LOG(ZORQ_LOG_NOTICE, "[%s] Removed the stale %s", kWrite, tmp_path);
  }

  if (!SameFiles(dir, tmp, dat)) {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "[%s] Write %d entries successfully, move %s to %s", kWrite, n, tmp_path, dat_path);
    if (n != 0) {
      if (renameat(dir, tmp, dir, dat) != 0) {
        int e = errno;
        ZORQ_LOG(ZORQ_LOG_ERR, "[%s] Rename %s to %s failed: %s(%d)", kWrite, tmp_path, dat_path, strerror(e), e);
        unlinkat(dir, tmp, 0);
        return 0;
      }
    } else if (unlinkat(dir, dat, 0) != 0 && errno != ENOENT) {
      int e = errno;
      ZORQ_LOG(ZORQ_LOG_ERR, "[%s] Remove %s failed: %s(%d)", kWrite, dat_path, strerror(e), e);
      return 0;
    }
    *changed = 1;
  } else {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "[%s] Write %d entries successfully, but no update", kWrite, n);
    unlinkat(dir, tmp, 0);
  }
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

void convert_brisel_list_config(CAmGlobalConfig &doc, int *changed) {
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
  write_brisel_list_data("BriselListCDF.tmp", "BriselListCDF.dat", cdf, changed);
  write_brisel_list_data("BriselListUDF.tmp", "BriselListUDF.dat", udf, changed);
}
