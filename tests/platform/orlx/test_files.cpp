// Cleaning, the backup container, the telemetry service and orlx_scan.
#include <fcntl.h>
#include <algorithm>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orlx_fixture.h"

using namespace orlx_test;

namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override { orlx_testing::Reset(); }
  TempDir dir;
};

int grep_count(const std::string &path) {
  std::string out;
  run("grep -c -F " + quote(eicar()) + " " + quote(path), &out);
  return atoi(out.c_str());
}

TEST_F(Files, CleaningOverwritesEveryMatchAndRefusesWhatCannotBeCleaned) {
  TempDir cleanable;
  pattern_file(cleanable.path, "mzq$sig.", 100, {eicar_line("")});
  pattern_file(dir.path, "mzq$sig.", 100, {eicar_line()});
  const std::string body = "line one\n" + eicar() + "\nmiddle " + eicar() + eicar() + " end\n";
  WriteFile(dir / "sample", body);
  ASSERT_EQ(grep_count(dir / "sample"), 2);

  NQHANDLE noclean = engine(dir.path);
  EXPECT_EQ(NQCleanVirus(noclean, (dir / "sample").c_str(), 0, 0, 0), -1);
  EXPECT_EQ(ReadFile(dir / "sample"), body);  // nothing changed

  NQHANDLE h = engine(cleanable.path);
  ASSERT_EQ(NQCleanVirus(h, (dir / "sample").c_str(), 0, 0, 0), 0);
  EXPECT_EQ(grep_count(dir / "sample"), 0);
  std::string cleaned = ReadFile(dir / "sample");
  ASSERT_EQ(cleaned.size(), body.size());
  EXPECT_EQ(cleaned.substr(0, 9), "line one\n");
  EXPECT_EQ(cleaned.substr(9, 68), std::string(68, '\0'));

  // Never through a link.
  ASSERT_EQ(symlink((dir / "other").c_str(), (dir / "link").c_str()), 0);
  WriteFile(dir / "other", eicar());
  EXPECT_EQ(NQCleanVirus(h, (dir / "link").c_str(), 0, 0, 0), NQ_ERR_OPEN);
  EXPECT_EQ(ReadFile(dir / "other"), eicar());
  NQQuit(h);
  NQQuit(noclean);
}

int g_detections = 0;
int count_detections(NQHANDLE, NQPFCB *p, int time, int *) {
  if (time == NQ_TIME_SCANNED && p->pfcb_Status > 0) ++g_detections;
  return 0;
}

TEST_F(Files, CleaningOverwritesWhatASearchByteByByteFinds) {
  // Random a and b, so a signature's bytes agree in part at many places
  // where the rest, with its c, does not; signatures of one to forty bytes,
  // planted at the start, the end, around the first chunk's end and twice in
  // a row.
  std::string body(140000, 'a');
  uint32_t seed = 7;
  for (char &c : body) c = ((seed = seed * 1103515245u + 12345u) >> 16 & 1) ? 'b' : 'a';
  const std::string sigs[] = {"c",        "ca",         "acb", "abcab", "bbbbbbbbc", std::string(39, 'a') + "c",
                              "c" + body.substr(0, 39), "cccccccccc", "cacbcacbca"};
  for (const std::string &sig : sigs) {
    std::string data = body;
    for (size_t at : {size_t{0}, data.size() - sig.size(), size_t{65536 - 3}, size_t{65536 + 11}, size_t{100000}})
      data.replace(at, sig.size(), sig);
    data.replace(120000, sig.size() * 2, sig + sig);
    // And at every place modulo the steps of a search (two runs at strides
    // one of which is prime to them).
    for (size_t k = 0; k < 4 * sig.size(); ++k) {
      data.replace(2000 + k * (sig.size() + 1), sig.size(), sig);
      data.replace(20000 + k * (sig.size() + 2), sig.size(), sig);
    }
    std::string expected = data;
    for (size_t at = data.find(sig); at != std::string::npos; at = data.find(sig, at + 1))
      expected.replace(at, sig.size(), std::string(sig.size(), '\0'));
    TempDir patterns;
    pattern_file(patterns.path, "mzq$sig.", 100, {"FOUND|Virus|0|" + hex(sig)});
    WriteFile(dir / "sample", data);
    NQHANDLE h = engine(patterns.path);
    ASSERT_EQ(NQCleanVirus(h, (dir / "sample").c_str(), 0, 0, 0), 0) << sig;
    NQQuit(h);
    const std::string cleaned = ReadFile(dir / "sample");
    EXPECT_TRUE(cleaned == expected) << sig;

    // One match, at each place modulo the search's steps from either end,
    // is found at once.
    h = engine(patterns.path);
    ASSERT_EQ(NQSetProcessFileCallBackFunc(h, count_detections), 0);
    for (size_t k = 0; k < 2 * (4 * sig.size() + 8); ++k) {
      std::string one = body.substr(0, 1000);
      const size_t at = k % 2 ? k / 2 : one.size() - sig.size() - k / 2;  // from the start, from the end
      one.replace(at, sig.size(), sig);
      NQIOPlugIn *io = orlx_kit_memory(one.data(), one.size());
      RESOURCE *r = nullptr;
      ASSERT_EQ(NQOpenResource(io, NQ_RESOURCE_SIZE, NQ_RTYPE_PLUGIN, 0, 0, &r), 0);
      NQSCANDESC d{"one", "one", r, NQ_RESOURCE_SIZE, 0};
      g_detections = 0;
      EXPECT_EQ(NQScanResource(h, &d, nullptr), 0);
      EXPECT_EQ(g_detections, 1) << sig << " at " << at;
      NQCloseResource(r);
      io->free(io);
    }
    NQQuit(h);
  }
}

// An outside decoder of the container, from its layout alone.
const char *kDecoder = R"(import struct, sys, zlib
b = open(sys.argv[2], 'rb').read()
assert b[:4] == b'ZQTN', 'magic'
at = 4
version, n = struct.unpack('>HH', b[at:at + 4]); at += 4
name = b[at:at + n].decode(); at += n
(p,) = struct.unpack('>H', b[at:at + 2]); at += 2
platform = b[at:at + p].decode(); at += p
mode, unicode, when, uid, gid, length, crc = struct.unpack('>IBQIIQI', b[at:at + 33]); at += 33
content = bytes(x ^ 0xA5 for x in b[at:])
assert len(content) == length, 'length'
assert zlib.crc32(content) == crc, 'crc'
assert version == 1 and unicode == 1
open(sys.argv[3], 'wb').write(content)
print(name, platform, oct(mode & 0o7777), uid, gid)
)";

TEST_F(Files, BackupHoldsNoTestStringAndRestoresIdentically) {
  const std::string src = dir / "victim.txt", qtn = dir / "ABC123.qtn", back = dir / "restored";
  WriteFile(src, "before\n" + eicar() + "\nafter\n" + std::string(100000, 'z'));
  ASSERT_EQ(chmod(src.c_str(), 0640), 0);
  ASSERT_EQ(NQEncBackupFile(src.c_str(), qtn.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(qtn.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(grep_count(qtn), 0);

  std::string out;
  ASSERT_EQ(python(kDecoder, {qtn, dir / "decoded"}, &out), 0) << out;
  EXPECT_EQ(run("cmp " + quote(src) + " " + quote(dir / "decoded")), 0);
  EXPECT_EQ(out.substr(0, src.size() + 1), src + " ");
  EXPECT_NE(out.find(" 0o640 " + std::to_string(getuid()) + " " + std::to_string(getgid())), std::string::npos) << out;

  NQBACKUPINFO info;
  ASSERT_EQ(NQGetBackupFileInfo(qtn.c_str(), &info), 0);
  EXPECT_EQ(std::string(info.bi_FileName), src);
  EXPECT_EQ(info.bi_FileAttrib & 0777, 0640);
  EXPECT_EQ(info.bi_IsUnicode, 1u);
  EXPECT_EQ(info.bi_Owner, getuid());
  ASSERT_EQ(NQRestoreFile(qtn.c_str(), back.c_str()), 0);
  EXPECT_EQ(run("cmp " + quote(src) + " " + quote(back)), 0);
  ASSERT_EQ(stat(back.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // An existing container is never overwritten, nor an existing target.
  EXPECT_EQ(NQEncBackupFile(src.c_str(), qtn.c_str()), NQ_ERR_OPEN);
  WriteFile(back, "someone else's");
  EXPECT_EQ(NQRestoreFile(qtn.c_str(), back.c_str()), NQ_ERR_OPEN);
  EXPECT_EQ(ReadFile(back), "someone else's");
}

TEST_F(Files, BackupFromADescriptorReadsOnlyTheOpenFile) {
  // The file is opened, then its name given to another file: the container
  // holds what the descriptor reads and names what the caller says, with
  // the attributes the caller gives; the path is never opened.
  const std::string src = dir / "scanned", qtn = dir / "fd.qtn";
  const std::string body = "open " + eicar() + "\n" + std::string(70000, 'q');
  WriteFile(src, body);
  int fd = open(src.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
  ASSERT_EQ(rename(src.c_str(), (dir / "moved").c_str()), 0);
  WriteFile(src, "another file");
  NQBACKUPSOURCE bs = {sizeof bs, fd, src.c_str(), S_IFREG | 0751, 4321, 4322, 0};
  ASSERT_EQ(NQEncBackupFileFD(&bs, qtn.c_str()), 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 5) << "the caller's offset stays";
  EXPECT_EQ(grep_count(qtn), 0);
  std::string out;
  ASSERT_EQ(python(kDecoder, {qtn, dir / "decoded"}, &out), 0) << out;
  EXPECT_EQ(ReadFile(dir / "decoded"), body);
  EXPECT_EQ(out.substr(0, src.size() + 1), src + " ");
  EXPECT_NE(out.find(" 0o751 4321 4322"), std::string::npos) << out;

  // Refusals: no container is left.
  NQBACKUPSOURCE bad = bs;
  bad.bs_Size = 24;
  EXPECT_EQ(NQEncBackupFileFD(&bad, (dir / "a.qtn").c_str()), NQ_ERR_BAD_SIZE);
  bad = bs;
  bad.bs_Fd = -1;
  EXPECT_EQ(NQEncBackupFileFD(&bad, (dir / "a.qtn").c_str()), NQ_ERR_INVALID_PARAM);
  bad = bs;
  bad.bs_Name = nullptr;
  EXPECT_EQ(NQEncBackupFileFD(&bad, (dir / "a.qtn").c_str()), NQ_ERR_INVALID_PARAM);
  EXPECT_EQ(NQEncBackupFileFD(nullptr, (dir / "a.qtn").c_str()), NQ_ERR_INVALID_PARAM);
  int dfd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  bad = bs;
  bad.bs_Fd = dfd;
  EXPECT_EQ(NQEncBackupFileFD(&bad, (dir / "a.qtn").c_str()), NQ_ERR_OPEN);
  close(dfd);
  EXPECT_EQ(NQEncBackupFileFD(&bs, qtn.c_str()), NQ_ERR_OPEN) << "an existing container stays";
  EXPECT_NE(access((dir / "a.qtn").c_str(), F_OK), 0);
  close(fd);
}

TEST_F(Files, DamagedContainersAndLinksFailWithoutTouchingTheTarget) {
  const std::string src = dir / "victim", qtn = dir / "q.qtn";
  WriteFile(src, eicar() + "\n");
  ASSERT_EQ(NQEncBackupFile(src.c_str(), qtn.c_str()), 0);
  const std::string good = ReadFile(qtn);
  WriteFile(dir / "target", "keep me");
  NQBACKUPINFO info;

  struct {
    const char *what;
    std::string bytes;
    int info_rc;
  } damaged[] = {
      {"a flipped content byte", good.substr(0, good.size() - 3) + "\x01" + good.substr(good.size() - 2), 0},
      {"cut short", good.substr(0, good.size() - 1), NQ_ERR_FORMAT},
      {"longer", good + "x", NQ_ERR_FORMAT},
      {"a foreign magic", "ZQTX" + good.substr(4), NQ_ERR_FORMAT},
      {"a header only", good.substr(0, 10), NQ_ERR_FORMAT},
      {"empty", "", NQ_ERR_FORMAT},
  };
  for (auto &d : damaged) {
    WriteFile(dir / "bad.qtn", d.bytes);
    EXPECT_EQ(NQGetBackupFileInfo((dir / "bad.qtn").c_str(), &info), d.info_rc) << d.what;
    EXPECT_EQ(NQRestoreFile((dir / "bad.qtn").c_str(), (dir / "target").c_str()), NQ_ERR_FORMAT) << d.what;
    EXPECT_EQ(ReadFile(dir / "target"), "keep me") << d.what;
  }

  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "link.qtn").c_str()), 0);
  EXPECT_EQ(NQEncBackupFile(src.c_str(), (dir / "link.qtn").c_str()), NQ_ERR_OPEN);
  EXPECT_NE(access((dir / "elsewhere").c_str(), F_OK), 0);
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link-target").c_str()), 0);
  EXPECT_EQ(NQRestoreFile(qtn.c_str(), (dir / "link-target").c_str()), NQ_ERR_OPEN);
  EXPECT_EQ(ReadFile(dir / "target"), "keep me");
  EXPECT_EQ(NQEncBackupFile((dir / "link-target").c_str(), (dir / "x.qtn").c_str()), NQ_ERR_OPEN);
  EXPECT_EQ(NQEncBackupFile((dir / "missing").c_str(), (dir / "y.qtn").c_str()), NQ_ERR_OPEN);
  EXPECT_NE(access((dir / "y.qtn").c_str(), F_OK), 0);

  // A pipe is no file: refused at once rather than waited on.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(NQEncBackupFile((dir / "pipe").c_str(), (dir / "z.qtn").c_str()), NQ_ERR_OPEN);
  EXPECT_EQ(NQRestoreFile(qtn.c_str(), (dir / "pipe").c_str()), NQ_ERR_OPEN);
  NQHANDLE h = 0;
  ASSERT_EQ(NQInit(0, "ZRQ", 0, &h), 0);
  pattern_file(dir.path, "mzq$sig.", 100, {eicar_line()});
  ASSERT_EQ(NQSetPatternPath(h, dir.path.c_str()), 0);
  ASSERT_EQ(NQReadVirusPattern(h, 0, "mzq$sig.", nullptr), 0);
  const std::string pipe = dir / "pipe";
  NQSCANDESC d{pipe.c_str(), nullptr, nullptr, 0, 0};
  EXPECT_EQ(NQScanResource(h, &d, nullptr), NQ_ERR_OPEN);
  EXPECT_EQ(NQCleanVirus(h, pipe.c_str(), 0, 0, 0), NQ_ERR_OPEN);
  RESOURCE *r = nullptr;
  EXPECT_EQ(NQOpenResource(pipe.c_str(), 0, NQ_RTYPE_PATH, 0, 0, &r), NQ_ERR_OPEN);
  NQQuit(h);
}

// A user's link on the way to root's directory: no container is made or
// restored there, and a file there is neither backed up, scanned nor cleaned.
TEST_F(Files, NoFileIsReachedThroughALinkAnotherUserCouldHavePutThere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "r").c_str(), 0700), 0);
  WriteFile(dir / "r/secret", eicar() + "\n");
  ASSERT_EQ(mkdir((dir / "u").c_str(), 0755), 0);
  ASSERT_EQ(chown((dir / "u").c_str(), 4321, 4321), 0);
  ASSERT_EQ(symlink((dir / "r").c_str(), (dir / "u/d").c_str()), 0);
  ASSERT_EQ(lchown((dir / "u/d").c_str(), 4321, 4321), 0);
  const std::string src = dir / "plain", qtn = dir / "plain.qtn";
  WriteFile(src, "plain\n");
  ASSERT_EQ(NQEncBackupFile(src.c_str(), qtn.c_str()), 0);
  EXPECT_EQ(NQEncBackupFile(src.c_str(), (dir / "u/d/made.qtn").c_str()), NQ_ERR_OPEN);
  EXPECT_EQ(NQRestoreFile(qtn.c_str(), (dir / "u/d/restored").c_str()), NQ_ERR_OPEN);
  EXPECT_EQ(NQEncBackupFile((dir / "u/d/secret").c_str(), (dir / "secret.qtn").c_str()), NQ_ERR_OPEN);
  RESOURCE *r = nullptr;
  EXPECT_EQ(NQOpenResource((dir / "u/d/secret").c_str(), 0, NQ_RTYPE_PATH, 0, 0, &r), NQ_ERR_OPEN);
  TempDir cleanable;
  pattern_file(cleanable.path, "mzq$sig.", 100, {eicar_line("")});
  NQHANDLE h = engine(cleanable.path);
  EXPECT_EQ(NQCleanVirus(h, (dir / "u/d/secret").c_str(), 0, 0, 0), NQ_ERR_OPEN);
  EXPECT_EQ(ReadFile(dir / "r/secret"), eicar() + "\n");
  NQQuit(h);
  struct stat st;
  EXPECT_NE(lstat((dir / "r/made.qtn").c_str(), &st), 0);
  EXPECT_NE(lstat((dir / "r/restored").c_str(), &st), 0);
  EXPECT_NE(lstat((dir / "secret.qtn").c_str(), &st), 0);
}

TEST_F(Files, TelemetryServiceAndGenericData) {
  EXPECT_EQ(NQStartService(0), NQ_ERR_INVALID_PARAM);
  ASSERT_EQ(NQStartService(3), 3);
  EXPECT_EQ(NQStartService(2), NQ_ERR_BUSY);
  ASSERT_EQ(NQSetConfig(0, NQCFG_ENGINE_TLM_CFG, 1, nullptr), 0);
  long on = 0;
  ASSERT_EQ(NQGetConfig(0, NQCFG_ENGINE_TLM_CFG, &on), 0);
  EXPECT_EQ(on, 1);

  std::vector<char> buf(6400, 'x');
  NQGENERICDATA d{0, 6400, buf.data()};
  ASSERT_EQ(NQGetGenericData(NQ_GENERIC_TELEMETRY, 0, &d), 0);
  EXPECT_EQ(std::string(buf.data()), "{\"enabled\":true,\"workers\":3}");
  EXPECT_EQ(d.length, strlen(buf.data()));
  ASSERT_EQ(NQGetGenericData(NQ_GENERIC_METRICS, 0, &d), 0);
  std::string out;
  EXPECT_EQ(python("import json, sys; json.loads(sys.argv[2]); print('ok')", {buf.data()}, &out), 0) << buf.data();
  NQGENERICDATA small{0, 8, buf.data()};
  EXPECT_EQ(NQGetGenericData(NQ_GENERIC_METRICS, 0, &small), NQ_ERR_BAD_SIZE);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(NQGetGenericData(7, 0, &d), NQ_ERR_INVALID_PARAM);

  ASSERT_EQ(NQStopService(3), 0);
  ASSERT_EQ(NQGetGenericData(NQ_GENERIC_TELEMETRY, 0, &d), 0);
  EXPECT_NE(std::string(buf.data()).find("\"workers\":0"), std::string::npos);
  EXPECT_EQ(NQStartService(1), 1);  // startable again
  EXPECT_EQ(NQStopService(1), 0);
  ASSERT_EQ(NQSetConfig(0, NQCFG_ENGINE_TLM_CFG, 0, nullptr), 0);
}

// A host out of threads (here a user's task limit): the service starts
// with the workers it got, fails only without any, and never aborts.
TEST_F(Files, TelemetryServiceUnderATaskLimit) {
  const std::string why = TestUser::CannotMake();
  if (!why.empty()) GTEST_SKIP() << why;
  TestUser user;
  ASSERT_TRUE(user.Make("zdtlm")) << user.name();
  // The child itself is the user's one task: a limit of n leaves at most
  // n - 1 threads. Its status: the workers started, or 0 for the refusal.
  for (rlim_t limit : {1, 4}) {
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      struct rlimit rl = {limit, limit};
      if (setgid(user.gid) != 0 || setuid(user.uid) != 0 || setrlimit(RLIMIT_NPROC, &rl) != 0) _exit(90);
      // An exception would end the child as the daemon ends (an abort),
      // never back in the test's own handler.
      int n = [] () noexcept { return NQStartService(8); }();
      NQStopService(1);
      _exit(n == NQ_ERR_NO_MEMORY ? 0 : n > 0 ? n : 91);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st)) << "limit " << limit << ": signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    // A sanitizer's own thread may take one of the few.
    if (limit == 1)
      EXPECT_EQ(WEXITSTATUS(st), 0);
    else
      EXPECT_TRUE(WEXITSTATUS(st) >= 1 && WEXITSTATUS(st) <= static_cast<int>(limit - 1)) << WEXITSTATUS(st);
  }
}

// orlx_scan as a user runs it: the shipped pattern file, a plain file and
// an archive.
TEST_F(Files, OrlxScanReportsTheTestFileAtLayerZeroAndTwo) {
  WriteFile(dir / "plain.txt", eicar() + "\n");
  ASSERT_EQ(
      python(std::string(zqar_py()) + "open(sys.argv[2], 'wb').write(zq([('docs/a.txt', 0, b'hi'), ('in.zqar', 0, "
                                      "zq([('x.com', 0, T)]))]))\n",
             {dir / "nested.zqar"}),
      0);
  WriteFile(dir / "clean.txt", "nothing to see\n");
  const std::string scan = std::string(ZD_ORLX_SCAN) + " " + quote(ZD_ORLX_PATTERNS) + " ";
  std::string out;
  EXPECT_EQ(run(scan + quote(dir / "plain.txt"), &out), 1);
  EXPECT_NE(out.find("process-file time=1 layer=0 status=1 name=" + (dir / "plain.txt") + " virus=EICAR_TEST_FILE"),
            std::string::npos)
      << out;
  EXPECT_EQ(run(scan + quote(dir / "nested.zqar"), &out), 1);
  EXPECT_NE(out.find("process-file time=1 layer=2 status=1 name=x.com virus=EICAR_TEST_FILE"), std::string::npos)
      << out;
  EXPECT_NE(out.find("pre-extract member=x.com archive=in.zqar"), std::string::npos) << out;
  EXPECT_EQ(run(scan + quote(dir / "clean.txt"), &out), 0);
  EXPECT_EQ(ReadFile(dir / "plain.txt"), eicar() + "\n");  // a report changes nothing

  EXPECT_EQ(run(std::string(ZD_ORLX_SCAN) + " 2>&1", &out), 2);
  EXPECT_NE(out.find("usage: orlx_scan <pattern dir> <file>"), std::string::npos);
  EXPECT_EQ(run(std::string(ZD_ORLX_SCAN) + " " + quote(dir.path) + " " + quote(dir / "plain.txt") + " 2>&1", &out), 2);
  EXPECT_NE(out.find("no pattern file in"), std::string::npos) << out;
  EXPECT_EQ(run(scan + quote(dir / "missing") + " 2>&1", &out), 2);
  EXPECT_NE(out.find("scan failed"), std::string::npos) << out;
}

}  // namespace

namespace {

TEST_F(Files, KitObjectsReplaceAndRemoveTheirContent) {
  WriteFile(dir / "target", "old content that is longer");
  WriteFile(dir / "cleaned", "new");
  struct stat before, after;
  ASSERT_EQ(stat((dir / "target").c_str(), &before), 0);
  NQIOPlugIn *io = orlx_kit_file((dir / "target").c_str());
  ASSERT_NE(io, nullptr);
  RESOURCE *r = nullptr;
  ASSERT_EQ(NQOpenResource((dir / "cleaned").c_str(), 0, NQ_RTYPE_PATH, 0, 0, &r), 0);
  ASSERT_EQ(io->replace(io->handle, r), 0);
  EXPECT_EQ(ReadFile(dir / "target"), "new");
  ASSERT_EQ(stat((dir / "target").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file in its place";
  uint32_t size = 0;
  EXPECT_LT(io->get_size(io->handle, &size), 0);  // closed with the file it replaced
  io->free(io);
  io = orlx_kit_file((dir / "target").c_str());
  ASSERT_NE(io, nullptr);
  ASSERT_EQ(io->replace(io->handle, nullptr), 0);
  EXPECT_NE(access((dir / "target").c_str(), F_OK), 0);
  EXPECT_LT(io->get_size(io->handle, &size), 0);  // closed with the file
  int freed = orlx_kit_free_count();
  io->free(io);
  EXPECT_EQ(orlx_kit_free_count(), freed + 1);

  NQIOPlugIn *mem = orlx_kit_memory("abc", 3);
  ASSERT_EQ(mem->replace(mem->handle, r), 0);
  EXPECT_EQ(orlx_kit_memory_content(mem), "new");
  orlx_kit_fail(mem, kKitReplace, -42);
  EXPECT_EQ(mem->replace(mem->handle, nullptr), -42);
  EXPECT_FALSE(orlx_kit_memory_removed(mem));
  orlx_kit_fail(mem, kKitReplace, 0);
  ASSERT_EQ(mem->replace(mem->handle, nullptr), 0);
  EXPECT_TRUE(orlx_kit_memory_removed(mem));
  mem->free(mem);
  NQCloseResource(r);
  EXPECT_EQ(orlx_kit_file((dir / "missing").c_str()), nullptr);
}

// The kit's file object removes only the file it opened, by the modules'
// walk: a directory swapped for another user's link keeps what it leads to.
TEST_F(Files, KitObjectRemovesOnlyItsOwnFileThroughRootsLinks) {
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "victim").c_str(), 0700), 0);
  WriteFile(dir / "d/f", "scanned");
  WriteFile(dir / "victim/f", "precious");
  NQIOPlugIn *io = orlx_kit_file((dir / "d/f").c_str());
  ASSERT_NE(io, nullptr);
  ASSERT_EQ(rename((dir / "d").c_str(), (dir / "d.away").c_str()), 0);
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "d").c_str()), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(lchown((dir / "d").c_str(), 4321, 4321), 0);  // another user's link to root's directory
    EXPECT_EQ(orlx_kit_file((dir / "d/f").c_str()), nullptr);
  }
  EXPECT_EQ(io->replace(io->handle, nullptr), -1);  // another file, or a link not followed
  EXPECT_EQ(ReadFile(dir / "victim/f"), "precious");
  EXPECT_EQ(ReadFile(dir / "d.away/f"), "scanned");
  io->free(io);
}

// The kit's file object acts as the real-time one does: a file of more
// than one name is never written or emptied, a replacement takes the name
// and leaves the other names their bytes; a name a user gave root's file is
// not acted on; after a failed removal the file is emptied only when the
// file system refused it (an append-only directory).
TEST_F(Files, KitObjectNeverWritesAFileOfMoreThanOneName) {
  WriteFile(dir / "cleaned", "CLEANED");
  RESOURCE *r = nullptr;
  ASSERT_EQ(NQOpenResource((dir / "cleaned").c_str(), 0, NQ_RTYPE_PATH, 0, 0, &r), 0);
  WriteFile(dir / "f", "INFECTED");
  ASSERT_EQ(link((dir / "f").c_str(), (dir / "second").c_str()), 0);
  NQIOPlugIn *io = orlx_kit_file((dir / "f").c_str());
  ASSERT_NE(io, nullptr);
  unsigned char block[104] = {};
  uint32_t length = sizeof block, n = 0, links = 0;
  ASSERT_EQ(io->get_attr_ex(io->handle, 0x1000, block, &length), 0);
  memcpy(&links, block + 36, sizeof links);
  EXPECT_EQ(links, 2u);
  EXPECT_EQ(io->write(io->handle, "x", 1, &n), -1);
  EXPECT_EQ(io->set_size(io->handle, 0), -1);
  EXPECT_EQ(io->replace(io->handle, r), 0);
  io->free(io);
  EXPECT_EQ(ReadFile(dir / "f"), "CLEANED");
  EXPECT_EQ(ReadFile(dir / "second"), "INFECTED");

  // Removal refused for a name that changed: nothing is emptied.
  WriteFile(dir / "g", "scanned");
  io = orlx_kit_file((dir / "g").c_str());
  ASSERT_NE(io, nullptr);
  ASSERT_EQ(rename((dir / "g").c_str(), (dir / "g.moved").c_str()), 0);
  WriteFile(dir / "g", "other");
  EXPECT_EQ(io->replace(io->handle, nullptr), -1);
  EXPECT_EQ(io->set_size(io->handle, 0), -1);
  io->free(io);
  EXPECT_EQ(ReadFile(dir / "g.moved"), "scanned");
  EXPECT_EQ(ReadFile(dir / "g"), "other");

  if (geteuid() != 0) {
    NQCloseResource(r);
    GTEST_SKIP() << "needs root for another user's directory and an append-only one";
  }
  ASSERT_EQ(mkdir((dir / "r").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "u").c_str(), 0755), 0);
  WriteFile(dir / "r/f", "root's file");
  ASSERT_EQ(link((dir / "r/f").c_str(), (dir / "u/f").c_str()), 0);
  ASSERT_EQ(chown((dir / "u").c_str(), 4321, 4321), 0);
  io = orlx_kit_file((dir / "u/f").c_str());
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->replace(io->handle, r), -95);
  EXPECT_EQ(io->replace(io->handle, nullptr), -1);
  EXPECT_EQ(io->set_size(io->handle, 0), -1);
  io->free(io);
  EXPECT_EQ(ReadFile(dir / "r/f"), "root's file");
  EXPECT_EQ(ReadFile(dir / "u/f"), "root's file");

  ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
  WriteFile(dir / "a/f", "scanned");
  io = orlx_kit_file((dir / "a/f").c_str());
  ASSERT_NE(io, nullptr);
  if (system(("chattr +a " + quote(dir / "a") + " 2>/dev/null").c_str()) == 0) {
    EXPECT_EQ(io->replace(io->handle, nullptr), -1);
    EXPECT_EQ(io->set_size(io->handle, 0), 0);
    EXPECT_EQ(ReadFile(dir / "a/f"), "");
    EXPECT_EQ(system(("chattr -a " + quote(dir / "a")).c_str()), 0);
  }
  io->free(io);
  NQCloseResource(r);
}

// The kit's file object reads ahead and keeps its own position: every read
// still gives the file's bytes at that position (across the block read
// ahead, past the end, after a seek from the end), and what the object
// writes or truncates is what it reads and sizes afterwards.
TEST_F(Files, KitObjectReadsTheFilesBytesWhereverItIsAsked) {
  std::string content;
  for (int i = 0; content.size() < 200 * 1024; ++i) content += std::to_string(i * 7919) + ",";
  WriteFile(dir / "f", content);
  NQIOPlugIn *io = orlx_kit_file((dir / "f").c_str());
  ASSERT_NE(io, nullptr);
  auto read_at = [&](long off, int whence, uint32_t length) {
    uint32_t pos = 0, got = 0;
    EXPECT_EQ(io->seek(io->handle, off, &pos, whence), 0);
    std::string out(length, '\0');
    EXPECT_EQ(io->read(io->handle, &out[0], length, &got), 0);
    out.resize(got);
    return out;
  };
  const long size = static_cast<long>(content.size());
  struct Case {
    long off;
    int whence;
    uint32_t length;
    long from;  // where the bytes are in the file
  } cases[] = {
      {0, SEEK_SET, 512, 0},
      {0, SEEK_SET, 512, 0},                   // the same bytes again
      {512, SEEK_SET, 3584, 512},
      {65536 - 10, SEEK_SET, 20, 65536 - 10},  // across the block read ahead
      {100, SEEK_SET, 70000, 100},             // longer than a block
      {-10, SEEK_END, 100, size - 10},         // short only at the end
      {size + 5, SEEK_SET, 10, size},          // past the end: nothing
      {3, SEEK_SET, 1, 3},
  };
  for (const Case &c : cases) {
    const long from = std::min(c.from, size);
    EXPECT_EQ(read_at(c.off, c.whence, c.length), content.substr(static_cast<size_t>(from), c.length))
        << c.off << " " << c.whence << " " << c.length;
  }
  uint32_t n = 0, got = 0, pos = 0, sz = 0;
  char two[2];
  // Reading on from the current position, then writing there.
  ASSERT_EQ(io->read(io->handle, two, 2, &got), 0);
  EXPECT_EQ(std::string(two, got), content.substr(4, 2));
  ASSERT_EQ(io->write(io->handle, "AB", 2, &n), 0);
  EXPECT_EQ(read_at(4, SEEK_SET, 6), content.substr(4, 2) + "AB" + content.substr(8, 2));
  ASSERT_EQ(io->set_size(io->handle, 9), 0);
  ASSERT_EQ(io->get_size(io->handle, &sz), 0);
  EXPECT_EQ(sz, 9u);
  EXPECT_EQ(read_at(0, SEEK_END, 4), "");
  EXPECT_EQ(read_at(0, SEEK_SET, 100), content.substr(0, 6) + "AB" + content.substr(8, 1));
  EXPECT_EQ(ReadFile(dir / "f"), content.substr(0, 6) + "AB" + content.substr(8, 1));
  EXPECT_EQ(io->seek(io->handle, -1, &pos, SEEK_SET), -1);
  io->free(io);

  // Over a descriptor already read from, reading goes on from there.
  int fd = open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(read(fd, two, 2), 2);
  io = orlx_kit_fd(fd, (dir / "f").c_str());
  ASSERT_NE(io, nullptr);
  ASSERT_EQ(io->read(io->handle, two, 2, &got), 0);
  EXPECT_EQ(std::string(two, got), content.substr(2, 2));
  io->free(io);
}

}  // namespace
