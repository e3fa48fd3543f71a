// Metadata queries through the started module's receive_event slot, each
// beside its baseline: the digests of a page-cached 64 MiB file against one
// pass of OpenSSL's MD5, SHA-1 and SHA-256 over read(2) in 64 KiB blocks,
// and the file type of a 4 KiB PDF against libmagic's magic_buffer.
#include <fcntl.h>
#include <magic.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "metainv_records.h"
#include "orlx_api.h"
#include "orlx_kit.h"
#include "bench_ratio.h"
#include "zorq_event_record.h"
#include "zorq_module_ops.h"

namespace {

// Setup writes two input files, starts the module and opens an engine handle; the benchmarks then
// send queries straight into the module and compare them with the libraries called directly.
// Files, module context and handle are globals shared by the benchmarks, so Setup must come before
// the run and Teardown after it. Any failure in Setup that it checks aborts the program, since no
// measurement would mean anything.
std::string g_dir;
std::string g_big, g_pdf;
void *g_ctx = nullptr;
NQHANDLE g_engine = 0;

// Continues after a short write from the offset reached. A return of zero aborts like an error, as
// the loop would otherwise make no progress.
void WriteBytes(const std::string &path, const std::string &data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) abort();
    off += static_cast<size_t>(n);
  }
  close(fd);
}

void Setup() {
  char tmpl[] = "/tmp/zd_bench_metainv_XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  g_dir = tmpl;
  g_big = g_dir + "/big";
  std::string data(64u << 20, '\0');
  // Fills the file with repeatable, varied bytes by keeping bits 13 to 20 of the product: i = 1
  // gives 2654435761 >> 13 = 324027, whose low byte is 0xBB.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteBytes(g_big, data);
  g_pdf = g_dir + "/doc.pdf";
  std::string pdf = "%PDF-1.7\n";
  // Pads the 9-byte header to 4096 bytes, the size BM_ModuleFileType passes in its query.
  pdf.resize(4096, 'x');
  WriteBytes(g_pdf, pdf);
  g_ctx = get_zorq_operations()->init("");
  if (!g_ctx || get_zorq_operations()->start(g_ctx) != 0) abort();
  if (NQInit(0, "ZRQ", 0, &g_engine) != 0) abort();
}

// Undoes Setup in reverse: the engine handle, then the module stopped before it is destroyed, then
// the files.
void Teardown() {
  NQQuit(g_engine);
  get_zorq_operations()->stop(g_ctx);
  get_zorq_operations()->destroy(g_ctx);
  if (system(("rm -rf '" + g_dir + "'").c_str()) != 0) {
  }
}

int Query(const std::string &path, uint64_t size, uint32_t flags, NQIOPlugIn *io, NQHANDLE *handle,
          metadata_output_s *out) {
  metadata_input_s in{};
  in.version = 1;
  in.body_size = 72;
  std::string p = path;
  // The path field takes a mutable pointer, so it points into a local copy that outlives the call.
  in.path = &p[0];
  in.file_size = size;
  in.queryFlags = flags;
  *out = metadata_output_s{};
  MetaUtilUserData_t ud{io, handle};
  uint32_t control = 0;
  zorq_metainv_query q{0, 0, &in, out, &ud, &control};
  _zorq_event ev{};
  ev.dest_id = ZORQ_MODULE_ID_METAINV;
  ev.src_id = 0x100400;
  ev.event_id = ZORQ_EVENT_METAINV_QUERY;
  ev.data = &q;
  ev.data_size = sizeof(q);
  void *res = nullptr;
  size_t res_size = 0;
  get_zorq_operations()->receive_event(g_ctx, &ev, &res, &res_size);
  return q.rc;
}

void BM_ModuleDigests(benchmark::State &state) {
  NQIOPlugIn *io = orlx_kit_file(g_big.c_str());
  metadata_output_s out;
  for (auto _ : state) {
    // All four bits of 0x2E must come back: a partial answer of 0x0E would mark the run as failed.
    if (Query(g_big, 64u << 20, 0x2E, io, nullptr, &out) != 0 || (out.resultFlags & 0x2E) != 0x2E)
      state.SkipWithError("query failed");
    benchmark::DoNotOptimize(out.sha256[0]);
  }
  io->free(io);
  state.SetBytesProcessed(state.iterations() * (int64_t(64) << 20));
}

void BM_OpenSslDigests(benchmark::State &state) {
  std::vector<unsigned char> buf(64 * 1024);
  unsigned char md[EVP_MAX_MD_SIZE];
  const EVP_MD *mds[3] = {EVP_md5(), EVP_sha1(), EVP_sha256()};
  for (auto _ : state) {
    int fd = open(g_big.c_str(), O_RDONLY);
    EVP_MD_CTX *c[3];
    for (int i = 0; i < 3; ++i) {
      c[i] = EVP_MD_CTX_new();
      EVP_DigestInit_ex(c[i], mds[i], nullptr);
    }
    ssize_t n;
    // Each block feeds all three digests, so a pass reads the file once, in 1024 full blocks.
    while ((n = read(fd, buf.data(), buf.size())) > 0)
      for (EVP_MD_CTX *x : c) EVP_DigestUpdate(x, buf.data(), static_cast<size_t>(n));
    for (EVP_MD_CTX *x : c) {
      // Each digest overwrites md, so the byte kept afterwards is from SHA-256, the last one.
      EVP_DigestFinal_ex(x, md, nullptr);
      EVP_MD_CTX_free(x);
    }
    close(fd);
    benchmark::DoNotOptimize(md[0]);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t(64) << 20));
}

void BM_ModuleFileType(benchmark::State &state) {
  NQIOPlugIn *io = orlx_kit_file(g_pdf.c_str());
  metadata_output_s out;
  for (auto _ : state) {
    if (Query(g_pdf, 4096, 0x100, io, &g_engine, &out) != 0 || out.file_type != NQ_DT_PDF)
      state.SkipWithError("query failed");
  }
  io->free(io);
}

void BM_MagicBuffer(benchmark::State &state) {
  magic_t m = magic_open(MAGIC_NONE);
  // The database is loaded once, outside the timed loop, so only the matching is measured.
  magic_load(m, nullptr);
  std::string pdf = "%PDF-1.7\n";
  pdf.resize(4096, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(magic_buffer(m, pdf.data(), pdf.size()));
  magic_close(m);
}

BENCHMARK(BM_ModuleDigests)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslDigests)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModuleFileType)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MagicBuffer)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  Setup();
  // Digests: at least 90% of the baseline's throughput, a time ratio of 1/0.9.
  zd_bench::RatioReporter rep;
  // A baseline of 90 ms allows the module 100 ms.
  rep.AtMost("digests 0x2E, 4 KiB reads / OpenSSL 64 KiB", "BM_ModuleDigests", "BM_OpenSslDigests", 1.0 / 0.9);
  rep.AtMost("file type 0x100 / magic_buffer", "BM_ModuleFileType", "BM_MagicBuffer", 1.0);
  benchmark::RunSpecifiedBenchmarks(&rep);
  rep.PrintRatios();
  Teardown();
  benchmark::Shutdown();
  return 0;
}
