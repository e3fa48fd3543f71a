// The core's cipher against python3-cryptography, its refusals and the
// key file's checks; hex helpers.
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>
#include <wx/mstream.h>

#include "test_support.h"
#include "zda_core/crypto.h"
#include "zda_core/zda_core_testing.h"

using namespace ZdaCore;

namespace {

// An empty stream skips the copy and gives an empty string, which is the value the failure tests
// compare against.
std::string Bytes(wxMemoryOutputStream &m) {
  std::string s(m.GetLength(), '\0');
  if (!s.empty()) m.CopyTo(&s[0], s.size());
  return s;
}

bool Encrypt(const std::string &plain, std::string *out) {
  // The cipher call wipes the buffer it is given, so it works on a copy and the caller's plain
  // text stays usable for comparison.
  std::string buf = plain;
  wxMemoryOutputStream m;
  // An empty text goes in as a null pointer with length 0, so the zero-byte case also covers a
  // null input.
  bool ok = Crypt_SymmKeyOp_and_Cleanse(true, false, 2, buf.empty() ? nullptr : &buf[0], buf.size(), m);
  *out = Bytes(m);
  return ok;
}

// The output is copied out whether or not the call succeeded, which lets a test check that a
// refused input left nothing behind.
bool Decrypt(const std::string &cipher, std::string *out) {
  wxMemoryInputStream in(cipher.data(), cipher.size());
  wxMemoryOutputStream m;
  bool ok = Crypt_SymmKeyOp(false, false, 2, in, m);
  *out = Bytes(m);
  return ok;
}

class Crypto : public ::testing::Test {
 protected:
  // Also called by hand for each row of the key file test, so it must build a sound key file from
  // nothing. The key bytes run 1, 8, 15 up to 31 * 7 + 1 = 218, so all 32 differ and none is zero.
  void SetUp() override {
    key_ = dir_.Path("k");
    std::string k;
    for (int i = 0; i < 32; ++i) k += static_cast<char>(i * 7 + 1);
    WriteFile(key_, k, 0600);
    chmod(key_.c_str(), 0600);
    Testing::SetKeyFile(key_.c_str());
  }
  // Members are destroyed only after TearDown, so the hook is reset while the path string it was
  // given still exists.
  void TearDown() override { Testing::SetKeyFile(nullptr); }
  TempDir dir_;
  std::string key_;
  wxLogNull quiet_;
};

}  // namespace

TEST_F(Crypto, RoundTripsOfZeroOneAnd4096Bytes) {
  for (size_t n : {0u, 1u, 4096u}) {
    std::string plain;
    // 31 is odd, so the products modulo 256 run through all byte values, NUL included, within the
    // 4096 bytes.
    for (size_t i = 0; i < n; ++i) plain += static_cast<char>(i * 31);
    std::string c, p;
    ASSERT_TRUE(Encrypt(plain, &c));
    // One leading byte, a 12-byte IV, as many cipher bytes as plain ones and a 16-byte tag: an
    // empty text gives 29 bytes, one byte gives 30.
    ASSERT_EQ(c.size(), 1 + 12 + n + 16);
    EXPECT_EQ(c[0], 1);
    ASSERT_TRUE(Decrypt(c, &p));
    EXPECT_EQ(p, plain);
  }
  std::string a, b;
  ASSERT_TRUE(Encrypt("same", &a));
  ASSERT_TRUE(Encrypt("same", &b));
  EXPECT_NE(a, b);  // a fresh IV each time
}

TEST_F(Crypto, TamperedShortOrForeignInputFailsAndWritesNothing) {
  std::string c, p;
  ASSERT_TRUE(Encrypt("secret text", &c));
  // The 11-byte text makes 40 bytes, and one bit is flipped in each in turn, so the leading byte,
  // IV, cipher text and tag are all covered.
  for (size_t i = 0; i < c.size(); ++i) {
    std::string t = c;
    t[i] ^= 0x40;
    EXPECT_FALSE(Decrypt(t, &p)) << i;
    EXPECT_EQ(p, "");
  }
  // 28 bytes is one less than the 29 that even an empty text needs.
  EXPECT_FALSE(Decrypt(c.substr(0, 28), &p));
  EXPECT_FALSE(Decrypt("", &p));
  EXPECT_EQ(p, "");

  wxMemoryInputStream in(c.data(), c.size());
  wxMemoryOutputStream m;
  EXPECT_FALSE(Crypt_SymmKeyOp(false, false, 1, in, m));
  // The first attempt may have moved its stream, so the second gets a new one. Both write to the
  // same output, which must still be empty after them.
  wxMemoryInputStream in2(c.data(), c.size());
  EXPECT_FALSE(Crypt_SymmKeyOp(false, true, 2, in2, m));
  EXPECT_EQ(m.GetLength(), 0u);

  // Another key opens nothing.
  std::string other(32, 'x');
  // The path set in SetUp stays the same and only the content changes, so the failure below
  // requires the new content to be seen by the next call.
  WriteFile(key_, other, 0600);
  EXPECT_FALSE(Decrypt(c, &p));
  EXPECT_EQ(p, "");
}

TEST_F(Crypto, CleanseWipesTheInputAlsoOnFailure) {
  char buf[] = "plain password";
  wxMemoryOutputStream m;
  // The length leaves out the terminating NUL, so 14 bytes are handed over and the loop checks
  // exactly those 14.
  EXPECT_TRUE(Crypt_SymmKeyOp_and_Cleanse(true, false, 2, buf, sizeof buf - 1, m));
  for (size_t i = 0; i + 1 < sizeof buf; ++i) EXPECT_EQ(buf[i], 0);
  char buf2[] = "plain password";
  EXPECT_FALSE(Crypt_SymmKeyOp_and_Cleanse(true, false, 3, buf2, sizeof buf2 - 1, m));
  for (size_t i = 0; i + 1 < sizeof buf2; ++i) EXPECT_EQ(buf2[i], 0);
}

TEST_F(Crypto, UnsoundKeyFilesFailEveryCallWithALogLine) {
  std::string good = ReadFile(key_);
  struct Row {
    const char *what;
    std::function<void()> make;
  } rows[] = {
      {"missing", [&] { unlink(key_.c_str()); }},
      {"31 bytes", [&] { WriteFile(key_, good.substr(0, 31), 0600); }},
      {"33 bytes", [&] { WriteFile(key_, good + "x", 0600); }},
      {"open to group", [&] { chmod(key_.c_str(), 0640); }},
      {"open to others", [&] { chmod(key_.c_str(), 0604); }},
      {"a symbolic link",
       [&] {
         // The link's target has sound content and a sound mode, so the link itself is the only
         // reason left to refuse.
         WriteFile(key_ + ".real", good, 0600);
         chmod((key_ + ".real").c_str(), 0600);
         unlink(key_.c_str());
         symlink((key_ + ".real").c_str(), key_.c_str());
       }},
      {"a directory",
       [&] {
         unlink(key_.c_str());
         mkdir(key_.c_str(), 0700);
       }},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    std::string c;
    // Proves that the fresh key file works and yields a cipher text that would decrypt, so the
    // failures after make() come from the change alone.
    ASSERT_TRUE(Encrypt("x", &c));
    r.make();
    zdtest::LogCatcher log;
    std::string out;
    EXPECT_FALSE(Encrypt("x", &out));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(Decrypt(c, &out));
    EXPECT_TRUE(log.Has("key file")) << (log.lines.empty() ? "" : log.lines[0]);
    // Whichever call does not fit the kind of file simply fails; together they clear the path so
    // that the next SetUp can write a regular file there.
    rmdir(key_.c_str());
    unlink(key_.c_str());
  }
}

TEST_F(Crypto, InteroperatesWithPythonAesGcm) {
  std::string c;
  ASSERT_TRUE(Encrypt("from the core \xE2\x82\xAC", &c));
  WriteFile(dir_.Path("c.bin"), c);
  // Python checks the layout independently: byte 0 is 1, bytes 1 to 12 are the IV, and the rest is
  // cipher text with its tag, without associated data. It then writes a message in the same layout
  // for the core to open. A failed assert makes the exit status nonzero.
  std::string py =
      "import sys,os\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "d=sys.argv[1]; k=open(d+'/k','rb').read(); g=AESGCM(k)\n"
      "c=open(d+'/c.bin','rb').read(); assert c[0]==1\n"
      "p=g.decrypt(c[1:13],c[13:],None)\n"
      "assert p=='from the core \\u20ac'.encode(), p\n"
      "iv=os.urandom(12)\n"
      "open(d+'/p.bin','wb').write(b'\\x01'+iv+g.encrypt(iv,b'from python',None))\n";
  WriteFile(dir_.Path("x.py"), py);
  ASSERT_EQ(zdtest::Run("python3 '" + dir_.Path("x.py") + "' '" + dir_.path + "'"), 0);
  std::string p;
  ASSERT_TRUE(Decrypt(ReadFile(dir_.Path("p.bin")), &p));
  EXPECT_EQ(p, "from python");
}

TEST_F(Crypto, ThreadsEncryptAndDecryptAtOnce) {
  std::vector<std::thread> ts;
  // Threads only count failures, atomically; the one check is made after all of them are joined.
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string plain = "thread " + std::to_string(t) + " " + std::to_string(i), c, p;
        if (!Encrypt(plain, &c) || !Decrypt(c, &p) || p != plain) ++bad;
      }
    });
  for (std::thread &t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Hex, LowerCaseOutAndStrictIn) {
  const unsigned char b[] = {0x00, 0x9f, 0xAB, 0xff};
  EXPECT_EQ(toHexString(b, 4, false), "009fabff");
  EXPECT_EQ(toHexString(b, 4, true), "009FABFF");
  wxMemoryBuffer m;
  m.AppendData(b, 4);
  EXPECT_EQ(toHexString(m, false), "009fabff");
  wxMemoryBuffer back;
  ASSERT_TRUE(fromHexString("009FabfF", back));
  ASSERT_EQ(back.GetDataLen(), 4u);
  EXPECT_EQ(memcmp(back.GetData(), b, 4), 0);
  for (const char *bad : {"0", "abc", "0g", "zz", " 0", "0x00", "-1"}) {
    wxMemoryBuffer o;
    // The byte put in beforehand shows that a refused text leaves the buffer as it was, neither
    // cleared nor partly filled.
    o.AppendByte(7);
    EXPECT_FALSE(fromHexString(bad, o)) << bad;
    EXPECT_EQ(o.GetDataLen(), 1u);
  }
  wxMemoryBuffer e;
  EXPECT_TRUE(fromHexString("", e));
  EXPECT_EQ(e.GetDataLen(), 0u);
}
