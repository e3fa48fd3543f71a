// Stand-in of the metadata inventory module (0x419000). Arguments:
//   fail_rc=<n>     0x419001 answers code n and computes nothing
//   drop=<bits>     result bits (hex with 0x, else decimal) never set
//   limit=<bytes>   hash size limit (default 134217728); control bit 0 lifts it
//   record=<file>   one line per event: "query path=<p> flags=0x<f> control=<c>
//                   size=<n> io=<0|1> rc=<rc> result=0x<r>", "credential
//                   users=<n> groups=<n>", "process kind=<k> pid=<p>", "table"
// 0x419001 digests the content with OpenSSL through the user data's plug-in,
// else the file the path names through root's links only (zorq_fileat); the
// type comes from NQResourceDataType on the engine handle the user data
// hands over. 0x419002 names ids with getpwuid_r/getgrgid_r. 0x419003 and
// 0x419005 are accepted and answered with nothing. It sends nothing of its
// own. No locks: the settings are fixed at init and the record is one
// append per line.
#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "metainv_records.h"
#include "orlx_api.h"
#include "zorq_event.h"
#include "zorq_fileat.h"
#include "zorq_fileat_lease.h"
#include "zorq_module_ops.h"
#include "zorq_module_table.h"
#include "zorq_stub_args.h"
#include "zorq_stub_record.h"

namespace {

constexpr uint32_t kContentBits = METAINV_FLAG_SHA1 | METAINV_FLAG_SHA256 | METAINV_FLAG_MD5;

struct Probe {
  int fail_rc = 0;
  uint32_t drop = 0;
  uint64_t limit = 134217728;
  std::string record;
};

void note(const Probe *p, const std::string &line) {
  zorq_stub_append_line(p->record, line);
}

// A plug-in on a file opened read-only, for queries that bring none.
struct FileIo {
  NQIOPlugIn io;
  int fd;
};

int fio_size(void *h, uint32_t *size) {
  struct stat st;
  if (fstat(static_cast<FileIo *>(h)->fd, &st) != 0) return -1;
  *size = static_cast<uint32_t>(st.st_size);
  return 0;
}
int fio_seek(void *h, long offset, uint32_t *position, int whence) {
  off_t r = lseek(static_cast<FileIo *>(h)->fd, offset, whence);
  if (r < 0) return -1;
  if (position) *position = static_cast<uint32_t>(r);
  return 0;
}
int fio_read(void *h, void *buf, uint32_t length, uint32_t *count) {
  // Non-blocking as opened: a mandatory lock is waited for, as a lease is.
  ssize_t n = zorq_fileat_read_waiting(static_cast<FileIo *>(h)->fd, buf, length);
  if (n < 0) return -1;
  *count = static_cast<uint32_t>(n);
  return 0;
}
void fio_free(NQIOPlugIn *io) {
  auto *f = reinterpret_cast<FileIo *>(io);
  close(f->fd);
  delete f;
}

// The regular file the path names through root's links only, as every
// other open on behalf of a path: a user's link never brings another's file
// into the digests.
NQIOPlugIn *open_path(const char *path) {
  int fd = -1;
  if (!path || zorq_fileat_open_file(path, O_RDONLY, &fd) != 0) return nullptr;
  auto *f = new FileIo{};
  f->fd = fd;
  f->io.size = NQIO_PLUGIN_SIZE_WORD;
  f->io.handle = f;
  f->io.get_size = fio_size;
  f->io.seek = fio_seek;
  f->io.read = fio_read;
  f->io.free = fio_free;
  return &f->io;
}

bool digest_text(const EVP_MD *md, const char *text, uint8_t *out) {
  unsigned int n = 0;
  return EVP_Digest(text, strlen(text), out, &n, md, nullptr) == 1;
}

// The content digests in needed; 0, or 1 when the content cannot be read.
int digest_content(NQIOPlugIn *io, uint32_t needed, metadata_output_s *out) {
  const EVP_MD *mds[3] = {EVP_md5(), EVP_sha1(), EVP_sha256()};
  const uint32_t bits[3] = {METAINV_FLAG_MD5, METAINV_FLAG_SHA1, METAINV_FLAG_SHA256};
  uint8_t *fields[3] = {out->md5, out->sha1, out->sha256};
  EVP_MD_CTX *ctx[3] = {nullptr, nullptr, nullptr};
  int rc = 0;
  for (int i = 0; i < 3; ++i) {
    if (!(needed & bits[i])) continue;
    ctx[i] = EVP_MD_CTX_new();
    if (!ctx[i] || EVP_DigestInit_ex(ctx[i], mds[i], nullptr) != 1) rc = 1;
  }
  uint32_t pos = 0;
  if (rc == 0 && io->seek(io->handle, 0, &pos, SEEK_SET) < 0) rc = 1;
  std::vector<uint8_t> buf(65536);
  while (rc == 0) {
    uint32_t got = 0;
    if (io->read(io->handle, buf.data(), static_cast<uint32_t>(buf.size()), &got) < 0) {
      rc = 1;
      break;
    }
    if (got == 0) break;
    if (got > buf.size()) got = static_cast<uint32_t>(buf.size());
    for (EVP_MD_CTX *c : ctx)
      if (c && EVP_DigestUpdate(c, buf.data(), got) != 1) rc = 1;
  }
  for (int i = 0; i < 3 && rc == 0; ++i)
    if (ctx[i] && EVP_DigestFinal_ex(ctx[i], fields[i], nullptr) != 1) rc = 1;
  if (rc == 0)
    for (int i = 0; i < 3; ++i)
      if (ctx[i]) out->resultFlags |= bits[i];
  for (EVP_MD_CTX *c : ctx) EVP_MD_CTX_free(c);
  io->seek(io->handle, 0, &pos, SEEK_SET);
  return rc;
}

int answer(const Probe *p, zorq_metainv_query *q) {
  metadata_input_s *in = q->input;
  metadata_output_s *out = q->output;
  uint32_t control = q->control ? *q->control : 0;
  if (!(control & METAINV_CONTROL_IGNORE_SIZE_LIMIT) && in->file_size > p->limit) return 0;
  if (p->fail_rc) return p->fail_rc;
  uint32_t needed = in->queryFlags & ~out->resultFlags & ~p->drop;
  if (zorq_fips_mode_on) needed &= ~static_cast<uint32_t>(METAINV_FLAG_MD5);
  NQIOPlugIn *io = q->user_data->io;
  NQIOPlugIn *opened = nullptr;
  if (!io && (needed & (kContentBits | METAINV_FLAG_FILE_TYPE)))
    io = opened = open_path(in->path);
  int rc = 0;
  if (needed & kContentBits) rc = io ? digest_content(io, needed, out) : 3;
  if (rc == 0 && (needed & METAINV_FLAG_PATH_SHA1)) {
    if (digest_text(EVP_sha1(), in->path ? in->path : "", out->path_sha1))
      out->resultFlags |= METAINV_FLAG_PATH_SHA1;
    else
      rc = 1;
  }
  if (rc == 0 && (needed & METAINV_FLAG_FILE_TYPE)) {
    const unsigned long *handle = q->user_data->engine_handle;
    int16_t dt[2] = {0, 0};
    if (!handle || !*handle || !io) {
      rc = 2;
    } else if (NQResourceDataType(*handle, io, NQ_RESOURCE_SIZE, 0, 0, dt) >= 0) {
      out->file_type = dt[0];
      out->file_subtype = dt[1];
      out->resultFlags |= METAINV_FLAG_FILE_TYPE;
    } else {
      rc = 1;
    }
  }
  if (opened) opened->free(opened);
  return rc;
}

int on_query(void *h, _zorq_event *ev, void **, size_t *) {
  auto *p = static_cast<Probe *>(h);
  auto *q = static_cast<zorq_metainv_query *>(ev->data);
  if (!q->input || !q->output || !q->user_data) {
    q->rc = 3;
    note(p, "query records missing");
    return -1;
  }
  const bool lent_io = q->user_data->io != nullptr;
  q->rc = answer(p, q);
  char line[256];
  snprintf(line, sizeof line, " flags=0x%x control=%u size=%llu io=%d rc=%d result=0x%x", q->input->queryFlags,
           q->control ? *q->control : 0, (unsigned long long)q->input->file_size, lent_io ? 1 : 0, q->rc,
           q->output->resultFlags);
  note(p, std::string("query path=") + (q->input->path ? q->input->path : "") + line);
  return 0;
}

std::string user_name(int id) {
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(static_cast<uid_t>(id), &pw, buf.data(), buf.size(), &res) != 0 || !res) return "";
  return res->pw_name;
}

std::string group_name(int id) {
  struct group gr, *res = nullptr;
  std::vector<char> buf(16384);
  if (getgrgid_r(static_cast<gid_t>(id), &gr, buf.data(), buf.size(), &res) != 0 || !res) return "";
  return res->gr_name;
}

int on_credential(void *h, _zorq_event *ev, void **, size_t *) {
  auto *o = static_cast<MetaUtilQueryCredentialOption_t *>(ev->data);
  size_t users = 0, groups = 0;
  if (o->uid_map)
    for (auto &e : *o->uid_map) {
      e.second = user_name(e.first);
      ++users;
    }
  if (o->gid_map)
    for (auto &e : *o->gid_map) {
      e.second = group_name(e.first);
      ++groups;
    }
  note(static_cast<Probe *>(h), "credential users=" + std::to_string(users) + " groups=" + std::to_string(groups));
  return 0;
}

int on_process(void *h, _zorq_event *ev, void **, size_t *) {
  const auto *q = static_cast<const zorq_metainv_process_query *>(ev->data);
  std::string line = "process";
  if (q) {
    line += " kind=" + std::to_string(q->kind);
    line += " pid=" + std::to_string(q->descriptor ? q->descriptor->pid : 0);
  }
  note(static_cast<Probe *>(h), line);
  return 0;
}

int on_table(void *h, _zorq_event *, void **, size_t *) {
  note(static_cast<Probe *>(h), "table");
  return 0;
}

const zorq_module_event_row kTable[] = {
    {ZORQ_EVENT_METAINV_QUERY, on_query, ZORQ_PAYLOAD_SIZE, sizeof(zorq_metainv_query), false, 0, 0},
    {ZORQ_EVENT_METAINV_QUERY_CREDENTIAL, on_credential, ZORQ_PAYLOAD_POINTER, 0, false, 0, 0},
    {ZORQ_EVENT_METAINV_QUERY_PROCESS, on_process, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {ZORQ_EVENT_METAINV_QUERY_PROCESS_TABLE, on_table, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
    {0, nullptr, ZORQ_PAYLOAD_NONE, 0, false, 0, 0},
};

uint64_t number(const std::string &v) { return strtoull(v.c_str(), nullptr, v.rfind("0x", 0) == 0 ? 16 : 10); }

void *probe_init(const char *args) {
  auto *p = new Probe;
  zorq_stub_for_each_arg(args, [&](const std::string &k, const std::string &v) {
    if (k == "fail_rc")
      p->fail_rc = atoi(v.c_str());
    else if (k == "drop")
      p->drop = static_cast<uint32_t>(number(v));
    else if (k == "limit")
      p->limit = number(v);
    else if (k == "record")
      p->record = v;
  });
  return p;
}
void probe_destroy(void *h) { delete static_cast<Probe *>(h); }
int probe_start(void *) { return 0; }
int probe_stop(void *) { return 0; }
uint32_t probe_id() { return ZORQ_MODULE_ID_METAINV; }
int probe_receive(void *h, _zorq_event *ev, void **out, size_t *size) {
  return zorq_module_table_receive(kTable, ZORQ_MODULE_ID_METAINV, h, ev, out, size);
}

zorq_module_operations g_ops = {probe_init,    probe_destroy, probe_start, probe_stop, probe_id,
                                probe_receive, probe_id,      nullptr,     nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) zorq_module_operations *get_zorq_operations(void) { return &g_ops; }
