// The toolkit's decoders against decoders written apart from ours: Debian's
// python3 codecs, glibc's iconv and coreutils' base64.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bt_text.h"
#include "sapscan_test_util.h"

using sapt::u8;

namespace {

// Compares the toolkit with independent programs on generated input. Each test runs a Python
// script in a fresh temporary directory; most scripts write inputs and expected results as
// matching lines of hex, which the test reads back, decodes with the bt_ function and compares one
// by one. Base64 and UTF-7 are also checked with the base64 and iconv commands, and the UTF-7
// encoder by letting Python decode its output. The scripts set their random seed, so a failure can
// be repeated. python3 must be at /usr/bin, and /tmp must be writable.
class Oracles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bt_decode_init(); }
  static void TearDownTestSuite() { bt_decode_fini(); }
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be an array of its own and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/sapscan_oracle_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  void write(const std::string &name, const std::string &data) const {
    // The stream is a temporary that closes at the end of this statement, so the data is in the
    // file before a command started afterwards reads it.
    std::ofstream(path(name), std::ios::binary) << data;
  }
  std::string read(const std::string &name) const {
    // A file that cannot be opened gives an empty string and no failure, which is why tests check
    // the number of records they read.
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Runs a python3 script with the directory as its working directory.
  void python(const std::string &script) const {
    write("s.py", script);
    std::string cmd = "cd '" + dir_ + "' && /usr/bin/python3 s.py";
    // A Python exception or failed assert ends the script with a non-zero status and is caught
    // here. The ASSERT leaves only this helper; the calling test carries on with the failure
    // recorded.
    ASSERT_EQ(0, system(cmd.c_str())) << script;
  }
  std::string dir_;
};

// One record per line: a hex string.
std::vector<std::string> hex_lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string bytes;
    // Two digits make one byte, so "6162" becomes "ab". An empty line gives an empty record, which
    // keeps the records in step with those of the other file.
    for (size_t i = 0; i + 1 < line.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    out.push_back(bytes);
  }
  return out;
}

TEST_F(Oracles, GetValueAgreesWithSurrogateEscapeDecoding) {
  // Python's surrogateescape marks a bad byte in the same way as bt_get_value, as 0xDC00 plus the
  // byte. The two differ on surrogates written in three bytes: Python rejects ED A0 80, while
  // bt_get_value returns 0xD800. The script therefore changes any byte from A0 to BF that follows
  // an ED into 9F.
  python(R"(
import random
random.seed(7)
pool = [0x41, 0x7f, 0x80, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xa0, 0xed, 0x9f, 0xef, 0xf0, 0x90, 0xf4, 0x8f, 0xf5, 0xff]
with open('in.txt', 'w') as f, open('want.txt', 'w') as g:
    for n in range(400):
        b = bytes(random.choice(pool) if random.random() < .8 else random.randrange(256) for _ in range(random.randrange(1, 24)))
        b = b.replace(b'\xed\xa0', b'\xed\x9f').replace(b'\xed\xbf', b'\xed\x9f')
        while any(b[i] == 0xed and 0xa0 <= b[i+1] <= 0xbf for i in range(len(b) - 1)):
            b = bytes(0x9f if (i > 0 and b[i-1] == 0xed and 0xa0 <= c <= 0xbf) else c for i, c in enumerate(b))
        f.write(b.hex() + '\n')
        g.write(''.join('%08x' % ord(c) for c in b.decode('utf-8', 'surrogateescape')) + '\n')
)");
  std::vector<std::string> ins = hex_lines(read("in.txt"));
  std::istringstream want(read("want.txt"));
  ASSERT_EQ(400u, ins.size());
  for (const std::string &in : ins) {
    std::string line, got;
    std::getline(want, line);
    for (size_t i = 0; i < in.size();) {
      uint32_t cp;
      size_t n = bt_get_value(u8(in) + i, in.size() - i, &cp, 0);
      // A length of 0 would keep the loop at the same place for ever, so it ends the test.
      ASSERT_GT(n, 0u);
      char buf[9];
      snprintf(buf, sizeof buf, "%08x", cp);
      got += buf;
      i += n;
    }
    EXPECT_EQ(line, got);
  }
}

TEST_F(Oracles, Base64AgreesWithPythonAndCoreutils) {
  // encodebytes breaks its output into lines, so the decoder has to pass over newlines, also in
  // the middle of the data. The script first checks that Python itself gets the data back.
  python(R"(
import base64, random
random.seed(11)
for n in range(20):
    data = bytes(random.randrange(256) for _ in range(random.randrange(0, 3000)))
    open('d%d.bin' % n, 'wb').write(data)
    open('d%d.b64' % n, 'wb').write(base64.encodebytes(data))
    assert base64.b64decode(base64.encodebytes(data)) == data
)");
  for (int n = 0; n < 20; ++n) {
    const std::string name = "d" + std::to_string(n);
    std::string cmd = "base64 -d '" + path(name + ".b64") + "' > '" + path(name + ".cu") + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
    const std::string text = read(name + ".b64"), want = read(name + ".bin");
    EXPECT_EQ(want, read(name + ".cu"));
    std::vector<uint8_t> out(want.size() + 8);
    size_t len = out.size();
    EXPECT_EQ(text.size(), bt_base64_decode(u8(text), text.size(), out.data(), &len, 0, BT_B64_FINAL));
    EXPECT_EQ(want, std::string(reinterpret_cast<char *>(out.data()), len)) << name;
    // The same text in UTF-16LE.
    const std::string wide = sapt::enc(text, 1);
    // The first call replaced len with the bytes it wrote, so the room has to be set again. The
    // output is the same bytes as before, since only the text is wide.
    len = out.size();
    bt_base64_decode(u8(wide), wide.size(), out.data(), &len, 1, BT_B64_FINAL);
    EXPECT_EQ(want, std::string(reinterpret_cast<char *>(out.data()), len)) << name;
  }
}

TEST_F(Oracles, UrlDecodeAgreesWithUnquoteToBytes) {
  // The loop trims a '%' from the last two places, because bt_url_decode holds a cut escape back
  // while Python copies it: "a%4" shrinks to "a%" and then to "a". An escape such as "%f0" must
  // come out as the raw byte F0, and unquote_to_bytes gives just that.
  python(R"(
import random, urllib.parse
random.seed(5)
alpha = 'ab%%%Z09fF<>&;:/ '
with open('in.txt', 'w') as f, open('want.txt', 'w') as g:
    for n in range(500):
        s = ''.join(random.choice(alpha) for _ in range(random.randrange(1, 30)))
        while s.endswith('%') or (len(s) > 1 and s[-2] == '%'):
            s = s[:-1] or 'a'
        f.write(s.encode().hex() + '\n')
        g.write(urllib.parse.unquote_to_bytes(s).hex() + '\n')
)");
  std::vector<std::string> ins = hex_lines(read("in.txt")), wants = hex_lines(read("want.txt"));
  ASSERT_EQ(ins.size(), wants.size());
  for (size_t i = 0; i < ins.size(); ++i) {
    uint8_t out[64];
    size_t n = sizeof out;
    EXPECT_EQ(ins[i].size(), bt_url_decode(u8(ins[i]), ins[i].size(), out, &n, 0)) << ins[i];
    EXPECT_EQ(wants[i], std::string(reinterpret_cast<char *>(out), n)) << ins[i];
  }
}

TEST_F(Oracles, Utf7AgreesWithPythonAndIconv) {
  // The texts mix direct characters, '+' and '-', other characters of the basic plane and ones
  // above it, which need surrogate pairs inside a run. The expected text is stored as UTF-16LE,
  // the form the decoder writes for encoding 1. The second set is for the encoder and stays below
  // the surrogates.
  python(R"(
import random
random.seed(3)
def text():
    out = []
    for _ in range(random.randrange(1, 40)):
        r = random.random()
        if r < .4: out.append(random.choice('abc XYZ-+.!~\\'))
        elif r < .8: out.append(chr(random.choice([random.randrange(0x80, 0xd800), random.randrange(0xe000, 0xfffe)])))
        else: out.append(chr(random.randrange(0x10000, 0x10ffff)))
    return ''.join(out)
texts = [text() for _ in range(200)]
with open('utf7.txt', 'w') as f, open('want.txt', 'w') as g, open('plain.txt', 'wb') as p:
    for t in texts:
        f.write(t.encode('utf-7').hex() + '\n')
        g.write(t.encode('utf-16-le').hex() + '\n')
        p.write(t.encode('utf-8') + b'\n')
bmp = [''.join(chr(random.randrange(0x20, 0xd7ff)) for _ in range(random.randrange(1, 30))) for _ in range(100)]
with open('bmp.txt', 'w') as f:
    for t in bmp:
        f.write(t.encode('utf-16-le').hex() + '\n')
)");
  auto decode = [](const std::string &utf7) {
    // UTF-7 text is plain ASCII, so it can be widened to UTF-16LE before decoding. The result is
    // then UTF-16LE as well and compares directly with the expected bytes.
    const std::string wide = sapt::enc(utf7, 1);
    std::vector<uint8_t> out(wide.size() * 2 + 8);
    size_t n = out.size();
    uint32_t state = BT_UTF7_FINAL;
    size_t used = bt_utf7_decode(u8(wide), wide.size(), out.data(), &n, 1, &state);
    EXPECT_EQ(wide.size(), used);
    return std::string(reinterpret_cast<char *>(out.data()), n);
  };
  std::vector<std::string> ins = hex_lines(read("utf7.txt")), wants = hex_lines(read("want.txt"));
  ASSERT_EQ(200u, ins.size());
  for (size_t i = 0; i < ins.size(); ++i) EXPECT_EQ(wants[i], decode(ins[i])) << ins[i];

  // iconv's encoder, line by line.
  std::string cmd = "iconv -f UTF-8 -t UTF-7 '" + path("plain.txt") + "' > '" + path("iconv.txt") + "'";
  ASSERT_EQ(0, system(cmd.c_str()));
  std::istringstream lines(read("iconv.txt"));
  std::string line;
  size_t i = 0;
  for (; std::getline(lines, line) && i < wants.size(); ++i) EXPECT_EQ(wants[i], decode(line)) << line << " #" << i;
  // The generated texts contain no newline, so line i of iconv's output belongs to text i. The
  // count shows that no line was lost or cut short.
  EXPECT_EQ(200u, i);

  // Our encoder's output of BMP text decodes back in Python.
  std::vector<std::string> bmp = hex_lines(read("bmp.txt"));
  std::string encoded;
  for (const std::string &w : bmp) {
    std::vector<uint8_t> out(w.size() * 4 + 8);
    size_t n = out.size();
    EXPECT_EQ(w.size(), bt_utf7_encode(u8(w), w.size(), out.data(), &n, 1, 0));
    // The encoder writes UTF-16LE like its input. Its output is ASCII, so the low byte of each
    // unit is the whole character, and the zero high bytes are left out for Python.
    for (size_t k = 0; k < n; k += 2) encoded.push_back(static_cast<char>(out[k]));
    encoded.push_back('\n');
  }
  write("ours.txt", encoded);
  // The text ends with a newline, so split leaves an empty last piece, which is dropped. A wrong
  // line fails the assert and shows both texts.
  python(R"(
ours = open('ours.txt', 'rb').read().split(b'\n')[:-1]
bmp = [bytes.fromhex(l).decode('utf-16-le') for l in open('bmp.txt').read().split()]
assert len(ours) == len(bmp)
for o, t in zip(ours, bmp):
    assert o.decode('utf-7') == t, (o, t)
)");
}

TEST_F(Oracles, HtmlDecodeAgreesWithHtmlUnescape) {
  // ordinary() stays away from code points that html.unescape replaces or drops instead of
  // decoding, such as 0x80 to 0x9F, surrogates and noncharacters. The names are limited to
  // spellings that both sides know, and each reference ends with ';'.
  python(R"(
import html, random
random.seed(9)
names = ['&amp;', '&AMP;', '&lt;', '&LT;', '&gt;', '&GT;', '&quot;', '&QUOT;', '&apos;', '&equals;', '&lpar;',
         '&rpar;', '&excl;', '&quest;', '&percnt;', '&Tab;', '&NewLine;', '&colon;', '&sol;', '&semi;', '&comma;',
         '&plus;', '&ast;', '&midast;', '&num;']
def ordinary():
    while True:
        c = random.choice([random.randrange(0x20, 0x7f), random.randrange(0xa0, 0xd800),
                           random.randrange(0xe000, 0xfdd0), random.randrange(0x10000, 0x10fffe)])
        if (c & 0xfffe) != 0xfffe:
            return c
with open('in.txt', 'w') as f, open('want.txt', 'w') as g:
    for n in range(300):
        parts = []
        for _ in range(random.randrange(1, 8)):
            r = random.random()
            if r < .4: parts.append(random.choice(names))
            elif r < .6: parts.append('&#%d;' % ordinary())
            elif r < .8: parts.append('&#x%X;' % ordinary())
            else: parts.append(random.choice(['a', 'b c', 'xyz', '\u00e9']))
        s = ''.join(parts)
        f.write(s.encode().hex() + '\n')
        g.write(html.unescape(s).encode('utf-8', 'surrogatepass').hex() + '\n')
)");
  std::vector<std::string> ins = hex_lines(read("in.txt")), wants = hex_lines(read("want.txt"));
  ASSERT_EQ(300u, ins.size());
  for (size_t i = 0; i < ins.size(); ++i) {
    // A reference is longer than the UTF-8 it stands for, as the six bytes of "&#160;" become two,
    // so room for the input's length is enough.
    std::vector<uint8_t> out(ins[i].size() + 8);
    size_t n = out.size();
    EXPECT_EQ(ins[i].size(), bt_html_decode(u8(ins[i]), ins[i].size(), out.data(), &n, 0, BT_HTML_FINAL));
    EXPECT_EQ(wants[i], std::string(reinterpret_cast<char *>(out.data()), n)) << ins[i];
  }
}

}  // namespace
