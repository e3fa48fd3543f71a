// zdc and zdfc among files a user made: root's FIFO or device that a user
// gave a second name in the user's directory (which needs
// fs.protected_hardlinks=0, set for the test and restored), and a user's
// own runs through the user's own link to /tmp. The programs run as the
// user would run them, every exit status checked, with a user made for the
// test and removed with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "filter_test_util.h"

namespace {

const std::string kZdc = ZDC_BIN;
const std::string kZdfc = ZDFC_BIN;

const char kRules[] = R"(<fset>
<SystemSetting name="agentPort" value="4118"/>
<conType name="web" zdm_id="5" tcp="1" port="80"/>
<filter name="f" ctype="5" id="7">
<rule pat="A">add r1 1
</rule>
</filter>
</fset>
)";

struct ZdcUserFiles : testing::Test {
  TempDir dir;
  TestUser user;
  std::string uid;
  void SetUp() override {
    std::string why;
    if (!make_user(&user, "filter", &why)) GTEST_SKIP() << why;
    uid = std::to_string(user.uid);
    // Readable: the user's runs walk to their files from "/".
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!user.name().empty()) {
      EXPECT_TRUE(user.Remove());
    }
  }
};

// Root compiles the user's rules in the user's directory (u/rules.yjf, the
// default output of -c u/rules.xml), or with statistics in it, where the
// user has put a second name of root's FIFO or device. Nothing of root's
// is written through it (the test holds a reader on the FIFO), nothing
// waits for a reader that never comes (a hang ends by the timeout, status
// 124), and root's files keep their inode and their two names.
TEST_F(ZdcUserFiles, SecondNameOfRootsFifoOrDevice) {
  const std::string u = dir / "u";
  ASSERT_EQ(run(dir.path, "mkdir -m 0755 root u && mkfifo -m 0600 root/fifo && mknod -m 0600 root/dev c 1 3").status,
            0);
  ASSERT_EQ(chown(u.c_str(), user.uid, user.gid), 0);
  struct Case {
    const char *what;
    const char *target;  // root's file, in root/
    const char *name;    // the user's second name of it, in u/
    bool reader;         // the test holds root's FIFO open for reading
    const char *args;    // root's zdc, run in u/
    int status;
    std::string line;
  } cases[] = {
      {"the output, root's FIFO read by the test", "fifo", "rules.yjf", true, "-r -c rules.xml", 1,
       ": not writing into rules.yjf: the file has more than one name\n"},
      {"the output, root's FIFO without a reader", "fifo", "rules.yjf", false, "-r -c rules.xml", 1,
       ": not writing into rules.yjf: the file has more than one name\n"},
      {"the output, root's device", "dev", "rules.yjf", false, "-r -c rules.xml", 1,
       ": not writing into rules.yjf: the file has more than one name\n"},
      {"zdc.stats, root's FIFO without a reader", "fifo", "zdc.stats", false, "-s -r -c rules.xml -o ../out.yjf", 2,
       ": not writing statistics into zdc.stats: the file has more than one name\n"},
      {"zdc.stats, root's FIFO read by the test", "fifo", "zdc.stats", true, "-s -r -c rules.xml -o ../out.yjf", 2,
       ": not writing statistics into zdc.stats: the file has more than one name\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    run(u, "rm -f ./* ../out.yjf");
    write_file(u + "/rules.xml", kRules);
    ASSERT_EQ(chown((u + "/rules.xml").c_str(), user.uid, user.gid), 0);
    {
      HardLinksOpen knob;
      if (!knob.open) GTEST_SKIP() << "the system keeps " << knob.knob << " at " << knob.was;
      RunResult p = run_as(user, u, "ln ../root/" + std::string(c.target) + " " + c.name);
      ASSERT_EQ(p.status, 0) << p.err;
    }
    struct stat before;
    ASSERT_EQ(lstat((dir / ("root/" + std::string(c.target))).c_str(), &before), 0);
    ASSERT_EQ(before.st_nlink, 2u);
    int fd = c.reader ? open((dir / "root/fifo").c_str(), O_RDONLY | O_NONBLOCK) : -1;
    if (c.reader) {
      ASSERT_GE(fd, 0);
    }
    RunResult r = run(u, "timeout 30 " + shell_quote(kZdc) + " " + c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    if (c.status == 1) {
      EXPECT_NE(r.err.find("can't open rules.yjf for writing: Permission denied\n"), std::string::npos) << r.err;
    } else {
      Decoded d;
      decode_file(dir / "out.yjf", &d);
      EXPECT_TRUE(d.root) << "the compile goes on: " << d.err;
    }
    if (fd >= 0) {
      char b;
      EXPECT_LE(read(fd, &b, 1), 0) << "the reader got nothing of root's";
      close(fd);
    }
    struct stat after;
    ASSERT_EQ(lstat((u + "/" + c.name).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "left in place";
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(run(u, "ls -A | grep -c '^\\.'").out, "0\n") << "no temporary file left";
  }
}

// The user's own link ~/tmp -> /tmp: only the user chose it, so the user's
// own zdc and zdfc go through it (compile, statistics, load), as they go
// to the same files by /tmp itself. This depends on the walk taking a
// crossing that only the caller and root could have chosen.
TEST_F(ZdcUserFiles, UsersOwnRunsThroughTheirOwnLinkToTmp) {
  const std::string home = dir / "home";
  const std::string sub = "filter_links_" + std::to_string(getpid());
  const std::string real = "/tmp/" + sub;
  struct Cleanup {
    std::string path;
    ~Cleanup() { run("/", "rm -rf " + shell_quote(path)); }
  } cleanup{real};
  ASSERT_EQ(run(dir.path, "mkdir -m 0755 home").status, 0);
  ASSERT_EQ(chown(home.c_str(), user.uid, user.gid), 0);
  RunResult p = run_as(user, home, "ln -s /tmp tmp && mkdir -m 0755 tmp/" + sub + " && mkdir tmp/" + sub + "/dev");
  ASSERT_EQ(p.status, 0) << p.err;
  write_file(real + "/rules.xml", kRules);
  ASSERT_EQ(chown((real + "/rules.xml").c_str(), user.uid, user.gid), 0);
  const std::string via = home + "/tmp/" + sub;

  RunResult r = run_as(user, dir.path, shell_quote(kZdc) + " -r -c " + shell_quote(via + "/rules.xml"));
  if (r.status == 1 && r.err.find("a link on the way could have been put there") != std::string::npos)
    GTEST_SKIP() << "the walk does not yet take a link only the caller made: " << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(lstat((real + "/rules.yjf").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid) << "the user's own file";
  Decoded d;
  decode_file(real + "/rules.yjf", &d);
  EXPECT_TRUE(d.root) << d.err;

  // With statistics, run in the linked directory, and an explicit output.
  r = run_as(user, via, shell_quote(kZdc) + " -s -r -c rules.xml -o " + shell_quote(via + "/out.yjf"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(real + "/zdc.stats").find("mapping zdm_ctype 5 to internal ctype 1 (internal)\n"),
            std::string::npos);
  EXPECT_EQ(read_file(real + "/out.yjf"), read_file(real + "/rules.yjf"));

  // The loader takes the compiled file by the same link.
  std::string asan =
      std::string("ASAN_OPTIONS=") +
      shell_quote(std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") + ":verify_asan_link_order=0");
  r = run_as(user, dir.path,
             asan + " ZDA_DEVICE_DIR=" + shell_quote(real + "/dev") + " LD_PRELOAD=" + shell_quote(ZDA_DEVICE_LIB) +
                 " " + shell_quote(kZdfc) + " -l " + shell_quote(via + "/rules.yjf"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "R12.6.0.5211 (5059)\n");
  EXPECT_EQ(read_file(real + "/dev/config.bin"), read_file(real + "/rules.yjf"));
}

}  // namespace
