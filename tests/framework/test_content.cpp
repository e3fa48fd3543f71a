/*
 * Checks the encryption of ContentMgr for buffers and files, first by round trips and then against
 * the openssl command, and its handling of bad output names and bad settings. The tests share one
 * process-wide instance, so the fixture, and each bad-settings case, installs a test key from a
 * new temporary directory before anything else. Failures are judged by the return value together
 * with the captured log line.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "cipher_test_util.h"
#include "zorq_log.h"

namespace {

class Content : public ::testing::Test {
 protected:
  TempDir dir;
  // One instance serves all tests: a refused key in another test leaves it disabled until SetUp
  // installs a good one.
  ContentMgr *cm = ContentMgr::GetInstance();
  void SetUp() override { ASSERT_TRUE(use_test_key(dir)); }
};

// Byte i is (i * 7 + 3) mod 256: 3, 10, 17 and so on. As 7 is odd, the values repeat after 256
// bytes, not sooner, so shifted blocks show up.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

}  // namespace

TEST_F(Content, BuffersKeepTheirLengthAndRoundTrip) {
  for (size_t n : {0, 1, 15, 16, 17, 1000}) {
    std::string plain = pattern(n);
    // The 32 spare bytes give n = 0 a real buffer and let an output slightly too long show as a
    // wrong length.
    std::vector<unsigned char> enc(n + 32), dec(n + 32);
    int encLen = 0, decLen = 0;
    ASSERT_TRUE(cm->EncryptContentAES256GCM(reinterpret_cast<const unsigned char *>(plain.data()), (int)n, enc.data(),
                                            &encLen));
    EXPECT_EQ(encLen, (int)n);
    // Two empty strings would compare equal, so n = 0 is left out.
    if (n > 0) {
      EXPECT_NE(std::string(reinterpret_cast<char *>(enc.data()), n), plain);
    }
    ASSERT_TRUE(cm->DecryptContentAES256GCM(enc.data(), encLen, dec.data(), &decLen));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(dec.data()), decLen), plain) << n;
  }
}

TEST_F(Content, FilesRoundTripAndEmptyFileGivesEmptyBuffer) {
  for (size_t n : {0, 33, 5000}) {
    std::string plain = pattern(n);
    WriteFile(dir / "plain", plain);
    // From the second round on, "enc" already exists, so an ordinary file at the output's name has
    // to be accepted and replaced in full.
    ASSERT_TRUE(cm->EncryptFile(dir / "plain", dir / "enc"));
    EXPECT_EQ(ReadFile(dir / "enc").size(), n);
    ASSERT_TRUE(cm->DecryptFile(dir / "enc", dir / "dec"));
    EXPECT_EQ(ReadFile(dir / "dec"), plain);
    char *buf = nullptr;
    // Starting at -1 proves that an empty file really sets the length to 0.
    int len = -1;
    ASSERT_TRUE(cm->DecryptFileToBuffer(dir / "enc", &buf, &len));
    EXPECT_EQ(len, (int)n);
    EXPECT_EQ(std::string(buf, len), plain);
    free(buf);
  }
}

TEST_F(Content, AgreesWithAnOutsideImplementation) {
  if (!have_openssl_cli()) GTEST_SKIP() << "no openssl command";
  std::string plain = pattern(1234);
  WriteFile(dir / "plain", plain);
  ASSERT_TRUE(cm->EncryptFile(dir / "plain", dir / "ours"));
  // GCM encrypts its data in counter mode, so plain CTR can reproduce the same bytes. Comparing
  // whole files also shows that no header or tag is added.
  ASSERT_TRUE(openssl_ctr(kTestKeyHex, kTestIvHex, dir / "plain", dir / "theirs"));
  EXPECT_EQ(ReadFile(dir / "ours"), ReadFile(dir / "theirs"));
}

TEST_F(Content, FileErrorsAreReported) {
  LogCapture log;
  char *buf = nullptr;
  int len = 0;
  EXPECT_FALSE(cm->DecryptFileToBuffer(dir / "missing", &buf, &len));
  EXPECT_TRUE(log.Has("Open input file " + (dir / "missing") + " failed"));
  WriteFile(dir / "plain", "abc");
  EXPECT_FALSE(cm->EncryptFile(dir / "plain", dir / "no/such/dir"));
  EXPECT_TRUE(log.Has("Open output file " + (dir / "no/such/dir") + " failed"));

  // What stands at the output's name is never written into: a second name
  // of another file, a link, a FIFO (with a reader, so that an open would
  // not wait).
  WriteFile(dir / "other", "keep");
  ASSERT_EQ(link((dir / "other").c_str(), (dir / "second").c_str()), 0);
  ASSERT_EQ(symlink((dir / "other").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // O_NONBLOCK lets this open return at once although the FIFO has no writer.
  int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  for (const char *name : {"second", "link", "fifo"}) {
    EXPECT_FALSE(cm->EncryptFile(dir / "plain", dir / name)) << name;
    EXPECT_TRUE(log.Has("Open output file " + (dir / name) + " failed")) << name;
    EXPECT_EQ(ReadFile(dir / "other"), "keep") << name;
  }
  char byte;
  // With no writer left, read gives 0; a result of 1 would mean that a byte got through.
  EXPECT_LE(read(reader, &byte, 1), 0) << "written into the FIFO";
  close(reader);
  // A free name: a new file of the cipher's bytes, nothing left beside it.
  ASSERT_TRUE(cm->EncryptFile(dir / "plain", dir / "out"));
  EXPECT_NE(ReadFile(dir / "out"), "");
  // The leftovers looked for are names starting with ".out."; grep prints 0 when there are none,
  // and test compares that text.
  EXPECT_EQ(system(("test $(ls -a '" + dir.path + "' | grep -c '^\\.out\\.') = 0").c_str()), 0);
}

TEST(ContentKey, BadSettingsAreRefusedAndDisableTheCipher) {
  // Mode 0 means that no regular file is written. 32 bytes are 64 hex digits: 62 digits make 31
  // bytes, "00" added makes 33, and "zz" keeps the length but is not hex.
  struct Case {
    const char *what;
    std::string key;
    mode_t mode;
    const char *line;
  } cases[] = {
      {"missing", "", 0, "open failed"},
      {"short", std::string(kTestKeyHex).substr(0, 62), 0600, "expected 32 bytes"},
      {"long", std::string(kTestKeyHex) + "00", 0600, "expected 32 bytes"},
      {"not hex", std::string(kTestKeyHex).substr(0, 62) + "zz", 0600, "expected 32 bytes"},
      {"group readable", kTestKeyHex, 0640, "accessible by group or others"},
      {"world readable", kTestKeyHex, 0604, "accessible by group or others"},
      // Would block the open for ever, waiting for a writer.
      {"fifo", "", 0, "not a regular file"},
      {"link", "", 0, "open failed: symbolic link"},
  };
  ContentMgr *cm = ContentMgr::GetInstance();
  for (const Case &c : cases) {
    TempDir dir;
    // Good settings come first, so the failing encryption below shows that a bad key switches off
    // a working cipher.
    ASSERT_TRUE(use_test_key(dir));
    std::string key = dir / "badkey";
    if (c.mode) WriteFile(key, c.key, c.mode);
    if (std::string(c.what) == "fifo") {
      ASSERT_EQ(mkfifo(key.c_str(), 0600), 0);
    }
    if (std::string(c.what) == "link") {
      ASSERT_EQ(symlink((dir / "k").c_str(), key.c_str()), 0);
    }
    LogCapture log;
    EXPECT_FALSE(cm->SetKeyFiles(key, dir / "iv")) << c.what;
    EXPECT_TRUE(log.Has("Content cipher setting " + key + ": " + c.line)) << c.what;
    unsigned char out[8];
    int outLen = 0;
    EXPECT_FALSE(cm->EncryptContentAES256GCM(reinterpret_cast<const unsigned char *>("abc"), 3, out, &outLen))
        << c.what;
  }
  TempDir dir;
  WriteFile(dir / "k", kTestKeyHex, 0600);
  // Two digits fewer leave 11 bytes of the IV's 12, while the key is good, so the refusal comes
  // from the IV.
  WriteFile(dir / "iv", std::string(kTestIvHex).substr(2), 0600);
  LogCapture log;
  EXPECT_FALSE(cm->SetKeyFiles(dir / "k", dir / "iv"));
  EXPECT_TRUE(log.Has("expected 12 bytes"));
}

TEST(ContentKey, InstallationSettingsLiveUnderTheRoot) {
  std::string root = ZD_ROOT;
  EXPECT_EQ(ContentMgr::GetKeyFilePath(), root + "/opt/zd_agent/etc/zd_am_content.key");
  EXPECT_EQ(ContentMgr::GetIvFilePath(), root + "/opt/zd_agent/etc/zd_am_content.iv");
}
