// The suspicious-object list files that scan control hands to the engine:
// "BriselListCDF" (source type 0) and "BriselListUDF" (the others).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zorq_cmd_action.h"
#include "zorq_cmd_brisel.h"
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

// Same bytes in both, or neither exists. A ".dat" that is no regular file
// (a link, a directory) is never the same.
bool SameFiles(const char *a, const char *b) {
  int fa = open(a, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  int fb = open(b, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  bool same;
  if (fa < 0 || fb < 0) {
    same = fa < 0 && fb < 0 && access(a, F_OK) != 0 && access(b, F_OK) != 0;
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

}  // namespace

int write_brisel_list_data(const char *tmp, const char *dat, const std::vector<brisel_config> &entries, int *changed) {
  int32_t n = static_cast<int32_t>(entries.size());
  if (n != 0) {
    // No link followed; a new file is private.
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      int e = errno;
      ZORQ_LOG(ZORQ_LOG_ERR, "[%s] Open file %s failed: %s(%d)", kWrite, tmp, strerror(e), e);
      return -e;
    }
    int e = 0;
    if (!WriteAll(fd, &n, sizeof n)) {
      e = errno;
      ZORQ_LOG(ZORQ_LOG_ERR, "[%s] Write count to file %s failed: %s(%d)", kWrite, tmp, strerror(e), e);
    } else if (!WriteAll(fd, entries.data(), entries.size() * sizeof(brisel_config))) {
      e = errno;
      ZORQ_LOG(ZORQ_LOG_ERR, "[%s] Write entry to file %s failed: %s(%d)", kWrite, tmp, strerror(e), e);
    } else if (fsync(fd) != 0) {
      // A full disk may only show here or at close; the cut file must not
      // replace the list in use.
      e = errno;
      ZORQ_LOG(ZORQ_LOG_ERR, "[%s] Write entry to file %s failed: %s(%d)", kWrite, tmp, strerror(e), e);
    }
    if (close(fd) != 0 && e == 0) {
      e = errno;
      ZORQ_LOG(ZORQ_LOG_ERR, "[%s] Write entry to file %s failed: %s(%d)", kWrite, tmp, strerror(e), e);
    }
    if (e != 0) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[%s] Write %s failed, delete it.", kWrite, tmp);
      unlink(tmp);
      return -e;
    }
  } else if (unlink(tmp) == 0) {
    // A ".tmp" left by a crash would otherwise be compared with ".dat".
    ZORQ_LOG(ZORQ_LOG_NOTICE, "[%s] Removed the stale %s", kWrite, tmp);
  }

  if (!SameFiles(tmp, dat)) {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "[%s] Write %d entries successfully, move %s to %s", kWrite, n, tmp, dat);
    if (n != 0) {
      if (rename(tmp, dat) != 0) {
        int e = errno;
        ZORQ_LOG(ZORQ_LOG_ERR, "[%s] Rename %s to %s failed: %s(%d)", kWrite, tmp, dat, strerror(e), e);
        unlink(tmp);
        return 0;
      }
    } else if (unlink(dat) != 0 && errno != ENOENT) {
      int e = errno;
      ZORQ_LOG(ZORQ_LOG_ERR, "[%s] Remove %s failed: %s(%d)", kWrite, dat, strerror(e), e);
      return 0;
    }
    *changed = 1;
  } else {
    ZORQ_LOG(ZORQ_LOG_NOTICE, "[%s] Write %d entries successfully, but no update", kWrite, n);
    unlink(tmp);
  }
  return 0;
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
