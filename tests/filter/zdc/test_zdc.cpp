// The zdc program, run as a subprocess.
#include <gtest/gtest.h>

#include <cstdlib>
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
    std::string cmd = "{ printf 'Salted__'; printf '" + salt_octal + "'; openssl enc -aes-256-cbc -K " + key +
                      " -iv " + iv + " -nosalt -in " + shell_quote(plain) + "; } > " + shell_quote(out);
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
  RunResult r = run(dir.path, "ZDC_PASSPHRASE_FILE=" + shell_quote(dir / "none") + " " + shell_quote(kZdc) +
                                  " -c rules.enc");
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
  EXPECT_EQ(run(dir.path, "ls -a | grep -c zdc").out, "0\n") << "no temporary file left";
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
      {"other revision", std::string("\0\0\x13\xc4", 4) + base.substr(4, 4) + std::string("\0\0\0\x0d", 4) +
                             base.substr(12),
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
  write_file(dir / "in/rules.xml",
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

}  // namespace
