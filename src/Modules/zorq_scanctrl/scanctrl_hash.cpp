// File digests of a scan result: scan control never hashes by itself; the
// metadata inventory module reads the content through the scan's plug-in.
#include "scanctrl_hash.h"

#include <stdlib.h>

#include "MetaInvUtil.h"
#include "zorq_event.h"
#include "zorq_log.h"

void SctrlHashSetConfig(const zorq_am_config *c, SctrlHashConfig *h) {
  const uint8_t f = c->hash_flags;
  h->enabled = (f & ZORQ_AM_HASH_ENABLED) ? 1 : 0;
  h->wanted = ((f & ZORQ_AM_HASH_MD5) && !zorq_fips_mode_on ? SCTRL_HASH_MD5 : 0) |
              ((f & ZORQ_AM_HASH_SHA1) ? SCTRL_HASH_SHA1 : 0) | ((f & ZORQ_AM_HASH_SHA256) ? SCTRL_HASH_SHA256 : 0);
  uint32_t mb = c->maxHashFileSizeMB;
  if (mb >= 64 && mb <= 512) {
    h->max_bytes = mb * 1048576u;
  } else {
    ZORQ_LOG(ZORQ_LOG_WARN,
             "[HashValues] Invalid am config maxHashFileSizeMB(%u), use HASH_VALUE_FILE_DEFAULT_SIZE_MB(%u) instead", mb,
             HASH_VALUE_FILE_DEFAULT_SIZE_MB);
    mb = HASH_VALUE_FILE_DEFAULT_SIZE_MB;
    h->max_bytes = mb * 1048576u;
  }
  ZORQ_LOG(ZORQ_LOG_DEBUG,
           "[HashValues] set config: FIPSMode=%d, hashValueCalEnabled=%u, wantedHashTypes=0x%.2X, maxHashFileSizeMB=%u",
           zorq_fips_mode_on, h->enabled, h->wanted, mb);
}

namespace {

void free_hashes(zorq_scan_result *r) {
  char **texts[] = {&r->file_md5, &r->file_sha1, &r->file_sha256, &r->path_sha1};
  for (char **t : texts) {
    free(*t);
    *t = nullptr;
  }
  free(r->file_sha1_bin);
  r->file_sha1_bin = nullptr;
  free(r->path_sha1_bin);
  r->path_sha1_bin = nullptr;
  r->hash_computed &= ~static_cast<uint32_t>(SCTRL_HASH_MD5 | SCTRL_HASH_SHA1 | SCTRL_HASH_SHA256);
}

// Zero-filled buffers for the to-do bits; false after logging the first
// that cannot be had.
bool allocate(zorq_scan_result *r, uint32_t todo) {
  struct Slot {
    uint32_t bit;
    void **cell;
    size_t size;
    const char *what;
  };
  const Slot slots[] = {
      {SCTRL_HASH_MD5, reinterpret_cast<void **>(&r->file_md5), 33, "MD5 hash string"},
      {SCTRL_HASH_SHA1, reinterpret_cast<void **>(&r->file_sha1), 41, "file SHA1 hash string"},
      {SCTRL_HASH_SHA1, reinterpret_cast<void **>(&r->path_sha1), 41, "file path SHA1 hash string"},
      {SCTRL_HASH_SHA1, reinterpret_cast<void **>(&r->file_sha1_bin), 20, "file SHA1 hash binary"},
      {SCTRL_HASH_SHA1, reinterpret_cast<void **>(&r->path_sha1_bin), 20, "file path SHA1 hash binary"},
      {SCTRL_HASH_SHA256, reinterpret_cast<void **>(&r->file_sha256), 65, "SHA256 hash string"},
  };
  for (const Slot &s : slots) {
    if (!(todo & s.bit) || *s.cell) continue;
    *s.cell = calloc(1, s.size);
    if (!*s.cell) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[SCAN/%X] Allocate %s failed: file=%s", r->tag, s.what, r->path ? r->path : "");
      return false;
    }
  }
  return true;
}

int calculate(NQIOPlugIn *io, zorq_scan_result *r, uint32_t todo, uint32_t control) {
  if (!allocate(r, todo)) return 3;
  MetaUtilQueryOption_t o{};
  o.wanted = MetaInvUtil::AMHashFlagToMetaInvHashFlag(todo);
  o.object_kind = 3;
  o.control = control;
  o.context = reinterpret_cast<uint64_t>(r);
  o.path = r->path;
  o.file_size = r->file_size;
  o.mtime_ns = static_cast<uint64_t>(r->mtime);
  MetaUtilUserData_t ud{};
  ud.io = io;
  MetaInvUtil q;
  q.SetQueryOption(o);
  q.SetPrivateUserData(ud);
  uint32_t rc = q.QueryMeta();
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[SCAN/%X] QueryMeta() failed: mataInvUtilRc=%d", r->tag, (int)rc);
    return 4;
  }
  if (todo & SCTRL_HASH_MD5) {
    if ((rc = q.GetFileMD5String(r->file_md5, 33)) != 0) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[SCAN/%X] GetFileMD5String() failed: mataInvUtilRc=%d", r->tag, (int)rc);
      return 5;
    }
    r->hash_computed |= SCTRL_HASH_MD5;
  }
  if (todo & SCTRL_HASH_SHA1) {
    if ((rc = q.GetFileSHA1(r->file_sha1_bin, 20)) != 0) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[SCAN/%X] GetFileSHA1() failed: mataInvUtilRc=%d", r->tag, (int)rc);
      return 5;
    }
    if ((rc = q.GetFilePathSHA1(r->path_sha1_bin, 20)) != 0) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[SCAN/%X] GetFilePathSHA1() failed: mataInvUtilRc=%d", r->tag, (int)rc);
      return 5;
    }
    if ((rc = q.GetFileSHA1String(r->file_sha1, 41)) != 0) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[SCAN/%X] GetFileSHA1String() failed: mataInvUtilRc=%d", r->tag, (int)rc);
      return 5;
    }
    if ((rc = q.GetFilePathSHA1String(r->path_sha1, 41)) != 0) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[SCAN/%X] GetFilePathSHA1String() failed: mataInvUtilRc=%d", r->tag, (int)rc);
      return 5;
    }
    r->hash_computed |= SCTRL_HASH_SHA1;
  }
  if (todo & SCTRL_HASH_SHA256) {
    if ((rc = q.GetFileSHA256String(r->file_sha256, 65)) != 0) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[SCAN/%X] GetFileSHA256String() failed: mataInvUtilRc=%d", r->tag, (int)rc);
      return 5;
    }
    r->hash_computed |= SCTRL_HASH_SHA256;
  }
  return 0;
}

}  // namespace

int _SctrlCalculateFileHashes(NQIOPlugIn *io, zorq_scan_result *r, int wanted, uint32_t control) {
  if (!io || !r) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[SCAN/%X] Invalid parameter for hash calculation", r ? r->tag : 0u);
    return 1;
  }
  // Control bit 0 lifts the limit on this side too: the answering module
  // would hash the file, so skipping it here would lose the digests.
  if (!(control & SCTRL_HASH_CONTROL_NO_LIMIT) && r->file_size > r->hash_config.max_bytes) {
    ZORQ_LOG(ZORQ_LOG_INFO, "[SCAN/%X] Skip calculating hashes: file size (%llu) > maxHashFileSizeBytes(%u), file=%s",
             r->tag, (unsigned long long)r->file_size, r->hash_config.max_bytes, r->path ? r->path : "");
    return 2;
  }
  const uint32_t todo = static_cast<uint32_t>(wanted) & ~r->hash_computed;
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[SCAN/%X] Hash type caled=0x%08X, wanted=0x%08X, toBeCaled=0x%08X", r->tag,
           r->hash_computed, static_cast<uint32_t>(wanted), todo);
  int rc = calculate(io, r, todo, control);
  if (rc != 0 && (todo & SCTRL_HASH_SHA256)) free_hashes(r);
  return rc;
}

int SctrlCalculateFileHashes(NQIOPlugIn *io, zorq_scan_result *r, uint32_t control) {
  return _SctrlCalculateFileHashes(io, r, r ? static_cast<int>(r->hash_config.wanted) : 0, control);
}

int SctrlCalculateFileSHA1Hash(NQIOPlugIn *io, zorq_scan_result *r, uint32_t control) {
  return _SctrlCalculateFileHashes(io, r, SCTRL_HASH_SHA1, control);
}
