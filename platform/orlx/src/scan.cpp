// Resources and scanning.
//
// Archives are ZQAR files: "ZQAR", a big-endian u16 version 1, then members
// up to the end, each {u16 name length, name, u8 flags (1 embedded object,
// 2 protected, 4 checksum error), u32 length, data}, all big-endian, data
// stored plain. A member that is itself a ZQAR is one layer deeper; members
// are extracted up to the decompress layer. A container is not matched
// against the signatures itself, its members are; one past the layer limit
// is matched as plain data. With the archive switch off no archive is
// extracted, nor matched: it is reported as one clean object.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "engine.h"
#include "paths.h"
#include "zorq_fileat_lease.h"

namespace orlx {
namespace {

const size_t kChunk = 64 * 1024;
const size_t kHead = 512;
const size_t kMostMatches = 4096;  // remembered per object, for cleaning

// ---- byte sources -----------------------------------------------------------

struct Source {
  virtual ~Source() {}
  virtual int Size(uint64_t *size) = 0;
  // *got < len only at the end.
  virtual int ReadAt(uint64_t off, void *buf, uint32_t len, uint32_t *got) = 0;
  virtual int WriteAt(uint64_t off, const void *buf, uint32_t len) = 0;
};

// Through the caller's file-access object; every read seeks first.
struct PluginSource : Source {
  explicit PluginSource(NQIOPlugIn *io) : io(io) {}
  int Size(uint64_t *size) override {
    uint32_t s = 0;
    if (io->get_size(io->handle, &s) < 0) return NQ_ERR_READ;
    *size = s;
    return 0;
  }
  int Seek(uint64_t off) {
    if (off > UINT32_MAX) return NQ_ERR_READ;
    uint32_t pos = 0;
    if (io->seek(io->handle, static_cast<long>(off), &pos, SEEK_SET) < 0 || pos != off) return NQ_ERR_READ;
    return 0;
  }
  int ReadAt(uint64_t off, void *buf, uint32_t len, uint32_t *got) override {
    *got = 0;
    if (Seek(off) < 0) return NQ_ERR_READ;
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (*got < len) {  // the object may read short
      uint32_t count = 0;
      if (io->read(io->handle, p + *got, len - *got, &count) < 0 || count > len - *got) return NQ_ERR_READ;
      if (!count) break;
      *got += count;
    }
    return 0;
  }
  int WriteAt(uint64_t off, const void *buf, uint32_t len) override {
    if (!io->write || Seek(off) < 0) return NQ_ERR_WRITE;
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    uint32_t done = 0;
    while (done < len) {
      uint32_t count = 0;
      if (io->write(io->handle, p + done, len - done, &count) < 0 || !count || count > len - done) return NQ_ERR_WRITE;
      done += count;
    }
    return 0;
  }
  NQIOPlugIn *io;
};

// A file by path. Reads follow the path as given; a write goes to the file
// read, reached again by the walk, never to what took its name since.
struct PathSource : Source {
  PathSource(int fd, std::string path, bool writable) : fd(fd), path(std::move(path)), writable(writable) {}
  ~PathSource() override {
    if (fd >= 0) close(fd);
    if (wfd >= 0 && wfd != fd) close(wfd);
  }
  int Size(uint64_t *size) override {
    struct stat st;
    if (fstat(fd, &st) < 0) return NQ_ERR_READ;
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
  }
  int ReadAt(uint64_t off, void *buf, uint32_t len, uint32_t *got) override {
    *got = 0;
    while (*got < len) {
      // Opened non-blocking: a mandatory lock is waited for, as a lease is.
      ssize_t n = zorq_fileat_pread_waiting(fd, static_cast<uint8_t *>(buf) + *got, len - *got, off + *got);
      if (n < 0) return NQ_ERR_READ;
      if (n == 0) break;
      *got += static_cast<uint32_t>(n);
    }
    return 0;
  }
  int WriteAt(uint64_t off, const void *buf, uint32_t len) override {
    if (wfd < 0) wfd = writable ? fd : reopen_same(O_WRONLY | O_NONBLOCK);
    if (wfd < 0) return NQ_ERR_WRITE;
    uint32_t done = 0;
    while (done < len) {
      ssize_t n = zorq_fileat_pwrite_waiting(wfd, static_cast<const uint8_t *>(buf) + done, len - done, off + done);
      if (n <= 0) return NQ_ERR_WRITE;
      done += static_cast<uint32_t>(n);
    }
    return 0;
  }
  int reopen_same(int flags) const {
    int w = orlx::open_by_walk(path.c_str(), flags);
    struct stat a, b;
    if (w >= 0 && (fstat(fd, &a) != 0 || fstat(w, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino)) {
      close(w);
      w = -1;
    }
    return w;
  }
  int fd;
  int wfd = -1;
  std::string path;
  bool writable;
};

// ---- resources --------------------------------------------------------------

// The engine's part of a resource, and the resource it gives out, in one
// allocation.
struct ResPriv {
  RESOURCE r{};
  std::shared_ptr<Source> src;
  bool whole = true;  // the whole source; else the window base, length
  uint64_t base = 0, length = 0, pos = 0;
  std::string name;
  NQRESHANDLE rh{};
  bool in_source = false;  // a PluginResource's, which its source owns
};

// Live resources, split by address so that scans do not meet at one lock.
// A part holds the few its scans have open (an object and its members being
// scanned), so a list looked through costs less than a tree's nodes.
struct alignas(64) LivePart {
  std::mutex mutex;
  std::vector<const RESOURCE *> live;
};
LivePart g_live[64];

LivePart &live_part(const RESOURCE *r) { return g_live[(reinterpret_cast<uintptr_t>(r) >> 6) % 64]; }

RESOURCE *register_resource(ResPriv *p, std::shared_ptr<Source> src, int rtype, const char *name) {
  RESOURCE *r = &p->r;
  p->src = std::move(src);
  if (name) p->name = name;
  p->rh.rh_Size = sizeof(NQRESHANDLE);
  p->rh.rh_Type = -1;
  p->rh.rh_SubType = -1;
  p->rh.rh_Resource = r;
  r->r_Size = NQ_RESOURCE_SIZE;
  r->r_Type = rtype;
  r->r_Name = name ? p->name.c_str() : nullptr;
  r->r_Handle = &p->rh;
  r->r_Private = p;
  LivePart &part = live_part(r);
  std::lock_guard<std::mutex> l(part.mutex);
  part.live.push_back(r);
  return r;
}

RESOURCE *new_resource(std::shared_ptr<Source> src, int rtype, const char *name) {
  return register_resource(new ResPriv(), std::move(src), rtype, name);
}

// A file-access object's resource and its source in one allocation, owned
// by the source's count: a scan still reading the source keeps it all.
struct PluginResource {
  explicit PluginResource(NQIOPlugIn *io) : source(io) {}
  PluginSource source;
  ResPriv priv;
};

RESOURCE *new_plugin_resource(NQIOPlugIn *io) {
  auto block = std::make_shared<PluginResource>(io);
  ResPriv *p = &block->priv;
  p->in_source = true;
  std::shared_ptr<Source> src(block, &block->source);
  block.reset();
  return register_resource(p, std::move(src), NQ_RTYPE_PLUGIN, nullptr);
}

// A resource out of the registry ends; its memory perhaps with the last scan
// of its source.
void free_resource(ResPriv *p) {
  if (!p->in_source) {
    delete p;
    return;
  }
  std::shared_ptr<Source> last = std::move(p->src);  // p may be gone with it
}

// Out of the registry, if there and chosen (a null choice takes any).
bool unregister(RESOURCE *r, bool (*chosen)(const RESOURCE *)) {
  LivePart &part = live_part(r);
  std::lock_guard<std::mutex> l(part.mutex);
  auto it = std::find(part.live.begin(), part.live.end(), r);
  if (it == part.live.end() || (chosen && !chosen(r))) return false;
  *it = part.live.back();
  part.live.pop_back();
  return true;
}

void delete_resource(RESOURCE *r) {
  unregister(r, nullptr);
  free_resource(static_cast<ResPriv *>(r->r_Private));
}

ResPriv *live_priv(const RESOURCE *r) {
  if (!r) return nullptr;
  LivePart &part = live_part(r);
  std::lock_guard<std::mutex> l(part.mutex);
  return std::find(part.live.begin(), part.live.end(), r) != part.live.end() ? static_cast<ResPriv *>(r->r_Private)
                                                                             : nullptr;
}

int window(ResPriv *p, uint64_t *base, uint64_t *length) {
  *base = p->base;
  if (!p->whole) {
    *length = p->length;
    return 0;
  }
  return p->src->Size(length);
}

// ---- matching -----------------------------------------------------------------

struct Match {
  size_t sig;
  uint64_t off;  // from the object's start
};

// An object's first bytes, read once for its type and its scan.
struct Head {
  uint8_t bytes[kHead];
  size_t count = 0;
  const uint8_t *data() const { return bytes; }
  size_t size() const { return count; }
  bool empty() const { return count == 0; }
};

struct Scanned {
  uint8_t sha1[20] = {};
  std::vector<Match> matches;
};

// Fetched once: an implicit fetch per object costs more than hashing 4 KiB.
const EVP_MD *sha1_md() {
  static const EVP_MD *md = [] {
    const EVP_MD *m = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return m ? m : EVP_sha1();
  }();
  return md;
}

// The hash lists are compared with every object's digest, so with a list in
// force the digest is taken in the scanning pass itself. Otherwise only a
// hit needs it (a cloud query, a detection record) and it is taken then.
bool lists_need_digest(const PatternSet *ps, const Settings &s) {
  if (!ps) return false;
  if (!s.so_list) return false;
  for (int kind = NQ_SOURCE_CDF; kind <= NQ_SOURCE_UDF; ++kind)
    if (!ps->lists[kind].empty()) return true;
  return false;
}

// The SHA-1 of an object read again from its source: for a hit found
// without the digest.
int digest_object(Source &src, uint64_t base, uint64_t length, uint8_t sha1[20]) {
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  if (!md || !EVP_DigestInit_ex(md, sha1_md(), nullptr)) {
    EVP_MD_CTX_free(md);
    return NQ_ERR_NO_MEMORY;
  }
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(kChunk, length)));
  uint64_t done = 0;
  int rc = 0;
  while (done < length) {
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(buf.size(), length - done)), got = 0;
    if ((rc = src.ReadAt(base + done, buf.data(), want, &got)) < 0) break;
    EVP_DigestUpdate(md, buf.data(), got);
    done += got;
    if (got < want) break;
  }
  unsigned int n = 0;
  if (rc >= 0) EVP_DigestFinal_ex(md, sha1, &n);
  EVP_MD_CTX_free(md);
  return rc < 0 ? rc : 0;
}

// The first place at or after h where the n bytes hold sig, as memmem
// finds it. With the signature's pairs, a window of its length whose last
// two bytes are no pair of it holds no match starting in the window but at
// its last byte, so the search moves on by the length less one, four windows
// tested at a time; where the pair is one of the signature's, only the
// starts its places in the signature imply are compared.
inline unsigned pair_at(const uint8_t *at) { return pair_key(at); }

// The first match starting at j to j + m - 2 (the window at j), read off
// the window's last pair: it sits at k in the signature for a match at
// j + m - 2 - k. Its places come the last k first, so starts come in order.
// Most pairs found start no match: their first byte tells, with no call.
inline const uint8_t *match_in_window(const uint8_t *h, size_t n, size_t j, const PairIndex &pairs, const uint8_t *sig,
                                      size_t m) {
  const uint32_t *k, *end;
  pairs.find(pair_at(h + j + m - 2), &k, &end);
  for (; k != end; ++k) {
    const size_t at = j + m - 2 - *k;
    if (at + m <= n && h[at] == sig[0] && memcmp(h + at, sig, m) == 0) return h + at;
  }
  return nullptr;
}

// Whether the bits of any of the pairs a to d are set: one test for the four.
inline bool any_pair(const uint64_t *bits, unsigned a, unsigned b, unsigned c, unsigned d) {
  return ((bits[a / 64] >> (a % 64)) | (bits[b / 64] >> (b % 64)) | (bits[c / 64] >> (c % 64)) |
          (bits[d / 64] >> (d % 64))) &
         1;
}

const uint8_t *find_signature(const uint8_t *h, size_t n, const Signature &sig) {
  const size_t m = sig.bytes.size(), step = m - 1;
  if (!sig.pairs || n < m) return static_cast<const uint8_t *>(memmem(h, n, sig.bytes.data(), m));
  const PairIndex &pairs = *sig.pairs;
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(sig.bytes.data());
  // The window at j ends in the pair at j + m - 2.
  size_t j = 0;
  for (; j + 3 * step + m <= n; j += 4 * step) {
    const uint8_t *last = h + j + m - 2;
    if (!any_pair(pairs.bits, pair_at(last), pair_at(last + step), pair_at(last + 2 * step), pair_at(last + 3 * step)))
      continue;
    for (size_t w = 0; w < 4; ++w) {
      if (!pairs.has(pair_at(last + w * step))) continue;
      if (const uint8_t *f = match_in_window(h, n, j + w * step, pairs, bytes, m)) return f;
    }
  }
  for (; j + m <= n; j += step) {
    if (!pairs.has(pair_at(h + j + m - 2))) continue;
    if (const uint8_t *f = match_in_window(h, n, j, pairs, bytes, m)) return f;
  }
  // The last starts, too few bytes after them for a whole window: no match.
  return nullptr;
}

// The buffer of a scan: the calling thread's, kept for its next object, so
// an object costs no allocation of up to a chunk and its free; unless a
// scan of the thread already has it (a file object that scans as it is
// read) or it would be much larger than a chunk.
class ScanBuffer {
 public:
  explicit ScanBuffer(size_t size) {
    Kept &k = t_kept;
    if (!k.busy && size <= 2 * kChunk) {
      if (k.size < size) {
        k.data.reset(new uint8_t[size]);
        k.size = size;
      }
      k.busy = true;
      kept_ = &k;
      data_ = k.data.get();
    } else {
      own_.reset(new uint8_t[size]);
      data_ = own_.get();
    }
  }
  ~ScanBuffer() {
    if (kept_) kept_->busy = false;
  }
  ScanBuffer(const ScanBuffer &) = delete;
  ScanBuffer &operator=(const ScanBuffer &) = delete;
  uint8_t *get() const { return data_; }

 private:
  struct Kept {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
    bool busy = false;
  };
  static thread_local Kept t_kept;
  Kept *kept_ = nullptr;
  std::unique_ptr<uint8_t[]> own_;
  uint8_t *data_;
};
thread_local ScanBuffer::Kept ScanBuffer::t_kept;

// One pass over an object: its digest (when digest) and every match. head,
// when given, holds the object's first bytes already read; they are not read
// again.
int scan_bytes(Source &src, uint64_t base, uint64_t length, const PatternSet *ps, Scanned *out, bool digest,
               const Head *head = nullptr) {
  EVP_MD_CTX *md = nullptr;
  if (digest) {
    md = EVP_MD_CTX_new();
    if (!md || !EVP_DigestInit_ex(md, sha1_md(), nullptr)) {
      EVP_MD_CTX_free(md);
      return NQ_ERR_NO_MEMORY;
    }
  }
  const size_t keep = ps && ps->max_len ? ps->max_len - 1 : 0;
  // The kept tail of the last chunk, then the new chunk; never zero-filled,
  // only what is read is looked at. No more than the object needs: a small
  // object's buffer is not the size whose freeing makes the allocator
  // consolidate its free lists.
  ScanBuffer buf(keep + static_cast<size_t>(std::min<uint64_t>(kChunk, length)));
  size_t have = 0;      // bytes in buf
  uint64_t buf_at = 0;  // object offset of buf[0]
  uint64_t done = 0;
  int rc = 0;
  while (done < length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, length - done));
    const size_t old = have;
    uint8_t *dst = buf.get() + old;
    uint32_t got = 0;
    if (done == 0 && head && !head->empty()) {
      size_t from_head = std::min(head->size(), want);
      memcpy(dst, head->data(), from_head);
      got = static_cast<uint32_t>(from_head);
      // A short head means the object ended there.
      if (from_head < want && head->size() >= std::min<uint64_t>(length, kHead)) {
        uint32_t more = 0;
        rc = src.ReadAt(base + from_head, dst + from_head, static_cast<uint32_t>(want - from_head), &more);
        if (rc < 0) break;
        got += more;
      }
    } else if ((rc = src.ReadAt(base + done, dst, static_cast<uint32_t>(want), &got)) < 0) {
      break;
    }
    have = old + got;
    if (md) EVP_DigestUpdate(md, dst, got);
    for (size_t i = 0; ps && i < ps->sigs.size(); ++i) {
      const std::string &b = ps->sigs[i].bytes;
      const uint8_t *p = buf.get(), *end = buf.get() + have;
      while (out->matches.size() < kMostMatches && static_cast<size_t>(end - p) >= b.size()) {
        const void *f = find_signature(p, static_cast<size_t>(end - p), ps->sigs[i]);
        if (!f) break;
        size_t at = static_cast<const uint8_t *>(f) - buf.get();
        if (at + b.size() > old) out->matches.push_back(Match{i, buf_at + at});  // not found last time
        p = static_cast<const uint8_t *>(f) + 1;
      }
    }
    done += got;
    if (got < want) break;  // the object ended early
    if (have > keep) {
      buf_at += have - keep;
      memmove(buf.get(), buf.get() + have - keep, keep);
      have = keep;
    }
  }
  if (md) {
    unsigned int n = 0;
    EVP_DigestFinal_ex(md, out->sha1, &n);
    EVP_MD_CTX_free(md);
  }
  std::sort(out->matches.begin(), out->matches.end(),
            [](const Match &a, const Match &b) { return a.off < b.off || (a.off == b.off && a.sig < b.sig); });
  return rc;
}

uint8_t filler_for(const std::string &bytes) { return bytes.empty() || bytes[0] != 0 ? 0x00 : 0xFF; }

int fill(Source &src, uint64_t off, uint64_t len, uint8_t byte) {
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(len, kChunk)), byte);
  while (len) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(len, buf.size()));
    if (src.WriteAt(off, buf.data(), n) < 0) return NQ_ERR_WRITE;
    off += n;
    len -= n;
  }
  return 0;
}

std::string extension(const std::string &name) {
  size_t dot = name.rfind('.');
  size_t sep = name.find_last_of("/\\");
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return "";
  std::string e(name, dot + 1);
  for (char &c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return e;
}

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool starts(const uint8_t *h, size_t size, const char *s) {
  size_t n = strlen(s);
  return size >= n && memcmp(h, s, n) == 0;
}

// ---- one scan -------------------------------------------------------------------

class Scanner {
 public:
  Scanner(NQHANDLE h, const Settings &s, std::shared_ptr<const PatternSet> ps, void *ctx, std::shared_ptr<Source> src)
      : h_(h), s_(s), ps_(std::move(ps)), ctx_(ctx), src_(std::move(src)) {}

  int Run(const std::string &name, uint64_t base, uint64_t length) {
    names_[0] = &name;
    Head head;
    int rc = ReadHead(base, length, &head);
    if (rc < 0) return rc;
    sniff_type(head.data(), head.size(), name.c_str(), &types_[0], &subs_[0]);
    if (!s_.proc_exclude.empty() && s_.proc_exclude.count(extension(name))) {
      int action = NQ_ACTION_NONE;
      return Report(0, name, 0, nullptr, NQ_TIME_SCANNED, &action) == NQ_RC_STOP ? NQ_RC_STOP : 0;
    }
    rc = Object(base, length, 0, name, 0, head);
    count_scan(detected_);
    return rc;
  }

 private:
  int ReadHead(uint64_t base, uint64_t length, Head *head) {
    uint32_t got = 0;
    int rc = src_->ReadAt(base, head->bytes, static_cast<uint32_t>(std::min<uint64_t>(length, kHead)), &got);
    head->count = got;
    return rc;
  }

  int Report(int layer, const std::string &name, int status, NQVIRUSINFO *vi, int time, int *action) {
    if (!s_.process_file) return 0;
    NQPFCB p;
    memset(&p, 0, sizeof p);
    p.pfcb_Status = status;
    p.pfcb_CompressLayer = layer;
    p.pfcb_Context = ctx_;
    for (int i = 0; i < layer; ++i) {
      p.pfcb_NameInArchive[i] = names_[i]->c_str();
      p.pfcb_Type[i] = types_[i];
      p.pfcb_SubType[i] = subs_[i];
    }
    p.pfcb_Type[layer] = types_[layer];
    p.pfcb_SubType[layer] = subs_[layer];
    p.pfcb_VirusInfo = status > 0 ? vi : nullptr;
    p.pfcb_FileName = name.c_str();
    p.pfcb_NewName = "";
    return s_.process_file(h_, &p, time, action);
  }

  int Object(uint64_t base, uint64_t length, int layer, const std::string &name, int forced, const Head &head) {
    if (forced) {
      int action = NQ_ACTION_NONE;
      return Report(layer, name, forced, nullptr, NQ_TIME_SCANNED, &action) == NQ_RC_STOP ? NQ_RC_STOP : 0;
    }
    if (starts(head.data(), head.size(), "ZQAR")) {
      // Not extracted: reported as it is, never matched as plain data.
      if (!s_.ints[kExtractArchiveFlag]) {
        int action = NQ_ACTION_NONE;
        return Report(layer, name, 0, nullptr, NQ_TIME_SCANNED, &action) == NQ_RC_STOP ? NQ_RC_STOP : 0;
      }
      if (layer < s_.ints[kDecompressLayer]) return Archive(base, length, layer, name);
    }
    return Plain(base, length, layer, name, head);
  }

  bool Selected(const std::string &member) const {
    if (s_.ints[kProcessAllFileInArcFlag]) return s_.arch_exclude.empty() || !s_.arch_exclude.count(extension(member));
    return !s_.arch_process.empty() && s_.arch_process.count(extension(member)) != 0;
  }

  int Archive(uint64_t base, uint64_t length, int layer, const std::string &name) {
    int status = 0;
    uint8_t hd[6];
    uint32_t got = 0;
    int rc = 0;
    if (length < 6) {
      status = NQ_RC_ARCHIVE_CORRUPT;
    } else if ((rc = src_->ReadAt(base, hd, 6, &got)) < 0) {
      return rc;
    } else if (got < 6) {
      status = NQ_RC_ARCHIVE_CORRUPT;
    } else if ((hd[4] << 8 | hd[5]) != 1) {
      status = NQ_RC_ARCHIVE_FOREIGN;
    } else {
      uint64_t off = 6;
      while (off < length) {
        uint8_t nl[2];
        if (length - off < 2 || (rc = src_->ReadAt(base + off, nl, 2, &got)) < 0 || got < 2) {
          if (rc < 0) return rc;
          status = NQ_RC_ARCHIVE_CORRUPT;
          break;
        }
        uint32_t name_len = nl[0] << 8 | nl[1];
        off += 2;
        if (length - off < name_len + 5ull) {
          status = NQ_RC_ARCHIVE_CORRUPT;
          break;
        }
        std::vector<uint8_t> rest(name_len + 5);
        if ((rc = src_->ReadAt(base + off, rest.data(), static_cast<uint32_t>(rest.size()), &got)) < 0) return rc;
        if (got < rest.size()) {
          status = NQ_RC_ARCHIVE_CORRUPT;
          break;
        }
        std::string member(reinterpret_cast<char *>(rest.data()), name_len);
        uint8_t flags = rest[name_len];
        uint64_t mlen = be32(&rest[name_len + 1]);
        off += rest.size();
        const int ml = layer + 1;
        const bool truncated = mlen > length - off;
        if (!Selected(member)) {
          if (truncated) break;
          off += mlen;
          continue;
        }
        if (s_.pre_extract) s_.pre_extract(h_, member.c_str(), name.c_str(), ctx_);
        names_[ml] = &member;
        if (truncated) {  // nothing past the archive's end is read
          types_[ml] = subs_[ml] = -1;
          int action = NQ_ACTION_NONE;
          if (Report(ml, member, NQ_RC_MEMBER_TRUNCATED, nullptr, NQ_TIME_SCANNED, &action) == NQ_RC_STOP)
            return NQ_RC_STOP;
          break;
        }
        rc = Member(base + off, mlen, ml, member, flags);
        if (rc < 0) return rc;
        off += mlen;
      }
    }
    int action = NQ_ACTION_NONE;
    return Report(layer, name, status, nullptr, NQ_TIME_SCANNED, &action) == NQ_RC_STOP ? NQ_RC_STOP : 0;
  }

  int Member(uint64_t off, uint64_t len, int layer, const std::string &member, uint8_t flags) {
    Head head;
    int rc = ReadHead(off, len, &head);
    if (rc < 0) return rc;
    sniff_type(head.data(), head.size(), member.c_str(), &types_[layer], &subs_[layer]);
    RESOURCE *res = new_resource(src_, NQ_RTYPE_MEMBER, member.c_str());
    ResPriv *p = static_cast<ResPriv *>(res->r_Private);
    p->whole = false;
    p->base = off;
    p->length = len;
    p->rh.rh_Type = static_cast<int16_t>(types_[layer]);
    p->rh.rh_SubType = static_cast<int16_t>(subs_[layer]);
    p->rh.rh_Length = len;
    res->r_Layer = layer;
    res->r_Flags = flags;
    res->r_Offset = off;
    res->r_Length = len;
    if (s_.post_extract) s_.post_extract(h_, res, ctx_);
    if ((flags & 1) && s_.ole_embed) {
      NQOLEEMBEDINFO info{sizeof(NQOLEEMBEDINFO), layer, res};
      s_.ole_embed(h_, &info, ctx_);
    }
    int forced = (flags & 2) ? NQ_RC_PASSWORD_PROTECTED : (flags & 4) ? NQ_RC_CRC_ERROR : 0;
    rc = Object(off, len, layer, member, forced, head);
    delete_resource(res);
    return rc;
  }

  bool CloudAnswers(const uint8_t sha1[20]) const {
    const NQ_XELO_HANDLE *x = s_.xelo;
    if (!x || !x->xelo_query_crc) return false;
    unsigned char *result = nullptr;
    unsigned int result_len = 0;
    void *bucket = nullptr;
    void *ctx = const_cast<NQ_XELO_HANDLE *>(x);
    int rc = x->xelo_query_crc(ctx, 0, sha1, 20, &result, &result_len, 0, &bucket);
    if (bucket && x->xelo_free_bucket) x->xelo_free_bucket(ctx, bucket);
    return rc == 0;
  }

  int Plain(uint64_t base, uint64_t length, int layer, const std::string &name, const Head &head) {
    Scanned sc;
    bool digested = lists_need_digest(ps_.get(), s_);
    int rc = scan_bytes(*src_, base, length, ps_.get(), &sc, digested, &head);
    if (rc < 0) return rc;
    std::vector<size_t> hits;  // signatures found, in the order first seen
    bool white = false;
    for (const Match &m : sc.matches) {
      const Signature &s = ps_->sigs[m.sig];
      if (s.white) white = true;
      if (!s.white && !s_.rule_exclusions.count(s.name) && std::find(hits.begin(), hits.end(), m.sig) == hits.end())
        hits.push_back(m.sig);
    }
    if (white) hits.clear();
    int action = NQ_ACTION_NONE;
    for (size_t i : hits) {
      if (ps_->sigs[i].has_status)
        return Report(layer, name, ps_->sigs[i].status, nullptr, NQ_TIME_SCANNED, &action) == NQ_RC_STOP ? NQ_RC_STOP
                                                                                                         : 0;
    }
    if (!hits.empty() && !digested) {
      if ((rc = digest_object(*src_, base, length, sc.sha1)) < 0) return rc;
      digested = true;
    }
    bool cloud_failed = false;
    for (size_t k = 0; k < hits.size();) {
      if (ps_->sigs[hits[k]].cloud && !CloudAnswers(sc.sha1)) {
        cloud_failed = true;
        hits.erase(hits.begin() + k);
      } else {
        ++k;
      }
    }
    if (hits.size() > 1 && !s_.multiple) hits.resize(1);

    std::vector<NQ_DETECTION_RECORD> recs;
    std::vector<std::string> names;
    for (size_t i : hits) names.push_back(ps_->sigs[i].name);
    std::vector<std::pair<int, const ListEntry *>> listed;
    if (digested && s_.so_list)
      for (int kind = NQ_SOURCE_CDF; kind <= NQ_SOURCE_UDF; ++kind)
        for (const ListEntry &e : ps_->lists[kind])
          if (!memcmp(e.sha1, sc.sha1, 20)) {
            listed.emplace_back(kind, &e);
            names.push_back(e.name);
          }
    recs.resize(hits.size() + listed.size());
    for (size_t k = 0; k < recs.size(); ++k) {
      NQ_DETECTION_RECORD &r = recs[k];
      r.dr_Valid = 1;
      r.dr_Kind = k < hits.size() ? 0 : static_cast<uint16_t>(listed[k - hits.size()].first);
      r.dr_LongName = names[k].c_str();
      memcpy(r.dr_SHA1, sc.sha1, 20);
      r.dr_Action = k < hits.size() ? 0 : static_cast<uint16_t>(listed[k - hits.size()].second->action);
      r.dr_Next = k + 1 < recs.size() ? &recs[k + 1] : nullptr;
    }
    NQVIRUSINFO vi;
    memset(&vi, 0, sizeof vi);
    vi.vi_Size = sizeof vi;
    vi.vi_Count = static_cast<uint16_t>(recs.size());
    vi.vi_Level = hits.empty() ? 0 : ps_->sigs[hits[0]].level;
    vi.vi_Name = names.empty() ? "" : names[0].c_str();
    vi.vi_Detections = recs.empty() ? nullptr : recs.data();
    const int status = !recs.empty() ? 1 : cloud_failed ? NQ_RC_CLOUD_QUERY_FAIL : 0;
    if (status > 0) detected_ = true;

    if (Report(layer, name, status, &vi, NQ_TIME_SCANNED, &action) == NQ_RC_STOP) return NQ_RC_STOP;
    // The scanned file itself is never changed here: that is the caller's.
    if (layer == 0 || status <= 0) return 0;
    for (int time = NQ_TIME_ACTION1; time <= NQ_TIME_ACTION2 && (action == 3 || action == 4); ++time) {
      int done = Act(action, base, length, sc, hits);
      int next = action;
      rc = Report(layer, name, done, &vi, time, &next);
      if (rc == NQ_RC_STOP) return NQ_RC_STOP;
      if (rc != 1) break;
      action = next;
    }
    return 0;
  }

  // 3 overwrites each match, 4 the whole member, in place; 0 or -1.
  int Act(int action, uint64_t base, uint64_t length, const Scanned &sc, const std::vector<size_t> &hits) {
    if (action == NQ_ACTION_DELETE) return fill(*src_, base, length, 0) < 0 ? -1 : 0;
    if (hits.empty()) return -1;  // a list entry alone names no bytes to clean
    for (size_t i : hits)
      if (ps_->sigs[i].noclean) return -1;
    for (const Match &m : sc.matches) {
      if (std::find(hits.begin(), hits.end(), m.sig) == hits.end()) continue;
      const std::string &b = ps_->sigs[m.sig].bytes;
      if (fill(*src_, base + m.off, b.size(), filler_for(b)) < 0) return -1;
    }
    return 0;
  }

  NQHANDLE h_;
  const Settings &s_;
  std::shared_ptr<const PatternSet> ps_;
  void *ctx_;
  std::shared_ptr<Source> src_;
  // The names of the objects being scanned, each held by the frame that scans it.
  const std::string *names_[NQ_MAX_LAYER + 2] = {};
  int16_t types_[NQ_MAX_LAYER + 2] = {};
  int16_t subs_[NQ_MAX_LAYER + 2] = {};
  bool detected_ = false;
};

// The name of a scan's object in the calling thread's string, kept for its
// next scan so that a path costs no allocation; unless a scan of the thread
// (one called back into the engine) has it, or the thread's objects are gone
// (a call from an exit handler).
class ObjectName {
 public:
  ObjectName() : name_(&own_) {
    if (t_gone) return;
    Kept &k = t_kept;
    if (!k.busy) {
      k.busy = true;
      kept_ = &k;
      name_ = &k.name;
    }
  }
  ~ObjectName() {
    if (kept_) kept_->busy = false;
  }
  ObjectName(const ObjectName &) = delete;
  ObjectName &operator=(const ObjectName &) = delete;
  std::string &get() { return *name_; }

 private:
  struct Kept {
    std::string name;
    bool busy = false;
    ~Kept() { t_gone = true; }
  };
  static thread_local Kept t_kept;
  static thread_local bool t_gone;
  Kept *kept_ = nullptr;
  std::string own_;
  std::string *name_;
};
thread_local ObjectName::Kept ObjectName::t_kept;
thread_local bool ObjectName::t_gone = false;

bool snapshot(NQHANDLE h, std::shared_ptr<const Settings> *s, std::shared_ptr<const PatternSet> *ps) {
  HandleLock p(h);
  if (!p) return false;
  *s = p->settings;
  *ps = p->patterns;
  return true;
}

// A file to scan by the caller's path: reached by the walk, the last name
// never followed, a regular file only.
int open_to_scan(const char *path) { return orlx::open_by_walk(path, O_RDONLY | O_NONBLOCK); }

bool plugin_ok(const NQIOPlugIn *io) {
  return io && io->size == NQIO_PLUGIN_SIZE_WORD && io->get_size && io->seek && io->read;
}

}  // namespace

namespace {

// Text behind a UTF-16 byte-order mark, one byte per unit: ASCII as it is,
// any other character as 0x80 (text, whatever it is), NUL as NUL. A last
// odd byte is not a character. out holds n / 2 bytes; the count written.
size_t decode_utf16(const uint8_t *h, size_t n, bool big_endian, uint8_t *out) {
  size_t m = 0;
  for (size_t i = 2; i + 1 < n; i += 2) {
    unsigned u = big_endian ? (h[i] << 8 | h[i + 1]) : (h[i + 1] << 8 | h[i]);
    out[m++] = u < 0x80 ? static_cast<uint8_t>(u) : 0x80;
  }
  return m;
}

// Text is printable bytes, 0x80 and above, and tab, line feed, return and
// form feed. Tested with no branch a block at a time, which the compiler
// makes vector code of: the first bytes of every object scanned are tested.
// Most blocks of text hold no control byte nor DEL, two tests a byte; only a
// block with one is tested byte by byte for the four allowed. The first
// block is short, so that binary data fails soon; the rest is one block.
inline uint8_t control_or_del(uint8_t c) { return static_cast<uint8_t>((c < 0x20) | (c == 0x7F)); }
inline uint8_t not_text(uint8_t c) {
  return static_cast<uint8_t>(((c < 0x20) & (c != '\t') & (c != '\n') & (c != '\r') & (c != '\f')) | (c == 0x7F));
}

bool text_block(const uint8_t *h, size_t n) {
  uint8_t odd = 0;
  for (size_t j = 0; j < n; ++j) odd |= control_or_del(h[j]);
  if (!odd) return true;
  uint8_t bad = 0;
  for (size_t j = 0; j < n; ++j) bad |= not_text(h[j]);
  return !bad;
}

bool all_text(const uint8_t *h, size_t n) {
  const size_t kFirst = 64;
  if (n <= kFirst) return n > 0 && text_block(h, n);
  return text_block(h, kFirst) && text_block(h + kFirst, n - kFirst);
}

// h starts with s (lower case) in any case.
bool starts_folded(const uint8_t *h, size_t n, const char *s) {
  size_t len = strlen(s);
  if (n < len) return false;
  for (size_t k = 0; k < len; ++k) {
    uint8_t c = h[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
    if (c != static_cast<uint8_t>(s[k])) return false;
  }
  return true;
}

}  // namespace

void sniff_type(const uint8_t *h, size_t n, const char *name, int16_t *type, int16_t *subtype) {
  if (name && data_type_override(name, type, subtype)) return;
  // A UTF-16 file is typed by its text: its NUL high bytes make no binary.
  if (n >= 2 && ((h[0] == 0xFF && h[1] == 0xFE) || (h[0] == 0xFE && h[1] == 0xFF))) {
    uint8_t head_text[kHead / 2];  // a head's text; a longer one is put on the heap
    std::vector<uint8_t> long_text;
    uint8_t *text = head_text;
    if (n / 2 > sizeof head_text) {
      long_text.resize(n / 2);
      text = long_text.data();
    }
    sniff_type(text, decode_utf16(h, n, h[0] == 0xFE, text), nullptr, type, subtype);
    return;
  }
  auto starts = [h, n](const char *s) { return orlx::starts(h, n, s); };
  *subtype = 0;
  if (starts("ZQAR")) {
    *type = NQ_DT_ZQAR;
  } else if (starts("%PDF-")) {
    *type = NQ_DT_PDF;
  } else if (starts("GIF87a") || starts("GIF89a")) {
    *type = NQ_DT_GIF;
  } else if (n >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) {
    *type = NQ_DT_JPEG;
  } else if (starts("MZ") || starts("\x7f"
                                    "ELF")) {
    *type = NQ_DT_EXECUTABLE;
  } else {
    size_t i = starts("\xEF\xBB\xBF") ? 3 : 0;
    while (i < n && (h[i] == ' ' || h[i] == '\t' || h[i] == '\r' || h[i] == '\n')) ++i;
    if (starts_folded(h + i, n - i, "<!doctype html") || starts_folded(h + i, n - i, "<html")) {
      *type = NQ_DT_MARKUP;
      *subtype = 1;
      return;
    }
    *type = all_text(h, n) ? NQ_DT_TEXT : NQ_DT_UNKNOWN;
  }
}

}  // namespace orlx

using namespace orlx;

// Definitions of the interface (C linkage from its header).

int NQOpenResource(const void *source, uint32_t size, int kind, int r1, int r2, RESOURCE **out) {
  ORLX_CALL("NQOpenResource", "%p, %u, %d, %d, %d", source, size, kind, r1, r2);
  if (!source || !out) return call_.Ret(NQ_ERR_INVALID_PARAM);
  if (kind == NQ_RTYPE_PLUGIN) {
    if (size != NQ_RESOURCE_SIZE) return call_.Ret(NQ_ERR_BAD_SIZE);
    NQIOPlugIn *io = const_cast<NQIOPlugIn *>(static_cast<const NQIOPlugIn *>(source));
    if (!plugin_ok(io)) return call_.Ret(NQ_ERR_INVALID_PARAM);
    RESOURCE *r = new_plugin_resource(io);
    r->r_PlugIn = io;
    *out = r;
    return call_.Ret(0);
  }
  if (kind != NQ_RTYPE_PATH) return call_.Ret(NQ_ERR_INVALID_PARAM);
  if (size != 0 && size != NQ_RESOURCE_SIZE) return call_.Ret(NQ_ERR_BAD_SIZE);
  const char *path = static_cast<const char *>(source);
  int fd = open_to_scan(path);
  if (fd < 0) return call_.Ret(NQ_ERR_OPEN);
  *out = new_resource(std::make_shared<PathSource>(fd, path, false), NQ_RTYPE_PATH, path);
  return call_.Ret(0);
}

int NQCloseResource(RESOURCE *r) {
  ORLX_CALL("NQCloseResource", "%p", static_cast<void *>(r));
  // Members end with their scan.
  if (!r || !unregister(r, [](const RESOURCE *live) { return live->r_Type != NQ_RTYPE_MEMBER; }))
    return call_.Ret(NQ_ERR_INVALID_PARAM);
  free_resource(static_cast<ResPriv *>(r->r_Private));
  return call_.Ret(0);
}

long NQLseekResource(RESOURCE *r, long offset, int whence) {
  ORLX_CALL("NQLseekResource", "%p, %ld, %d", static_cast<void *>(r), offset, whence);
  ResPriv *p = live_priv(r);
  if (!p) return call_.Ret(NQ_ERR_INVALID_PARAM);
  uint64_t base, length;
  if (window(p, &base, &length) < 0) return call_.Ret(NQ_ERR_READ);
  long from = whence == SEEK_SET   ? 0
              : whence == SEEK_CUR ? static_cast<long>(p->pos)
              : whence == SEEK_END ? static_cast<long>(length)
                                   : -1;
  if (from < 0 || from + offset < 0 || static_cast<uint64_t>(from + offset) > length)
    return call_.Ret(NQ_ERR_INVALID_PARAM);
  p->pos = static_cast<uint64_t>(from + offset);
  return call_.Ret(static_cast<long>(p->pos));
}

int NQReadResource(RESOURCE *r, void *buffer, unsigned int size, unsigned short *count) {
  ORLX_CALL("NQReadResource", "%p, %u", static_cast<void *>(r), size);
  ResPriv *p = live_priv(r);
  if (!p || !buffer || !count) return call_.Ret(NQ_ERR_INVALID_PARAM);
  uint64_t base, length;
  if (window(p, &base, &length) < 0) return call_.Ret(NQ_ERR_READ);
  uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(std::min(size, 0xFFFFu), length - std::min(p->pos, length)));
  uint32_t got = 0;
  if (want && p->src->ReadAt(base + p->pos, buffer, want, &got) < 0) return call_.Ret(NQ_ERR_READ);
  p->pos += got;
  *count = static_cast<unsigned short>(got);
  return call_.Ret(0);
}

int NQScanResource(NQHANDLE h, NQSCANDESC *desc, void *context) {
  ORLX_CALL("NQScanResource", "%lu, %s, %s, %p, %u", h, desc && desc->sd_Path ? desc->sd_Path : "(null)",
            desc && desc->sd_Name ? desc->sd_Name : "(null)", desc ? static_cast<void *>(desc->sd_Resource) : nullptr,
            desc ? desc->sd_ResourceSize : 0);
  std::shared_ptr<const Settings> s;
  std::shared_ptr<const PatternSet> ps;
  if (!snapshot(h, &s, &ps)) return call_.Ret(NQ_ERR_INVALID_HANDLE);
  if (!desc) return call_.Ret(NQ_ERR_INVALID_PARAM);
  if (!ps) return call_.Ret(NQ_ERR_NO_PATTERN);
  std::shared_ptr<Source> src;
  uint64_t base = 0, length = 0;
  ObjectName object_name;
  std::string &name = object_name.get();
  name.assign(desc->sd_Name ? desc->sd_Name : desc->sd_Path ? desc->sd_Path : "");
  if (desc->sd_Resource) {
    if (desc->sd_ResourceSize != NQ_RESOURCE_SIZE) return call_.Ret(NQ_ERR_BAD_SIZE);
    ResPriv *p = live_priv(desc->sd_Resource);
    if (!p) return call_.Ret(NQ_ERR_INVALID_PARAM);
    if (window(p, &base, &length) < 0) return call_.Ret(NQ_ERR_READ);
    src = p->src;
    if (name.empty() && desc->sd_Resource->r_Name) name = desc->sd_Resource->r_Name;
  } else if (desc->sd_Path) {
    int fd = open_to_scan(desc->sd_Path);
    if (fd < 0) return call_.Ret(NQ_ERR_OPEN);
    src = std::make_shared<PathSource>(fd, desc->sd_Path, false);
    if (src->Size(&length) < 0) return call_.Ret(NQ_ERR_READ);
  } else {
    return call_.Ret(NQ_ERR_INVALID_PARAM);
  }
  Scanner scanner(h, *s, std::move(ps), context, std::move(src));
  return call_.Ret(scanner.Run(name, base, length));
}

int NQDataTypeFD(NQHANDLE h, NQRESHANDLE *rec) {
  ORLX_CALL("NQDataTypeFD", "%lu, %p", h, static_cast<void *>(rec));
  if (!handle_exists(h)) return call_.Ret(NQ_ERR_INVALID_HANDLE);
  ResPriv *p = rec ? live_priv(rec->rh_Resource) : nullptr;
  if (!p) return call_.Ret(NQ_ERR_INVALID_PARAM);
  uint64_t base, length;
  if (window(p, &base, &length) < 0) return call_.Ret(NQ_ERR_READ);
  uint8_t head[kHead];
  uint32_t got = 0;
  if (p->src->ReadAt(base, head, static_cast<uint32_t>(std::min<uint64_t>(length, kHead)), &got) < 0)
    return call_.Ret(NQ_ERR_READ);
  sniff_type(head, got, p->name.empty() ? nullptr : p->name.c_str(), &rec->rh_Type, &rec->rh_SubType);
  rec->rh_Length = length;
  return call_.Ret(0);
}

int NQResourceDataType(NQHANDLE h, NQIOPlugIn *io, uint32_t size, int r1, int r2, int16_t out[2]) {
  ORLX_CALL("NQResourceDataType", "%lu, %p, %u, %d, %d", h, static_cast<void *>(io), size, r1, r2);
  if (!handle_exists(h)) return call_.Ret(NQ_ERR_INVALID_HANDLE);
  if (!out || !plugin_ok(io)) return call_.Ret(NQ_ERR_INVALID_PARAM);
  if (size != NQ_RESOURCE_SIZE) return call_.Ret(NQ_ERR_BAD_SIZE);
  // The type needs only the first bytes: reads stop at the end, so no size.
  PluginSource src(io);
  uint8_t head[kHead];
  uint32_t got = 0;
  if (src.ReadAt(0, head, static_cast<uint32_t>(kHead), &got) < 0) return call_.Ret(NQ_ERR_READ);
  sniff_type(head, got, nullptr, &out[0], &out[1]);
  return call_.Ret(0);
}

int NQGetVirusPropertyByName(NQHANDLE h, const char *name, uint32_t id, uint32_t reserved, void *out) {
  ORLX_CALL("NQGetVirusPropertyByName", "%lu, %s, 0x%X, %u", h, name ? name : "(null)", id, reserved);
  std::shared_ptr<const Settings> s;
  std::shared_ptr<const PatternSet> ps;
  if (!snapshot(h, &s, &ps)) return call_.Ret(NQ_ERR_INVALID_HANDLE);
  if (!name || !out) return call_.Ret(NQ_ERR_INVALID_PARAM);
  if (id != NQVP_TYPE_RECORD) return call_.Ret(NQ_ERR_UNSUPPORTED);
  if (!ps) return call_.Ret(NQ_ERR_NO_PATTERN);
  for (const Signature &sig : ps->sigs) {
    if (sig.name != name) continue;
    // What the engine recommends: clean, else quarantine; quarantine, else
    // delete for what cannot be cleaned.
    uint16_t a1 = static_cast<uint16_t>(sig.a1 >= 0 ? sig.a1 : sig.noclean ? 2 : 3);
    uint16_t a2 = static_cast<uint16_t>(sig.a2 >= 0 ? sig.a2 : sig.noclean ? 4 : 2);
    uint8_t *rec = static_cast<uint8_t *>(out);
    memset(rec, 0, NQ_TYPE_RECORD_SIZE);
    memcpy(rec, &a1, 2);
    memcpy(rec + 2, &a2, 2);
    snprintf(reinterpret_cast<char *>(rec + NQ_TYPE_TEXT_OFFSET), NQ_TYPE_TEXT_SIZE, "%s", sig.type.c_str());
    return call_.Ret(0);
  }
  return call_.Ret(NQ_ERR_NOT_FOUND);
}

int NQCleanVirus(NQHANDLE h, const char *path, int r1, int r2, int r3) {
  ORLX_CALL("NQCleanVirus", "%lu, %s, %d, %d, %d", h, path ? path : "(null)", r1, r2, r3);
  std::shared_ptr<const Settings> s;
  std::shared_ptr<const PatternSet> ps;
  if (!snapshot(h, &s, &ps)) return call_.Ret(NQ_ERR_INVALID_HANDLE);
  if (!path) return call_.Ret(NQ_ERR_INVALID_PARAM);
  if (!ps) return call_.Ret(NQ_ERR_NO_PATTERN);
  int fd = orlx::open_by_walk(path, O_RDWR | O_NONBLOCK);
  if (fd < 0) return call_.Ret(NQ_ERR_OPEN);
  PathSource src(fd, path, true);
  // Filling one match can never make another, but bytes around it might
  // meet anew: go again until nothing is found.
  for (int round = 0; round < 8; ++round) {
    uint64_t length = 0;
    if (src.Size(&length) < 0) return call_.Ret(NQ_ERR_READ);
    Scanned sc;
    if (scan_bytes(src, 0, length, ps.get(), &sc, false) < 0) return call_.Ret(NQ_ERR_READ);
    std::vector<const Match *> todo;
    for (const Match &m : sc.matches) {
      const Signature &sig = ps->sigs[m.sig];
      if (sig.white) return call_.Ret(0);
      if (s->rule_exclusions.count(sig.name)) continue;
      if (sig.noclean) return call_.Ret(NQ_ERR_GENERAL);
      todo.push_back(&m);
    }
    if (todo.empty()) return call_.Ret(0);
    for (const Match *m : todo) {
      const std::string &b = ps->sigs[m->sig].bytes;
      if (fill(src, m->off, b.size(), filler_for(b)) < 0) return call_.Ret(NQ_ERR_WRITE);
    }
  }
  return call_.Ret(NQ_ERR_GENERAL);
}
