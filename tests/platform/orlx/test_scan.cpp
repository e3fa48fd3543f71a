// Scanning: detections in files and archives, callbacks and their order,
// actions inside archives, lists, scripted statuses and bad input.
#include "orlx_fixture.h"

using namespace orlx_test;

namespace {

// Opens the path through the kit's file plug-in, scans it with name as the name to report, and
// returns the scan's own code. What was found comes through the callbacks attached to h, so
// callers check the recorder as well. The checks are EXPECT because an ASSERT cannot be used in a
// function that returns a value.
int scan_named(NQHANDLE h, const std::string &path, const std::string &name) {
  NQIOPlugIn *io = orlx_kit_file(path.c_str());
  EXPECT_NE(io, nullptr);
  RESOURCE *r = nullptr;
  EXPECT_EQ(NQOpenResource(io, NQ_RESOURCE_SIZE, NQ_RTYPE_PLUGIN, 0, 0, &r), 0);
  NQSCANDESC d{path.c_str(), name.c_str(), r, NQ_RESOURCE_SIZE, 0};
  int rc = NQScanResource(h, &d, nullptr);
  EXPECT_EQ(NQCloseResource(r), 0);
  // The resource was opened on top of io, so io is freed after the close.
  io->free(io);
  return rc;
}

// Each test gets its own directory, engine and recorder. The recorder turns callbacks into lines
// such as "pf1 L1 listed.txt 1 CDF_TEST k1:CDF_TEST:2": callback time, archive layer, object name,
// status, first detection's name, then kind, name and action for each detection record. Tests
// compare these lines, so their order matters as much as their text.
class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    orlx_testing::Reset();
    // Written before the engine is made, as no test loads this pattern itself. Patterns a test
    // adds later need a call to NQReadVirusPattern.
    pattern_file(dir.path, "mzq$sig.", 1000100, {eicar_line()});
    h = engine(dir.path);
    rec.attach(h);
  }
  void TearDown() override { NQQuit(h); }
  // Builds files in dir with python: the script's lines after the archive
  // helpers, with D the directory.
  void build(const std::string &body) {
    // The directory is the first argument passed here, yet the script finds it in sys.argv[2]. A
    // failed ASSERT leaves build but not the test that called it.
    ASSERT_EQ(python(std::string(zqar_py()) + "D = sys.argv[2]\n" + body, {dir.path}), 0);
  }
  TempDir dir;
  NQHANDLE h = 0;
  Recorder rec;
};

// Each entry is name, flags, data. The flag 1 on pic.gif is what brings its "ole" line in the log.
// Members are stored as they are, so the bytes of eicar.com can also be found in the raw
// inner.zqar and outer.zqar.
const char *kNested = R"(
inner = zq([('eicar.com', 0, T), ('pic.gif', 1, b'GIF89a' + b'\0' * 10)])
open(D + '/outer.zqar', 'wb').write(zq([('readme.txt', 0, b'hello world\n'), ('inner.zqar', 0, inner)]))
)";

TEST_F(Scan, FindsTheTestFileInAPlainFileThroughTheFileKit) {
  WriteFile(dir / "plain.txt", "some text\n" + eicar() + "\n");
  EXPECT_EQ(scan_named(h, dir / "plain.txt", "plain.txt"), 0);
  EXPECT_EQ(rec.joined(), "pf1 L0 plain.txt 1 EICAR_TEST_FILE k0:EICAR_TEST_FILE:0\n");
  uint8_t type[22];
  // The type's text begins at byte 4 of the 22-byte record, hence the offset below.
  ASSERT_EQ(NQGetVirusPropertyByName(h, "EICAR_TEST_FILE", NQVP_TYPE_RECORD, 0, type), 0);
  EXPECT_STREQ(reinterpret_cast<char *>(type + 4), "Test_Virus");
  EXPECT_EQ(NQGetVirusPropertyByName(h, "NO_SUCH", NQVP_TYPE_RECORD, 0, type), NQ_ERR_NOT_FOUND);
  // The scanned file itself is never changed, whatever the answer.
  rec.lines.clear();
  // Answers action 4 for whatever is reported, the same action that wipes a member inside an
  // archive.
  rec.answer = [](int, const std::string &, int, int *action) {
    *action = 4;
    return 0;
  };
  const std::string path = dir / "plain.txt";
  // Scans by path alone: with no resource, the resource size is 0 too.
  NQSCANDESC by_path{path.c_str(), nullptr, nullptr, 0, 0};
  EXPECT_EQ(NQScanResource(h, &by_path, nullptr), 0);
  // One line means that no pf2 or pf3 followed: the action answered for a top-level file is not
  // carried out.
  EXPECT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(ReadFile(dir / "plain.txt"), "some text\n" + eicar() + "\n");
}

TEST_F(Scan, ReportsEveryObjectOfANestedArchiveInOrder) {
  build(kNested);
  EXPECT_EQ(scan_named(h, dir / "outer.zqar", "outer.zqar"), 0);
  // A member gives "pre" before extraction and "post" with its data type after it. A container's
  // own pf1 waits until all its members are done, so inner.zqar comes after pic.gif and outer.zqar
  // comes last. Both containers report 0 although eicar.com was detected: a hit stays with the
  // member that holds it.
  EXPECT_EQ(rec.joined(),
            "pre readme.txt in outer.zqar\n"
            "post readme.txt L1 t18\n"
            "pf1 L1 readme.txt 0\n"
            "pre inner.zqar in outer.zqar\n"
            "post inner.zqar L1 t6100\n"
            "pre eicar.com in inner.zqar\n"
            "post eicar.com L2 t18\n"
            "pf1 L2 eicar.com 1 EICAR_TEST_FILE k0:EICAR_TEST_FILE:0 in inner.zqar\n"
            "pre pic.gif in inner.zqar\n"
            "post pic.gif L2 t6005\n"
            "ole pic.gif L2\n"
            "pf1 L2 pic.gif 0 in inner.zqar\n"
            "pf1 L1 inner.zqar 0\n"
            "pf1 L0 outer.zqar 0\n");
}

// The member as python reads it back from the file.
std::string member_bytes(const std::string &dir, const char *path_in_archive) {
  // Always starts from outer.zqar in dir and goes one archive deeper for each part of the path:
  // "inner.zqar/eicar.com" parses the outer archive, takes inner.zqar, then parses that. The
  // layout is a 6-byte header, then for each member a 2-byte name length, the name, a flags byte,
  // a 4-byte data length and the data, all big-endian. The result is upper-case hex, two digits a
  // byte, so that zero bytes survive the trip through standard output.
  std::string out;
  EXPECT_EQ(python(std::string(zqar_py()) + R"(
def members(b):
    assert b[:4] == b'ZQAR' and struct.unpack('>H', b[4:6])[0] == 1
    at, out = 6, {}
    while at < len(b):
        n = struct.unpack('>H', b[at:at + 2])[0]; at += 2
        name = b[at:at + n].decode(); at += n
        flags, length = struct.unpack('>BI', b[at:at + 5]); at += 5
        out[name] = b[at:at + length]; at += length
    return out
b = open(sys.argv[2], 'rb').read()
for part in sys.argv[3].split('/'):
    b = members(b)[part]
sys.stdout.write(b.hex().upper())
)",
                   {dir + "/outer.zqar", path_in_archive}, &out),
            0);
  return out;
}

TEST_F(Scan, ObeysTheAnsweredActionInsideArchives) {
  build(kNested);
  // Taken before the scan, to show below that acting on a member does not change the archive's
  // length.
  const off_t size = static_cast<off_t>(ReadFile(dir / "outer.zqar").size());
  // Clean first; the test file cannot be cleaned, so delete instead.
  rec.answer = [](int time, const std::string &name, int status, int *action) {
    // Other objects keep the engine's own action, so the log holds pf2 and pf3 lines for eicar.com
    // alone.
    if (name != "eicar.com") return 0;
    // At time 1 a positive status is a detection, and 3 asks for cleaning. That fails for this
    // signature, so the engine calls again at time 2 with status -1.
    if (time == 1 && status > 0) *action = 3;
    if (time == 2) {
      // The action that failed is handed back in *action, where the callback can replace it.
      EXPECT_EQ(*action, 3);
      *action = 4;
      // With 4 and 1 answered, the engine wipes the member, reports the outcome as pf3 with status
      // 0 and goes on to pic.gif.
      return 1;
    }
    return 0;
  };
  EXPECT_EQ(scan_named(h, dir / "outer.zqar", "outer.zqar"), 0);
  std::string log = rec.joined();
  EXPECT_NE(log.find("pf1 L2 eicar.com 1 EICAR_TEST_FILE k0:EICAR_TEST_FILE:0 in inner.zqar\n"
                     "pf2 L2 eicar.com -1 in inner.zqar\n"
                     "pf3 L2 eicar.com 0 in inner.zqar\n"
                     "pre pic.gif in inner.zqar\n"),
            std::string::npos)
      << log;
  // Deleting overwrites the data with zeros and keeps the member's entry: 68 bytes give 136 zero
  // digits. No length field has to change, at either level of nesting.
  EXPECT_EQ(member_bytes(dir.path, "inner.zqar/eicar.com"), std::string(68 * 2, '0'));
  EXPECT_EQ(member_bytes(dir.path, "readme.txt"), hex("hello world\n"));
  struct stat st;
  ASSERT_EQ(stat((dir / "outer.zqar").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  std::string count;
  // The exit status is left unchecked because grep returns 1 when nothing matches, which is the
  // result wanted here.
  run("grep -c -F " + quote(eicar()) + " " + quote(dir / "outer.zqar"), &count);
  EXPECT_EQ(count, "0\n");
}

TEST_F(Scan, CleansOnlyTheMatchOfACleanableSignature) {
  pattern_file(dir.path, "pwaptn.", 100, {"CLEANABLE|Virus|0|" + hex("CLEAN-ME")});
  NQPATTERNINFO info;
  // Adds a second pattern to the running engine, beside the one from SetUp.
  ASSERT_EQ(NQReadVirusPattern(h, 0, "pwaptn.", &info), 0);
  build("open(D + '/outer.zqar', 'wb').write(zq([('a.txt', 0, b'pre CLEAN-ME post')]))\n");
  rec.answer = [](int time, const std::string &name, int status, int *action) {
    if (time == 1 && name == "a.txt" && status > 0) *action = 3;
    return 0;
  };
  EXPECT_EQ(scan_named(h, dir / "outer.zqar", "outer.zqar"), 0);
  // Status 0 at time 2 means that cleaning worked, in contrast to the -1 for the test file.
  EXPECT_NE(rec.joined().find("pf2 L1 a.txt 0\n"), std::string::npos) << rec.joined();
  // Just the 8 matched bytes become zeros. The 4 before and the 5 after stay, so the member is
  // still 17 bytes long.
  EXPECT_EQ(member_bytes(dir.path, "a.txt"), hex("pre ") + std::string(8 * 2, '0') + hex(" post"));
}

TEST_F(Scan, AStopAnswerEndsTheScanAndIsReturned) {
  build(kNested);
  // Cleaning is asked for first because the stop is given at time 2, which comes after an action
  // has been tried.
  rec.answer = [](int time, const std::string &, int status, int *action) {
    if (time == 1 && status > 0) *action = 3;
    return time == 2 ? NQ_RC_STOP : 0;
  };
  EXPECT_EQ(scan_named(h, dir / "outer.zqar", "outer.zqar"), NQ_RC_STOP);
  // The stop cuts through both levels: pic.gif gets no "pre", and neither inner.zqar nor
  // outer.zqar gets its closing pf1.
  EXPECT_EQ(rec.lines.back(), "pf2 L2 eicar.com -1 in inner.zqar");
}

TEST_F(Scan, ExtractsNoDeeperThanTheDecompressLayer) {
  build(kNested);
  // With a limit of 1 the members of outer.zqar are still extracted and reported at L1, but
  // inner.zqar is not opened, so nothing appears at L2.
  ASSERT_EQ(NQSetDecompressLayer(h, 1), 0);
  EXPECT_EQ(scan_named(h, dir / "outer.zqar", "outer.zqar"), 0);
  std::string log = rec.joined();
  EXPECT_EQ(log.find("L2"), std::string::npos) << log;
  EXPECT_EQ(log.find("pre eicar.com"), std::string::npos);
  // Not extracted, the inner archive is matched as plain data.
  EXPECT_NE(log.find("pf1 L1 inner.zqar 1 EICAR_TEST_FILE"), std::string::npos) << log;
}

TEST_F(Scan, ArchiveExtensionTablesChooseTheMembers) {
  build(kNested);
  // With the flag at 0, members are taken by the extension table. "TXT" matches readme.txt, so
  // case does not count. inner.zqar is not listed and gets not even a "pre" line, which also hides
  // the eicar.com inside it.
  ASSERT_EQ(NQSetProcessAllFileInArcFlag(h, 0), 0);
  ASSERT_EQ(NQAddArchProcessExtName(h, "TXT"), 0);
  EXPECT_EQ(scan_named(h, dir / "outer.zqar", "outer.zqar"), 0);
  EXPECT_EQ(rec.joined(),
            "pre readme.txt in outer.zqar\npost readme.txt L1 t18\npf1 L1 readme.txt 0\npf1 L0 outer.zqar 0\n");

  rec.lines.clear();
  // With the flag at 1 members are taken unless their extension is excluded. The exclusion reaches
  // nested archives: eicar.com is skipped within inner.zqar while its neighbour pic.gif is
  // reported.
  ASSERT_EQ(NQSetProcessAllFileInArcFlag(h, 1), 0);
  ASSERT_EQ(NQAddArchProcessExcludeExtName(h, "com"), 0);
  EXPECT_EQ(scan_named(h, dir / "outer.zqar", "outer.zqar"), 0);
  EXPECT_EQ(rec.joined().find("eicar.com"), std::string::npos);
  EXPECT_NE(rec.joined().find("pic.gif"), std::string::npos);
}

TEST_F(Scan, ListsAddTheirRecordsWhenSwitchedOn) {
  // The record as the caller hands it: machine order, 12 + 48 n bytes.
  build(R"(
import hashlib
listed = b'a harmless but listed file\n'
open(D + '/listed.txt', 'wb').write(listed)
open(D + '/both.txt', 'wb').write(T)
def record(kind, entries):
    r = struct.pack('=IIHH', 12, len(entries), 1, kind)
    for crc, data, action, name in entries:
        r += struct.pack('=I20sI17s3x', crc, hashlib.sha1(data).digest(), action, name)
    return r
open(D + '/cdf.rec', 'wb').write(record(1, [(0x1234, b'other', 3, b'CDF_OTHER'), (0x5678, listed, 2, b'CDF_TEST')]))
open(D + '/udf.rec', 'wb').write(record(2, [(0x9999, T, 25, b'UDF_SAMPLE_NAME17')]))
)");
  // An entry packs 4 + 20 + 4 + 17 + 3 = 48 bytes, so cdf.rec with two entries is 12 + 96 = 108.
  // "=" adds no padding, hence the explicit 3x. UDF_SAMPLE_NAME17 fills all 17 bytes of its field,
  // leaving no room for a terminating NUL, and must still come back whole. The crc fields are
  // fixed numbers, not computed from the data.
  for (const char *name : {"cdf.rec", "udf.rec"}) {
    std::string r = ReadFile(dir / name);
    ASSERT_EQ(NQLoadBriselList(h, static_cast<uint32_t>(r.size()), r.data()), 0) << name;
  }
  EXPECT_EQ(scan_named(h, dir / "listed.txt", "listed.txt"), 0);
  EXPECT_EQ(rec.lines.back(), "pf1 L0 listed.txt 0");  // the lists are off

  // The lists were loaded while the flag was off, and switching it on is enough to use them: they
  // need no second load.
  ASSERT_EQ(NQSetConfig(h, NQCFG_SO_LIST_FLAG, 1, nullptr), 0);
  EXPECT_EQ(scan_named(h, dir / "listed.txt", "listed.txt"), 0);
  EXPECT_EQ(scan_named(h, dir / "both.txt", "both.txt"), 0);
  // Index 0 is the scan made with the lists off. The record's kind 1 and action 2 come back as k1
  // and :2.
  EXPECT_EQ(rec.lines[1], "pf1 L0 listed.txt 1 CDF_TEST k1:CDF_TEST:2");
  // A pattern hit and a list hit on one object are both reported. The pattern's record comes first
  // and gives the object its name.
  EXPECT_EQ(rec.lines[2], "pf1 L0 both.txt 1 EICAR_TEST_FILE k0:EICAR_TEST_FILE:0 k2:UDF_SAMPLE_NAME17:25");
  ASSERT_EQ(NQSetConfig(h, NQCFG_SO_LIST_FLAG, 0, nullptr), 0);
  EXPECT_EQ(scan_named(h, dir / "listed.txt", "listed.txt"), 0);
  EXPECT_EQ(rec.lines.back(), "pf1 L0 listed.txt 0");
}

TEST_F(Scan, AllDetectionsOfAnObjectOnlyWhenAskedFor) {
  TempDir two;
  pattern_file(two.path, "mzq$sig.", 1000100, {eicar_line(), "OTHER|Virus|0|" + hex("other bytes")});
  NQHANDLE e = engine(two.path);
  // The same recorder now listens to both engines, but just e is scanned in this test.
  rec.attach(e);
  WriteFile(dir / "two.txt", eicar() + " then other bytes");
  const std::string one = "pf1 L0 two.txt 1 EICAR_TEST_FILE k0:EICAR_TEST_FILE:0";
  EXPECT_EQ(scan_named(e, dir / "two.txt", "two.txt"), 0);
  EXPECT_EQ(rec.lines.back(), one);  // unset: the first
  // The values run 1, 2, 1, 0 so that 2 and 0 each follow a 1: the single record then shows that
  // they switch the setting off again, not that it was never on. With 1 the second record is
  // added, while the object keeps the first detection's name.
  for (long multiple : {1L, 2L, 1L, 0L}) {
    ASSERT_EQ(NQSetConfig(e, NQCFG_MULTIPLE_DETECTIONS, multiple, nullptr), 0);
    EXPECT_EQ(scan_named(e, dir / "two.txt", "two.txt"), 0);
    EXPECT_EQ(rec.lines.back(), multiple == 1 ? one + " k0:OTHER:0" : one) << multiple;
  }
  // TearDown quits h alone, so this engine is ended here, before its directory goes.
  NQQuit(e);
}

// The code the next cloud queries return; a test sets it before it scans.
int g_query_rc = 0;
// The cloud query given to the engine. It checks that the key is a 20-byte digest and leaves the
// output arguments untouched, so the return code alone decides the answer.
int query(void *, unsigned, const unsigned char *, unsigned length, unsigned char **, unsigned *, unsigned, void **) {
  EXPECT_EQ(length, 20u);
  return g_query_rc;
}

TEST_F(Scan, ScriptedStatusesAndDamagedArchives) {
  // The fifth field changes what a match does: "status=" makes the object report that number with
  // no name or record, and "cloud" makes the hit depend on the cloud query's answer.
  pattern_file(dir.path, "kvblack.", 100,
               {"S91|Virus|0|" + hex("MARK-91") + "|status=-91", "S5|Virus|0|" + hex("MARK-5") + "|status=5",
                "ASKED|Trojan|0|" + hex("MARK-CLOUD") + "|cloud"});
  NQPATTERNINFO info;
  ASSERT_EQ(NQReadVirusPattern(h, 0, "kvblack.", &info), 0);
  build(R"(
files = {
  'scripted': b'x MARK-91 y',
  'scripted-positive': b'x MARK-5 y',
  'protected': zq([('m', 2, T)]),
  'crc': zq([('m', 4, b'data')]),
  'truncated-member': zq([('m', 0, b'data')])[:-2],
  'foreign': zq([('m', 0, b'data')], version=2),
  'short-header': b'ZQAR\0',
  'cut-member-header': b'ZQAR\0\1\0\x0aabc',
  'cloud': b'MARK-CLOUD',
}
for name, data in files.items():
    open(D + '/' + name, 'wb').write(data)
)");
  // Damage is reported where it lies. A bad member gives its code at L1 and leaves the archive at
  // 0: flag 2 gives -92, flag 4 gives -70, and data cut by two bytes gives -82 with no "post"
  // line. A bad archive header gives its code at L0: -74 for version 2, -73 for 5 bytes where the
  // header needs 6. cut-member-header announces a 10-byte name but holds 3 bytes, and also counts
  // as -73.
  struct {
    const char *file;
    const char *lines;
  } cases[] = {
      {"scripted", "pf1 L0 scripted -91\n"},
      {"scripted-positive", "pf1 L0 scripted-positive 5\n"},
      {"protected", "pre m in protected\npost m L1 t18\npf1 L1 m -92\npf1 L0 protected 0\n"},
      {"crc", "pre m in crc\npost m L1 t18\npf1 L1 m -70\npf1 L0 crc 0\n"},
      {"truncated-member", "pre m in truncated-member\npf1 L1 m -82\npf1 L0 truncated-member 0\n"},
      {"foreign", "pf1 L0 foreign -74\n"},
      {"short-header", "pf1 L0 short-header -73\n"},
      {"cut-member-header", "pf1 L0 cut-member-header -73\n"},
      {"cloud", "pf1 L0 cloud -66\n"},  // no cloud handle: the query fails
  };
  for (auto &c : cases) {
    rec.lines.clear();
    // The scan itself returns 0 in every case: these statuses travel through the callback, not the
    // return value.
    EXPECT_EQ(scan_named(h, dir / c.file, c.file), 0) << c.file;
    EXPECT_EQ(rec.joined(), c.lines) << c.file;
  }
  NQ_XELO_HANDLE x{};
  x.size = sizeof x;
  x.xelo_query_crc = query;
  ASSERT_EQ(NQSetConfigEx(h, NQCFG_XELO_HANDLE, &x, 0), 0);
  // An answer of 0 confirms the hit. A failing query gives -66, the same as having no handle at
  // all.
  for (int rc : {0, -2}) {
    g_query_rc = rc;
    rec.lines.clear();
    EXPECT_EQ(scan_named(h, dir / "cloud", "cloud"), 0);
    EXPECT_EQ(rec.joined(), rc == 0 ? "pf1 L0 cloud 1 ASKED k0:ASKED:0\n" : "pf1 L0 cloud -66\n");
  }
}

// The digests the engine handed out: detection records and cloud queries.
std::vector<std::string> g_digests;
std::string hex20(const unsigned char *d) { return hex(std::string(reinterpret_cast<const char *>(d), 20)); }
// Keeps one line for each detection record, walking the linked list. Objects without a detection
// have no pfcb_VirusInfo and add nothing, which is why clean.txt is absent from the expected text.
int record_digests(NQHANDLE, NQPFCB *p, int time, int *) {
  if (time == NQ_TIME_SCANNED && p->pfcb_VirusInfo)
    for (NQ_DETECTION_RECORD *d = p->pfcb_VirusInfo->vi_Detections; d; d = d->dr_Next)
      g_digests.push_back("record " + std::string(d->dr_LongName) + " " + hex20(d->dr_SHA1));
  return 0;
}
int query_digest(void *, unsigned, const unsigned char *sha1, unsigned, unsigned char **, unsigned *, unsigned,
                 void **) {
  // Returning 0 confirms the hit, so the same object's detection record follows this line.
  g_digests.push_back("query " + hex20(sha1));
  return 0;
}

TEST_F(Scan, HitsCarryTheObjectsDigest) {
  // A hit in a plain file, in an archive member (its digest is the
  // member's), and a cloud-flagged one; objects past a chunk, read short.
  g_digests.clear();
  // The test file's signature is now in two loaded patterns. Multiple detections are unset, so an
  // object still gives one record.
  pattern_file(dir.path, "kvblack.", 100, {eicar_line(), "ASKED|Trojan|0|" + hex("MARK-CLOUD") + "|cloud"});
  NQPATTERNINFO info;
  ASSERT_EQ(NQReadVirusPattern(h, 0, "kvblack.", &info), 0);
  ASSERT_EQ(NQSetProcessFileCallBackFunc(h, record_digests), 0);
  NQ_XELO_HANDLE x{};
  x.size = sizeof x;
  x.xelo_query_crc = query_digest;
  ASSERT_EQ(NQSetConfigEx(h, NQCFG_XELO_HANDLE, &x, 0), 0);
  std::string expected;
  // Python computes the digests independently of the engine. In "plain" the hit starts at offset
  // 70000 with 10 more bytes behind it, so the right digest needs the whole object, not just the
  // data up to the match. The print order is part of the check: for "cloud" the query comes before
  // the record.
  ASSERT_EQ(python(std::string(zqar_py()) + R"(
import hashlib
D = sys.argv[2]
plain = b'a' * 70000 + T + b'b' * 10
member = b'c' * 100 + T
cloud = b'd' * 66000 + b'MARK-CLOUD'
open(D + '/plain', 'wb').write(plain)
open(D + '/arch.zqar', 'wb').write(zq([('clean.txt', 0, b'nothing here'), ('m.com', 0, member)]))
open(D + '/cloud', 'wb').write(cloud)
h = lambda b: hashlib.sha1(b).hexdigest().upper()
print('record EICAR_TEST_FILE ' + h(plain))
print('record EICAR_TEST_FILE ' + h(member))
print('query ' + h(cloud))
print('record ASKED ' + h(cloud))
)",
                   {dir.path}, &expected),
            0);
  // Opens each file by hand instead of through scan_named, because the short reads have to be set
  // on io.
  for (const char *f : {"plain", "arch.zqar", "cloud"}) {
    NQIOPlugIn *io = orlx_kit_file((dir / f).c_str());
    ASSERT_NE(io, nullptr);
    orlx_kit_short_reads(io, 1000);
    RESOURCE *r = nullptr;
    ASSERT_EQ(NQOpenResource(io, NQ_RESOURCE_SIZE, NQ_RTYPE_PLUGIN, 0, 0, &r), 0);
    NQSCANDESC d{f, f, r, NQ_RESOURCE_SIZE, 0};
    EXPECT_EQ(NQScanResource(h, &d, nullptr), 0) << f;
    NQCloseResource(r);
    io->free(io);
  }
  std::string got;
  for (const std::string &l : g_digests) got += l + "\n";
  EXPECT_EQ(got, expected);
}

TEST_F(Scan, MatchesAcrossReadsAndChunks) {
  // The test file covers offsets 65530 to 65597 and so lies across the 64 KiB mark at 65536. A
  // search that kept nothing from one chunk to the next would miss it.
  std::string data = std::string(65530, 'a') + eicar() + std::string(10, 'b');
  NQIOPlugIn *io = orlx_kit_memory(data.data(), data.size());
  orlx_kit_short_reads(io, 1000);
  RESOURCE *r = nullptr;
  ASSERT_EQ(NQOpenResource(io, NQ_RESOURCE_SIZE, NQ_RTYPE_PLUGIN, 0, 0, &r), 0);
  NQSCANDESC d{"mem", "mem", r, NQ_RESOURCE_SIZE, 0};
  EXPECT_EQ(NQScanResource(h, &d, nullptr), 0);
  EXPECT_EQ(rec.joined(), "pf1 L0 mem 1 EICAR_TEST_FILE k0:EICAR_TEST_FILE:0\n");

  // The same open resource is scanned again, this time with a read that fails. The plug-in's
  // failure reaches the caller as NQ_ERR_READ.
  orlx_kit_fail(io, kKitRead, -5, 2);
  EXPECT_EQ(NQScanResource(h, &d, nullptr), NQ_ERR_READ);
  NQCloseResource(r);
  // Counted after the close, so the rise by one belongs to the caller's own free.
  int freed = orlx_kit_free_count();
  io->free(io);
  EXPECT_EQ(orlx_kit_free_count(), freed + 1);
}

// Text as UTF-16 with its byte-order mark.
std::string Utf16(const std::string &text, bool big_endian) {
  // Each input byte becomes one 16-bit unit with a zero high byte: "A" is 41 00 in little-endian
  // and 00 41 in big-endian order. Characters beyond that range are appended by the caller as raw
  // bytes.
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (unsigned char c : text) {
    char unit[2] = {static_cast<char>(c), 0};
    if (big_endian) std::swap(unit[0], unit[1]);
    out.append(unit, 2);
  }
  return out;
}

TEST_F(Scan, DataTypesFromTheFirstBytes) {
  struct {
    // Built with an explicit length where a NUL has to reach the engine, as in the three
    // characters of "a\0b". The ELF literal is split because "\x7fE" would be read as one longer
    // hex escape.
    std::string data;
    int type, subtype;
  } cases[] = {
      {"ZQAR\0\1", NQ_DT_ZQAR, 0},
      {"%PDF-1.4\n", NQ_DT_PDF, 0},
      {"GIF89a\1\0", NQ_DT_GIF, 0},
      {"\xFF\xD8\xFF\xE0", NQ_DT_JPEG, 0},
      {"<!DOCTYPE html><p>", NQ_DT_MARKUP, 1},
      {"\n  <HTML>", NQ_DT_MARKUP, 1},
      {"plain text\n", NQ_DT_TEXT, 0},
      {std::string("MZ\x90\0", 4), NQ_DT_EXECUTABLE, 0},
      {"\x7f"
       "ELF\2",
       NQ_DT_EXECUTABLE, 0},
      {std::string("\1\2\0", 3), NQ_DT_UNKNOWN, 0},
      // Past the first blocks of 64 bytes: text to its end, one control byte.
      {std::string(300, 'x') + "\t\r\n\f\x80\xff", NQ_DT_TEXT, 0},
      {std::string(200, 'x') + "\x1b" + std::string(99, 'x'), NQ_DT_UNKNOWN, 0},
      {std::string(130, 'x') + "\x7f", NQ_DT_UNKNOWN, 0},
      // Inside a whole block: a line feed is text, a DEL is not.
      {std::string(70, 'x') + "\n" + std::string(200, 'x'), NQ_DT_TEXT, 0},
      {std::string(64, 'x') + "\x7f" + std::string(200, 'x'), NQ_DT_UNKNOWN, 0},
      // UTF-16 with a byte-order mark is typed by its text, in both orders.
      {Utf16("<html><script>x</script>", false), NQ_DT_MARKUP, 1},
      {Utf16("\n <!DOCTYPE html>", true), NQ_DT_MARKUP, 1},
      {Utf16("plain text\n", false), NQ_DT_TEXT, 0},
      {Utf16("plain text\n", true) + std::string("\x20\xAC", 2), NQ_DT_TEXT, 0},  // a euro sign
      {Utf16("bin\1ary", true), NQ_DT_UNKNOWN, 0},
      {Utf16(std::string("a\0b", 3), false), NQ_DT_UNKNOWN, 0},  // a NUL character
  };
  for (auto &c : cases) {
    NQIOPlugIn *io = orlx_kit_memory(c.data.data(), c.data.size());
    // Starts at -9, so a type or subtype of 0 shows that the engine really wrote it.
    int16_t out[2] = {-9, -9};
    EXPECT_EQ(NQResourceDataType(h, io, NQ_RESOURCE_SIZE, 0, 0, out), 0);
    EXPECT_EQ(out[0], c.type) << c.data;
    EXPECT_EQ(out[1], c.subtype) << c.data;
    EXPECT_EQ(NQResourceDataType(h, io, 96, 0, 0, out), NQ_ERR_BAD_SIZE);
    io->free(io);
  }
  // A type set for a name wins over the content.
  orlx_testing::SetDataType("readme.txt", 4049, 2);
  build(kNested);
  // The first line is the "pre" of readme.txt, so index 1 is its "post", which carries the type.
  EXPECT_EQ(scan_named(h, dir / "outer.zqar", "outer.zqar"), 0);
  EXPECT_EQ(rec.lines[1], "post readme.txt L1 t4049");
  RESOURCE *r = nullptr;
  ASSERT_EQ(NQOpenResource((dir / "outer.zqar").c_str(), 0, NQ_RTYPE_PATH, 0, 0, &r), 0);
  // This call returns no type of its own: it stores the type in the handle, where the next line
  // reads it.
  ASSERT_EQ(NQDataTypeFD(h, r->r_Handle), 0);
  EXPECT_EQ(r->r_Handle->rh_Type, NQ_DT_ZQAR);
  NQCloseResource(r);
}

TEST_F(Scan, BadDescriptorsAndResourcesAreRefused) {
  WriteFile(dir / "f", "x");
  NQIOPlugIn *io = orlx_kit_file((dir / "f").c_str());
  RESOURCE *r = nullptr;
  EXPECT_EQ(NQOpenResource(io, 100, NQ_RTYPE_PLUGIN, 0, 0, &r), NQ_ERR_BAD_SIZE);
  // A copy with a wrong size field, so that io stays usable for the valid open further down.
  NQIOPlugIn wrong = *io;
  wrong.size = 96;
  EXPECT_EQ(NQOpenResource(&wrong, NQ_RESOURCE_SIZE, NQ_RTYPE_PLUGIN, 0, 0, &r), NQ_ERR_INVALID_PARAM);
  EXPECT_EQ(NQOpenResource((dir / "missing").c_str(), 0, NQ_RTYPE_PATH, 0, 0, &r), NQ_ERR_OPEN);
  ASSERT_EQ(NQOpenResource(io, NQ_RESOURCE_SIZE, NQ_RTYPE_PLUGIN, 0, 0, &r), 0);
  NQSCANDESC d{"f", "f", r, 100, 0};
  EXPECT_EQ(NQScanResource(h, &d, nullptr), NQ_ERR_BAD_SIZE);
  EXPECT_EQ(NQScanResource(h, nullptr, nullptr), NQ_ERR_INVALID_PARAM);
  // Names neither a path nor a resource, so there is nothing to scan.
  NQSCANDESC nothing{nullptr, nullptr, nullptr, 0, 0};
  EXPECT_EQ(NQScanResource(h, &nothing, nullptr), NQ_ERR_INVALID_PARAM);
  EXPECT_EQ(NQCloseResource(r), 0);
  EXPECT_EQ(NQCloseResource(r), NQ_ERR_INVALID_PARAM);  // already closed
  unsigned short n;
  char buf[4];
  EXPECT_EQ(NQReadResource(r, buf, sizeof buf, &n), NQ_ERR_INVALID_PARAM);
  // The size is checked before the resource: the closed r still gives NQ_ERR_BAD_SIZE while the
  // size is 100, and is refused for itself once the size is right.
  EXPECT_EQ(NQScanResource(h, &d, nullptr), NQ_ERR_BAD_SIZE);
  d.sd_ResourceSize = NQ_RESOURCE_SIZE;
  EXPECT_EQ(NQScanResource(h, &d, nullptr), NQ_ERR_INVALID_PARAM);
  io->free(io);
  // No refused call got as far as a callback.
  EXPECT_TRUE(rec.lines.empty());
}

}  // namespace
