// A memory file-access object for the content inspection tests: the engine's
// NQIOPlugIn over a byte string, with the faults the scanners must survive
// (short reads, a read error at an offset, a failing or misplaced seek, a
// wrong size, a read that claims more than it was asked for) and a record
// of the calls.
#ifndef SAPSCAN_TEST_MEM_IO_H
#define SAPSCAN_TEST_MEM_IO_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "nqio_plugin.h"

struct MemIO {
  struct Call {
    char op;          // 'z' size, 's' seek, 'r' read
    long arg;         // seek offset, read count
    int whence;       // seek origin
    uint32_t result;  // position after the seek, bytes read
  };

  std::string data;
  NQIOPlugIn io{};
  uint32_t pos = 0;
  std::vector<uint32_t> read_caps;  // cycled caps per read (short reads)
  size_t cap_index = 0;
  long read_error_at = -1;  // reads fail from this offset on
  int seek_rc = 0;          // non-zero: every seek fails with it
  long seek_lands = -1;     // >= 0: every seek reports this position
  long size_reported = -1;  // >= 0: get_size reports this
  int size_rc = 0;
  uint32_t overclaim = 0;   // added to the count a read reports
  std::vector<Call> calls;
  bool record = true;  // keep the call record
  uint64_t highest_read = 0;  // end offset of the furthest read

  explicit MemIO(std::string bytes = std::string()) : data(std::move(bytes)) {
    io.size = NQIO_PLUGIN_SIZE_WORD;
    io.handle = this;
    io.get_size = &MemIO::get_size_cb;
    io.seek = &MemIO::seek_cb;
    io.read = &MemIO::read_cb;
  }
  MemIO(const MemIO &) = delete;
  MemIO &operator=(const MemIO &) = delete;

  NQIOPlugIn *plugin() { return &io; }

  size_t reads() const {
    size_t n = 0;
    for (const Call &c : calls) n += c.op == 'r';
    return n;
  }

 private:
  static int get_size_cb(void *h, uint32_t *size) {
    MemIO *m = static_cast<MemIO *>(h);
    *size = m->size_reported >= 0 ? static_cast<uint32_t>(m->size_reported) : static_cast<uint32_t>(m->data.size());
    m->calls.push_back({'z', 0, 0, *size});
    return m->size_rc;
  }
  static int seek_cb(void *h, long offset, uint32_t *position, int whence) {
    MemIO *m = static_cast<MemIO *>(h);
    long base = whence == 0 ? 0 : (whence == 1 ? static_cast<long>(m->pos) : static_cast<long>(m->data.size()));
    long to = base + offset;
    if (m->seek_rc) {
      m->calls.push_back({'s', offset, whence, m->pos});
      return m->seek_rc;
    }
    if (to < 0) {
      m->calls.push_back({'s', offset, whence, m->pos});
      return -1;
    }
    if (m->seek_lands >= 0) to = m->seek_lands;
    m->pos = static_cast<uint32_t>(to);
    *position = m->pos;
    m->calls.push_back({'s', offset, whence, m->pos});
    return 0;
  }
  static int read_cb(void *h, void *buffer, uint32_t length, uint32_t *count) {
    MemIO *m = static_cast<MemIO *>(h);
    *count = 0;
    if (m->read_error_at >= 0 && m->pos >= m->read_error_at) {
      m->calls.push_back({'r', static_cast<long>(length), 0, 0});
      return -5;
    }
    uint32_t n = length;
    if (!m->read_caps.empty()) {
      uint32_t cap = m->read_caps[m->cap_index++ % m->read_caps.size()];
      if (cap < n) n = cap;
    }
    uint32_t left = m->pos < m->data.size() ? static_cast<uint32_t>(m->data.size() - m->pos) : 0;
    if (n > left) n = left;
    if (m->read_error_at >= 0 && m->pos + n > m->read_error_at) n = static_cast<uint32_t>(m->read_error_at - m->pos);
    memcpy(buffer, m->data.data() + m->pos, n);
    m->pos += n;
    if (m->pos > m->highest_read) m->highest_read = m->pos;
    *count = n ? n + m->overclaim : 0;
    if (m->record) m->calls.push_back({'r', static_cast<long>(length), 0, n});
    return 0;
  }
};

#endif
