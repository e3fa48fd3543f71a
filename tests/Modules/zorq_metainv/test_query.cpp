// The metadata query end to end inside the process: the module's operations
// table, the inventory engine stand-in and the module's callbacks.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "../common/option_pair_cases.h"
#include "metainv_core.h"
#include "metainv_fixture.h"
#include "orlx_api.h"
#include "orlx_kit.h"
#include "orlx_testing.h"
#include "zdinveng_testing.h"
#include "zorq_config.h"
#include "zorq_dispatch.h"
#include "zorq_event.h"

namespace {

// Calls the module's operations table directly and checks digests, file types, size limits,
// metrics, start-up arguments and shutdown. A query goes in through Send: the return value tells
// whether the event was accepted, payload.rc how the query went, and resultFlags which answers are
// present. The engine and plug-in test kits record calls and inject failures through process-wide
// state, so the fixture resets them around the tests. The mask here joins the four digest bits;
// 0x8 is MD5 and 0x20 the path digest.
constexpr uint32_t kAllHashes = 0x2E;

// Gives each test a started module in ctx_. A test that destroys the context itself must set ctx_
// to null or to a new context, or TearDown would stop and destroy it a second time.
class MetaInv : public ::testing::Test {
 protected:
  void SetUp() override {
    zdinv_testing::Reset();
    orlx_testing::Reset();
    ctx_ = Ops()->init("");
    ASSERT_NE(ctx_, nullptr);
    ASSERT_EQ(Ops()->start(ctx_), 0);
  }
  void TearDown() override {
    if (ctx_) {
      Ops()->stop(ctx_);
      Ops()->destroy(ctx_);
    }
    zorq_fips_mode_on = 0;
    zorq_running_on_zdva = 0;
    orlx_testing::Reset();
  }
  // Checks the flags first, because the digest bytes mean nothing without their bits. The last
  // digest is taken over the text of the path, so it doesn't depend on the file's contents.
  void ExpectDigests(const Query &q, const std::string &path) {
    ASSERT_EQ(q.out.resultFlags & kAllHashes, kAllHashes);
    EXPECT_EQ(Hex(q.out.md5, 16), ToolDigest("md5sum", path));
    EXPECT_EQ(Hex(q.out.sha1, 20), ToolDigest("sha1sum", path));
    EXPECT_EQ(Hex(q.out.sha256, 32), ToolDigest("sha256sum", path));
    EXPECT_EQ(Hex(q.out.path_sha1, 20), ToolDigestOfText("sha1sum", path));
  }
  TempDir dir_;
  void *ctx_ = nullptr;
};

TEST_F(MetaInv, DigestsEqualTheOutsideToolsForEachSizeAndPlugIn) {
  // The sizes cover an empty file, both sides of a 4096-byte block edge and a file of many blocks.
  for (size_t size : {size_t(0), size_t(4095), size_t(4096), size_t(4097), size_t(1) << 20}) {
    std::string path = FileOfSize(dir_, "f" + std::to_string(size), size);
    for (int kind = 0; kind < 2; ++kind) {
      SCOPED_TRACE("size " + std::to_string(size) + (kind ? " caller's plug-in, short reads" : " own plug-in"));
      Query q(path, size, kAllHashes);
      NQIOPlugIn *io = nullptr;
      if (kind) {
        io = orlx_kit_file(path.c_str());
        ASSERT_NE(io, nullptr);
        // Short reads make the module go on until the whole size is in; taking one short read for
        // the end would give a wrong digest.
        orlx_kit_short_reads(io, 1000);
        q.ud.io = io;
      }
      ASSERT_EQ(Send(ctx_, q), 0);
      EXPECT_EQ(q.payload.rc, 0);
      ExpectDigests(q, path);
      // The plug-in stays the caller's: the module only borrows it through the user data, so the
      // test frees it after the query.
      if (io) io->free(io);
    }
  }
}

// Asking for 0x20 alone still fills all four digests. The same record is then sent again with its
// result flags kept, so the second query finds each wanted bit already set.
TEST_F(MetaInv, PathDigestAloneComputesAllAndARepeatReadsNothing) {
  std::string path = FileOfSize(dir_, "p", 5000);
  Query q(path, 5000, 0x20);
  ASSERT_EQ(Send(ctx_, q), 0);
  ExpectDigests(q, path);
  // Needed bits are all present: the plug-in is not read again.
  NQIOPlugIn *io = orlx_kit_file(path.c_str());
  // Both seek and read are made to fail, so an rc of 0 shows that the repeat needed neither.
  orlx_kit_fail(io, kKitRead, -5);
  orlx_kit_fail(io, kKitSeek, -5);
  q.ud.io = io;
  q.in.queryFlags = kAllHashes;
  ASSERT_EQ(Send(ctx_, q), 0);
  EXPECT_EQ(q.payload.rc, 0);
  io->free(io);
}

// The MD5 field is filled with 0x5A beforehand, which shows that it is left unwritten and not
// merely unflagged. The expected flags are 0x2E without 0x8, that is 0x26; the other digests are
// still computed.
TEST_F(MetaInv, FipsNeverSetsMd5) {
  zorq_fips_mode_on = 1;
  std::string path = FileOfSize(dir_, "fips", 100);
  Query q(path, 100, kAllHashes);
  memset(q.out.md5, 0x5A, 16);
  ASSERT_EQ(Send(ctx_, q), 0);
  EXPECT_EQ(q.out.resultFlags & kAllHashes, kAllHashes & ~0x8u);
  for (uint8_t b : q.out.md5) EXPECT_EQ(b, 0x5A);
  EXPECT_EQ(Hex(q.out.sha256, 32), ToolDigest("sha256sum", path));
}

TEST_F(MetaInv, ReadFailureRestoresResultFlags) {
  std::string path = FileOfSize(dir_, "r", 9000);
  Query q(path, 9000, kAllHashes | 0x100);
  // Asks for digests and file type together, with 0x1 already set by the caller. After the failed
  // read the flags must be exactly 0x1 again: no bit of a half-finished query stays, and the
  // caller's own bit isn't lost.
  q.out.resultFlags = 0x1;
  NQIOPlugIn *io = orlx_kit_file(path.c_str());
  orlx_kit_fail(io, kKitRead, -7, 1);
  q.ud.io = io;
  ASSERT_EQ(Send(ctx_, q), 0);
  EXPECT_EQ(q.payload.rc, 1);
  EXPECT_EQ(q.out.resultFlags, 0x1u);
  io->free(io);
}

// A plug-in that counts the bytes read through another one.
struct CountingPlugIn {
  NQIOPlugIn io;
  NQIOPlugIn *inner;
  uint64_t bytes = 0;
  // Starts as a copy of the wrapped plug-in's table, then puts itself in as the handle. Seek and
  // read therefore have to swap the inner handle back in before they pass the call on. The inner
  // plug-in isn't owned here and must outlive this object.
  explicit CountingPlugIn(NQIOPlugIn *wrapped) : io(*wrapped), inner(wrapped) {
    io.handle = this;
    io.seek = [](void *h, long off, uint32_t *pos, int whence) {
      NQIOPlugIn *in = static_cast<CountingPlugIn *>(h)->inner;
      return in->seek(in->handle, off, pos, whence);
    };
    io.read = [](void *h, void *buf, uint32_t len, uint32_t *got) {
      auto *self = static_cast<CountingPlugIn *>(h);
      int rc = self->inner->read(self->inner->handle, buf, len, got);
      // A failed read adds nothing, since its count can't be relied on.
      if (rc >= 0) self->bytes += *got;
      return rc;
    };
  }
};

// The digest reads the size the query was admitted with and no more: a file
// that grew (sparse, so at once) or shrank since is reported as changed,
// the flags as they came; one of that size still gets its digests.
TEST_F(MetaInv, DigestReadsOnlyTheAdmittedSizeAndReportsAChangedFile) {
  // The file is created with the admitted size and then truncated to the size in now, which stands
  // for a change between admission and reading.
  struct Case {
    const char *what;
    uint64_t admitted;
    off_t now;
    bool changed;
  } cases[] = {
      {"one byte as admitted", 1, 1, false},
      {"one byte admitted, grown sparse to 2 GiB", 1, off_t(2) << 30, true},
      {"empty admitted, grown to one block", 0, 4096, true},
      {"5000 bytes admitted, shrunk to 10", 5000, 10, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = FileOfSize(dir_, "g", static_cast<size_t>(c.admitted));
    ASSERT_EQ(truncate(path.c_str(), c.now), 0);
    NQIOPlugIn *kit = orlx_kit_file(path.c_str());
    ASSERT_NE(kit, nullptr);
    CountingPlugIn counting(kit);
    Query q(path, c.admitted, kAllHashes);
    q.out.resultFlags = 0x1;
    q.ud.io = &counting.io;
    LogCapture log;
    ASSERT_EQ(Send(ctx_, q), 0);
    // One block beyond the admitted size is allowed, as growth can only be noticed by reading past
    // the end. With 1 byte admitted and 2 GiB present, at most 4097 bytes may be read.
    EXPECT_LE(counting.bytes, c.admitted + 4096);
    if (c.changed) {
      EXPECT_EQ(q.payload.rc, 1);
      EXPECT_EQ(q.out.resultFlags, 0x1u);
      EXPECT_TRUE(log.Has("[HashValues] File changed since its query was admitted (size " + std::to_string(c.admitted) +
                          "), not hashed, file=" + path));
    } else {
      EXPECT_EQ(q.payload.rc, 0);
      ExpectDigests(q, path);
    }
    // Freed through the inner plug-in; the counting wrapper is a local object and owns nothing.
    kit->free(kit);
    unlink(path.c_str());
  }
}

TEST_F(MetaInv, UnusableFilesGiveThreeWithFlagsUnchanged) {
  // Opening a FIFO for reading normally blocks until a writer comes, and there is none here, so a
  // module that simply opened the path would hang this test.
  ASSERT_EQ(mkfifo(dir_.Path("fifo").c_str(), 0600), 0);
  mkdir(dir_.Path("dir").c_str(), 0700);
  std::string unreadable = FileOfSize(dir_, "noread", 10);
  chmod(unreadable.c_str(), 0);
  std::vector<std::string> paths = {dir_.Path("missing"), dir_.Path("fifo"), dir_.Path("dir"), "/dev/zero"};
  // Root can read a file of mode 0, so this case holds only for other users.
  if (geteuid() != 0) paths.push_back(unreadable);
  for (const std::string &p : paths) {
    SCOPED_TRACE(p);
    Query q(p, 10, kAllHashes);
    ASSERT_EQ(Send(ctx_, q), 0);
    EXPECT_EQ(q.payload.rc, 3);
    EXPECT_EQ(q.out.resultFlags, 0u);
  }
}

// The file exists and is readable, so the 3 comes from the appliance switch together with the
// missing plug-in. The type query brings a valid engine handle, as without one it could end with 2
// instead.
TEST_F(MetaInv, ApplianceWithoutPlugInGivesThreeFromBothHelpers) {
  zorq_running_on_zdva = 1;
  std::string path = FileOfSize(dir_, "a", 10);
  Query hash(path, 10, 0x2);
  ASSERT_EQ(Send(ctx_, hash), 0);
  EXPECT_EQ(hash.payload.rc, 3);
  NQHANDLE h = 0;
  ASSERT_EQ(NQInit(0, "ZRQ", 0, &h), 0);
  Query type(path, 10, 0x100);
  type.ud.engine_handle = &h;
  ASSERT_EQ(Send(ctx_, type), 0);
  EXPECT_EQ(type.payload.rc, 3);
  NQQuit(h);
}

TEST_F(MetaInv, FileTypeThroughTheCallersHandle) {
  std::string path = dir_.Path("doc.pdf");
  WriteFile(path, std::string("%PDF-1.4\n") + std::string(4000, 'x'));
  NQHANDLE h = 0;
  ASSERT_EQ(NQInit(0, "ZRQ", 0, &h), 0);
  // 4009 is the 9-byte header line plus 4000 filler bytes.
  Query q(path, 4009, 0x100);
  q.ud.engine_handle = &h;
  ASSERT_EQ(Send(ctx_, q), 0);
  EXPECT_EQ(q.payload.rc, 0);
  EXPECT_EQ(q.out.resultFlags, 0x100u);
  EXPECT_EQ(q.out.file_type, NQ_DT_PDF);
  EXPECT_EQ(q.out.file_subtype, 0);

  // A failed detection must not leave a stale type behind: both type fields become -2, the 0x100
  // bit stays clear and rc is 1, while the event itself still counts as delivered.
  orlx_testing::FailCall("NQResourceDataType", -5);
  Query bad(path, 4009, 0x100);
  bad.ud.engine_handle = &h;
  ASSERT_EQ(Send(ctx_, bad), 0);
  EXPECT_EQ(bad.payload.rc, 1);
  EXPECT_EQ(bad.out.resultFlags, 0u);
  EXPECT_EQ(bad.out.file_type, -2);
  EXPECT_EQ(bad.out.file_subtype, -2);
  // The handle was lent by address for both queries and is still the caller's to quit.
  NQQuit(h);
}

TEST_F(MetaInv, NoHandleAndNoContextGivesTwoWithoutAnEngineCall) {
  std::string path = FileOfSize(dir_, "t", 10);
  NQHANDLE unset = 0;
  // A null pointer and a pointer to a handle of 0 count alike as no handle. The context word is 0
  // in both queries, so there is nothing to ask a clone for either.
  for (NQHANDLE *cell : {static_cast<NQHANDLE *>(nullptr), &unset}) {
    orlx_testing::Reset();
    Query q(path, 10, 0x100);
    q.ud.engine_handle = cell;
    LogCapture log;
    ASSERT_EQ(Send(ctx_, q), 0);
    EXPECT_EQ(q.payload.rc, 2);
    for (const std::string &c : orlx_testing::Calls()) EXPECT_EQ(c.find("NQResourceDataType"), std::string::npos);
    EXPECT_TRUE(log.Has("No engine handle"));
  }
}

// 200 MiB is 209715200 bytes, above the default limit of 134217728. The skip counts as success,
// with rc 0 and no flags set, so a caller has to look at the flags to tell it from an answer.
TEST_F(MetaInv, SizeLimitSkipsUnlessAsked) {
  std::string path = FileOfSize(dir_, "big", 10);
  const uint64_t big = 200ull << 20;
  Query q(path, big, kAllHashes);
  ASSERT_EQ(Send(ctx_, q), 0);
  EXPECT_EQ(q.payload.rc, 0);
  EXPECT_EQ(q.out.resultFlags, 0u);
  int queries = 0;
  for (const std::string &c : zdinv_testing::Calls()) queries += c == "query";
  EXPECT_EQ(queries, 0);

  // Asked past the limit, the query reaches the engine; the digest then
  // reads what was admitted, which this file (10 bytes) is not.
  Query asked(path, big, kAllHashes);
  // A control word of 1 lifts the size limit for this one query.
  asked.control = 1;
  ASSERT_EQ(Send(ctx_, asked), 0);
  queries = 0;
  for (const std::string &c : zdinv_testing::Calls()) queries += c == "query";
  EXPECT_EQ(queries, 1);
  Query whole(path, 10, kAllHashes);
  whole.control = 1;
  ASSERT_EQ(Send(ctx_, whole), 0);
  EXPECT_EQ(whole.out.resultFlags & kAllHashes, kAllHashes);

  // No call stays active after a skip: stop finds none at once.
  LogCapture log;
  // A skipped query that forgot to leave the active count would make this stop wait and log a
  // later retry number.
  Ops()->stop(ctx_);
  EXPECT_TRUE(log.Has("All threads leaves successfully, retry=0"));
}

// A VM configuration with the given cells; n configurations of mb MiB each
// (index i gets mb[i]; 0 leaves the slot empty when nulls says so).
struct Vm {
  zorq_vm_config cfg{};
  std::vector<zorq_am_config> store;
  std::vector<zorq_am_config *> slots;
  // The configuration points into slots, and slots into store, so this object must stay alive and
  // in place while the module may read it. Neither vector may be resized afterwards.
  Vm(std::vector<uint32_t> mb, std::vector<bool> present) : store(mb.size()), slots(mb.size()) {
    for (size_t i = 0; i < mb.size(); ++i) {
      store[i].maxHashFileSizeMB = mb[i];
      slots[i] = present[i] ? &store[i] : nullptr;
    }
    cfg.n_am_config = static_cast<int32_t>(mb.size());
    cfg.am_configs = slots.data();
    // An index of -1 means that no configuration is assigned.
    cfg.assignment.schedule_scan_index = -1;
    cfg.assignment.manual_scan_index = -1;
    // Filling by bytes works because each of the 168 cells is one byte wide; every cell then reads
    // as -1.
    memset(cfg.assignment.realtime_scan_index, -1, 168);
  }
};

// Pins the order of choice: real-time cells first, then the manual index, then the scheduled one,
// then the default of 128 MiB. A cell whose slot is empty or whose index is out of range is passed
// over. An in-range manual index with an empty slot is not: with manual 0 empty and scheduled 1
// present the limit is the default, not 2 MiB. 4096 MiB gives 4294967296 bytes, which no longer
// fits in 32 bits.
TEST_F(MetaInv, VmConfigurationChoosesTheLimit) {
  struct Case {
    const char *name;
    int first_cell, last_cell, manual, scheduled;
    bool null_first;
    int n_override;
    uint64_t limit;
  };
  // Configurations: 0 = 1 MiB, 1 = 2 MiB, 2 = 4096 MiB, 3 = 0 (never set).
  const Case cases[] = {
      {"last hour cell", -1, 2, 1, 1, false, -1, 4294967296ull},
      {"manual", -1, -1, 1, 0, false, -1, 2ull << 20},
      {"scheduled", -1, -1, -1, 0, false, -1, 1ull << 20},
      {"none", -1, -1, -1, -1, false, -1, 134217728},
      {"never set", -1, 3, -1, -1, false, -1, 134217728},
      {"cell's configuration missing, manual decides", -1, 0, 1, -1, true, -1, 2ull << 20},
      {"first cell's configuration missing, a later cell decides", 0, 2, 1, -1, true, -1, 4294967296ull},
      {"manual index qualifies but is empty", -1, -1, 0, 1, true, -1, 134217728},
      {"bad count: nothing qualifies", -1, 2, 1, 1, false, 2000, 134217728},
      {"index beyond the count", -1, 7, -1, 1, false, -1, 2ull << 20},
  };
  std::string path = FileOfSize(dir_, "lim", 10);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Vm vm({1, 2, 4096, 0}, {!c.null_first, true, true, true});
    if (c.first_cell >= 0) vm.cfg.assignment.realtime_scan_index[0] = static_cast<int8_t>(c.first_cell);
    if (c.last_cell >= 0) vm.cfg.assignment.realtime_scan_index[167] = static_cast<int8_t>(c.last_cell);
    vm.cfg.assignment.manual_scan_index = static_cast<int8_t>(c.manual);
    vm.cfg.assignment.schedule_scan_index = static_cast<int8_t>(c.scheduled);
    // Only the count is changed; there are still four slots behind it. The module has to reject
    // 2000 before it uses any index.
    if (c.n_override >= 0) vm.cfg.n_am_config = c.n_override;
    LogCapture log;
    ASSERT_EQ(Deliver(ctx_, 0x11900E, &vm.cfg, sizeof(vm.cfg)), 0);
    EXPECT_TRUE(log.Has("[METAINV] Hash Size Limit is " + std::to_string(c.limit)));
    // One byte above the limit is skipped, the limit itself reaches the
    // engine (whose digest then finds the file is not of that size).
    auto queries = [] {
      int n = 0;
      for (const std::string &call : zdinv_testing::Calls()) n += call == "query";
      return n;
    };
    Query above(path, c.limit + 1, 0x2), at(path, c.limit, 0x2);
    // The engine's call list grows over all cases of the loop, so only the difference from this
    // count says anything about the present one.
    const int before = queries();
    Send(ctx_, above);
    EXPECT_EQ(queries(), before);
    Send(ctx_, at);
    EXPECT_EQ(queries(), before + 1);
    EXPECT_EQ(above.out.resultFlags, 0u);
  }
  // No payload changes nothing.
  LogCapture log;
  // The event is accepted, but the earlier limit stays and no new one is logged.
  EXPECT_EQ(Deliver(ctx_, 0x11900E, nullptr, 0), 0);
  EXPECT_FALSE(log.Has("Hash Size Limit"));
}

TEST_F(MetaInv, BadPayloadsAndMissingRecords) {
  LogCapture log;
  EXPECT_EQ(Deliver(ctx_, 0x419001, nullptr, 0), -1);
  zorq_metainv_query short_q{};
  // A payload of 39 bytes is refused as too short for a query record, even though its pointer is
  // valid.
  EXPECT_EQ(Deliver(ctx_, 0x419001, &short_q, 39), -1);
  EXPECT_TRUE(log.Has("[METAINV] Invalid data for ZORQ_EVENT_METAINV_QUERY event"));

  std::string path = FileOfSize(dir_, "m", 10);
  Query q(path, 10, 0x2);
  q.payload.user_data = nullptr;
  // The record is long enough here, so rc can be written: the sender gets both the -1 and the
  // reason code 3.
  EXPECT_EQ(Send(ctx_, q), -1);
  EXPECT_EQ(q.payload.rc, 3);
  EXPECT_TRUE(log.Has("[METAINV] Invalid query meta parameters"));

  Query no_control(path, 200ull << 20, 0x2);
  no_control.payload.control = nullptr;  // read as 0: the limit holds
  EXPECT_EQ(Send(ctx_, no_control), 0);
  EXPECT_EQ(no_control.out.resultFlags, 0u);

  EXPECT_EQ(Deliver(ctx_, 0x419002, nullptr, 0), -1);
  // The metrics event has nowhere to write without a result record, so it fails.
  EXPECT_EQ(Deliver(ctx_, 0x119010, nullptr, 0, nullptr), -1);
  // Stubs accept and answer nothing; unknown ids too.
  int32_t rc_word = 0;
  // These ids return 0 and leave the payload untouched, so the return value alone doesn't show
  // that anything was done.
  for (uint32_t id : {0x419003u, 0x419004u, 0x419005u, 0x11900Du, 0x34B004u, 0x123456u}) {
    EXPECT_EQ(Deliver(ctx_, id, &rc_word, sizeof(rc_word)), 0);
    EXPECT_EQ(rc_word, 0);
  }
  EXPECT_TRUE(log.Has("[METAINV] Unsupported event: 123456"));
}

// An engine failure is not a delivery failure: Send still returns 0, and the engine's own 9 is
// passed on in rc.
TEST_F(MetaInv, EngineCodeIsStored) {
  zdinv_testing::FailCall("query", 9);
  std::string path = FileOfSize(dir_, "e", 10);
  Query q(path, 10, 0x2);
  ASSERT_EQ(Send(ctx_, q), 0);
  EXPECT_EQ(q.payload.rc, 9);
}

// The block is shared with other writers, so the module may touch only its two ranges, 456 to 575
// and 696 to 711. The 0xAA filling exposes a write outside them. When the engine fails, both
// ranges must be zeroed so that no old bytes pass for metrics.
TEST_F(MetaInv, MetricsLandAtTheirOffsetsAndAreZeroedOnFailure) {
  std::string path = FileOfSize(dir_, "c", 10);
  Query q(path, 10, 0x2);
  Send(ctx_, q);
  for (int fail = 0; fail < 2; ++fail) {
    SCOPED_TRACE(fail ? "failing" : "working");
    if (fail) zdinv_testing::FailCall("get_metrics", -4);
    auto *block = static_cast<unsigned char *>(malloc(ZORQ_DISPATCH_RESULT_METRICS_SIZE));
    memset(block, 0xAA, ZORQ_DISPATCH_RESULT_METRICS_SIZE);
    EventDispatchResult r{};
    r.type = ZORQ_DISPATCH_RESULT_TYPE_METRICS;
    r.size = ZORQ_DISPATCH_RESULT_METRICS_SIZE;
    r.data = block;
    ASSERT_EQ(Deliver(ctx_, 0x119010, nullptr, 0, &r), 0);
    for (size_t i = 0; i < ZORQ_DISPATCH_RESULT_METRICS_SIZE; ++i) {
      bool ours = (i >= 456 && i < 576) || (i >= 696 && i < 712);
      if (!ours) {
        ASSERT_EQ(block[i], 0xAA) << i;
      } else if (fail) {
        ASSERT_EQ(block[i], 0) << i;
      }
    }
    if (!fail) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(block + 456)), "zdinveng 1.0.7");
      uint64_t queries, hash_calls;
      // Copied out with memcpy, as the block is plain bytes. Both counters must be 1, because just
      // one query was sent before the loop.
      memcpy(&queries, block + 488, 8);
      memcpy(&hash_calls, block + 696, 8);
      EXPECT_EQ(queries, 1u);
      EXPECT_EQ(hash_calls, 1u);
    }
    free(block);
  }
}

TEST_F(MetaInv, LifecycleSecondInitStopAndArguments) {
  {
    LogCapture again;
    // A second Init succeeds without doing anything: its debug=9 is ignored, so the exported debug
    // value stays 0 and the engine has been started once.
    EXPECT_EQ(static_cast<MetaInvCore *>(ctx_)->Init("debug=9"), 0);
    EXPECT_TRUE(again.Has("[METAINV] Metainv has initialized"));
  }
  int inits = 0;
  for (const std::string &c : zdinv_testing::Calls()) inits += c == "init";
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(zdinv_testing::ExportedEnable(), 1);
  EXPECT_EQ(zdinv_testing::ExportedDebug(), 0);

  // This call already stops the module, so the stop that follows only reports that it has stopped.
  // From then on each event is refused with -1.
  Ops()->notify_stop(ctx_);
  LogCapture log;
  Ops()->stop(ctx_);
  EXPECT_TRUE(log.Has("[METAINV] Metainv has stopped"));
  std::string path = FileOfSize(dir_, "s", 10);
  Query q(path, 10, 0x2);
  EXPECT_EQ(Send(ctx_, q), -1);
  EXPECT_TRUE(log.Has("[METAINV] Reject event due to state is not active, state=0"));
  Ops()->destroy(ctx_);
  ctx_ = nullptr;

  struct Args {
    const char *args;
    long enable, debug;
    const char *path_line;
  };
  std::string long_path(1500, 'p');
  std::string over_long = "debug=1," + std::string(600, 'x');
  // Values are taken modulo 2 to the 32nd: 4294967296 becomes 0, 4294967297 becomes 1 and -1
  // becomes 4294967295. Reading ends at the first character that is no digit, so 2x gives 2 and
  // junk gives 0. An over-long argument string still applies the pair at its start.
  const Args cases[] = {
      {"procinfo_table_enable=0,debug=3,procfs_path=/host/proc", 0, 3, "procfs_path=/host/proc"},
      // Numbers read as unsigned decimals into 32 bits (the modules' one reader).
      {"procinfo_table_enable=junk,debug=2x", 0, 2, "procfs_path=/proc"},
      {"procinfo_table_enable=4294967296,debug=-1", 0, 4294967295, "procfs_path=/proc"},
      {"procinfo_table_enable=-1,debug=4294967297", 4294967295, 1, "procfs_path=/proc"},
      {"procinfo_table_capacity=-1", 1, 0, "procinfo_table_capacity=-1"},
      {"procinfo_table_capacity=4294967296", 1, 0, "procinfo_table_capacity=0"},
      {"debug=,procinfo_table_enable=0", 1, 0, "procfs_path=/proc"},  // an empty value ends the string
      {"debug=4,novalue,procinfo_table_enable=0", 1, 4, "procfs_path=/proc"},
      {nullptr, 1, 0, "procfs_path=/proc"},
      {over_long.c_str(), 1, 1, "procfs_path=/proc"},
  };
  for (const Args &a : cases) {
    SCOPED_TRACE(a.args ? a.args : "(null)");
    zdinv_testing::Reset();
    LogCapture args_log;
    void *c = Ops()->init(a.args);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(zdinv_testing::ExportedEnable(), a.enable);
    EXPECT_EQ(zdinv_testing::ExportedDebug(), a.debug);
    EXPECT_TRUE(args_log.Has(a.path_line));
    Ops()->stop(c);
    Ops()->destroy(c);
  }
  zdinv_testing::Reset();
  LogCapture cut_log;
  // A path of 1500 characters is cut to 499, and the module starts all the same.
  void *c = Ops()->init(("procfs_path=" + long_path).c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(cut_log.Has("procfs_path=" + std::string(499, 'p')));
  EXPECT_FALSE(cut_log.Has(std::string(500, 'p')));
  Ops()->stop(c);
  Ops()->destroy(c);
  // Gives TearDown a context to stop and destroy again; it has never been started, which stop has
  // to cope with.
  ctx_ = Ops()->init("");
}

TEST_F(MetaInv, EngineInitFailureGivesNoContext) {
  Ops()->stop(ctx_);
  Ops()->destroy(ctx_);
  ctx_ = nullptr;
  zdinv_testing::Reset();
  zdinv_testing::FailCall("init", -5);
  LogCapture log;
  // With the engine not started there is no context at all, so the caller has nothing to destroy.
  EXPECT_EQ(Ops()->init(""), nullptr);
  EXPECT_TRUE(log.Has("[METAINV] Engine initialized failed: rc=-5"));
  EXPECT_EQ(Ops()->start(nullptr), -1);
  EXPECT_TRUE(log.Has("[METAINV] Can not find module ctx"));
}

TEST_F(MetaInv, RelayMapsEngineLevels) {
  // Indexed by the engine's level. Levels 4 and 5 both end up as 7, and 5 is never used on the
  // module's side.
  const int expected[] = {2, 3, 4, 6, 7, 7};
  for (int level = 0; level < 6; ++level) {
    LogCapture log;
    zdinv_testing::EmitLog(level, "line" + std::to_string(level));
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].find("[zd_am/" + std::to_string(expected[level]) + "]"), std::string::npos);
    EXPECT_TRUE(log.Has("[ZDINVENG] line" + std::to_string(level) + " | zdinveng.cpp:42:emit"));
  }
}

// A handler that does not leave holds the stop up for ten tries of 100 ms,
// then the stop goes on and shuts the engine down under it.
TEST_F(MetaInv, StopGivesUpOnAHeldQuery) {
  std::string path = FileOfSize(dir_, "held", 5000);
  // Has to be set before the sender starts, or the query could run through before anything holds
  // it.
  zdinv_testing::HoldQueries(true);
  Query q(path, 5000, 0x2);
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    Send(ctx_, q);
    returned = true;
  });
  // The stop may begin only once the query is inside the engine; earlier it might find no active
  // call and end at once.
  ASSERT_TRUE(WaitUntil([] { return zdinv_testing::WaitingQueries() == 1; }));
  LogCapture log;
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    Ops()->stop(ctx_);
    stopped = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }));
  stopper.join();
  EXPECT_TRUE(log.Has("[METAINV] Waiting for threads(1) to leave, retry=0"));
  EXPECT_TRUE(log.Has("[METAINV] Waiting for threads(1) to leave, retry=9"));
  // Ten tries are numbered 0 to 9, so a retry=10 would mean one wait too many.
  EXPECT_FALSE(log.Has("retry=10"));
  EXPECT_TRUE(log.Has("[METAINV] Forced to stop, still 1 working threads"));
  EXPECT_FALSE(log.Has("Still waiting"));
  // The engine is shut down while the query is still held, which the unset returned flag confirms
  // just below.
  EXPECT_EQ(zdinv_testing::Calls().back(), "deinit");
  EXPECT_FALSE(returned);
  zdinv_testing::HoldQueries(false);
  // The query must be out before TearDown destroys the context it runs in.
  sender.join();
  EXPECT_TRUE(returned);
}

// Reads of a file-access object wait until the test lets them go.
struct SlowReads {
  // All members are static because the plug-in's read entry is a plain function pointer and can't
  // carry an object. The mutex guards hold and waiting.
  static std::mutex mu;
  static std::condition_variable cv;
  static bool hold;
  static int waiting;
  static int (*read)(void *, void *, uint32_t, uint32_t *);
  // Counts itself as waiting, sleeps until hold is cleared, then calls the saved read. The lock is
  // dropped before that call, so the real read doesn't run under it.
  static int Read(void *h, void *buf, uint32_t len, uint32_t *count) {
    {
      std::unique_lock<std::mutex> l(mu);
      ++waiting;
      cv.wait(l, [] { return !hold; });
      --waiting;
    }
    return read(h, buf, len, count);
  }
  static void Release() {
    std::lock_guard<std::mutex> l(mu);
    hold = false;
    cv.notify_all();
  }
};
std::mutex SlowReads::mu;
std::condition_variable SlowReads::cv;
// Starts as true, so the first read blocks without any further set-up.
bool SlowReads::hold = true;
int SlowReads::waiting = 0;
int (*SlowReads::read)(void *, void *, uint32_t, uint32_t *) = nullptr;

// A query reading slowly is still inside when the stop gives up on it and
// destroy runs: the core stays until the query has left it (ASan sees the
// query's way out), and an event after the stop is refused as the stop says.
TEST_F(MetaInv, DestroyAfterAForcedStopOutlivesTheSlowQuery) {
  std::string path = FileOfSize(dir_, "slow", 5000);
  NQIOPlugIn *io = orlx_kit_file(path.c_str());
  ASSERT_NE(io, nullptr);
  // Saved before the entry is replaced; in the other order Read would end up calling itself.
  SlowReads::read = io->read;
  io->read = SlowReads::Read;
  Query q(path, 5000, kAllHashes);
  q.ud.io = io;
  // 99 is no code the test expects from Send, so seeing it later proves that the query hasn't
  // returned.
  std::atomic<int> rc{99};
  std::thread sender([&] { rc = Send(ctx_, q); });
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard<std::mutex> l(SlowReads::mu);
    return SlowReads::waiting == 1;
  }));
  LogCapture log;
  // The waiting and giving up happen in this call, so the later stop finds the module stopped and
  // returns 0.
  Ops()->notify_stop(ctx_);
  EXPECT_TRUE(log.Has("[METAINV] Forced to stop, still 1 working threads"));
  EXPECT_EQ(Ops()->stop(ctx_), 0);
  EXPECT_TRUE(log.Has("[METAINV] Metainv has stopped"));
  Query late(path, 5000, kAllHashes);
  EXPECT_EQ(Send(ctx_, late), -1);
  EXPECT_TRUE(log.Has("[METAINV] Reject event due to state is not active, state=0"));
  // Must not free the core, as the sender is still running in it. The log line tells that the
  // context was kept for that one thread.
  Ops()->destroy(ctx_);
  ctx_ = nullptr;
  EXPECT_TRUE(log.Has("[METAINV] Module context kept for 1 working threads"));
  EXPECT_EQ(rc.load(), 99);
  SlowReads::Release();
  sender.join();
  EXPECT_EQ(rc.load(), 0);
  // The plug-in is restored and freed only after the join, because the query reads through it
  // until the very end.
  io->read = SlowReads::read;
  io->free(io);
}

// Queries and VM configurations keep coming from several threads while the
// module stops: the stop returns every time (a handler never waits for the
// core lock that the stop holds), and once it has, every event is refused.
TEST_F(MetaInv, StopWhileQueriesArriveReturnsEveryRound) {
  std::string path = FileOfSize(dir_, "busy", 64);
  // Every round makes its own context, so the fixture's is taken down first and TearDown finds
  // null.
  Ops()->stop(ctx_);
  Ops()->destroy(ctx_);
  ctx_ = nullptr;
  const int kRounds = 40, kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    zdinv_testing::Reset();
    void *ctx = Ops()->init("");
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(Ops()->start(ctx), 0);
    std::atomic<bool> stop_returned{false}, done{false};
    std::atomic<int> answered{0}, after_stop{0}, accepted_after_stop{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        Vm vm({1}, {true});
        // The single configuration sets a limit of 1 MiB, so the 64-byte queries are still
        // admitted whichever event comes first.
        vm.cfg.assignment.manual_scan_index = 0;
        while (!done.load()) {
          // Sampled before the event is sent. An event that began before the stop returned may
          // rightly be accepted; sampling afterwards would count it as accepted too late.
          bool late = stop_returned.load();
          int rc;
          if (t == 0) {
            rc = Deliver(ctx, 0x11900E, &vm.cfg, sizeof(vm.cfg));
          } else {
            Query q(path, 64, 0x2);
            rc = Send(ctx, q);
          }
          if (rc == 0) ++answered;
          if (late) {
            ++after_stop;
            if (rc == 0) ++accepted_after_stop;
          }
        }
      });
    }
    // At least 32 events must have been answered, so the stop meets real traffic.
    ASSERT_TRUE(WaitUntil([&] { return answered.load() >= 4 * kThreads; }));
    std::thread stopper([&] {
      Ops()->stop(ctx);
      stop_returned = true;
    });
    if (!WaitUntil([&] { return stop_returned.load(); })) {
      // The stop hangs with the core lock held: nothing can be cleaned up.
      ADD_FAILURE() << "the stop did not return in round " << round;
      // _exit skips the destructors, which would end the program over threads not yet joined, and
      // flushes no output, so the failure message is flushed by hand first.
      fflush(nullptr);
      _exit(1);
    }
    // Another 32 events must be tried after the stop, otherwise the zero accepted events checked
    // below would prove nothing.
    EXPECT_TRUE(WaitUntil([&] { return after_stop.load() >= 4 * kThreads; }));
    done = true;
    // The senders use ctx until they see done, so they are joined before it is destroyed.
    for (auto &th : senders) th.join();
    stopper.join();
    EXPECT_EQ(accepted_after_stop.load(), 0);
    Ops()->destroy(ctx);
  }
}

TEST_F(MetaInv, SharedOptionPairRule) {
  Ops()->stop(ctx_);
  Ops()->destroy(ctx_);
  ctx_ = nullptr;
  // Each case places debug=3 in a different argument string. The exported value tells whether the
  // pair was recognised: 3 if it applies, otherwise the default of 0.
  for (const OptionPairCase &c : kOptionPairCases) {
    std::string args = OptionPairArgs(c, "debug=3");
    SCOPED_TRACE(args);
    zdinv_testing::Reset();
    void *ctx = Ops()->init(args.c_str());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(zdinv_testing::ExportedDebug(), c.applies ? 3 : 0);
    Ops()->stop(ctx);
    Ops()->destroy(ctx);
  }
  ctx_ = Ops()->init("");
}

}  // namespace
