// The top-N cache of scanned files, ranked by count, with its dump.
#ifndef ZORQ_SCANCTRL_TOPN_H
#define ZORQ_SCANCTRL_TOPN_H

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <string>

#include "zorq_log.h"
#include "zorq_lrucache.h"

class ScannedFilesTopN : public ZORQTopNScannedFilesCache<std::string, ZORQTopNScannedFilesValue> {
 public:
  using ZORQTopNScannedFilesCache::ZORQTopNScannedFilesCache;

  // The first ten entries in the cache type's order into path (truncated);
  // nothing when it cannot be opened. Type 0 leaves the file empty.
  void DumpTopNToFile(const char *path) {
    static const char kName[] = "Scanned File";
    ZORQ_LOG(7, "[TOPN %s Cache] type=%d, size=%u", kName, static_cast<int>(GetCacheType()), Size());
    // Written as root to a path an event names: a new file is owner-only and
    // a planted link is never followed.
    int fd = path ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
      if (fd >= 0) close(fd);
      return;
    }
    if (m_cache_type != 0) {
      int count = 0;
      TopNResult<ZORQTopNScannedFilesValue> *rows = nullptr;
      {
        ScopeLock l(&m_lock);
        m_list.CopyList(count, rows);
      }
      if (m_cache_type == 1) std::sort(rows, rows + count, TopNResult<ZORQTopNScannedFilesValue>::CompFuncByCount);
      if (m_cache_type == 2)
        std::sort(rows, rows + count, TopNResult<ZORQTopNScannedFilesValue>::CompFuncByProcessedTime);
      for (int i = 0; i < std::min(count, 10); ++i) {
        fprintf(f, "Top %d %s [%d]:\n", 10, kName, i + 1);
        fprintf(f, " Name                 = %s\n", rows[i].name.c_str());
        fprintf(f, " Count                = %ju\n", static_cast<uintmax_t>(rows[i].hit_count));
        fprintf(f, " LastScanDuration(us) = %ju\n", static_cast<uintmax_t>(rows[i].extra));
        DumpTopNMetadataToFile(f, rows[i]);
        ZORQ_LOG(7, "[TOP%d][%d] count=%ju, lastProcessedTimeInUs=%ju, %s", 10, i + 1,
                 static_cast<uintmax_t>(rows[i].hit_count), static_cast<uintmax_t>(rows[i].extra),
                 rows[i].name.c_str());
      }
      delete[] rows;
    }
    fclose(f);
  }
};

extern ScannedFilesTopN &topNScannedFiles;

#endif
