// The zdc program, run as a subprocess.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "filter_test_util.h"

namespace {

const std::string kZdc = ZDC_BIN;
// The tests' own pass phrase (not the installed one).
const std::string kPass = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";
const std::string kSalt = "00112233445566778899aabbccddeeff";

const std::string kRules =
    "<fset>\n"
    "  <SystemSetting name=\"TIMEOUTUDP\" value=\"0x3e8\"/>\n"
    "  <SystemSetting name=\"maxConnectionsTcp\" value=\"1000\"/>\n"
    "  <InterfaceConfig interface=\"0\" EnableTCPStatefulInspection=\"true\"/>\n"
    "  <InterfaceConfig interface=\"1\" EnableUDPStatefulInspection=\"false\"/>\n"
    "</fset>\n";

struct Zdc : testing::Test {
  TempDir dir;
  std::string passfile = dir / "pass";
  void SetUp() override { write_file(passfile, kPass + "\n", 0600); }
  RunResult zdc(const std::string &args, const std::string &env = "") {
    return run(dir.path, env + " ZDC_PASSPHRASE_FILE=" + shell_quote(passfile) + " " + shell_quote(kZdc) + " " + args);
  }
  // Enciphers a file the way the manager does, with the openssl tool only.
  void encipher(const std::string &plain, const std::string &out, const std::string &pass) {
    std::string kdf = "openssl kdf -keylen 48 -kdfopt digest:SHA512 -kdfopt hexpass:" + pass +
                      " -kdfopt hexsalt:" + kSalt + " -kdfopt iter:1000 PBKDF2 | tr -d ':\\n'";
    RunResult k = run(dir.path, kdf);
    ASSERT_EQ(k.status, 0) << k.err;
    ASSERT_EQ(k.out.size(), 96u) << k.out;
    std::string key = k.out.substr(0, 64), iv = k.out.substr(64, 32);
    std::string salt_octal;
    for (size_t i = 0; i < kSalt.size(); i += 2) {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\%03o", unsigned(std::stoul(kSalt.substr(i, 2), nullptr, 16)));
      salt_octal += buf;
    }
    std::string cmd = "{ printf 'Salted__'; printf '" + salt_octal + "'; openssl enc -aes-256-cbc -K " + key + " -iv " +
                      iv + " -nosalt -in " + shell_quote(plain) + "; } > " + shell_quote(out);
    RunResult e = run(dir.path, cmd);
    ASSERT_EQ(e.status, 0) << e.err;
  }
};

TEST_F(Zdc, CommandLine) {
  write_file(dir / "plain.xml", kRules);
  write_file(dir / "short.bin", "Salted__0123");
  struct Case {
    std::string args;
    int status;
    const char *out;  // expected in standard output, or null
    const char *err;  // expected in standard error, or null
  } cases[] = {
      {"-h", 0, "version: 12.6.0.5211\n", "[-g] [-h] [-r] [-s] [-o <outfile>] -c <infile>\n"},
      {"-v", 0, "12.6.0.5211\n", nullptr},
      {"-c", 1, nullptr, "[-g] [-h] [-r] [-s] [-o <outfile>] -c <infile>\n"},
      {"-o out.yjf", 1, nullptr, "-c <infile>\n"},
      {"-r", 1, nullptr, "-c <infile>\n"},
      {"-x -c plain.xml", 1, nullptr, ": invalid option '-x'\n\n"},
      {"-rr -c plain.xml", 1, nullptr, "invalid option '-rr'"},
      {"-c missing.xml", 1, nullptr, "can't open missing.xml\n"},
      {"-c plain.xml", 1, nullptr, "Error reading salt from encrypted input file - invalid magic number"},
      {"-c short.bin", 1, nullptr, "Error reading salt from encrypted input file"},
      {"-r -c plain.xml", 0, "hash: ", nullptr},
  };
  for (const Case &c : cases) {
    RunResult r = zdc(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    if (c.out) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args << "\n" << r.out;
    }
    if (c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
    }
  }
  EXPECT_EQ(zdc("-v").out, "12.6.0.5211\n");
}

TEST_F(Zdc, OutputNames) {
  run(dir.path, "mkdir -p dir.old sub");
  write_file(dir / "rules.xml", kRules);
  write_file(dir / "dir.old/rules", kRules);
  write_file(dir / "sub/in.xml", kRules);
  struct Case {
    std::string args, output;
  } cases[] = {
      {"-r -c rules.xml", "rules.yjf"},
      {"-r -c dir.old/rules", "dir.yjf"},
      {"-r -c sub/in.xml -o exact.name", "exact.name"},
      {"-r -o first -o second -c rules.xml", "second"},
  };
  for (const Case &c : cases) {
    RunResult r = zdc(c.args);
    ASSERT_EQ(r.status, 0) << c.args << r.err;
    EXPECT_TRUE(file_exists(dir / c.output)) << c.args;
    EXPECT_EQ(file_mode(dir / c.output), 0600) << c.args;
  }
  EXPECT_FALSE(file_exists(dir / "first"));
}

TEST_F(Zdc, CompiledFileReadsBack) {
  write_file(dir / "rules.xml", kRules);
  ASSERT_EQ(zdc("-r -c rules.xml").status, 0);
  Image img(read_file(dir / "rules.yjf"));
  ASSERT_EQ(zdx_read_filters(img.size, img.data()), 0);
  EXPECT_EQ(img.cfg()->settings[9], 1000u);
  EXPECT_EQ(img.cfg()->settings[31], 800u);
  EXPECT_EQ(img.cfg()->settings[32], 1000u);
  ASSERT_EQ(img.cfg()->pkt->nifcfgs, 2u);
  const zdx_ifcfg *r = reinterpret_cast<const zdx_ifcfg *>(img.cfg()->pkt->ifcfgs);
  EXPECT_EQ(r[0].tcp_inspect, 1u);
  EXPECT_EQ(r[1].udp_inspect, 0u);
}

TEST_F(Zdc, EncipheredInputCompilesLikeItsPlainForm) {
  write_file(dir / "rules.xml", kRules);
  encipher(dir / "rules.xml", dir / "rules.enc", kPass);
  RunResult plain = zdc("-r -c rules.xml -o plain.yjf");
  ASSERT_EQ(plain.status, 0) << plain.err;
  RunResult enc = zdc("-c rules.enc -o enc.yjf");
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_EQ(read_file(dir / "plain.yjf"), read_file(dir / "enc.yjf"));
}

TEST_F(Zdc, DamagedEncipheredInputDoesNotCompile) {
  write_file(dir / "rules.xml", kRules);
  encipher(dir / "rules.xml", dir / "rules.enc", kPass);
  std::string enc = read_file(dir / "rules.enc");
  // Cut the last cipher block, or corrupt the padding block.
  write_file(dir / "cut.enc", enc.substr(0, enc.size() - 16));
  std::string bad = enc;
  bad[bad.size() - 1] = char(bad[bad.size() - 1] ^ 0x5a);
  write_file(dir / "bad.enc", bad);
  encipher(dir / "rules.xml", dir / "other.enc", std::string(64, 'a'));
  for (const char *in : {"cut.enc", "bad.enc", "other.enc"}) {
    RunResult r = zdc(std::string("-c ") + in + " -o out.yjf");
    EXPECT_EQ(r.status, 1) << in << "\n" << r.err;
    EXPECT_FALSE(file_exists(dir / "out.yjf")) << in;
  }
}

TEST_F(Zdc, PassPhraseSettingMustBePrivate) {
  write_file(dir / "rules.xml", kRules);
  encipher(dir / "rules.xml", dir / "rules.enc", kPass);
  struct Case {
    const char *what;
    std::string content;
    int mode;
    const char *err;
  } cases[] = {
      {"readable by others", kPass, 0644, "must be a private file"},
      {"not hex", std::string(64, 'z'), 0600, "invalid pass phrase setting"},
      {"too short", kPass.substr(0, 40), 0600, "invalid pass phrase setting"},
  };
  for (const Case &c : cases) {
    write_file(passfile, c.content, c.mode);
    RunResult r = zdc("-c rules.enc");
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << r.err;
    EXPECT_NE(r.err.find("error setting up bio"), std::string::npos) << c.what;
  }
  RunResult r =
      run(dir.path, "ZDC_PASSPHRASE_FILE=" + shell_quote(dir / "none") + " " + shell_quote(kZdc) + " -c rules.enc");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("can't read pass phrase setting"), std::string::npos) << r.err;
}

TEST_F(Zdc, ErrorLimitAndLineNumbers) {
  std::string xml = "<fset>\n";
  for (int i = 0; i < 12; i++) xml += "<SystemSetting name=\"PASSNULLIP\" value=\"maybe\"/>\n";
  xml += "</fset>\n";
  write_file(dir / "many.xml", xml);
  RunResult r = zdc("-r -c many.xml");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(count_of(r.err, ": error: invalid syntax for bool true/false setting\n"), 11) << r.err;
  EXPECT_NE(r.err.find("2: error: invalid syntax"), std::string::npos);
  EXPECT_NE(r.err.find("12: error: invalid syntax"), std::string::npos);
  EXPECT_NE(r.err.find("exit after 11 errs\n"), std::string::npos);
  EXPECT_FALSE(file_exists(dir / "many.yjf"));

  write_file(dir / "few.xml", "<fset>\n<SystemSetting name=\"x\"/>\n<Bogus/>\n</fset>\n");
  r = zdc("-r -c few.xml");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("2: error: invalid system setting\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("3: error: unrecognised element\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("2 errors during parsing\n"), std::string::npos) << r.err;
}

TEST_F(Zdc, BrokenDocumentsDoNotCompile) {
  struct Case {
    const char *what;
    std::string xml;
    const char *err;
  } cases[] = {
      {"syntax error repeats", "<fset>\n<a <b>\n<c/>\n<d/>\n</fset>\n", "XML syntax error"},
      {"truncated", "<fset>\n<SystemSetting name=\"TIMEOUTUDP\" value=\"1\"/>\n", "XML syntax error"},
      {"undefined type", "<fset>\n<filter name=\"f\" ctype=\"9\"><rule pat=\"x\"/></filter>\n</fset>\n",
       "filter using contype which has not been defined"},
      {"bad code", "<fset>\n<context name=\"c\" id=\"1\">frob\n</context>\n</fset>\n", "unrecognised instruction"},
  };
  for (const Case &c : cases) {
    write_file(dir / "in.xml", c.xml);
    RunResult r = zdc("-r -c in.xml");
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_FALSE(file_exists(dir / "in.yjf")) << c.what;
  }
  write_file(dir / "in.xml", cases[0].xml);
  // Once on the line that holds it, then once for every line after it.
  EXPECT_EQ(count_of(zdc("-r -c in.xml").err, "XML syntax error"), 4);
  // One error, however many children the filter has.
  write_file(dir / "in.xml", cases[2].xml);
  EXPECT_EQ(count_of(zdc("-r -c in.xml").err, "error:"), 1);
}

TEST_F(Zdc, FailedCompileKeepsThePreviousFile) {
  write_file(dir / "good.xml", kRules);
  ASSERT_EQ(zdc("-r -c good.xml -o out.yjf").status, 0);
  std::string before = read_file(dir / "out.yjf");
  write_file(dir / "bad.xml", "<fset>\n<SystemSetting/>\n</fset>\n");
  EXPECT_EQ(zdc("-r -c bad.xml -o out.yjf").status, 1);
  EXPECT_EQ(read_file(dir / "out.yjf"), before);
  // An output that cannot be written leaves nothing behind.
  RunResult r = zdc("-r -c good.xml -o nodir/out.yjf");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("can't open nodir/out.yjf for writing: "), std::string::npos) << r.err;
  EXPECT_EQ(run(dir.path, "ls -A | grep -c '^\\.'").out, "0\n") << "no temporary file left";
}

TEST_F(Zdc, StatisticsFileIsPrivate) {
  write_file(dir / "rules.xml", kRules);
  RunResult r = run(dir.path, "umask 000; ZDC_PASSPHRASE_FILE=x " + shell_quote(kZdc) + " -s -r -c rules.xml");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file_mode(dir / "zdc.stats"), 0600);
  EXPECT_EQ(file_mode(dir / "rules.yjf"), 0600);
}

TEST_F(Zdc, Preload) {
  write_file(dir / "rules.xml", kRules);
  ASSERT_EQ(zdc("-r -c rules.xml -o base.yjf").status, 0);
  const std::string base = read_file(dir / "base.yjf");

  write_file(dir / "preload.yjf", base);
  RunResult r = zdc("-r -c rules.xml -o merged.yjf");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("config size " + std::to_string(base.size()) + " mini size "), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir / "merged.yjf"), base);

  struct Case {
    const char *what;
    std::string file;
    const char *message;
  } cases[] = {
      {"other revision",
       std::string("\0\0\x13\xc4", 4) + base.substr(4, 4) + std::string("\0\0\0\x0d", 4) + base.substr(12),
       "revision missmatch info=13.6.0.5211:rev=5060 expecting=12.6.0.5211:rev=5059\n"},
      {"damaged", base.substr(0, 9000) + "x" + base.substr(9001), "corrupted preload file - ignored\n"},
      {"bad end", base.substr(0, base.size() - 1) + "x", "bad trailing magic"},
      {"short", base.substr(0, 100), "error reading preload file - ignored\n"},
  };
  for (const Case &c : cases) {
    write_file(dir / "preload.yjf", c.file);
    r = zdc("-r -c rules.xml -o out.yjf");
    EXPECT_EQ(r.status, 0) << c.what << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
  }
  run(dir.path, "rm preload.yjf");
  r = zdc("-r -c rules.xml -o out.yjf");
  EXPECT_NE(r.out.find("can't open preload file - ignored ./preload.yjf\n"), std::string::npos) << r.out;
}

// The caller's own descriptor as the input: standard input or descriptor N
// of a pipe the caller holds is read as it is (what it reads is what the
// caller opened); a file named by path is read only when it is regular.
TEST_F(Zdc, InputFromTheCallersOwnDescriptor) {
  write_file(dir / "rules.xml", kRules);
  ASSERT_EQ(zdc("-r -c rules.xml -o file.yjf").status, 0);
  const std::string image = read_file(dir / "file.yjf");
  struct Case {
    const char *what;
    std::string cmd;  // the zdc command line, for a prefix that feeds it
    int status;
    const char *err;  // in standard error, or null
  } cases[] = {
      {"standard input, a pipe", "cat rules.xml | " + shell_quote(kZdc) + " -r -c /dev/stdin -o out.yjf", 0, nullptr},
      {"descriptor 7, a pipe", "cat rules.xml | " + shell_quote(kZdc) + " -r -c /dev/fd/7 -o out.yjf 7<&0 0</dev/null",
       0, nullptr},
      {"descriptor 7, a file", shell_quote(kZdc) + " -r -c /dev/fd/7 -o out.yjf 7<rules.xml", 0, nullptr},
      {"descriptor 7, a directory", shell_quote(kZdc) + " -r -c /dev/fd/7 -o out.yjf 7<.", 1,
       "Error reading input data:\n/dev/fd/7: Is a directory\n"},
      {"a FIFO by its name", "mkfifo fifo.xml && " + shell_quote(kZdc) + " -r -c fifo.xml -o out.yjf", 1,
       "not reading fifo.xml: not a regular file\ncan't open fifo.xml\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    run(dir.path, "rm -f out.yjf fifo.xml");
    RunResult r = run(dir.path, c.cmd);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      EXPECT_FALSE(file_exists(dir / "out.yjf"));
      continue;
    }
    EXPECT_EQ(read_file(dir / "out.yjf"), image);
  }
}

// Names the 1024-byte limit would cut: a preload name that does not fit is
// ignored as a preload that cannot be opened (a cut name could be another
// file: the directory itself, or "preload" beside the rules), and an
// output name made from the input's that does not fit ends the run (cut,
// it could be the input itself).
TEST_F(Zdc, NamesLongerThanTheirLimit) {
  write_file(dir / "rules.xml", kRules);
  ASSERT_EQ(zdc("-r -c rules.xml -o base.yjf").status, 0);
  const std::string base = read_file(dir / "base.yjf");
  // A directory whose path is n bytes long, below the test's own.
  auto dir_of = [&](size_t n) {
    std::string p = dir.path + "/";
    while (p.size() < n) {
      size_t part = std::min<size_t>(200, n - p.size());
      if (n - p.size() - part == 1) part--;  // never a last part of one "/"
      p += std::string(part, 'd');
      if (p.size() < n) p += "/";
    }
    run("/", "mkdir -p " + shell_quote(p));
    return p;
  };
  struct Case {
    size_t len;           // of the rules' directory
    const char *cut;      // where a cut preload name ends in it, or null
    bool merged;          // the preload is merged
    bool default_output;  // the default output name fits
  } cases[] = {
      {1022, "/", false, false},         // cut to the directory itself
      {1015, "/preload", false, false},  // cut to another file's name
      {1012, "/preload.yj", false, true},
      {1011, nullptr, true, true},  // "<dir>/preload.yjf" is 1023 bytes
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.len);
    const std::string d = dir_of(c.len);
    ASSERT_EQ(d.size(), c.len);
    write_file(d + "/rules.xml", kRules);
    write_file(d + "/preload.yjf", base);
    if (c.cut && std::string(c.cut) != "/") write_file(d + c.cut, base);
    RunResult r = zdc("-r -c " + shell_quote(d + "/rules.xml") + " -o out.yjf");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("config size "), c.merged ? 0 : std::string::npos) << r.out;
    if (!c.merged) {
      const std::string cut = (d + "/preload.yjf").substr(0, 1023);
      EXPECT_NE(r.out.find("can't open preload file - ignored " + cut + "\n"), std::string::npos) << r.out;
      EXPECT_EQ(cut, d + c.cut);
    }
    Decoded dec;
    decode_file(dir / "out.yjf", &dec);
    EXPECT_TRUE(dec.root) << dec.err;

    r = zdc("-r -c " + shell_quote(d + "/rules.xml"));
    if (c.default_output) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(file_exists(d + "/rules.yjf"));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("can't open " + d + "/rules.yjf for writing: File name too long\n"), std::string::npos)
          << r.err;
      EXPECT_EQ(read_file(d + "/rules.xml"), kRules);
    }
  }
}

// A damaged mini part ends the run, even when the digest covers the damage:
// the mid mark rewritten by the stand-alone decoder, its digest recomputed.
TEST_F(Zdc, PreloadWithDamagedMiniPartEndsTheRun) {
  write_file(dir / "rules.xml", kRules);
  ASSERT_EQ(zdc("-r -c rules.xml -o base.yjf").status, 0);
  RunResult c = run(dir.path, std::string(YJF_DECODE) + " --set-mid acfeedad base.yjf preload.yjf");
  ASSERT_EQ(c.status, 0) << c.err;
  Decoded d;
  decode_file(dir / "preload.yjf", &d);
  EXPECT_NE(d.err.find("no mid mark"), std::string::npos) << "the decoder sees the damage: " << d.err;

  RunResult r = zdc("-r -c rules.xml -o out.yjf");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("config size "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("bad trailing mini magic acfeedad, corrupt blob\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("corrupted preload file"), std::string::npos) << r.err;
  EXPECT_FALSE(file_exists(dir / "out.yjf"));
}

// A preload that another user could have written is refused, as the
// daemon refuses such ini files; the run ends without an output.
TEST_F(Zdc, UntrustedPreloadIsRefused) {
  write_file(dir / "rules.xml", kRules);
  ASSERT_EQ(zdc("-r -c rules.xml -o base.yjf").status, 0);
  const std::string base = read_file(dir / "base.yjf");
  struct Case {
    const char *what;
    int mode;
    int owner;  // -1: the caller
    const char *why;
  } cases[] = {
      {"writable by others", 0646, -1, "writable by group or others (mode 0646)"},
      {"writable by the group", 0660, -1, "writable by group or others (mode 0660)"},
      {"another owner", 0644, 65534, "not owned by root or the caller (owner 65534)"},
  };
  for (const Case &c : cases) {
    if (c.owner >= 0 && geteuid() != 0) continue;  // needs chown
    write_file(dir / "preload.yjf", base, c.mode);
    if (c.owner >= 0) {
      ASSERT_EQ(chown((dir / "preload.yjf").c_str(), uid_t(c.owner), gid_t(-1)), 0);
    }
    RunResult r = zdc("-r -c rules.xml -o out.yjf");
    EXPECT_EQ(r.status, 1) << c.what << r.err;
    EXPECT_NE(r.err.find(std::string("Refuse preload file ./preload.yjf: ") + c.why + "\n"), std::string::npos)
        << c.what << "\n"
        << r.err;
    EXPECT_EQ(r.out.find("config size"), std::string::npos) << c.what;
    EXPECT_FALSE(file_exists(dir / "out.yjf")) << c.what;
    unlink((dir / "preload.yjf").c_str());
  }
  // A FIFO in its place is no preload and never waits for a writer.
  run(dir.path, "mkfifo preload.yjf");
  RunResult r = zdc("-r -c rules.xml -o out.yjf");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("error reading preload file - ignored\n"), std::string::npos) << r.err;
}

// The preload beside root's input is reached through a link only as the
// output would be: a link that a user made for the test could have put
// there, to root's own private compiled file, is refused and the run ends,
// wherever it stands; root's own link in a directory only root writes, or
// in a sticky one, is followed.
TEST_F(Zdc, PreloadThroughAnotherUsersLink) {
  TestUser user;
  std::string why;
  if (!make_user(&user, "zdcp", &why)) GTEST_SKIP() << why;
  ASSERT_EQ(chmod(dir.path.c_str(), 0711), 0);
  write_file(dir / "rules.xml", kRules);
  ASSERT_EQ(zdc("-r -c rules.xml -o base.yjf").status, 0);
  run(dir.path, "mkdir -m 0700 private && mv base.yjf private/root.yjf && chmod 0600 private/root.yjf");
  struct Case {
    const char *what;
    const char *dir_mode;
    bool by_user;  // the user plants the link, else root
    bool merged;
  } cases[] = {
      {"another user's link, sticky directory", "1777", true, false},
      {"another user's link, world-writable directory", "0777", true, false},
      // Anyone may have put a link of the caller's into a sticky directory
      // under that name (a second name of it, or one moved from elsewhere).
      {"the caller's link, sticky directory", "1777", false, false},
      {"another user's link, directory only root writes", "0755", true, false},
      {"root's link, directory only root writes", "0755", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    run(dir.path, std::string("rm -rf in out.yjf && mkdir -m 0777 in && cp rules.xml in/ && chmod 0644 in/rules.xml"));
    if (c.by_user) {
      RunResult p = run_as(user, dir / "in", "ln -s ../private/root.yjf preload.yjf");
      ASSERT_EQ(p.status, 0) << p.err;
    } else {
      ASSERT_EQ(symlink("../private/root.yjf", (dir / "in/preload.yjf").c_str()), 0);
    }
    ASSERT_EQ(chmod((dir / "in").c_str(), mode_t(std::stoi(c.dir_mode, nullptr, 8))), 0);
    RunResult r = zdc("-r -c in/rules.xml -o out.yjf");
    if (c.merged) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("config size "), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string who = c.by_user ? " (user " + std::to_string(user.uid) + ")" : "";
    EXPECT_NE(r.err.find("Refuse preload file in/preload.yjf: a link on the way could have been put there by someone "
                         "who owns neither it nor what it leads to" +
                         who + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("config size"), std::string::npos) << r.out;
    EXPECT_FALSE(file_exists(dir / "out.yjf"));
  }
}

// A preload whose counts break what the parse state can hold is refused:
// too many application types, or a variable count that the next variable
// would take past the int it is kept in.
TEST_F(Zdc, PreloadOutOfBoundsIsIgnored) {
  struct Case {
    const char *what;
    uint32_t napptypes;
    uint32_t nvars;
  } cases[] = {{"application types", 300, 0}, {"variable slots", 2, 0x7fffffffu}};
  run(dir.path, "mkdir in");
  write_file(
      dir / "in/rules.xml",
      "<fset><SystemSetting name=\"agentPort\" value=\"4118\"/><conType name=\"a\" zdm_id=\"5\" tcp=\"1\" port=\"80\">"
      "<var name=\"a:x\" scope=\"connection\"/></conType></fset>\n");
  for (const Case &c : cases) {
    zdx_config cfg;
    ASSERT_EQ(compile_xml("<fset/>", &cfg), 0);
    zdx_tagblock *t = cfg.tag;
    t->napptypes = c.napptypes;
    for (uint32_t **a : {&t->apptype_first, &t->apptype_nfilters, &t->apptype_nvars}) {
      free(*a);
      *a = static_cast<uint32_t *>(calloc(c.napptypes, 4));
    }
    t->apptype_nvars[1] = c.nvars;
    std::string bytes = write_config(&cfg);
    ASSERT_FALSE(bytes.empty());
    write_file(dir / "in/preload.yjf", bytes);
    RunResult r = zdc("-r -c in/rules.xml");
    EXPECT_EQ(r.status, 0) << c.what << r.err;
    EXPECT_NE(r.err.find("corrupted preload file - ignored\n"), std::string::npos) << c.what << r.err;
    Decoded d;
    decode_file(dir / "in/rules.yjf", &d);
    ASSERT_TRUE(d.root) << d.err;
    EXPECT_EQ(d.num("tag.napptypes"), 2) << c.what;
    EXPECT_EQ(d.num("tag.apptype_nvars.1"), 1) << c.what;
  }
}

// A realistic packet engine: every record and entry as the stand-alone
// decoder reads them, the same bytes from the enciphered form, and a load
// through the device stand-in.
TEST_F(Zdc, PacketEngineEndToEnd) {
  const std::string fixture = std::string(ZD_TEST_SOURCE_DIR) + "/tests/filter/zdc/fixtures/packet_engine.xml";
  ASSERT_EQ(run(dir.path, "xmllint --noout " + shell_quote(fixture)).status, 0);
  run(dir.path, "cp " + shell_quote(fixture) + " rules.xml");
  RunResult r = zdc("-r -c rules.xml");
  ASSERT_EQ(r.status, 0) << r.err;
  Decoded d;
  decode_file(dir / "rules.yjf", &d);
  ASSERT_TRUE(d.root) << d.err;

  // Two micro tables: all interfaces, and the one of interface 2.
  EXPECT_EQ(d.num("header.nmicro"), 2);
  EXPECT_EQ(d.num("header.ifmap.2"), 1);
  EXPECT_EQ(d.num("header.ifmap.1"), 0);
  auto bits = [&](const std::string &path) {
    std::vector<long> v;
    const cJSON *a = d.at(path);
    for (int i = 0; a && i < cJSON_GetArraySize(a); i++) v.push_back(long(cJSON_GetArrayItem(a, i)->valuedouble));
    return v;
  };
  EXPECT_EQ(bits("micro_in.0.tcp"), std::vector<long>{22});
  EXPECT_EQ(bits("micro_in.1.tcp"), std::vector<long>{22}) << "table 0 is in every interface table";
  EXPECT_EQ(bits("micro_out.1.proto"), (std::vector<long>{0, 47}));
  EXPECT_TRUE(bits("micro_out.0.proto").empty());
  EXPECT_TRUE(bits("micro_in.0.udp").empty());

  // Block counts.
  auto count = [&](const std::string &path) { return cJSON_GetArraySize(d.at(path)); };
  EXPECT_EQ(count("pkt.pfilters"), 16);  // 4 of the user, 12 built in
  EXPECT_EQ(count("pkt.schedules"), 3);  // entry 0 and two schedules
  EXPECT_EQ(count("pkt.ipaddrs"), 4);
  EXPECT_EQ(count("pkt.ipranges"), 2);
  EXPECT_EQ(count("pkt.macs"), 2);
  EXPECT_EQ(count("pkt.users"), 2);
  EXPECT_EQ(count("pkt.ifcfgs"), 3);
  EXPECT_EQ(d.num("header.nlogrules"), 4);
  EXPECT_EQ(d.num("header.settings.90"), 1) << "firewall on";

  // Entries.
  auto str = [&](const std::string &path) {
    const cJSON *n = d.at(path);
    return n && cJSON_IsString(n) ? std::string(n->valuestring) : std::string("<none>");
  };
  EXPECT_EQ(str("pkt.ipaddrs.0.a") + "/" + str("pkt.ipaddrs.0.b"), "0a000000/ff000000");
  EXPECT_EQ(str("pkt.ipaddrs.1.a") + "/" + str("pkt.ipaddrs.1.b"), "ac100000/fff00000");
  EXPECT_EQ(str("pkt.ipaddrs.2.a"), std::string(32, '0'));
  EXPECT_EQ(str("pkt.ipaddrs.3.b"), std::string(16, 'f') + std::string(16, '0'));
  EXPECT_EQ(str("pkt.ipranges.0.a") + "-" + str("pkt.ipranges.0.b"), "c0a80101-c0a80109");
  EXPECT_EQ(str("pkt.ipranges.1.a"), "fe800000000000000000000000000001");
  EXPECT_EQ(str("pkt.macs.1"), "aabbccddeeff");
  EXPECT_EQ(str("pkt.users.0.name") + " " + str("pkt.users.0.sid"), "alice 010500000000000515000000");
  EXPECT_EQ(str("pkt.users.1.sid"), "532d312d352d32312d31");
  // Hours 8 to 16 of days 0 to 4.
  std::string office;
  for (int day = 0; day < 5; day++) office += "00ff01";
  EXPECT_EQ(str("pkt.schedules.1"), office + std::string(12, '0'));
  EXPECT_EQ(str("pkt.schedules.2"), std::string(42, 'f')) << "a uniform schedule is filed as written";

  // Filters by id: the user's four.
  auto filter = [&](long id) {
    for (int i = 0; i < count("pkt.pfilters"); i++)
      if (d.num("pkt.pfilters." + std::to_string(i) + ".id") == id &&
          !(d.num("pkt.pfilters." + std::to_string(i) + ".flags") & 0x8))
        return "pkt.pfilters." + std::to_string(i) + ".";
    return std::string("none.");
  };
  std::string deny = filter(30), ssh6 = filter(31), bypass = filter(32), gre = filter(33);
  EXPECT_EQ(d.num(deny + "action"), 0);
  EXPECT_EQ(d.num(deny + "priority"), 0);
  EXPECT_EQ(d.num(deny + "schedule"), 1);
  EXPECT_EQ(d.num(deny + "flags"), 0x600);
  EXPECT_EQ(d.num(deny + "src.addr_count"), 2);
  EXPECT_EQ(d.num(deny + "src.range_count"), 1);
  EXPECT_EQ(d.num(deny + "src.mac_count"), 2);
  EXPECT_EQ(d.num(deny + "dst.port_count"), 3);
  EXPECT_EQ(d.num(deny + "luser_count"), 2);
  EXPECT_EQ(d.num(ssh6 + "frametype"), 0x86DD);
  EXPECT_EQ(d.num(ssh6 + "action"), 2);
  EXPECT_EQ(d.num(ssh6 + "schedule"), 0) << "uniform schedule";
  EXPECT_EQ(d.num(ssh6 + "src.addr_first"), 2);
  EXPECT_EQ(d.num(ssh6 + "src.range_first"), 1);
  EXPECT_EQ(d.num(ssh6 + "tcp_flags"), 2);
  EXPECT_EQ(d.num(ssh6 + "flags"), 0x6600);
  EXPECT_EQ(d.num(bypass + "action"), 4);
  EXPECT_EQ(d.num(bypass + "priority"), 4);
  EXPECT_EQ(d.num(gre + "interfaces"), 4);
  EXPECT_EQ(d.num(gre + "protocol"), 47);
  // The built-ins: agent and manager ports each with their mirror, ARP both
  // ways, DNS out (the global configuration keeps UDP inspection on), DHCP
  // for IPv4 and IPv6 both ways, ICMP fragmentation needed.
  std::map<std::string, int> kinds;
  for (int i = 0; i < count("pkt.pfilters"); i++) {
    std::string at = "pkt.pfilters." + std::to_string(i) + ".";
    long flags = d.num(at + "flags");
    if (!(flags & 0x8)) continue;
    EXPECT_EQ(d.num(at + "type"), 1);
    EXPECT_EQ(d.num(at + "priority"), 4);
    EXPECT_EQ(d.num(at + "action"), 2);
    EXPECT_EQ(flags & 0x300, 0x100) << "type 1, logging off";
    // The destination port, else the source port.
    long port = -1;
    for (const char *side : {"src.", "dst."})
      if (d.num(at + side + "port_count") == 1)
        port = d.num("pkt.ports." + std::to_string(d.num(at + side + "port_first")) + ".0");
    std::string key = std::to_string(d.num(at + "frametype")) + "/" + std::to_string(d.num(at + "protocol")) + "/" +
                      std::to_string(port) + ((flags & 0x400) ? " in" : " out");
    kinds[key]++;
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"2048/6/4118 in", 1},
                                               {"2048/6/4118 out", 1},
                                               {"2048/6/4120 out", 1},
                                               {"2048/6/4120 in", 1},
                                               {"2054/0/-1 out", 1},
                                               {"2054/0/-1 in", 1},
                                               {"2048/17/53 out", 1},
                                               {"2048/17/67 out", 1},
                                               {"2048/17/68 in", 1},
                                               {"34525/17/547 out", 1},
                                               {"34525/17/546 in", 1},
                                               {"2048/1/-1 in", 1}}));
  // Sorted: priority, then action, highest first.
  long last_p = 1 << 20, last_a = 1 << 20;
  for (int i = 0; i < count("pkt.pfilters"); i++) {
    long p = d.num("pkt.pfilters." + std::to_string(i) + ".priority");
    long a = d.num("pkt.pfilters." + std::to_string(i) + ".action");
    EXPECT_TRUE(p < last_p || (p == last_p && a <= last_a)) << i;
    last_p = p;
    last_a = a;
  }

  // Log rules, sorted by priority: the ignore policy, the user's, two presets.
  EXPECT_EQ(d.num("logrules.0.id"), 201);
  EXPECT_EQ(d.num("logrules.0.entries.5.lo"), 123);
  EXPECT_EQ(d.num("logrules.1.id"), 20);
  EXPECT_EQ(d.num("logrules.1.memory"), 200);
  EXPECT_EQ(d.num("logrules.1.entries.0.frametype"), 2048);
  EXPECT_EQ(d.num("logrules.1.entries.0.protocol"), 6);
  EXPECT_EQ(d.num("logrules.1.entries.0.given"), 3);
  EXPECT_EQ(d.num("logrules.1.entries.1.code"), 9);
  EXPECT_EQ(d.num("logrules.1.entries.1.addr_first"), 0);
  EXPECT_EQ(d.num("logrules.1.entries.1.addr_count"), 2);
  EXPECT_EQ(d.num("logrules.1.entries.1.range_count"), 1);
  EXPECT_EQ(d.num("logrules.1.entries.1.range_first"), 0);
  EXPECT_EQ(d.num("logrules.1.entries.2.code"), 11);
  EXPECT_EQ(d.num("logrules.1.entries.2.hi"), 3);
  EXPECT_EQ(d.num("logrules.1.entries.3.lo"), 100);
  EXPECT_EQ(d.num("logrules.1.entries.3.hi"), 199);
  EXPECT_EQ(d.num("logrules.1.entries.4.code"), 18);
  EXPECT_EQ(d.num("logrules.1.entries.5.code"), 19);
  EXPECT_EQ(d.num("logrules.1.nentries"), 6);
  EXPECT_EQ(d.num("logrules.2.id"), 101);
  EXPECT_EQ(d.num("logrules.3.id"), 100);
  // The payload side is there too.
  EXPECT_EQ(cJSON_GetArraySize(d.at("tag.contypes")), 1);

  // Enciphered, the same bytes.
  encipher(dir / "rules.xml", dir / "rules.enc", kPass);
  ASSERT_EQ(zdc("-c rules.enc -o enc.yjf").status, 0);
  EXPECT_EQ(read_file(dir / "enc.yjf"), read_file(dir / "rules.yjf"));

  // Loaded through the device stand-in.
  run(dir.path, "mkdir dev");
  std::string asan =
      std::string("ASAN_OPTIONS=") +
      shell_quote(std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") + ":verify_asan_link_order=0");
  RunResult l = run(dir.path, asan + " ZDA_DEVICE_DIR=" + shell_quote(dir / "dev") + " LD_PRELOAD=" +
                                  shell_quote(ZDA_DEVICE_LIB) + " " + shell_quote(ZDFC_BIN) + " -l rules.yjf");
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(read_file(dir / "dev/config.bin"), read_file(dir / "rules.yjf"));
}

// The two immediate exits.
TEST_F(Zdc, PacketEngineExits) {
  struct Case {
    const char *xml;
    const char *err;
  } cases[] = {
      {"<fset>\n<PacketEngine><UserList id=\"1\"/></PacketEngine>\n</fset>\n",
       "2: error: User-based Firewall not enabled, should not have UserList in the rule\n"},
      {"<fset>\n<PacketEngine><LoggingPolicy id=\"1\"><Field name=\"Status\" rank=\"19\"/></LoggingPolicy>\n"
       "</PacketEngine>\n</fset>\n",
       "2: error: invalid rank\n"},
  };
  for (const Case &c : cases) {
    write_file(dir / "x.xml", c.xml);
    RunResult r = zdc("-r -c x.xml");
    EXPECT_EQ(r.status, 1) << c.xml;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("errors during parsing"), std::string::npos) << "it stops at once";
    EXPECT_FALSE(file_exists(dir / "x.yjf"));
  }
}

// Platform-1 SIDs are read two hex digits at a time, text length / 2 bytes;
// a pair that is not hexadecimal is refused. An empty SID adds no user.
TEST_F(Zdc, UserSids) {
  struct Case {
    const char *sid;
    int status;
    const char *decoded;  // the SID's bytes as the decoder reads them, or null
    const char *err;
  } cases[] = {
      {"123", 0, "12", nullptr}, {"0105", 0, "0105", nullptr},
      {"1", 0, "", nullptr},     {"0102zz", 1, nullptr, "3: error: invalid sid 0102zz\n"},
      {"", 0, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    write_file(dir / "u.xml", std::string("<fset>\n<SystemSetting name=\"userFwEnabled\" value=\"true\"/>\n") +
                                  "<PacketEngine><UserList id=\"5\"><User platform=\"1\" name=\"bob\" sid=\"" + c.sid +
                                  "\"/></UserList></PacketEngine>\n</fset>\n");
    RunResult r = zdc("-r -c u.xml -o u.yjf");
    EXPECT_EQ(r.status, c.status) << c.sid << "\n" << r.err;
    if (c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.sid << "\n" << r.err;
    }
    if (c.status != 0) {
      EXPECT_FALSE(file_exists(dir / "u.yjf")) << c.sid;
      continue;
    }
    EXPECT_EQ(r.err.find("error"), std::string::npos) << c.sid << "\n" << r.err;
    Decoded d;
    decode_file(dir / "u.yjf", &d);
    ASSERT_TRUE(d.root) << d.err;
    const cJSON *users = d.at("pkt.users");
    ASSERT_TRUE(cJSON_IsArray(users)) << c.sid;
    if (!c.decoded) {
      EXPECT_EQ(cJSON_GetArraySize(users), 0) << c.sid;
      continue;
    }
    ASSERT_EQ(cJSON_GetArraySize(users), 1) << c.sid;
    EXPECT_STREQ(cJSON_GetStringValue(d.at("pkt.users.0.name")), "bob");
    EXPECT_STREQ(cJSON_GetStringValue(d.at("pkt.users.0.sid")), c.decoded) << c.sid;
    unlink((dir / "u.yjf").c_str());
  }
}

// A field entry index above 19 ends the run at once, whether an explicit
// rank or the count of fields without one reaches it; nineteen fields fill
// the rule.
TEST_F(Zdc, LogPolicyFieldIndexes) {
  auto policy = [](int fields, const char *attrs, const char *rank) {
    std::string x = std::string("<fset>\n<PacketEngine><LoggingPolicy id=\"1\"") + attrs + ">\n";
    for (int k = 0; k < fields; k++) x += "<Field name=\"Status\"" + std::string(rank) + "/>\n";
    return x + "</LoggingPolicy></PacketEngine>\n</fset>\n";
  };
  struct Case {
    const char *what;
    std::string xml;
    int line;  // of the field that is refused, 0 when it compiles
  } cases[] = {
      {"20 fields", policy(20, "", ""), 22},
      {"21 fields", policy(21, "", ""), 22},
      {"25 fields", policy(25, "", ""), 22},
      {"rank 19", policy(1, "", " rank=\"19\""), 3},
      // A rank is read as every number attribute is: leading digits,
      // 0x hexadecimal, saturating when too long.
      {"rank 25x", policy(1, "", " rank=\"25x\""), 3},
      {"rank 0x14", policy(1, "", " rank=\"0x14\""), 3},
      {"rank of twenty digits", policy(1, "", " rank=\"99999999999999999999\""), 3},
      {"19 fields, bypass", policy(19, " bypass=\"true\"", ""), 0},
  };
  for (const Case &c : cases) {
    write_file(dir / "l.xml", c.xml);
    RunResult r = zdc("-r -c l.xml -o l.yjf");
    EXPECT_EQ(r.err.find("MAX FIELD LIMIT"), std::string::npos) << c.what << "\n" << r.err;
    if (c.line) {
      EXPECT_EQ(r.status, 1) << c.what;
      EXPECT_EQ(count_of(r.err, "error:"), 1) << c.what << "\n" << r.err;
      EXPECT_NE(r.err.find(std::to_string(c.line) + ": error: invalid rank\n"), std::string::npos) << c.what << "\n"
                                                                                                   << r.err;
      EXPECT_EQ(r.err.find("errors during parsing"), std::string::npos) << c.what << ": it stops at once";
      EXPECT_FALSE(file_exists(dir / "l.yjf")) << c.what;
      continue;
    }
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
    Decoded d;
    decode_file(dir / "l.yjf", &d);
    ASSERT_TRUE(d.root) << d.err;
    EXPECT_EQ(d.num("logrules.0.nentries"), 20) << c.what;
    EXPECT_EQ(d.num("logrules.0.entries.19.code"), 6) << c.what;
  }
}

}  // namespace
