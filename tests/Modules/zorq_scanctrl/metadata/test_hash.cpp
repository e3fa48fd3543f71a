// Scan control's file hashes: the settings of a scan, and the digests asked
// of the stand-in metadata module through the scan's file-access object.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "event_test_util.h"
#include "metainv_client_util.h"
#include "orlx_kit.h"
#include "scanctrl_hash.h"
#include "zorq_event.h"
#include "zorq_scan.h"

namespace {

constexpr uint64_t kMB = 1048576;

// Two upper-case digits a byte, high half first (0xAB gives "AB"), so a 20-byte binary digest
// becomes the 40 characters of its text form.
std::string Hex(const uint8_t *d, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

// The top four flag bits are read apart: 0x80 is the switch, while 0x40, 0x20 and 0x10 become 1
// (MD5), 2 (SHA-1) and 4 (SHA-256) in wanted. With 0x70 the switch is off, yet wanted is still 7.
// FIPS mode takes MD5 out, so 0xF0 then gives 6.
TEST(HashConfig, SettingsOfAScan) {
  struct Row {
    uint8_t flags;
    int fips;
    uint32_t mb;
    uint32_t enabled, wanted, bytes;
    bool warned;
  };
  // Sizes from 64 to 512 MB are kept: 300 becomes 300 * 1048576 = 314572800. The neighbours 63 and
  // 513, and 0, fall back to 128 MB with a warning, while 128 given outright must not warn.
  const Row rows[] = {
      {0xF0, 0, 64, 1, 7, 67108864, false},   {0xF0, 1, 512, 1, 6, 536870912, false},
      {0x70, 0, 63, 0, 7, 134217728, true},   {0x80, 0, 513, 1, 0, 134217728, true},
      {0xC0, 0, 0, 1, 1, 134217728, true},    {0xA0, 0, 300, 1, 2, 314572800, false},
      {0x90, 0, 128, 1, 4, 134217728, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::to_string(r.flags) + "/" + std::to_string(r.mb) + " fips " + std::to_string(r.fips));
    zorq_am_config c{};
    c.hash_flags = r.flags;
    c.maxHashFileSizeMB = r.mb;
    zorq_fips_mode_on = r.fips;
    // Filled with 9, which no row expects, so a field left unwritten shows up.
    SctrlHashConfig h{9, 9, 9};
    LogCapture log;
    SctrlHashSetConfig(&c, &h);
    // The flag is global, so it is put back before the checks and later tests don't inherit it.
    zorq_fips_mode_on = 0;
    EXPECT_EQ(h.enabled, r.enabled);
    EXPECT_EQ(h.wanted, r.wanted);
    EXPECT_EQ(h.max_bytes, r.bytes);
    EXPECT_EQ(log.Has("[HashValues] Invalid am config maxHashFileSizeMB(" + std::to_string(r.mb) +
                      "), use HASH_VALUE_FILE_DEFAULT_SIZE_MB(128) instead"),
              r.warned);
  }
}

// Each test starts a metadata module, pairs a result with a plug-in for a file and hands both to
// scan control. Result and Io note what they make, so TearDown releases it even when an ASSERT
// leaves the test early.
class FileHashes : public ::testing::Test {
 protected:
  void SetUp() override { get_zorq_ctx(); }
  void TearDown() override {
    for (NQIOPlugIn *io : ios_) io->free(io);
    for (zorq_scan_result *r : results_) zorq_event_free_scan_result(r);
    StopModules();
    zorq_fips_mode_on = 0;
  }
  std::string File(const std::string &name, const std::string &data) {
    WriteFile(dir_.Path(name), data);
    return dir_.Path(name);
  }
  // A file of size bytes that holds one byte at its end.
  std::string Sparse(const std::string &name, uint64_t size) {
    std::string p = dir_.Path(name);
    // O_TRUNC matters when a name is used again: without it a file of 134217729 bytes would keep
    // its length when the next one should have 67108864.
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    // The bytes before the written one are a hole that reads as zeros. The offset is size - 1, so
    // size must be at least 1.
    EXPECT_EQ(pwrite(fd, "x", 1, static_cast<off_t>(size - 1)), 1);
    close(fd);
    return p;
  }
  // The size is what the result claims, not a measured one, so a test can state more than the file
  // holds. The tag is what log lines show as [SCAN/AB12].
  zorq_scan_result *Result(const std::string &path, uint64_t size, uint32_t wanted, uint32_t max_bytes = 134217728) {
    zorq_scan_result *r = zorq_event_new_scan_result();
    r->path = strdup(path.c_str());
    r->file_size = size;
    r->tag = 0xAB12;
    // The final 1 is lost if the time passes through seconds or a double, so the query test
    // notices any rounding.
    r->mtime = 1700000000000000001;
    r->hash_config = SctrlHashConfig{1, max_bytes, wanted};
    results_.push_back(r);
    return r;
  }
  NQIOPlugIn *Io(const std::string &path) {
    NQIOPlugIn *io = orlx_kit_file(path.c_str());
    EXPECT_NE(io, nullptr);
    ios_.push_back(io);
    return io;
  }
  static bool NoBuffers(const zorq_scan_result *r) {
    return !r->file_md5 && !r->file_sha1 && !r->file_sha256 && !r->path_sha1 && !r->file_sha1_bin &&
           !r->path_sha1_bin;
  }
  TempCwd cwd_;
  TempDir dir_;
  FakeModule fake_{ZORQ_MODULE_ID_METAINV};  // outlives TearDown's stop
  std::vector<NQIOPlugIn *> ios_;
  std::vector<zorq_scan_result *> results_;
};

TEST_F(FileHashes, AllDigestsEqualTheOutsideTools) {
  StartProbe("");
  std::string path = File("sample", std::string(70000, 'q') + "tail");
  zorq_scan_result *r = Result(path, 70004, 7);
  ASSERT_EQ(SctrlCalculateFileHashes(Io(path), r), 0);
  EXPECT_EQ(r->hash_computed, 7u);
  EXPECT_EQ(r->file_md5, ToolDigest("md5sum", path));
  EXPECT_EQ(r->file_sha1, ToolDigest("sha1sum", path));
  EXPECT_EQ(r->file_sha256, ToolDigest("sha256sum", path));
  // This digest covers the text of the path, not the content of the file.
  EXPECT_EQ(r->path_sha1, ToolDigestOfText("sha1sum", path));
  EXPECT_EQ(Hex(r->file_sha1_bin, 20), r->file_sha1);
  EXPECT_EQ(Hex(r->path_sha1_bin, 20), r->path_sha1);
}

TEST_F(FileHashes, TheQueryCarriesTheScanResultAndThePlugIn) {
  metadata_input_s seen{};
  MetaUtilUserData_t ud{};
  // Starts at 9 so that the 0 checked below must have come from the query. The call leaves the
  // control argument out, so 0 is its default.
  uint32_t control = 9;
  fake_.On(ZORQ_EVENT_METAINV_QUERY, [&](_zorq_event *ev, void **, size_t *) {
    auto *q = static_cast<zorq_metainv_query *>(ev->data);
    // Copied inside the handler, so the checks after the call don't rely on the query's structures
    // still being there.
    seen = *q->input;
    ud = *q->user_data;
    control = *q->control;
    return 0;
  });
  StartFake(fake_);
  std::string path = File("s", "abc");
  zorq_scan_result *r = Result(path, 3, 2);
  NQIOPlugIn *io = Io(path);
  EXPECT_EQ(SctrlCalculateFileSHA1Hash(io, r), 5);  // nothing answered
  EXPECT_EQ(seen.context, reinterpret_cast<uint64_t>(r));
  EXPECT_STREQ(seen.path, path.c_str());
  EXPECT_EQ(seen.file_size, 3u);
  EXPECT_EQ(seen.mtime_ns, 1700000000000000001u);
  EXPECT_EQ(seen.object_kind, 3u);
  EXPECT_EQ(seen.seven, 7u);
  // Wanting SHA-1 alone asks for two digests: 0x02 for the file and 0x20 for its path.
  EXPECT_EQ(seen.queryFlags, 0x22u);
  EXPECT_EQ(ud.io, io);
  EXPECT_EQ(ud.engine_handle, nullptr);
  EXPECT_EQ(control, 0u);
}

TEST_F(FileHashes, LimitsFromTheConfigurationOnSparseFiles) {
  std::string record = dir_.Path("record");
  // The module's own limit is raised to 1024 MB, above the largest file here, so a refusal can
  // only come from scan control.
  StartProbe("limit=1073741824,record=" + record);
  for (uint32_t mb : {63u, 64u, 512u, 513u}) {
    zorq_am_config c{};
    c.hash_flags = 0xA0;  // SHA-1 alone
    c.maxHashFileSizeMB = mb;
    SctrlHashConfig h{};
    SctrlHashSetConfig(&c, &h);
    // 63 and 513 lie just outside the accepted range and end up at 128 MB. The limit itself still
    // passes; one byte more is refused with 2.
    const uint64_t limit = (mb == 64 || mb == 512) ? mb * kMB : 128 * kMB;
    ASSERT_EQ(h.max_bytes, limit);
    for (uint64_t size : {limit, limit + 1}) {
      SCOPED_TRACE(std::to_string(mb) + " MB, file of " + std::to_string(size));
      std::string path = Sparse("sparse", size);
      zorq_scan_result *r = Result(path, size, h.wanted, h.max_bytes);
      // Drops what the previous call recorded, so an empty record below speaks for this call
      // alone.
      unlink(record.c_str());
      LogCapture log;
      int rc = SctrlCalculateFileHashes(Io(path), r);
      if (size == limit) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(r->hash_computed, 2u);
        if (mb == 64) {
          EXPECT_EQ(r->file_sha1, ToolDigest("sha1sum", path));
        }
      } else {
        EXPECT_EQ(rc, 2);
        EXPECT_TRUE(NoBuffers(r));
        EXPECT_EQ(r->hash_computed, 0u);
        EXPECT_EQ(ReadFile(record), "");  // nothing asked
        EXPECT_TRUE(log.Has("[SCAN/AB12] Skip calculating hashes: file size (" + std::to_string(size) +
                            ") > maxHashFileSizeBytes(" + std::to_string(limit) + "), file=" + path));
      }
    }
  }
}

TEST_F(FileHashes, ControlBitZeroLiftsBothLimits) {
  StartProbe("");
  std::string path = File("big", "stated larger than it is");
  // Over scan control's limit and over the module's default one.
  zorq_scan_result *r = Result(path, 200 * kMB, 2, 64 * kMB);
  EXPECT_EQ(SctrlCalculateFileSHA1Hash(Io(path), r, 0), 2);
  // The same result that was just refused succeeds once the control lifts the limits, and the
  // digest is that of the few bytes really in the file.
  ASSERT_EQ(SctrlCalculateFileSHA1Hash(Io(path), r, SCTRL_HASH_CONTROL_NO_LIMIT), 0);
  EXPECT_EQ(r->file_sha1, ToolDigest("sha1sum", path));
}

TEST_F(FileHashes, AFailingSha256FreesEveryBufferOtherFailuresKeepThem) {
  std::string path = File("f", "content");
  {
    StartProbe("");
    zorq_scan_result *r = Result(path, 7, 3);
    ASSERT_EQ(SctrlCalculateFileHashes(Io(path), r), 0);
    ASSERT_EQ(r->hash_computed, 3u);
    StopModules();
    StartProbe("drop=0x4");
    // MD5 and SHA-1 are already in the result from the first module. Asking for SHA-256 as well,
    // from a module that withholds it, shows that the failure also discards those earlier digests
    // and resets hash_computed from 3 to 0.
    r->hash_config.wanted = 7;
    LogCapture log;
    EXPECT_EQ(SctrlCalculateFileHashes(Io(path), r), 5);
    EXPECT_TRUE(NoBuffers(r));
    EXPECT_EQ(r->hash_computed, 0u);
    EXPECT_TRUE(log.Has("[SCAN/AB12] GetFileSHA256String() failed: mataInvUtilRc=1"));
    StopModules();
  }
  // SHA-1 alone with its path digest missing: what was allocated stays.
  StartProbe("drop=0x20");
  zorq_scan_result *r = Result(path, 7, 2);
  r->hash_computed = 1;  // an MD5 of an earlier call
  // Room for 32 hex digits and the terminator. The failure below must leave both this buffer and
  // its bit alone, so hash_computed stays 1 and doesn't gain the 2 of SHA-1.
  r->file_md5 = static_cast<char *>(calloc(1, 33));
  LogCapture log;
  EXPECT_EQ(SctrlCalculateFileSHA1Hash(Io(path), r), 5);
  EXPECT_TRUE(log.Has("[SCAN/AB12] GetFilePathSHA1() failed: mataInvUtilRc=1"));
  EXPECT_NE(r->file_md5, nullptr);
  EXPECT_NE(r->file_sha1, nullptr);
  EXPECT_NE(r->path_sha1_bin, nullptr);
  EXPECT_EQ(r->hash_computed, 1u);
  // A failing query: 4.
  StopModules();
  // The module's own code 3 doesn't reach the caller: the log and the return value both show 4.
  StartProbe("fail_rc=3");
  zorq_scan_result *q = Result(path, 7, 7);
  LogCapture log2;
  EXPECT_EQ(SctrlCalculateFileHashes(Io(path), q), 4);
  EXPECT_TRUE(log2.Has("[SCAN/AB12] QueryMeta() failed: mataInvUtilRc=4"));
  EXPECT_TRUE(NoBuffers(q));
}

TEST_F(FileHashes, MissingArgumentsAndFipsMd5) {
  StartProbe("");
  std::string path = File("m", "abc");
  zorq_scan_result *r = Result(path, 3, 7);
  LogCapture log;
  EXPECT_EQ(SctrlCalculateFileHashes(nullptr, r), 1);
  EXPECT_EQ(SctrlCalculateFileHashes(Io(path), nullptr), 1);
  // The tag can only come from the first call, as the second has no result to read it from.
  EXPECT_TRUE(log.Has("[SCAN/AB12] Invalid parameter for hash calculation"));
  EXPECT_TRUE(NoBuffers(r));
  // A caller asking for MD5 in FIPS mode gets it empty and marked done.
  zorq_fips_mode_on = 1;
  // wanted was set to 7 by hand here; SctrlHashSetConfig would have removed MD5 in FIPS mode. The
  // other digests are still computed.
  ASSERT_EQ(SctrlCalculateFileHashes(Io(path), r), 0);
  EXPECT_EQ(r->hash_computed, 7u);
  EXPECT_STREQ(r->file_md5, "");
  EXPECT_EQ(r->file_sha256, ToolDigest("sha256sum", path));
}

}  // namespace
