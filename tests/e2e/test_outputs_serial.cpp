// Files the daemon writes on a command or reads and writes in its working
// directory, against what a user leaves in their place: the top-N dump the
// agent asks for into /tmp, and the engine's files at the start of scan
// control. Nothing that stands at the name is written, and nothing waits
// on a FIFO.
#include <sys/stat.h>

#include <fstream>

#include "daemon_harness.h"
#include "zorq_test_support.h"

namespace e2e {
namespace {

class Outputs : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg", "engines.xml", "mzq$sig.001"}));
    record_ = dir_ + "/vmscan.rec";
    std::ofstream ini(dir_ + "/zd_am.ini");
    ini << "main=debug_level=7\n" << LibDir() << "libzorq_vmscan_probe.so=record=" << record_ << "\n";
  }
  // The agent client, given a bound: a request held by the daemon shows as
  // 124 instead of keeping the test.
  int Cli(const std::string &args) {
    const std::string cmd = "timeout 30 " + Root() + "/opt/zd_agent/zd_agent_cli -w '" + dir_ + "' " + args +
                            " >>'" + dir_ + "/cli.out' 2>>'" + dir_ + "/cli.err'";
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // Agent code 36: the top-N dump into path.
  int TopN(const std::string &path) {
    WriteFile(dir_ + "/topn.body", path);
    return Cli("raw 36 '" + dir_ + "/topn.body'");
  }
  std::string record_;
};

struct Kept {
  ino_t ino;
  uid_t uid;
  nlink_t nlink;
  mode_t type;
  std::string bytes;
};

Kept Look(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {0, 0, 0, 0, "missing"};
  return {st.st_ino, st.st_uid, st.st_nlink, static_cast<mode_t>(st.st_mode & S_IFMT),
          S_ISREG(st.st_mode) ? ReadFile(path) : std::string()};
}

bool Same(const Kept &a, const Kept &b) {
  return a.ino == b.ino && a.uid == b.uid && a.nlink == b.nlink && a.type == b.type && a.bytes == b.bytes;
}

// In /tmp, where anyone may leave a name: a user's file, a second name of
// root's file, the user's FIFO, the user's link to root's file. None is
// written, the request is never held, and a line says why; a free name gets
// a new file of root's, and root's own file of one name is replaced.
TEST_F(Outputs, TopNDumpWritesNothingAUserLeftAtItsName) {
  const std::string why = TestUser::CannotMake();
  if (!why.empty()) GTEST_SKIP() << why;
  TestUser user;
  ASSERT_TRUE(user.Make("zdtopn")) << user.name();
  const std::string tag = std::to_string(getpid());
  const std::string root_file = dir_ + "/root.secret";
  WriteFile(root_file, "root's private bytes\n", 0600);
  const std::string users = "/tmp/zd_topn_user_" + tag, second = "/tmp/zd_topn_second_" + tag,
                    fifo = "/tmp/zd_topn_fifo_" + tag, link = "/tmp/zd_topn_link_" + tag,
                    fresh = "/tmp/zd_topn_new_" + tag, own = "/tmp/zd_topn_own_" + tag;
  struct Clean {
    std::vector<std::string> paths;
    ~Clean() {
      for (const auto &p : paths) unlink(p.c_str());
    }
  } clean{{users, second, fifo, link, fresh, own}};
  WriteFile(users, "the user's own file\n", 0644);
  ASSERT_EQ(chown(users.c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(::link(root_file.c_str(), second.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(chown(fifo.c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(symlink(root_file.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), user.uid, user.gid), 0);
  WriteFile(own, "root's earlier dump\n", 0600);

  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  // Scan control takes the dump once it has its first object.
  ASSERT_EQ(Cli("global-config '" + DemoDir() + "AmGlobalConfig.xml'"), 0) << Log();
  const struct {
    std::string path, why;
  } refused[] = {
      {users, "a file of another user"},
      {second, "the file has more than one name"},
      {fifo, "not a regular file"},
      {link, "the name is a link"},
  };
  const Kept root_before = Look(root_file);
  for (const auto &r : refused) {
    SCOPED_TRACE(r.path);
    const Kept before = Look(r.path);
    EXPECT_EQ(TopN(r.path), 0) << "the request answered, never held\n" << ReadFile(dir_ + "/cli.err");
    EXPECT_TRUE(WaitFor([&] { return Log().find("Refuse " + r.path + ": " + r.why) != std::string::npos; }, 30))
        << Log();
    EXPECT_TRUE(Same(before, Look(r.path))) << "what stood at the name was changed";
    EXPECT_TRUE(Same(root_before, Look(root_file))) << ReadFile(root_file);
  }
  for (const std::string &path : {fresh, own}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(TopN(path), 0) << ReadFile(dir_ + "/cli.err");
    struct stat st;
    ASSERT_TRUE(WaitFor([&] { return lstat(path.c_str(), &st) == 0 && st.st_size == 0; }, 30)) << Log();
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // Nothing of the dump stays beside the names.
  std::string left = "ls -a /tmp | grep -c '^\\.zd_topn_.*_" + tag + "\\.' >/dev/null";
  EXPECT_NE(system(left.c_str()), 0) << "a temporary file stayed in /tmp";
  EXPECT_EQ(Cli("ready"), 0) << "the command handler still answers";
  StopUnderMonitor();
}

// The engine's files of the working directory as a FIFO when scan control
// makes its engine: refused with a line, and the start goes on to a manual
// scan that finds the test virus (the client's bound shows a hang).
TEST_F(Outputs, EngineFilesAsAFifoNeverHoldTheStart) {
  const std::string scan = dir_ + "/scan";
  ASSERT_EQ(mkdir(scan.c_str(), 0700), 0);
  WriteFile(scan + "/test.com", EicarText());
  const std::string doc = dir_ + "/vm.xml";
  WriteDenyingScanDocument(scan, doc);
  const struct {
    const char *name, *line;
  } rows[] = {
      {"engines.xml", "Refuse engines.xml: not a regular file"},
      {"pattern.info", "Refuse pattern.info: not a regular file"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string fifo = dir_ + "/" + row.name;
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    unlink(record_.c_str());
    StartUnderMonitor();
    ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
    EXPECT_EQ(Cli("global-config '" + DemoDir() + "AmGlobalConfig.xml'"), 0) << Log();
    EXPECT_EQ(Cli("-v 0000-0000-0000 vm-config '" + doc + "'"), 0) << Log();
    EXPECT_EQ(Cli("-v 0000-0000-0000 scan-manual"), 0) << Log();
    EXPECT_TRUE(WaitFor([&] { return ReadFile(record_).find("scan 0000-0000-0000 end") != std::string::npos; }, 30))
        << ReadFile(record_) << Log();
    EXPECT_NE(ReadFile(record_).find("end reason=0 files=1 detections=1"), std::string::npos) << ReadFile(record_);
    EXPECT_NE(Log().find(row.line), std::string::npos) << Log();
    struct stat st;
    EXPECT_TRUE(lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "the FIFO is left as it was";
    StopUnderMonitor();
    unlink(fifo.c_str());
  }
}

}  // namespace
}  // namespace e2e
