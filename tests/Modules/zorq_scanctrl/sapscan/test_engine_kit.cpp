// Content inspection through the scan engine stand-in's memory file-access
// object (the object the engine itself reads), native build only.
#include <gtest/gtest.h>

#include <string>

#include "markup.h"
#include "orlx_kit.h"

namespace {

// Scans a small HTML page through an in-memory file object that can be told to shorten its reads
// or to fail, and checks that the script is found, or that nothing is found after a failure.
class EngineKit : public ::testing::Test {
 protected:
  void SetUp() override { sapscan_scan_init(); }
  void TearDown() override { sapscan_scan_fini(); }
};

TEST_F(EngineKit, ScansThroughTheStandInsObject) {
  const std::string page = "<html><body><p>hello</p><script>alert(1)</script></body></html>";
  struct Case {
    uint32_t short_reads;
    int fail_read_after;  // -1: no failure
    long found;
  };
  // In {4, 2, 0} two reads of 4 bytes deliver 8 bytes before the failure, while the script tag
  // starts at offset 24, so nothing is found.
  const std::vector<Case> cases = {{0, -1, 1}, {3, -1, 1}, {1, -1, 1}, {4, 2, 0}, {0, 0, 0}};
  for (const Case &c : cases) {
    NQIOPlugIn *io = orlx_kit_memory(page.data(), page.size());
    ASSERT_NE(nullptr, io);
    EXPECT_EQ(72u, io->size);
    if (c.short_reads) orlx_kit_short_reads(io, c.short_reads);
    if (c.fail_read_after >= 0) orlx_kit_fail(io, kKitRead, -5, c.fail_read_after);
    long v = sapscan_scan_text(io, "kit", 0, 0);
    EXPECT_EQ(c.found, v > 0 ? 1 : 0) << c.short_reads << " " << c.fail_read_after;
    io->free(io);
  }
  NQIOPlugIn *io = orlx_kit_memory(page.data(), page.size());
  orlx_kit_fail(io, kKitSeek, -1);
  EXPECT_LE(sapscan_scan_text(io, "kit", 0, 0), 0);
  int enc = -1;
  // The seek failure still applies; the guess returns 0 and overwrites the preset -1.
  EXPECT_EQ(0, sapscan_get_encoding(io, &enc));
  EXPECT_EQ(0, enc);
  io->free(io);
}

}  // namespace
