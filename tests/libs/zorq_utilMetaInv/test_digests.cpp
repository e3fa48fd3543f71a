// The metadata client and the stand-in metadata module together, as scan
// control and the process chain use them: digests equal to what the
// outside tools print, the size limit, the stand-in's failure controls,
// types through a handed engine handle and names by the system's look-up.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "MetaInvUtil.h"
#include "event_test_util.h"
#include "metainv_client_util.h"
#include "orlx_api.h"
#include "orlx_kit.h"
#include "zorq_event.h"

namespace {

// Sends real queries through MetaInvUtil to the registered probe module and compares the answers
// with those of command line tools. Query prepares and runs one request, and the getters on the
// same object then read the answer, so the object has to live until the last getter call.
class MetaDigests : public ::testing::Test {
 protected:
  void SetUp() override { get_zorq_ctx(); }
  void TearDown() override {
    StopModules();
    zorq_fips_mode_on = 0;
  }
  std::string File(const std::string &name, size_t size) {
    std::string data(size, '\0');
    // A fixed pattern that repeats every 251 bytes, starting 7, 138, 18. As 251 is prime, the
    // pattern doesn't line up with power-of-two block sizes, so a block read twice or out of order
    // changes the digest.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + 7) % 251);
    WriteFile(dir_.Path(name), data);
    return dir_.Path(name);
  }
  // One query of wanted for path, claiming size, through io when given.
  uint32_t Query(MetaInvUtil &q, const std::string &path, uint64_t size, uint32_t wanted, NQIOPlugIn *io = nullptr,
                 uint32_t control = 0, unsigned long *handle = nullptr) {
    MetaUtilQueryOption_t o{};
    o.wanted = wanted;
    o.object_kind = 3;
    o.control = control;
    // Passes a raw pointer into the caller's string, so path must stay alive and unchanged while
    // QueryMeta runs.
    o.path = const_cast<char *>(path.c_str());
    o.file_size = size;
    MetaUtilUserData_t ud{io, handle};
    q.SetQueryOption(o);
    q.SetPrivateUserData(ud);
    return q.QueryMeta();
  }
  std::string Sha1(MetaInvUtil &q) {
    char t[41];
    // Room for 40 digits and the terminator. A getter that reports no digest becomes "none", which
    // can't be confused with a real one.
    return q.GetFileSHA1String(t, sizeof t) == 0 ? t : "none";
  }
  TempCwd cwd_;
  TempDir dir_;
};

TEST_F(MetaDigests, EqualTheOutsideToolsThroughAPlugInOrThePath) {
  StartProbe("");
  // Covers an empty file, a single byte, exactly 64 KiB, one byte more, and 1 MiB, so reading in
  // blocks is tested at and just past a boundary.
  for (size_t size : {size_t(0), size_t(1), size_t(65536), size_t(65537), size_t(1) << 20}) {
    std::string path = File("f" + std::to_string(size), size);
    for (int via_io = 0; via_io < 2; ++via_io) {
      SCOPED_TRACE(std::to_string(size) + (via_io ? " plug-in with short reads" : " path"));
      NQIOPlugIn *io = via_io ? orlx_kit_file(path.c_str()) : nullptr;
      // Short reads make the module loop until the end of the data; treating one read as the whole
      // request would give a wrong digest.
      if (io) orlx_kit_short_reads(io, 1000);
      MetaInvUtil q;
      ASSERT_EQ(Query(q, path, size, MetaInvUtil::AMHashFlagToMetaInvHashFlag(7), io), 0u);
      char md5[33], sha1[41], sha256[65], psha1[41];
      ASSERT_EQ(q.GetFileMD5String(md5, 33), 0u);
      ASSERT_EQ(q.GetFileSHA1String(sha1, 41), 0u);
      ASSERT_EQ(q.GetFileSHA256String(sha256, 65), 0u);
      ASSERT_EQ(q.GetFilePathSHA1String(psha1, 41), 0u);
      EXPECT_EQ(md5, ToolDigest("md5sum", path));
      EXPECT_EQ(sha1, ToolDigest("sha1sum", path));
      EXPECT_EQ(sha256, ToolDigest("sha256sum", path));
      // This digest is of the path's text, not of the file. printf adds no newline, so the tool
      // hashes exactly the same bytes.
      EXPECT_EQ(psha1, ToolDigestOfText("sha1sum", path));
      if (io) io->free(io);
    }
  }
}

// By its path, the file is the one the path names through root's links
// only: a link whose owner owns where it leads is followed, a link at the
// last name or a user's link into root's directory is not.
TEST_F(MetaDigests, ThePathIsOpenedThroughRootsLinksOnly) {
  std::string record = dir_.Path("record");
  StartProbe("record=" + record);
  ASSERT_EQ(mkdir(dir_.Path("sub").c_str(), 0755), 0);
  const std::string file = dir_.Path("sub/f");
  WriteFile(file, "the file's bytes");
  const std::string want = ToolDigest("sha1sum", file);
  ASSERT_EQ(symlink("sub", dir_.Path("own").c_str()), 0);
  ASSERT_EQ(symlink("sub/f", dir_.Path("last").c_str()), 0);
  struct Row {
    std::string path;
    bool hashed;
  };
  // A link in the middle of the path is followed when its owner matches that of the directory it
  // leads to; a link as the last component is refused.
  std::vector<Row> rows = {{dir_.Path("own/f"), true}, {dir_.Path("last"), false}};
  // Giving a link to another user needs root, so this row is added only then.
  if (geteuid() == 0) {
    // A user's link to root's directory.
    ASSERT_EQ(symlink("sub", dir_.Path("users").c_str()), 0);
    // lchown changes the link itself; chown would follow it and change the directory's owner.
    ASSERT_EQ(lchown(dir_.Path("users").c_str(), 4321, 4321), 0);
    rows.push_back({dir_.Path("users/f"), false});
  }
  for (const Row &r : rows) {
    SCOPED_TRACE(r.path);
    MetaInvUtil q;
    // 16 is the true length of the text written above, so a refusal isn't caused by a wrong size.
    Query(q, r.path, 16, 0x2);
    EXPECT_EQ(Sha1(q), r.hashed ? want : "none");
    if (!r.hashed) {
      const std::string line = "query path=" + r.path + " flags=0x2 control=0 size=16 io=0 rc=3 ";
      EXPECT_NE(ReadFile(record).find(line), std::string::npos) << ReadFile(record);
    }
  }
}

TEST_F(MetaDigests, SizeLimitSkipsUnlessControlBitZero) {
  std::string record = dir_.Path("record");
  StartProbe("record=" + record);
  std::string path = File("small", 100);
  const std::string want = ToolDigest("sha1sum", path);
  struct Row {
    uint64_t claimed;
    uint32_t control;
    bool hashed;
  };
  // The limit reads the size the query states, not the file's.
  for (Row r : {Row{134217728, 0, true}, Row{134217729, 0, false}, Row{134217729, 1, true}, Row{~0ull, 1, true}}) {
    // 134217728 is 128 MiB and is still hashed, while one byte more is skipped. Control bit 0
    // lifts the limit, even for the largest 64-bit value. The file itself has 100 bytes
    // throughout.
    SCOPED_TRACE(std::to_string(r.claimed) + " control " + std::to_string(r.control));
    MetaInvUtil q;
    // A skipped digest isn't an error: the query returns 0, and the caller learns of it only when
    // the getter has nothing to give.
    EXPECT_EQ(Query(q, path, r.claimed, 0x2, nullptr, r.control), 0u);
    EXPECT_EQ(Sha1(q), r.hashed ? want : "none");
  }
  std::string lines = ReadFile(record);
  EXPECT_NE(lines.find("query path=" + path + " flags=0x2 control=0 size=134217729 io=0 rc=0 result=0x0\n"),
            std::string::npos)
      << lines;
}

TEST_F(MetaDigests, FailureCodeAndDroppedBits) {
  std::string path = File("d", 10);
  {
    StartProbe("fail_rc=9");
    MetaInvUtil q;
    // The module's own code 9 doesn't reach the caller, who gets 4 for a failed query.
    EXPECT_EQ(Query(q, path, 10, 0x2E), 4u);
    EXPECT_EQ(Sha1(q), "none");
    // The first probe must be gone before another is started under the same id with different
    // arguments.
    StopModules();
  }
  StartProbe("drop=0x4");
  MetaInvUtil q;
  // Dropping bit 0x4 from the answer removes SHA-256 but leaves the query successful, so callers
  // have to check each getter. SHA-1, bit 0x2 of the request, is still there.
  EXPECT_EQ(Query(q, path, 10, 0x2E), 0u);
  char sha256[65];
  EXPECT_EQ(q.GetFileSHA256String(sha256, 65), 1u);
  EXPECT_EQ(Sha1(q), ToolDigest("sha1sum", path));
}

TEST_F(MetaDigests, FipsModeNeverAnswersMd5) {
  StartProbe("");
  // The mode is on only during the query. With it off again, the getter's failure below shows that
  // the module left MD5 out of its answer.
  zorq_fips_mode_on = 1;
  std::string path = File("fips", 10);
  MetaInvUtil q;
  ASSERT_EQ(Query(q, path, 10, 0x2E), 0u);
  zorq_fips_mode_on = 0;  // the getter now reads the answer itself
  char md5[33];
  EXPECT_EQ(q.GetFileMD5String(md5, 33), 1u);
  EXPECT_EQ(Sha1(q), ToolDigest("sha1sum", path));
}

TEST_F(MetaDigests, TypeThroughTheHandedEngineHandle) {
  StartProbe("");
  std::string path = dir_.Path("doc.pdf");
  WriteFile(path, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<<>>\nendobj\n");
  NQHANDLE h = 0;
  ASSERT_EQ(NQInit(0, "ZRQ", 0, &h), 0);
  NQIOPlugIn *io = orlx_kit_file(path.c_str());
  int16_t direct[2] = {0, 0};
  // Asks the engine directly for the type, as the reference both queries must match.
  ASSERT_GE(NQResourceDataType(h, io, NQ_RESOURCE_SIZE, 0, 0, direct), 0);
  // The same handle is used once with the plug-in and once with the path alone, where the module
  // has to open the file itself.
  for (NQIOPlugIn *via : {io, static_cast<NQIOPlugIn *>(nullptr)}) {
    MetaInvUtil q;
    ASSERT_EQ(Query(q, path, 40, 0x100, via, 0, &h), 0u);
    // Neither output may keep -7, so a getter that returned success without writing them would be
    // noticed.
    int type = -7, sub = -7;
    ASSERT_EQ(q.GetFileType(type, sub), 0u);
    EXPECT_EQ(type, direct[0]);
    EXPECT_EQ(sub, direct[1]);
  }
  // No handle: the type cannot be had.
  MetaInvUtil q;
  EXPECT_EQ(Query(q, path, 40, 0x100, io), 4u);
  // The plug-in is freed after the last query that reads through it, and before the engine handle
  // is closed.
  io->free(io);
  NQQuit(h);
}

TEST_F(MetaDigests, NamesOfUsersAndGroups) {
  StartProbe("");
  // The "x" entries show that old text is overwritten. When run as root, the second key equals the
  // first and the map keeps the first, which changes nothing in the checks.
  std::map<int, std::string> users = {{0, "x"}, {static_cast<int>(getuid()), ""}, {1999999999, "x"}};
  std::map<int, std::string> groups = {{0, ""}};
  MetaUtilQueryCredentialOption_t o{&users, &groups};
  MetaInvUtil q;
  ASSERT_EQ(q.QueryCredential(o), 0u);
  EXPECT_EQ(users[0], "root");
  const std::string mine = users[static_cast<int>(getuid())];
  EXPECT_FALSE(mine.empty());
  // FirstWord returns upper case, so the looked-up name is converted before comparing.
  EXPECT_EQ(Upper(mine), FirstWord("id -un"));
  // An id without an account ends up with an empty name, and the query as a whole still succeeds.
  EXPECT_EQ(users[1999999999], "");
  // Only checked for being non-empty, because the name of group 0 differs between systems.
  EXPECT_FALSE(groups[0].empty());
}

}  // namespace
