// What the command handler of the running daemon writes and links, against
// what a user made for the test leaves in the way: the stored VM document in
// a VM directory the user may write, the suspicious-object lists beside a
// user's files, the pattern links to a patterns directory or files of the
// user's; and the documents over the reader's limits, refused at a cost of
// about their own size.
#include <sys/stat.h>

#include <fstream>

#include "daemon_harness.h"
#include "zorq_test_support.h"

namespace e2e {
namespace {

struct Kept {
  ino_t ino;
  uid_t uid;
  mode_t mode;
  std::string bytes;
};

Kept Look(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {0, 0, 0, "missing"};
  return {st.st_ino, st.st_uid, st.st_mode, S_ISREG(st.st_mode) ? ReadFile(path) : std::string()};
}

bool Same(const Kept &a, const Kept &b) {
  return a.ino == b.ino && a.uid == b.uid && a.mode == b.mode && a.bytes == b.bytes;
}

// The installer's layout in a directory of the test's own: the working
// directory "work" beside "guests" and "patterns".
class CmdOutputs : public Daemon {
 protected:
  // The log thread writes a line a little after it is made.
  bool Logged(const std::string &text) {
    return WaitFor([&] { return Log().find(text) != std::string::npos; });
  }
  void SetUp() override {
    Daemon::SetUp();
    root_ = dir_;
    for (const char *d : {"/work", "/guests", "/guests/0000-0000-0000", "/patterns"})
      ASSERT_EQ(mkdir((root_ + d).c_str(), 0755), 0) << d;
    dir_ = root_ + "/work";
    ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg"}));
  }
  void TearDown() override {
    Daemon::TearDown();
    if (!HasFailure() && system(("rm -rf '" + root_ + "'").c_str()) != 0) {
    }
  }
  int Cli(const std::string &args) { return RunAgentCli(dir_, args, dir_, false); }
  std::string CliErr() const { return ReadFile(dir_ + "/cli.err"); }
  static std::string Sh(const std::string &cmd) {
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof(buf), p)) out += buf;
    if (p) pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // A file of the user's, as the user would leave it.
  void UsersFile(const std::string &path, const std::string &bytes) {
    std::ofstream(path) << bytes;
    ASSERT_EQ(chown(path.c_str(), user_.uid, user_.gid), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  }
  void MakeUser() {
    const std::string why = TestUser::CannotMake();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(user_.Make("cmdcfg")) << user_.name();
  }
  // Peak resident size of the worker so far, in bytes (its VmHWM).
  long WorkerPeak() {
    std::string status = ReadFile("/proc/" + std::to_string(WorkerPid()) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6) * 1024L;
  }
  std::string root_;
  TestUser user_;
};

TEST_F(CmdOutputs, TheStoredDocumentInAVmDirectoryTheUserMayWrite) {
  MakeUser();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string vmdir = root_ + "/guests/vmu";
  ASSERT_EQ(mkdir(vmdir.c_str(), 0700), 0);
  ASSERT_EQ(chown(vmdir.c_str(), user_.uid, user_.gid), 0);
  UsersFile(vmdir + "/amvmcfg.xml.tmp", "the user's own\n");
  const Kept users = Look(vmdir + "/amvmcfg.xml.tmp");
  const std::string doc = dir_ + "/vm.xml";
  std::ofstream(doc) << "<AmSecurityConfig tenantId=\"7\"/>";
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();

  ASSERT_EQ(Cli("-v vmu vm-config '" + doc + "'"), 0) << CliErr() << Log();
  EXPECT_TRUE(Same(Look(vmdir + "/amvmcfg.xml.tmp"), users)) << "the user's file was written or moved";
  const Kept stored = Look(vmdir + "/amvmcfg.xml");
  EXPECT_EQ(stored.uid, 0u);
  EXPECT_EQ(stored.mode & 07777, 0600u);
  EXPECT_EQ(stored.bytes, "<AmSecurityConfig tenantId=\"7\"/>");

  // A VM without a directory gets one, and its document is stored.
  ASSERT_EQ(Cli("-v vmnew vm-config '" + doc + "'"), 0) << CliErr() << Log();
  EXPECT_EQ(ReadFile(root_ + "/guests/vmnew/amvmcfg.xml"), "<AmSecurityConfig tenantId=\"7\"/>");

  // The user puts a document of its own in place: never written over, the
  // command answers the failure, and the reload does not apply it.
  ASSERT_EQ(unlink((vmdir + "/amvmcfg.xml").c_str()), 0);
  UsersFile(vmdir + "/amvmcfg.xml", "<AmSecurityConfig tenantId=\"666\"/>");
  const Kept planted = Look(vmdir + "/amvmcfg.xml");
  EXPECT_EQ(Cli("-v vmu vm-config '" + doc + "'"), 1) << CliErr() << Log();
  EXPECT_TRUE(Same(Look(vmdir + "/amvmcfg.xml"), planted));
  EXPECT_TRUE(Logged("[AMCMDIPC] write am vm cfg (../guests/vmu/amvmcfg.xml) failed: a file of another user"))
      << Log();
  StopUnderMonitor();
  StartUnderMonitor();
  EXPECT_TRUE(WaitFor([&] {
    return Log().find("[AMCMDIPC] could not load vm config from ../guests/vmu/amvmcfg.xml") != std::string::npos;
  })) << Log();
  EXPECT_TRUE(Same(Look(vmdir + "/amvmcfg.xml"), planted));
  StopUnderMonitor();
}

TEST_F(CmdOutputs, SuspiciousObjectListsBesideTheUsersFiles) {
  MakeUser();
  if (HasFatalFailure() || IsSkipped()) return;
  // Left by the user while it could write the directory: its own file at
  // the old temporary name of one list, and at the name of the other.
  UsersFile(dir_ + "/BriselListCDF.tmp", "the user's own\n");
  UsersFile(dir_ + "/BriselListUDF.dat", "the user's list\n");
  const Kept tmp = Look(dir_ + "/BriselListCDF.tmp"), udf = Look(dir_ + "/BriselListUDF.dat");
  std::string doc = ReadFile(DemoDir() + "AmGlobalConfig.xml");
  const size_t end = doc.find("</AmGlobalConfig>");
  ASSERT_NE(end, std::string::npos);
  doc.insert(end,
             "<SuspiciousObjects>"
             "<SuspiciousObject id=\"1\" ruleName=\"cdf\" filterCRC=\"0\" sha1=\"" +
                 std::string(40, 'a') +
                 "\" detectedAction=\"2\" sourceType=\"0\" expireTime=\"1\"/>"
                 "<SuspiciousObject id=\"2\" ruleName=\"udf\" filterCRC=\"0\" sha1=\"" +
                 std::string(40, 'b') +
                 "\" detectedAction=\"2\" sourceType=\"1\" expireTime=\"1\"/>"
                 "</SuspiciousObjects>");
  std::ofstream(dir_ + "/global.xml") << doc;
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  // Applied and stored, but one list is not as the document has it: the
  // agent hears the failure.
  EXPECT_EQ(Cli("global-config '" + dir_ + "/global.xml'"), 1) << CliErr() << Log();
  EXPECT_TRUE(Logged("[AMCMDIPC] global configuration applied, suspicious-object lists not written: answered as "
                       "failed"))
      << Log();

  EXPECT_TRUE(Same(Look(dir_ + "/BriselListCDF.tmp"), tmp)) << "the user's file was written or moved";
  EXPECT_TRUE(Same(Look(dir_ + "/BriselListUDF.dat"), udf)) << "the user's list was written or replaced";
  EXPECT_TRUE(Logged("[write_brisel_list_data] Open file BriselListUDF.dat failed: a file of another user"))
      << Log();
  const Kept cdf = Look(dir_ + "/BriselListCDF.dat");
  EXPECT_EQ(cdf.uid, 0u);
  EXPECT_EQ(cdf.mode & 07777, 0600u);
  // Read apart from the writer: one entry of 64 bytes after the count.
  const std::string decoded =
      Sh("python3 -c \"import struct,sys; b=open(sys.argv[1],'rb').read(); "
         "n,=struct.unpack('=i',b[:4]); r=b[4+44:4+61].rstrip(b'\\\\0').decode(); "
         "print(len(b), n, r, b[4+24:4+44].hex())\" '" +
         dir_ + "/BriselListCDF.dat'");
  EXPECT_EQ(decoded, "68 1 cdf " + std::string(40, 'a'));
  StopUnderMonitor();
}

TEST_F(CmdOutputs, PatternLinksOnlyToRootsFilesOfADirectoryOnlyRootWrites) {
  MakeUser();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string shipped = Root() + "/var/opt/zd_agent/am/mzq$sig.001";
  ASSERT_EQ(system(("cp '" + shipped + "' '" + root_ + "/patterns/'").c_str()), 0);
  ASSERT_EQ(chmod((root_ + "/patterns/mzq$sig.001").c_str(), 0644), 0);
  UsersFile(root_ + "/patterns/mzq$sig.998", "");
  StartUnderMonitor();
  char t[256];
  EXPECT_TRUE(WaitFor([&] { return readlink((dir_ + "/mzq$sig.001").c_str(), t, sizeof t) > 0; })) << Log();
  struct stat st;
  EXPECT_NE(lstat((dir_ + "/mzq$sig.998").c_str(), &st), 0) << "a link to the user's pattern";
  EXPECT_TRUE(Logged("pattern link ./mzq$sig.998 not made")) << Log();

  // The patterns directory given to the user: the next pass links nothing
  // and takes the earlier links away.
  ASSERT_EQ(chown((root_ + "/patterns").c_str(), user_.uid, user_.gid), 0);
  EXPECT_EQ(Cli("update-pattern"), 1) << CliErr() << Log();
  EXPECT_TRUE(Logged("cmd_handler - am_update_pattern() failed: the pattern links were not all made"))
      << Log();
  EXPECT_NE(lstat((dir_ + "/mzq$sig.001").c_str(), &st), 0) << "a link into the user's directory";
  EXPECT_NE(lstat((dir_ + "/mzq$sig.998").c_str(), &st), 0);
  EXPECT_TRUE(Logged("pattern links not made: ../patterns may be written by others than root"))
      << Log();
  StopUnderMonitor();
}

// The reader's limits, with the real daemon: refused after reading what
// passes them, so the worker's peak grows by about the request's body.
TEST_F(CmdOutputs, DocumentsOverTheLimitsAreRefusedAtAboutTheirOwnSize) {
  const size_t size = 64u << 20;
  std::string doc = "<AmGlobalConfig>";
  doc.reserve(size + 1);
  while (doc.size() + 4 <= size - 32) doc += "<a/>";
  doc += "</AmGlobalConfig>";
  doc.resize(size, ' ');
  const std::string path = dir_ + "/many.xml";
  std::ofstream(path) << doc;
  doc.push_back(' ');
  std::ofstream(dir_ + "/over.xml") << doc;
  doc.clear();
  doc.shrink_to_fit();
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  ASSERT_EQ(Cli("global-config '" + DemoDir() + "AmGlobalConfig.xml'"), 0) << CliErr() << Log();
  const std::string stored = ReadFile(dir_ + "/amgblcfg.xml");
  const long before = WorkerPeak();
  ASSERT_GT(before, 0);

  EXPECT_EQ(Cli("global-config '" + path + "'"), 1) << CliErr();
  const long grown = WorkerPeak() - before;
  // The thread checker's shadow of each byte the worker touches counts in
  // its peak too; the tree the old reader built cost 34 times the document.
#if defined(__SANITIZE_THREAD__)
  const long times = 8;
#else
  const long times = 2;
#endif
  EXPECT_LT(grown, times * static_cast<long>(size)) << "the worker's peak grew by " << grown;
  EXPECT_TRUE(Logged("[AMCMDIPC] global configuration is not a readable document: not stored, not applied"))
      << Log();

  // One byte over 64 MiB: answered, with the same line, not a closed
  // connection.
  const size_t lines = Count(Log(), "is not a readable document: not stored, not applied");
  EXPECT_EQ(Cli("-v 0000-0000-0000 vm-config '" + dir_ + "/over.xml'"), 1) << CliErr();
  EXPECT_NE(CliErr().find("rc=-1 length=0"), std::string::npos) << CliErr();
  EXPECT_TRUE(WaitFor([&] {
    return Log().find("[AMCMDIPC] vm configuration is not a readable document: not stored, not applied") !=
           std::string::npos;
  })) << Log();
  EXPECT_EQ(Count(Log(), "is not a readable document: not stored, not applied"), lines + 1);
  EXPECT_EQ(ReadFile(dir_ + "/amgblcfg.xml"), stored);
  StopUnderMonitor();
}

}  // namespace
}  // namespace e2e
