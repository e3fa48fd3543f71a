// The zdfc loader, run against the device stand-in.
#include <gtest/gtest.h>

#include <string>

#include "filter_test_util.h"

namespace {

const std::string kZdfc = ZDFC_BIN;

struct Zdfc : testing::Test {
  TempDir dir;
  std::string compiled;
  void SetUp() override {
    zdx_config cfg;
    ASSERT_EQ(compile_xml("<fset><SystemSetting name=\"TIMEOUTUDP\" value=\"5\"/></fset>", &cfg), 0);
    compiled = write_config(&cfg);
    ASSERT_FALSE(compiled.empty());
    write_file(dir / "config.yjf", compiled);
    run(dir.path, "mkdir dev");
  }
  RunResult zdfc(const std::string &args, const std::string &env = "") {
    // The sanitizer runtime would refuse a library preloaded before it.
    std::string asan =
        std::string("ASAN_OPTIONS=") +
        shell_quote(std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") + ":verify_asan_link_order=0");
    return run(dir.path, asan + " ZDA_DEVICE_DIR=" + shell_quote(dir / "dev") + " LD_PRELOAD=" +
                             shell_quote(ZDA_DEVICE_LIB) + " " + env + " " + shell_quote(kZdfc) + " " + args);
  }
  std::string requests() { return read_file(dir / "dev/requests"); }
};

TEST_F(Zdfc, LoadsACompiledFile) {
  // Also through a link, as the agent may install it.
  ASSERT_EQ(run(dir.path, "ln -s config.yjf link.yjf").status, 0);
  for (const char *file : {"config.yjf", "link.yjf"}) {
    run(dir.path, "rm -f dev/requests dev/config.bin");
    RunResult r = zdfc(std::string("-l ") + file);
    ASSERT_EQ(r.status, 0) << file << "\n" << r.err;
    EXPECT_EQ(r.out, "R12.6.0.5211 (5059)\n");
    EXPECT_EQ(requests(), "SET length=" + std::to_string(compiled.size()) + " zero=0,0\n");
    EXPECT_EQ(read_file(dir / "dev/config.bin"), compiled);
  }
}

TEST_F(Zdfc, Clears) {
  struct Case {
    const char *rc;
    int status;
    const char *out, *err;
  } cases[] = {
      {"0", 0, "success.\n", ""},
      {"-10017", 0, "success.\n", ""},
      {"5", 255, "", "ERROR: ioctl ZDA_IOCTL_CLR_FILTER_CONFIG, rc=5\n"},
      // Refused with -1: the driver's errno, and its text.
      {"-1", 255, "", "ERROR: ioctl ZDA_IOCTL_CLR_FILTER_CONFIG, rc=22\nERROR: Invalid argument\n"},
  };
  for (const Case &c : cases) {
    run(dir.path, "rm -f dev/requests");
    RunResult r = zdfc("-c", std::string("ZDA_DEVICE_CLR_RC=") + c.rc);
    EXPECT_EQ(r.status, c.status) << c.rc;
    EXPECT_EQ(r.out, c.out) << c.rc;
    EXPECT_EQ(r.err, c.err) << c.rc;
    EXPECT_EQ(requests(), "CLR addr=0 length=0 zero=0,0\n") << c.rc;
  }
}

TEST_F(Zdfc, CommandLine) {
  write_file(dir / "small.bin", std::string(4343, 'x'));
  write_file(dir / "edge.bin", std::string(4344, '\0'));
  struct Case {
    std::string args, env;
    int status;
    const char *out, *err;  // expected within the outputs, or null
  } cases[] = {
      {"-h", "", 0, "zdfc - Zedguard Filter Control\n\nzdfc [-h | -c | -l <file.bin>]\n", nullptr},
      {"", "", 1, nullptr, "zdfc [-h | -c | -l <file.bin>]"},
      {"-lx config.yjf", "", 1, nullptr, "Example:\n  zdfc -l  /var/opt/zd_agent/config.bin\n"},
      {"load", "", 1, nullptr, "Zedguard Filter Control"},
      {"-x", "", 255, nullptr, "ERROR: unknown option -x; try -h\n"},
      // A dash and something other than a letter is not an option.
      {"-1", "", 1, nullptr, "zdfc [-h | -c | -l <file.bin>]"},
      {"-?", "", 1, nullptr, "zdfc [-h | -c | -l <file.bin>]"},
      {"--", "", 1, nullptr, "zdfc [-h | -c | -l <file.bin>]"},
      {"-l", "", 255, nullptr, "ERROR: need to specify a file to load\n"},
      {"-l missing.yjf", "", 255, nullptr, "ERROR: open missing.yjf failed\nERROR: No such file or directory\n"},
      {"-l small.bin", "", 255, nullptr, "ERROR: small.bin seems too small, 4343 bytes\n"},
      {"-l edge.bin", "", 0, "config revision 0 (expected 5059)\n", nullptr},
      {"-l config.yjf", "ZDA_DEVICE_ABSENT=1", 255, nullptr, "ERROR: open /dev/zda failed\nERROR: No such file"},
      {"-l config.yjf", "ZDA_DEVICE_SET_RC=-1 ZDA_DEVICE_ERRNO=22", 255, nullptr,
       "ERROR: ioctl(ZDA_IOCTL_SET_FILTER_CONFIG) returned error 22.\nERROR: driver R12.6.0.5211 didn't accept "
       "configuration.\n       The file config.yjf could be corrupt.\n       Please reactivate your ZD Agent.\n\n"
       "ERROR: Invalid argument\n"},
      {"-l edge.bin", "ZDA_DEVICE_SET_RC=7", 0, nullptr,
       "WARNING: driver R12.6.0.5211 didn't accept R0.0.0.0 configuration.\n         It's normal to see this"},
  };
  for (const Case &c : cases) {
    RunResult r = zdfc(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << c.args << " " << c.env << "\n" << r.err;
    if (c.out) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args << "\n" << r.out;
    }
    if (c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
    }
  }
}

// What the driver cannot take is refused before it is asked: a FIFO (which
// would block the open) and a file longer than its 32-bit length field (a
// sparse one, so the test needs no disk).
TEST_F(Zdfc, RefusesSpecialAndOverlongFiles) {
  ASSERT_EQ(run(dir.path, "mkfifo pipe.yjf && truncate -s 5G big.yjf").status, 0);
  RunResult r = zdfc("-l pipe.yjf");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "ERROR: pipe.yjf is not a regular file\n");
  r = zdfc("-l big.yjf");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "ERROR: big.yjf is too large for the driver, 5368709120 bytes (at most 4294967295)\n");
  EXPECT_EQ(requests(), "") << "the driver was never asked";
}

// Root loads through a sticky directory (as /tmp) where a user made for
// the test could have put things: the user's link to the user's own
// compiled file (which the compiler's preload refuses too), its link to
// root's private one, or its file itself. None is handed to the driver,
// and root's file keeps its inode, owner and bytes; root's own link there
// is followed.
TEST_F(Zdfc, NothingAUserCouldHaveWrittenIsHandedOver) {
  TestUser user;
  std::string why;
  if (!make_user(&user, "zdfl", &why)) GTEST_SKIP() << why;
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  ASSERT_EQ(run(dir.path, "mkdir -m 1777 tmp && mkdir -m 0700 private && mkdir -m 0755 u").status, 0);
  write_file(dir / "private/root.yjf", compiled, 0600);
  write_file(dir / "u/mine.yjf", compiled, 0644);
  ASSERT_EQ(chown((dir / "u").c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(chown((dir / "u/mine.yjf").c_str(), user.uid, user.gid), 0);
  const FileState root_file = file_state(dir / "private/root.yjf");
  const std::string uid = std::to_string(user.uid);
  struct Case {
    const char *what;
    const char *plant;  // by the user in tmp, or by root when it starts with "root:"
    const char *err;    // null: loaded
  } cases[] = {
      // Anyone may have put a link into the sticky directory under that
      // name: none there is followed, root's own included.
      {"the user's link to its own file", "ln -s ../u/mine.yjf l.yjf",
       "a link on the way could have been put there by someone who owns neither it nor what it leads to\n"},
      {"the user's link to root's private file", "ln -s ../private/root.yjf l.yjf",
       "a link on the way could have been put there by someone who owns neither it nor what it leads to (user "},
      {"the user's file", "cp ../u/mine.yjf l.yjf", "not owned by root or the caller (owner "},
      {"root's link", "root:ln -s ../private/root.yjf l.yjf",
       "a link on the way could have been put there by someone who owns neither it nor what it leads to\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    run(dir.path, "rm -f tmp/l.yjf dev/requests dev/config.bin");
    const std::string plant = c.plant;
    RunResult p =
        plant.compare(0, 5, "root:") == 0 ? run(dir / "tmp", plant.substr(5)) : run_as(user, dir / "tmp", plant);
    ASSERT_EQ(p.status, 0) << p.err;
    RunResult r = zdfc("-l tmp/l.yjf");
    EXPECT_TRUE(file_state(dir / "private/root.yjf") == root_file);
    if (!c.err) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(read_file(dir / "dev/config.bin"), compiled);
      continue;
    }
    EXPECT_EQ(r.status, 255);
    const std::string err = c.err;
    const std::string want = err.back() == '\n' ? err : err + uid + ")\n";
    EXPECT_EQ(r.err.find("ERROR: not loading tmp/l.yjf: " + want), 0u) << r.err;
    EXPECT_EQ(requests(), "") << "the driver was never asked";
  }
}

TEST_F(Zdfc, LoadsWhatZdcWrote) {
  write_file(dir / "rules.xml", "<fset>\n<SystemSetting name=\"standby\" value=\"true\"/>\n</fset>\n");
  RunResult c = run(dir.path, std::string("ZDC_PASSPHRASE_FILE=x ") + shell_quote(ZDC_BIN) + " -r -c rules.xml");
  ASSERT_EQ(c.status, 0) << c.err;
  RunResult r = zdfc("-l rules.yjf");
  ASSERT_EQ(r.status, 0) << r.err;
  Image img(read_file(dir / "dev/config.bin"));
  ASSERT_EQ(zdx_read_filters(img.size, img.data()), 0);
  EXPECT_EQ(img.cfg()->settings[51], 1u);
}

}  // namespace
