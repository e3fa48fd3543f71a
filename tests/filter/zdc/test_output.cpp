// What the real zdc writes, read by the stand-alone decoder, and where it
// writes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "filter_test_util.h"

namespace {

#define AGENT_PORT "<SystemSetting name=\"agentPort\" value=\"4118\"/>"

const std::string kZdc = ZDC_BIN;

// Structured type code, a forward and a backward one-byte pattern, and an
// IP setting.
const char *kRules = R"(<fset>
<SystemSetting name="agentPort" value="4118"/>
<SystemSetting name="standbyDestIp" value="10.1.2.3"/>
<conType name="web" zdm_id="5" tcp="1" port="80">
<type name="web:t">
<try><byte/><catch/><byte/></try>
<while><byte/><do/><break/></while>
<if><byte/><then/><byte/><else/><byte/></if>
</type>
</conType>
<filter name="f" ctype="5" id="7">
<rule pat="A">add r1 1
</rule>
<rule pat="z" reverse="1">add r1 2
</rule>
<rule pat="ab">add r1 3
</rule>
</filter>
</fset>
)";

struct ZdcOutput : testing::Test {
  TempDir dir;
  RunResult zdc(const std::string &args) { return run(dir.path, shell_quote(kZdc) + " " + args); }
  void compile_to(const std::string &out) {
    write_file(dir / "rules.xml", kRules);
    RunResult r = zdc("-r -c rules.xml -o " + out);
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

TEST_F(ZdcOutput, TablesAsTheDecoderReadsThem) {
  compile_to("rules.yjf");
  Decoded d;
  decode_file(dir / "rules.yjf", &d);
  ASSERT_TRUE(d.root) << d.err;

  // Every jump by block number is resolved to an entry index: the try's
  // jump lands on its closing {43}, the break behind the loop's {36} back,
  // the then clause's jump at the end of the if.
  const cJSON *tc = d.at("tag.typecode");
  ASSERT_TRUE(cJSON_IsArray(tc));
  int n = cJSON_GetArraySize(tc);
  auto code = [&](int i) { return d.num("tag.typecode." + std::to_string(i) + ".0"); };
  auto arg = [&](int i) { return d.num("tag.typecode." + std::to_string(i) + ".1"); };
  int jumps = 0;
  for (int i = 0; i < n; i++) {
    EXPECT_NE(code(i), 35) << "entry " << i;
    if (code(i) != 36) continue;
    ASSERT_GE(arg(i), 0);
    ASSERT_LE(arg(i), n);
    jumps++;
  }
  EXPECT_EQ(jumps, 4);  // try, loop back, break, then-clause end
  for (int i = 0; i < n; i++) {
    if (code(i) == 44) {
      EXPECT_EQ(code(i - 1), 36);
      EXPECT_EQ(code(int(arg(i - 1))), 43) << "the try's jump";
    }
    if (code(i) == 38) {
      EXPECT_EQ(code(int(arg(i)) - 1), 36) << "the do's exit is behind the loop";
    }
  }

  // Pattern "A" of type 1 in tag 0, backward "z" in tag 1: bit 1 of the
  // folded byte's row in the first and second one-byte bitmap.
  EXPECT_EQ(d.num("tag.bitmap1.97.0"), 2);
  EXPECT_EQ(d.num("tag.bitmap2.122.0"), 2);

  // Full-table entries: target * 4, + 1 with rules, + 2 when sparse; read
  // big-endian every one of them is a state of the set.
  long states = d.num("tag.sets.0.total_states");
  ASSERT_GT(states, 1);
  const cJSON *row0 = d.at("tag.sets.0.full_table.0");
  ASSERT_EQ(cJSON_GetArraySize(row0), 256);
  for (int b = 0; b < 256; b++) {
    long v = long(cJSON_GetArrayItem(row0, b)->valuedouble);
    EXPECT_GE(v, 0) << b;
    EXPECT_LT(v, 4 * states) << b;
  }
  EXPECT_NE(d.num("tag.sets.0.full_table.0.97"), 0);
  EXPECT_EQ(d.num("tag.sets.0.full_table.0.97"), d.num("tag.sets.0.full_table.0.65")) << "case folded";
  EXPECT_EQ(d.num("tag.pairs.0"), 1);
  EXPECT_EQ(d.num("tag.pairs.1"), 0);

  // The address in network order: bytes 0a 01 02 03 at header offset 296.
  EXPECT_EQ(d.num("header.settings.60"), 0x0A010203);
  EXPECT_EQ(read_file(dir / "rules.yjf").substr(296, 4), std::string("\x0a\x01\x02\x03", 4));
}

TEST_F(ZdcOutput, LinksRegularFilesAndFifos) {
  // A link stays a link; the file it names gets the output.
  write_file(dir / "target.yjf", "old");
  run(dir.path, "ln -s target.yjf link.yjf");
  compile_to("link.yjf");
  struct stat st;
  ASSERT_EQ(lstat((dir / "link.yjf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  Decoded viaLink;
  decode_file(dir / "target.yjf", &viaLink);
  EXPECT_TRUE(viaLink.root) << viaLink.err;

  // A link to a file that does not exist yet creates it.
  run(dir.path, "mkdir sub; ln -s sub/new.yjf dangling.yjf");
  compile_to("dangling.yjf");
  EXPECT_TRUE(file_exists(dir / "sub/new.yjf"));

  // A regular file is replaced.
  write_file(dir / "plain.yjf", "old");
  compile_to("plain.yjf");
  EXPECT_EQ(read_file(dir / "plain.yjf"), read_file(dir / "target.yjf"));

  // A FIFO is written in place, for whoever reads it.
  write_file(dir / "rules.xml", kRules);
  RunResult r = run(dir.path, "mkfifo pipe && (cat pipe > got.yjf &) && " + shell_quote(kZdc) +
                                  " -r -c rules.xml -o pipe; rc=$?; sleep 0.2; wait; exit $rc");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(lstat((dir / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(read_file(dir / "got.yjf"), read_file(dir / "target.yjf"));
  EXPECT_EQ(run(dir.path, "ls -A | grep -c '^\\.'").out, "0\n") << "no temporary file left";
}

// Standard output as the image's stream is written through, and carries
// the image alone: the notes meant for it (the preload that is not there,
// the digest) go to standard error, so the bytes are the file's own.
TEST_F(ZdcOutput, StandardOutputCarriesTheImageAlone) {
  compile_to("file.yjf");
  const std::string image = read_file(dir / "file.yjf");
  const std::string z = shell_quote(kZdc) + " -r -c rules.xml";
  struct Case {
    const char *what;
    std::string cmd;  // leaves the exit status in rc and the bytes in got.yjf
  } cases[] = {
      {"a pipe", "{ " + z + " -o /dev/stdout; echo $? > rc; } | cat > got.yjf"},
      {"descriptor 1 of a pipe", "{ " + z + " -o /dev/fd/1; echo $? > rc; } | cat > got.yjf"},
      {"a regular file", z + " -o /dev/stdout > got.yjf; echo $? > rc"},
      {"a FIFO named as the output too",
       "mkfifo p && (cat p > got.yjf &) && " + z + " -o p > p; echo $? > rc; sleep 0.2; rm -f p"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    run(dir.path, "rm -f got.yjf rc");
    RunResult r = run(dir.path, c.cmd);
    EXPECT_EQ(read_file(dir / "rc"), "0\n") << r.err;
    EXPECT_EQ(read_file(dir / "got.yjf"), image) << "nothing but the image";
    Decoded d;
    decode_file(dir / "got.yjf", &d);
    EXPECT_TRUE(d.root) << d.err;
    EXPECT_NE(r.err.find("can't open preload file - ignored ./preload.yjf\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("hash: "), std::string::npos) << r.err;
  }
  struct stat st;
  ASSERT_EQ(lstat("/dev/stdout", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "/dev/stdout stays";

  // An image into a file: the notes stay on standard output.
  RunResult r = run(dir.path, z + " -o other.yjf");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("hash: "), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir / "other.yjf"), image);
}

// A link at the output's name, or on the way to it, is followed only when
// nobody but root or the owner of what it leads to could have put it
// there: its owner, the directory's owner, and anyone at all in a
// world-writable directory that is not sticky. Needs root, to give links
// and directories to another user.
TEST_F(ZdcOutput, LinksJudgedByWhoCouldHavePutThemThere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const uid_t other = 65534;
  write_file(dir / "rules.xml", kRules);
  run(dir.path, "mkdir private && chmod 0755 private");
  const std::string untrusted =
      "a link on the way could have been put there by someone who owns neither it nor what it leads to";
  struct Case {
    const char *what;
    const char *dir_mode;
    uid_t dir_owner;
    const char *link;  // made in the directory
    const char *text;
    uid_t link_owner;
    const char *out;  // the -o value, in the directory
    std::string why;  // empty: written into private/victim
  } cases[] = {
      {"sticky, another user's link", "1777", 0, "out.bin", "../private/victim", other, "out.bin",
       untrusted + " (user 65534)"},
      {"world-writable, root's link", "0777", 0, "out.bin", "../private/victim", 0, "out.bin", untrusted},
      // Anyone may have put the caller's link there under that name.
      {"sticky, the caller's link", "1777", 0, "out.bin", "../private/victim", 0, "out.bin", untrusted},
      {"sticky, another user's directory and link", "1777", other, "out.bin", "../private/victim", other, "out.bin",
       untrusted + " (user 65534)"},
      {"root's directory, another user's link", "0755", 0, "out.bin", "../private/victim", other, "out.bin",
       untrusted + " (user 65534)"},
      {"root's directory, root's link", "0755", 0, "out.bin", "../private/victim", 0, "out.bin", ""},
      {"sticky, another user's link as a directory", "1777", 0, "d", "../private", other, "d/victim",
       untrusted + " (user 65534)"},
      {"sticky, another user's link to nothing yet in root's directory", "1777", 0, "out.bin", "../private/new", other,
       "out.bin", untrusted + " (user 65534)"},
      {"sticky, another user's link to its own file", "1777", 0, "out.bin", "mine", other, "out.bin", untrusted},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    run(dir.path, "rm -rf shared; mkdir shared && chmod " + std::string(c.dir_mode) + " shared");
    ASSERT_EQ(chown((dir / "shared").c_str(), c.dir_owner, gid_t(-1)), 0);
    write_file(dir / "private/victim", "victim", 0600);
    write_file(dir / "shared/mine", "mine");
    ASSERT_EQ(chown((dir / "shared/mine").c_str(), other, gid_t(-1)), 0);
    const std::string link = dir / ("shared/" + std::string(c.link));
    ASSERT_EQ(symlink(c.text, link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.link_owner, gid_t(-1)), 0);

    RunResult r = zdc("-r -c rules.xml -o shared/" + std::string(c.out));
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
    EXPECT_EQ(run(dir.path, "ls -A shared private | grep -c '^\\.'").out, "0\n") << "no temporary file left";
    EXPECT_EQ(read_file(dir / "shared/mine"), "mine");
    EXPECT_FALSE(file_exists(dir / "private/new"));
    if (!c.why.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(read_file(dir / "private/victim"), "victim");
      EXPECT_NE(r.err.find(": not writing into shared/" + std::string(c.out) + ": " + c.why + "\n"), std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("can't open shared/" + std::string(c.out) + " for writing: Permission denied\n"),
                std::string::npos)
          << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    Decoded d;
    decode_file(dir / "private/victim", &d);
    EXPECT_TRUE(d.root) << d.err;
  }
}

// Root compiles into a sticky world-writable directory where a user made
// for the test has planted things in the output's place. The test holds a
// reader on each planted file and FIFO: nothing of root's output may reach
// it, and nothing may wait for a reader that never comes.
struct ZdcHostile : ZdcOutput {
  TestUser user;
  std::string shared = dir / "shared";
  void SetUp() override {
    std::string why;
    if (!make_user(&user, "zdco", &why)) GTEST_SKIP() << why;
    // Readable: the user's own runs walk to their files from "/".
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    run(dir.path, "mkdir shared private && chmod 1777 shared && chmod 0700 private");
    write_file(dir / "rules.xml", kRules);
  }
  void plant(const std::string &cmd) {
    RunResult p = run_as(user, shared, cmd);
    ASSERT_EQ(p.status, 0) << cmd << "\n" << p.err;
  }
  // A reader that does not wait for a writer.
  int hold(const std::string &name) { return open((shared + "/" + name).c_str(), O_RDONLY | O_NONBLOCK); }
  static std::string drain(int fd) {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) got.append(buf, size_t(n));
    return got;
  }
};

TEST_F(ZdcHostile, OutputInPlaceOfAnotherUsersFileFifoOrDevice) {
  struct Case {
    const char *what;
    const char *plant;  // run by the user in the shared directory
    bool reader;        // the test holds the name open for reading
    const char *why;
  } cases[] = {
      {"FIFO with a reader", "mkfifo out.yjf", true, "a FIFO of another user"},
      {"FIFO without a reader", "mkfifo out.yjf", false, "a FIFO of another user"},
      {"file held open", "printf mine > out.yjf", true, "a file of another user"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    run(dir.path, "rm -f shared/out.yjf");
    plant(c.plant);
    struct stat before;
    ASSERT_EQ(lstat((shared + "/out.yjf").c_str(), &before), 0);
    int fd = c.reader ? hold("out.yjf") : -1;
    if (c.reader) {
      ASSERT_GE(fd, 0);
    }
    RunResult r = run(dir.path, "timeout 30 " + shell_quote(kZdc) + " -r -c rules.xml -o shared/out.yjf");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(": not writing into shared/out.yjf: " + std::string(c.why) + "\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("can't open shared/out.yjf for writing: Permission denied\n"), std::string::npos) << r.err;
    if (fd >= 0) {
      EXPECT_EQ(drain(fd), S_ISREG(before.st_mode) ? "mine" : "") << "the reader got nothing of root's";
      close(fd);
    }
    struct stat after;
    ASSERT_EQ(lstat((shared + "/out.yjf").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "left in place";
    EXPECT_EQ(after.st_uid, user.uid);
    EXPECT_EQ(run(dir.path, "ls -A shared | grep -c '^\\.'").out, "0\n") << "no temporary file left";
  }

  // A device of the user's: refused before it is ever opened.
  run(dir.path, "rm -f shared/out.yjf && mknod shared/out.yjf c 1 3");
  ASSERT_EQ(chown((shared + "/out.yjf").c_str(), user.uid, user.gid), 0);
  RunResult r = run(dir.path, "timeout 30 " + shell_quote(kZdc) + " -r -c rules.xml -o shared/out.yjf");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(": not writing into shared/out.yjf: a device of another user\n"), std::string::npos) << r.err;

  // Root's device is no other user's: the user compiles into /dev/null.
  r = run_as(user, shared, "timeout 30 " + shell_quote(kZdc) + " -r -c ../rules.xml -o /dev/null");
  EXPECT_EQ(r.status, 0) << r.err;

  // The caller's own FIFO still takes the output, whichever of the writer
  // and its reader comes first.
  run(dir.path, "rm -f shared/out.yjf && mkfifo shared/own");
  r = run(dir.path,
          "(" + shell_quote(kZdc) +
              " -r -c rules.xml -o shared/own >/dev/null; echo $? > rc) & cat shared/own > got.yjf; wait; cat rc");
  EXPECT_EQ(r.out, "0\n") << r.err;
  Decoded d;
  decode_file(dir / "got.yjf", &d);
  EXPECT_TRUE(d.root) << d.err;
}

const char kUntrusted[] =
    "a link on the way could have been put there by someone who owns neither it nor what it leads to";

// Root compiles a user's rules in the user's own 0755 directory: the
// output beside them (u/rules.yjf, the default for -c u/rules.xml) and the
// preload (u/preload.yjf) are what the user makes them. Nothing the user
// puts there leads to anything of root's: root's private file, FIFO, device
// and compiled file keep their inode, owner and bytes, nothing waits (a run
// that hangs ends by the harness's timeout), and nothing new is left in the
// user's directory.
TEST_F(ZdcHostile, OutputAndPreloadBesideRootsInputInTheUsersDirectory) {
  const std::string u = dir / "u";
  run(dir.path, "mkdir u && chmod 0755 u");
  ASSERT_EQ(chown(u.c_str(), user.uid, user.gid), 0);
  write_file(dir / "private/victim", "victim", 0600);
  ASSERT_EQ(run(dir.path, "mkfifo -m 0600 private/fifo && mknod -m 0600 private/dev c 1 3").status, 0);
  RunResult c = run(dir.path, shell_quote(kZdc) + " -r -c rules.xml -o private/compiled.yjf");
  ASSERT_EQ(c.status, 0) << c.err;
  const std::vector<std::string> roots = {"victim", "fifo", "dev", "compiled.yjf"};
  const std::string uid = std::to_string(user.uid);
  struct Case {
    const char *what;
    const char *plant;  // by the user, in u beside its rules.xml
    std::string line;   // on standard error
  } cases[] = {
      {"a link to root's private file", "ln -s ../private/victim rules.yjf",
       ": not writing into u/rules.yjf: " + std::string(kUntrusted) + " (user " + uid + ")\n"},
      {"a link to root's FIFO", "ln -s ../private/fifo rules.yjf",
       ": not writing into u/rules.yjf: " + std::string(kUntrusted) + " (user " + uid + ")\n"},
      {"a link to root's device", "ln -s ../private/dev rules.yjf",
       ": not writing into u/rules.yjf: " + std::string(kUntrusted) + " (user " + uid + ")\n"},
      {"a link to root's file by way of a linked directory", "ln -s ../private p && ln -s p/victim rules.yjf",
       ": not writing into u/rules.yjf: " + std::string(kUntrusted) + " (user " + uid + ")\n"},
      {"a link to the user's own file", "echo mine > mine && ln -s mine rules.yjf",
       ": not writing into u/rules.yjf: a file of another user\n"},
      {"the user's FIFO", "mkfifo rules.yjf", ": not writing into u/rules.yjf: a FIFO of another user\n"},
      {"a link to root's compiled file as the preload", "ln -s ../private/compiled.yjf preload.yjf",
       "Refuse preload file u/preload.yjf: " + std::string(kUntrusted) + " (user " + uid + ")\n"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    run(u, "rm -rf ./* && cp ../rules.xml . && chown " + uid + " rules.xml");
    RunResult p = run_as(user, u, k.plant);
    ASSERT_EQ(p.status, 0) << p.err;
    std::vector<FileState> before;
    for (const std::string &n : roots) before.push_back(file_state(dir / ("private/" + n)));
    const std::string listing = run(u, "ls -la --time-style=+ | sort").out;

    RunResult r = run(dir.path, "timeout 30 " + shell_quote(kZdc) + " -r -c u/rules.xml");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(k.line), std::string::npos) << r.err;
    for (size_t i = 0; i < roots.size(); i++)
      EXPECT_TRUE(file_state(dir / ("private/" + roots[i])) == before[i]) << roots[i];
    EXPECT_EQ(run(u, "ls -la --time-style=+ | sort").out, listing) << "nothing new in the user's directory";
  }

  // Nothing in the way: root's new file, beside the user's rules.
  run(u, "rm -rf ./* && cp ../rules.xml . && chown " + uid + " rules.xml");
  RunResult r = run(dir.path, "timeout 30 " + shell_quote(kZdc) + " -r -c u/rules.xml");
  ASSERT_EQ(r.status, 0) << r.err;
  Decoded d;
  decode_file(u + "/rules.yjf", &d);
  EXPECT_TRUE(d.root) << d.err;
  EXPECT_EQ(file_state(u + "/rules.yjf").uid, 0u);
  EXPECT_EQ(file_mode(u + "/rules.yjf"), 0600);
}

// In a world-writable directory that is not sticky anyone may rename any
// name, so no link there is followed: the user exchanges root's link (to
// root's output file) with its own link to root's private file while root
// compiles into that name 100 times. Root's private file is never
// replaced, and root's output is never reached either.
TEST_F(ZdcHostile, ExchangedLinksInAWorldWritableDirectory) {
  const std::string ww = dir / "ww";
  run(dir.path, "mkdir ww && chmod 0777 ww");
  write_file(dir / "private/victim", "victim", 0600);
  write_file(dir / "private/out.yjf", "old", 0600);
  ASSERT_EQ(symlink("../private/out.yjf", (ww + "/out.yjf").c_str()), 0);
  RunResult p = run_as(user, ww, "ln -s ../private/victim alt");
  ASSERT_EQ(p.status, 0) << p.err;
  const FileState victim = file_state(dir / "private/victim"), out = file_state(dir / "private/out.yjf");

  NameExchange swap;
  ASSERT_TRUE(swap.Start(user, ww, "out.yjf", "alt"));
  int written = 0, hung = 0;
  for (int i = 0; i < 100; i++) {
    RunResult r = run(dir.path, "timeout 30 " + shell_quote(kZdc) + " -r -c rules.xml -o ww/out.yjf");
    written += r.status == 0;
    hung += r.status == 124;
  }
  EXPECT_GT(swap.Stop(), 0);
  EXPECT_TRUE(file_state(dir / "private/victim") == victim) << "root's private file replaced";
  EXPECT_TRUE(file_state(dir / "private/out.yjf") == out);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(run(dir.path, "ls -A ww private | grep -c '^\\.'").out, "0\n") << "no temporary file left";
}

// "zdc.stats" is made afresh in the working directory; what another user
// put there (or a second name of root's file) is left alone, the compile
// writes its file all the same, and the exit status 2 says that the
// listing is missing.
TEST_F(ZdcHostile, StatisticsFileMadeAfresh) {
  write_file(dir / "private/victim", "victim", 0600);
  struct Case {
    const char *what;
    const char *plant;    // by the user, in the shared directory
    const char *as_root;  // by the test, in the shared directory
    bool reader;          // the test holds zdc.stats open for reading
    const char *why;      // nullptr: the listing is written
  } cases[] = {
      {"another user's file, held open", "touch zdc.stats", "", true, "a file of another user"},
      {"another user's FIFO", "mkfifo zdc.stats", "", false, "a FIFO of another user"},
      {"another user's link to root's file", "ln -s ../private/victim zdc.stats", "", false,
       "a link on the way could have been put there by someone who owns neither it nor what it leads to (user "},
      {"a second name of root's file", "", "ln ../private/victim zdc.stats", false, "the file has more than one name"},
      {"the caller's own file, held open", "", "printf old > zdc.stats", true, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    run(dir.path, "rm -f shared/zdc.stats out.yjf");
    if (*c.plant) plant(c.plant);
    if (*c.as_root) {
      ASSERT_EQ(run(shared, c.as_root).status, 0);
    }
    struct stat before;
    ASSERT_EQ(lstat((shared + "/zdc.stats").c_str(), &before), 0);
    int fd = c.reader ? hold("zdc.stats") : -1;
    if (c.reader) {
      ASSERT_GE(fd, 0);
    }
    RunResult r = run(shared, "timeout 30 " + shell_quote(kZdc) + " -s -r -c ../rules.xml -o ../out.yjf");
    Decoded d;
    decode_file(dir / "out.yjf", &d);
    EXPECT_TRUE(d.root) << "the compile goes on: " << d.err;
    struct stat after;
    ASSERT_EQ(lstat((shared + "/zdc.stats").c_str(), &after), 0);
    EXPECT_EQ(read_file(dir / "private/victim"), "victim");
    if (c.why) {
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(r.err.find(": not writing statistics into zdc.stats: " + std::string(c.why)), std::string::npos)
          << r.err;
      EXPECT_EQ(after.st_ino, before.st_ino) << "left in place";
      if (fd >= 0) {
        EXPECT_EQ(drain(fd), "") << "the reader got nothing";
      }
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(after.st_ino, before.st_ino) << "made afresh";
      EXPECT_EQ(file_mode(shared + "/zdc.stats"), 0644) << "the mode of the file it replaces";
      EXPECT_NE(read_file(shared + "/zdc.stats").find("mapping zdm_ctype 5 to internal ctype 1 (internal)\n"),
                std::string::npos);
      if (fd >= 0) {
        EXPECT_EQ(drain(fd), "old") << "the old file is not written";
      }
    }
    if (fd >= 0) close(fd);
  }
}

// Two SSL configurations fold into one internal type only when they are
// the same configuration: another id or address keeps its own record, so
// two without an address on one port are the ambiguity they are.
TEST_F(ZdcOutput, SslConfigurationsKeepTheirIdAndAddress) {
  const char *kIp = "<sslConfig id=\"2\" port=\"443\" specificIP=\"10.0.0.5\"/>\n";
  struct Case {
    const char *what;
    std::string configs;
    int status;
    std::vector<std::pair<long, long>> records;  // id, address, in file order
  } cases[] = {
      {"ids 1 and 2, one with an address",
       std::string("<sslConfig id=\"1\" port=\"443\"/>\n") + kIp,
       0,
       {{1, 0}, {2, 0x0A000005}}},
      {"ids 1 and 2 without an address",
       "<sslConfig id=\"1\" port=\"443\"/>\n<sslConfig id=\"2\" port=\"443\"/>\n",
       1,
       {}},
      {"the same one twice", "<sslConfig id=\"1\" port=\"443\"/>\n<sslConfig id=\"1\" port=\"443\"/>\n", 0, {{1, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "ssl.xml", "<fset>\n" AGENT_PORT "\n" + c.configs + "</fset>\n");
    unlink((dir / "ssl.yjf").c_str());
    unlink((dir / "zdc.stats").c_str());
    RunResult r = zdc("-s -r -c ssl.xml -o ssl.yjf");
    const std::string stats = read_file(dir / "zdc.stats");
    ASSERT_EQ(r.status, c.status) << r.err;
    if (c.status) {
      EXPECT_NE(r.err.find("error: ambiguous ssl config, multiple apply to 443\n"), std::string::npos) << r.err;
      EXPECT_NE(stats.find("port 443 IN has ctypes  0 (tcp) 0 (udp) 2 (ssl)\n"), std::string::npos) << stats;
      EXPECT_EQ(stats.find("compressing"), std::string::npos) << stats;
      continue;
    }
    Decoded d;
    decode_file(dir / "ssl.yjf", &d);
    ASSERT_TRUE(d.root) << d.err;
    // A record: ports, interfaces, address, flags, ICMP type, id, type, ...
    ASSERT_EQ(cJSON_GetArraySize(d.at("tag.contypes")), int(c.records.size()));
    for (size_t k = 0; k < c.records.size(); k++) {
      const std::string rec = "tag.contypes." + std::to_string(k) + ".";
      EXPECT_EQ(d.num(rec + "0"), 443) << k;
      EXPECT_EQ(d.num(rec + "6"), c.records[k].first) << k;
      EXPECT_EQ(d.num(rec + "3"), c.records[k].second) << k;
      EXPECT_EQ(d.num(rec + "7"), long(k) + 1) << "a type of its own";
    }
    EXPECT_EQ(d.num("tag.napptypes"), long(c.records.size()) + 1);
    EXPECT_EQ(count_of(stats, "compressing zdm_ctype 0 to equivalent ctype 1 (internal)\n"),
              c.records.size() == 1 ? 1 : 0)
        << stats;
  }
}

// Two connection types share one internal type only when their records are
// equal in every field the driver matches on; otherwise the second one's
// filters would run on the first one's traffic (echo replies' rules on echo
// requests). Each case defines type 11, then type 12, and a filter of each;
// the rules of type 11 may come first and mark its record, which does not
// keep an equal type 12 from sharing it.
TEST_F(ZdcOutput, ConnectionTypesFoldOnlyWhenEqualInEveryField) {
  struct Case {
    const char *what;
    const char *first, *second;  // attributes of the two types, after zdm_id
    bool folded;
    bool rules_between = false;  // type 11's filter before type 12
  } cases[] = {
      {"ICMP types 8 and 0", R"(icmp_type="8")", R"(icmp_type="0")", false},
      {"interfaces 1 and 2", R"(tcp="1" port="80" interfaces="1")", R"(tcp="1" port="80" interfaces="2")", false},
      {"all interfaces and interface 3", R"(tcp="1" port="80")", R"(tcp="1" port="80" interfaces="3")", false},
      {"two addresses", R"(tcp="1" port="80" specificIP="10.0.0.1")", R"(tcp="1" port="80" specificIP="10.0.0.2")",
       false},
      {"an address and none", R"(tcp="1" port="80")", R"(tcp="1" port="80" specificIP="10.0.0.2")", false},
      {"ids 0 and 4", R"(tcp="1" port="80")", R"(tcp="1" port="80" id="4")", false},
      {"one is the http dvq application", R"(tcp="1" port="80" name="web")", R"(tcp="1" port="80" name="http dvq")",
       false},
      {"one with the key flag", R"(tcp="1" port="80")", R"(tcp="1" port="80" sslUmKey="true")", false},
      {"the same ICMP type", R"(icmp_type="8")", R"(icmp_type="8")", true},
      {"the same ports, interfaces and address", R"(tcp="1" port="80-90" interfaces="2" specificIP="10.0.0.1")",
       R"(tcp="1" port="80-90" interfaces="2" specificIP="10.0.0.1")", true},
      {"the same, type 11's rules first", R"(icmp_type="8")", R"(icmp_type="8")", true, true},
  };
  auto filter = [](int zdm, int id) {
    return "<filter name=\"f" + std::to_string(id) + "\" ctype=\"" + std::to_string(zdm) + "\" id=\"" +
           std::to_string(id) + "\">\n<rule pat=\"A\">add r1 1\n</rule>\n</filter>\n";
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string xml = "<fset>\n" AGENT_PORT "\n<conType zdm_id=\"11\" " + std::string(c.first) + "/>\n";
    if (c.rules_between) xml += filter(11, 1);
    xml += "<conType zdm_id=\"12\" " + std::string(c.second) + "/>\n";
    if (!c.rules_between) xml += filter(11, 1);
    xml += filter(12, 2) + "</fset>\n";
    write_file(dir / "ct.xml", xml);
    unlink((dir / "ct.yjf").c_str());
    unlink((dir / "zdc.stats").c_str());
    RunResult r = zdc("-s -r -c ct.xml -o ct.yjf");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string stats = read_file(dir / "zdc.stats");
    EXPECT_NE(stats.find("mapping zdm_ctype 11 to internal ctype 1 (internal)\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find(c.folded ? "compressing zdm_ctype 12 to equivalent ctype 1 (internal)\n"
                                  : "mapping zdm_ctype 12 to internal ctype 2 (internal)\n"),
              std::string::npos)
        << stats;
    Decoded d;
    decode_file(dir / "ct.yjf", &d);
    ASSERT_TRUE(d.root) << d.err;
    const int types = c.folded ? 1 : 2;
    EXPECT_EQ(d.num("tag.napptypes"), types + 1);
    const int records = cJSON_GetArraySize(d.at("tag.contypes"));
    EXPECT_EQ(records, types);
    for (int k = 0; k < std::min(records, types); k++)
      EXPECT_EQ(d.num("tag.contypes." + std::to_string(k) + ".7"), k + 1) << k;
    // Entry 0 stays empty; then the filter of type 11 and that of type 12,
    // each naming its internal type in its first two bytes.
    const cJSON *filters = d.at("tag.filters");
    ASSERT_EQ(cJSON_GetArraySize(filters), 3);
    EXPECT_EQ(std::string(cJSON_GetArrayItem(filters, 1)->valuestring).substr(0, 4), "0001");
    EXPECT_EQ(std::string(cJSON_GetArrayItem(filters, 2)->valuestring).substr(0, 4), c.folded ? "0001" : "0002");
  }
}

// Rule sets that compiled while types that differed only in an address,
// interfaces or the key flag were folded into one fail now, each with its
// line, and nothing is written (the old compiled file stays); each
// rewritten as the departures list says compiles.
TEST_F(ZdcOutput, RuleSetsThatReliedOnFoldedTypes) {
  auto types = [](int n, const std::string &attr) {
    std::string x;
    for (int i = 1; i <= n; i++)
      x += "<conType zdm_id=\"" + std::to_string(i) + "\" tcp=\"1\" port=\"80\" " + attr + "=\"" +
           (attr == "specificIP" ? "10.0.0." : "") + std::to_string(i) + "\"/>\n";
    return x;
  };
  auto ports = [](const char *masks) {
    std::string x;
    int zdm = 1;
    for (int p = 1000; p < 1130; p++)
      for (const char *m = masks; *m; m++)
        x += "<conType zdm_id=\"" + std::to_string(zdm++) + "\" tcp=\"1\" port=\"" + std::to_string(p) +
             "\" interfaces=\"" + *m + "\"/>\n";
    return x;
  };
  struct Case {
    const char *what;
    std::string types;
    const char *line;  // null: compiles
  } cases[] = {
      {"17 types on port 80 differing in the address", types(17, "specificIP"),
       "error: too many application types apply to port 80\n"},
      {"17 types on port 80 differing in the interfaces", types(17, "interfaces"),
       "error: too many application types apply to port 80\n"},
      {"130 ports times 2 interface masks", ports("12"), "error: too many application types\n"},
      {"one SSL id differing in the key flag",
       "<sslConfig id=\"1\" port=\"443\"/>\n<sslConfig id=\"1\" port=\"443\" sslUmKey=\"true\"/>\n",
       "error: ambiguous ssl config, multiple apply to 443\n"},
      {"16 types on port 80", types(16, "specificIP"), nullptr},
      {"130 ports with one interface mask each", ports("3"), nullptr},
      {"the SSL id once", "<sslConfig id=\"1\" port=\"443\" sslUmKey=\"true\"/>\n", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "old.yjf", "old");
    write_file(dir / "ct.xml", "<fset>\n" AGENT_PORT "\n" + c.types + "</fset>\n");
    RunResult r = zdc("-r -c ct.xml -o old.yjf");
    if (!c.line) {
      ASSERT_EQ(r.status, 0) << r.err;
      Decoded d;
      decode_file(dir / "old.yjf", &d);
      EXPECT_TRUE(d.root) << d.err;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "old.yjf"), "old");
  }
}

// A tag named by "#" and a number. In rule code "#" starts a comment, so
// this form is written in "#pragma use_tag" (and in a rule's tag
// attribute); the number is read as rule code reads numbers and judged
// whole.
TEST_F(ZdcOutput, UseTagPragmaWithHashAndNumber) {
  struct Case {
    const char *tag;
    int set;            // the pattern set that holds the rule
    const char *error;  // or the error
  } cases[] = {
      {"#3", 3, nullptr},
      {"#0x3", 3, nullptr},
      {"#15", 15, nullptr},
      {"3", 3, nullptr},
      {"uri", 2, nullptr},
      {"#16", 0, "tag out of range"},
      {"#4294967299", 0, "tag out of range"},
      {"4294967299", 0, "tag out of range"},
      {"#", 0, "invalid tag name"},
      {"#x", 0, "invalid tag name"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tag);
    write_file(dir / "tag.xml", std::string("<fset>\n" AGENT_PORT "\n<conType name=\"web\" zdm_id=\"5\" tcp=\"1\" "
                                            "port=\"80\"/>\n<filter name=\"f\" ctype=\"5\" id=\"7\">\n"
                                            "#pragma use_tag(\"") +
                                    c.tag + "\")\n<rule pat=\"A\">add r1 1\n</rule>\n</filter>\n</fset>\n");
    unlink((dir / "tag.yjf").c_str());
    RunResult r = zdc("-r -c tag.xml -o tag.yjf");
    if (c.error) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("5: error: filter=\"f\" rule=0: " + std::string(c.error) + "\n"), std::string::npos)
          << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    Decoded d;
    decode_file(dir / "tag.yjf", &d);
    ASSERT_TRUE(d.root) << d.err;
    EXPECT_EQ(d.num("tag.ntags"), c.set + 1);
    for (int t = 0; t <= c.set; t++)
      EXPECT_EQ(d.num("tag.sets." + std::to_string(t) + ".rule_entries"), t == c.set ? 1 : 0) << t;
  }
}

// An output named as a directory is refused for what it is, as the system
// would say it, and nothing is left behind.
TEST_F(ZdcOutput, OutputNamedAsADirectory) {
  write_file(dir / "rules.xml", kRules);
  run(dir.path, "mkdir sub");
  struct Case {
    const char *out;
    const char *why;
  } cases[] = {
      {".", "Is a directory"},
      {"sub", "Is a directory"},
      {"sub/", "Is a directory"},
      {"sub/.", "Is a directory"},
      {"sub/..", "Is a directory"},
      {"/", "Is a directory"},
      {"nosuch/", "No such file or directory"},
      {"rules.xml/", "Not a directory"},
      {"rules.xml/.", "Not a directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.out);
    RunResult r = zdc("-r -c rules.xml -o " + shell_quote(c.out));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("can't open " + std::string(c.out) + " for writing: " + c.why + "\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("not writing into"), std::string::npos) << r.err;
    EXPECT_EQ(run(dir.path, "{ ls -A; ls -A sub; } | grep -c '^\\.'").out, "0\n") << "no temporary file left";
  }
  EXPECT_EQ(read_file(dir / "rules.xml"), kRules);
}

// "zdc.stats" is always made afresh: what stands at its name, also the
// caller's own link or FIFO, is left alone, the compile goes on and the
// status is 2; a FIFO is never opened, so nothing waits for its reader.
TEST_F(ZdcOutput, StatisticsNeverWrittenThroughTheName) {
  write_file(dir / "rules.xml", kRules);
  struct Case {
    const char *what;
    const char *plant;
    bool reader;  // the test holds zdc.stats open for reading
    const char *why;
  } cases[] = {
      {"the caller's own FIFO without a reader", "mkfifo zdc.stats", false, "a FIFO"},
      {"the caller's own FIFO with a reader", "mkfifo zdc.stats", true, "a FIFO"},
      {"the caller's own link to its own file", "printf mine > mine && ln -s mine zdc.stats", false, "a link"},
      {"the caller's own link to nothing", "ln -s gone zdc.stats", false, "a link"},
      {"a second name of the caller's FIFO", "mkfifo fifo && ln fifo zdc.stats", false,
       "the file has more than one name"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    run(dir.path, "rm -f zdc.stats mine fifo out.yjf");
    ASSERT_EQ(run(dir.path, c.plant).status, 0);
    const FileState before = file_state(dir / "zdc.stats");
    int fd = c.reader ? open((dir / "zdc.stats").c_str(), O_RDONLY | O_NONBLOCK) : -1;
    if (c.reader) {
      ASSERT_GE(fd, 0);
    }
    RunResult r = zdc("-s -r -c rules.xml -o out.yjf");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(": not writing statistics into zdc.stats: " + std::string(c.why) + "\n"), std::string::npos)
        << r.err;
    Decoded d;
    decode_file(dir / "out.yjf", &d);
    EXPECT_TRUE(d.root) << "the compile goes on: " << d.err;
    EXPECT_TRUE(file_state(dir / "zdc.stats") == before) << "left as it was";
    EXPECT_FALSE(file_exists(dir / "gone"));
    if (file_exists(dir / "mine")) {
      EXPECT_EQ(read_file(dir / "mine"), "mine");
    }
    if (fd >= 0) {
      char b;
      EXPECT_EQ(read(fd, &b, 1), 0) << "the reader got nothing";
      close(fd);
    }
  }
}

// Rule code whose values do not fit the bits of their op (the compiler's
// fuzz target found them): the run ends with status 1, a line naming the
// filter's rule and the value, and nothing written.
TEST_F(ZdcOutput, RuleCodeValuesOutsideTheirBits) {
  struct Case {
    const char *repro;  // under fuzz/repro/zdc_compile/
    const char *line;   // after the line number and the filter's rule
  } cases[] = {
      {"strset_negative_shift.xml", "4: error: filter=\"f\" rule=1: invalid arg 2 value -1 for strset (0 to 16777215)"},
      {"strsubstr_past_the_word.xml",
       "4: error: filter=\"f\" rule=1: invalid arg 2 value 16777216 for strsubstr (0 to 16777215)"},
      {"strset_int_overflow.xml",
       "4: error: filter=\"f\" rule=1: invalid arg 3 value 2147483647 for strset (0 to 255)"},
      // A distance past the word's end is past the end of the block.
      {"jump_past_the_word.xml", "5: error: filter=\"f\" rule=1: jump outside instruction block"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.repro);
    const std::string in = std::string(ZD_TEST_SOURCE_DIR) + "/fuzz/repro/zdc_compile/" + c.repro;
    RunResult r = zdc("-r -c " + shell_quote(in) + " -o out.yjf");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string(c.line) + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 errors during parsing\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(dir / "out.yjf"));
  }
}

TEST_F(ZdcOutput, WriteFailureSaysWhatItKept) {
  write_file(dir / "rules.xml", kRules);
  RunResult r = zdc("-r -c rules.xml -o /dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("zdx_write_filters failed writing /dev/full\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("deleting"), std::string::npos);
}

TEST_F(ZdcOutput, InputsAtTheEdges) {
  // No bytes at all: an empty configuration, one BREAK op and nothing else.
  write_file(dir / "empty.xml", "");
  RunResult r = zdc("-r -c empty.xml");
  ASSERT_EQ(r.status, 0) << r.err;
  Decoded d;
  decode_file(dir / "empty.yjf", &d);
  ASSERT_TRUE(d.root) << d.err;
  EXPECT_EQ(cJSON_GetArraySize(d.at("tag.ops")), 1);
  EXPECT_EQ(d.num("tag.ops.0.0"), 1);
  EXPECT_EQ(cJSON_GetArraySize(d.at("tag.filters")), 1);

  // A document that never ends is not empty.
  write_file(dir / "open.xml", "<fset>\n<fset>\n");
  r = zdc("-r -c open.xml");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("XML syntax error"), std::string::npos) << r.err;

  // A directory is a read error that names it.
  run(dir.path, "mkdir in.d");
  r = zdc("-r -c in.d");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error reading input data:\nin.d: Is a directory\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("XML syntax"), std::string::npos);

  // Long tokens: one attribute of 8 MiB on one line and a comment of 8 MiB
  // over many lines compile (fed piece by piece each would cost its length
  // times the number of pieces).
  std::string big = "<fset>\n<!--";
  for (int i = 0; i < 100000; i++) big += std::string(80, 'c') + "\n";
  big += "-->\n<fset a=\"" + std::string(8 << 20, 'v') + "\"/>\n</fset>\n";
  write_file(dir / "big.xml", big);
  r = zdc("-r -c big.xml");
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 400);
}

// Malformed documents give errors and exit 1, never a crash or a sanitizer
// report.
TEST_F(ZdcOutput, MalformedDocuments) {
  std::string nested = "<fset>\n";
  for (int i = 0; i < 100000; i++) nested += "<fset>";
  struct Case {
    const char *what;
    std::string xml;
  } cases[] = {
      {"unclosed", "<fset>\n<filter name=\"f\">\n<rule pat=\"a\">\n"},
      {"deep", nested + "\n"},
      {"huge attribute", "<fset>\n<filter name=\"" + std::string(1 << 20, 'n') + "\" bogus=\"1\"/>\n</fset>\n"},
      {"binary", std::string("<fset>\n\x01\x02\xff\xfe\x80<\x90/>\n</fset>\n")},
      {"NUL in a name", std::string("<fset>\n<fi\0lter/>\n</fset>\n", 24)},
  };
  for (const Case &c : cases) {
    write_file(dir / "bad.xml", c.xml);
    RunResult r = zdc("-r -c bad.xml");
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err.substr(0, 400);
    EXPECT_NE(r.err.find("error"), std::string::npos) << c.what;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << c.what << r.err.substr(0, 2000);
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << c.what << r.err.substr(0, 2000);
  }
}

// Diagnostics name the element they are about.
TEST_F(ZdcOutput, DiagnosticContext) {
  write_file(dir / "ctx.xml", "<fset>\n" AGENT_PORT
                              "<conType name=\"web\" zdm_id=\"5\" tcp=\"1\" port=\"80\"/>\n"
                              "<filter name=\"f\" ctype=\"5\" id=\"7\">\n"
                              "<rule pat=\"a\" bogus=\"1\">add r1 1\n</rule>\n"
                              "<rule pat=\"b\"><if>eq r1 1\n<then/>add r1 2\n</if></rule>\n"
                              "<rule pat=\"c\">packet_debug 5\npacket_debug r1\n</rule>\n"
                              "</filter>\n"
                              "</fset>\n");
  RunResult r = zdc("-r -c ctx.xml");
  EXPECT_NE(r.err.find("4: error: filter=\"f\" rule=1: unrecognised attribute"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("rule does not have code block"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("error: filter=\"f\" rule=3: dst not reg\n"), std::string::npos) << r.err;
  EXPECT_EQ(count_of(r.err, "dst not reg"), 1) << r.err;

  // A note of the post-steps, after the last filter, names none.
  write_file(dir / "ok.xml",
             "<fset>\n" AGENT_PORT
             "<conType name=\"web\" zdm_id=\"5\" tcp=\"1\" port=\"80\"/>\n"
             "<filter name=\"f\" ctype=\"5\" id=\"7\"><rule pat=\"a\">add r1 1\n</rule></filter>\n</fset>\n");
  r = zdc("-r -c ok.xml");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(": note: no global interface config provided, using default\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("filter=\"f\" rule=1: no global"), std::string::npos) << r.err;
}

}  // namespace
