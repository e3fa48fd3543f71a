// The top-N cache of scanned files, ranked by count, with its dump.
#ifndef ZORQ_SCANCTRL_TOPN_H
#define ZORQ_SCANCTRL_TOPN_H

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <string>

#include "zorq_fileat.h"
#include "zorq_log.h"
#include "zorq_lrucache.h"

class ScannedFilesTopN : public ZORQTopNScannedFilesCache<std::string, ZORQTopNScannedFilesValue> {
 public:
  using ZORQTopNScannedFilesCache::ZORQTopNScannedFilesCache;

  // The first ten entries in the cache type's order into path (replaced);
  // nothing when it cannot be written. Type 0 leaves the file empty.
  void DumpTopNToFile(const char *path) {
    static const char kName[] = "Scanned File";
    ZORQ_LOG(7, "[TOPN %s Cache] type=%d, size=%u", kName, static_cast<int>(GetCacheType()), Size());
    if (!path) return;
    // Written as root to a path the agent names, maybe in a directory
    // others write: a new file renamed into place at the end, never into
    // what stands there (a user's file, a second name of root's file, a
    // FIFO that would hold the request).
    ZorqFileatOutput out;
    const ZorqFileatHow how = zorq_fileat_as_spelled();
    int rc = out.open(path, how, 0600);
    int copy = rc == 0 ? dup(out.fd()) : -1;
    FILE *f = copy >= 0 ? fdopen(copy, "w") : nullptr;
    if (!f) {
      if (copy >= 0) close(copy);
      ZORQ_LOG(3, "[TOPN %s Cache] Refuse %s: %s", kName, path, zorq_fileat_why(rc != 0 ? rc : -errno));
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
    const bool written = !ferror(f);
    rc = fclose(f) == 0 && written ? out.commit() : -EIO;
    if (rc != 0) ZORQ_LOG(3, "[TOPN %s Cache] Write %s failed: %s", kName, path, zorq_fileat_why(rc));
  }
};

extern ScannedFilesTopN &topNScannedFiles;

#endif
