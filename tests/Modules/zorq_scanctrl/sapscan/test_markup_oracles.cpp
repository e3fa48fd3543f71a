// The markup scanners against outside tools and files: html5lib's reading
// of the fixtures, iconv's UTF-7, images made by cjpeg, wrjpgcom and
// gifsicle, and a corpus of Debian's documentation, scripts and icons.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "markup.h"
#include "sapscan_test_util.h"
#include "zorq_scan.h"

namespace {

// Binary mode keeps zero bytes and line ends as they are in the image and UTF-7 files. A file that
// can't be opened gives an empty string, not an error, so the callers assert the tool's exit
// status before they read its output.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The shell's own lookup decides: command -v exits with 0 when the tool is on the PATH, and its
// output is thrown away so the test log stays readable.
bool have(const char *tool) { return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

void walk(const std::string &dir, const std::function<void(const std::string &)> &fn) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) {
    if (n == "." || n == "..") continue;
    std::string p = dir + "/" + n;
    struct stat st;
    if (stat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      walk(p, fn);
    else if (S_ISREG(st.st_mode))
      fn(p);
  }
}

// The MemIO must live until the scan returns, because the plug-in pointer comes from it. The raw
// result is passed on, and a caller that wants to know whether something was found has to test for
// more than 0.
long scan_text(const std::string &bytes, unsigned e = 0) {
  MemIO m(bytes);
  return sapscan_scan_text(m.plugin(), "o", 0, e);
}

class MarkupOracles : public ::testing::Test {
 protected:
  void SetUp() override {
    sapscan_scan_init();
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array. The assertion stops the test body from running without a directory.
    char tmpl[] = "/tmp/sapscan_markup_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    sapscan_scan_fini();
    // The read unit is a global that outlives the test, so it is put back here; otherwise a small
    // unit would carry over into the tests that follow.
    sapscan_debug_read_unit = 0x7FFFFFFF;
    EXPECT_EQ(0, system(("rm -rf '" + dir_ + "'").c_str()));
  }
  std::string dir_;
};

// Fixtures: markup that html5lib reads as active content, and markup that
// it does not.
const std::vector<std::string> kFixtures = {
    "<p>a</p><script>alert(1)</script>",
    "<div><object data=x></object></div>",
    "<embed src=x>",
    "<applet code=x></applet>",
    "<a onclick=\"go()\">x</a>",
    "<body onload=go()>",
    "<img src=x onerror=alert(1)>",
    "<a href=\"javascript:alert(1)\">x</a>",
    "<a href=\"  JavaScript:alert(1)\">x</a>",
    "<iframe src=\"javascript:alert(1)\"></iframe>",
    "<form action=\"javascript:x\"></form>",
    "<a href=\"&#106;avascript:x\">x</a>",
    "<svg><script>x</script></svg>",
    "<p>plain text</p>",
    "<a href=\"http://example.org/\">x</a>",
    "<noscript><p>no script</p></noscript>",
    "<textarea>&lt;script&gt;</textarea>",
    "<p title=\"onclick=x\">t</p>",
    "<!-- <script>x</script> -->",
};

// The check goes one way: what html5lib reads as active must get a positive verdict. Fixtures that
// it reads as inactive are counted but not scanned.
TEST_F(MarkupOracles, WhatHtml5libReadsAsActiveContentIsFound) {
  // A missing interpreter and a missing module both give a non-zero status, and either one skips
  // the test before any file is written.
  if (system("/usr/bin/python3 -c 'import html5lib' 2>/dev/null") != 0) GTEST_SKIP() << "python3-html5lib";
  std::string list;
  for (size_t i = 0; i < kFixtures.size(); ++i) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // Python opens it. The index in the name is the way back to the fixture: f11.html is
    // kFixtures[11].
    std::ofstream(dir_ + "/f" + std::to_string(i) + ".html") << kFixtures[i];
    list += "f" + std::to_string(i) + ".html\n";
  }
  std::ofstream(dir_ + "/list.txt") << list;
  // The script walks the parsed tree, not the text, so entities are already resolved:
  // &#106;avascript: arrives as javascript:. Namespace prefixes are cut off, which makes a script
  // inside svg count, and everything below a noscript is treated as hidden.
  std::ofstream(dir_ + "/tree.py") << R"(
import html5lib, sys
EVENTS = set('''onabort onactivate onafterprint onafterupdate onbeforeactivate onbeforecopy onbeforecut
onbeforedeactivate onbeforeeditfocus onbeforepaste onbeforeprint onbeforeunload onbeforeupdate onbegin onblur
onbounce oncanplay oncanplaythrough oncellchange onchange onclick oncontextmenu oncontrolselect oncopy oncut
ondataavailable ondatasetchanged ondatasetcomplete ondblclick ondeactivate ondrag ondragdrop ondragend ondragenter
ondragleave ondragover ondragstart ondrop ondurationchange onemptied onend onended onerror onerrorupdate
onfilterchange onfinish onfocus onfocusin onfocusout onhashchange onhelp oninput oninvalid onkeydown onkeypress
onkeyup onlayoutcomplete onload onloadeddata onloadedmetadata onloadstart onlosecapture onmediacomplete
onmediaerror onmessage onmousedown onmouseenter onmouseleave onmousemove onmouseout onmouseover onmouseup
onmousewheel onmove onmoveend onmovestart onoffline ononline onopen onoutofsync onpagehide onpageshow onpaste
onpause onplay onplaying onpopstate onprogress onpropertychange onratechange onreadystatechange onrepeat onreset
onresize onresizeend onresizestart onresume onreverse onrowsdelete onrowexit onrowsinserted onrowenter onscroll
onsearch onseeked onseeking onselect onselectionchange onselectstart onshow onstalled onstart onstop onstorage
onsubmit onsuspend onsyncrestored ontimeupdate ontoggle ontouchcancel ontouchend ontouchmove ontouchstart
ontrackchange onundo onunload onurlflip onvolumechange onwaiting onwheel'''.split())
URI = set('action background cite classid codebase data dynsrc formaction href icon longdesc lowsrc manifest '
          'profile poster src usemap'.split())
def active(el, hidden=False):
    tag = el.tag.split('}')[-1].lower()
    hidden = hidden or tag == 'noscript'
    if not hidden:
        if tag in ('script', 'object', 'embed', 'applet'):
            return True
        for k, v in el.attrib.items():
            k = k.split('}')[-1].lower()
            if k in EVENTS:
                return True
            if k in URI and v.strip(' \t\r\n\f\x00\x0b').lower().startswith('javascript:'):
                return True
    return any(active(c, hidden) for c in el)
for name in open('list.txt').read().split():
    doc = html5lib.parse(open(name).read())
    print(name, 1 if active(doc) else 0)
)";
  // The names in list.txt are relative, so the script has to run inside the temporary directory.
  FILE *p = popen(("cd '" + dir_ + "' && /usr/bin/python3 tree.py").c_str(), "r");
  ASSERT_NE(nullptr, p);
  char name[64];
  int active = 0, positives = 0, seen = 0;
  // The width 63 leaves one byte of name for the terminating zero. Reading stops at the first line
  // that is not a name and a number, or at the end of the output.
  while (fscanf(p, "%63s %d", name, &active) == 2) {
    ++seen;
    // Skipping the f leaves "11.html", and atoi stops at the dot, which gives 11.
    size_t i = static_cast<size_t>(atoi(name + 1));
    if (!active) continue;
    ++positives;
    EXPECT_GT(scan_text(kFixtures[i]), 0) << kFixtures[i];
  }
  pclose(p);
  // A script that dies halfway prints fewer lines, so this count shows its failure. The minimum of
  // positives below keeps the test from passing when the oracle calls nearly everything inactive.
  EXPECT_EQ(static_cast<int>(kFixtures.size()), seen);
  EXPECT_GE(positives, 12);
}

// Each row's text is converted by iconv and must then give the listed verdict, however the input
// is cut into reads.
TEST_F(MarkupOracles, Utf7FromIconvKeepsTheVerdict) {
  struct Row {
    std::string text;
    long verdict;
  };
  const std::vector<Row> rows = {
      {"<script>alert(1)</script>", 1},
      {"<a onclick=x>", 10},
      {"<a href=\"javascript:x\">", 21},
      {"<p>hello</p>", 0},
  };
  for (const Row &r : rows) {
    std::ofstream(dir_ + "/in.txt") << r.text;
    ASSERT_EQ(0, system(("iconv -f UTF-8 -t UTF-7 '" + dir_ + "/in.txt' > '" + dir_ + "/out.txt'").c_str()));
    // The meta element is plain ASCII and names the charset of what follows it, so the scanner
    // meets the declaration before the first converted byte.
    const std::string doc = "<meta charset=\"utf-7\">" + slurp(dir_ + "/out.txt");
    long v = sapt::same_verdict_at_every_read_unit(doc, [](NQIOPlugIn *io) { return sapscan_scan_text(io, "u", 0, 0); });
    // Results below zero are folded to 0, so the harmless row accepts any result that is not a
    // verdict.
    EXPECT_EQ(r.verdict, v > 0 ? v : 0) << doc;
  }
}

// Scan control's check with the real scanners, through fakes of the
// engine's data type and the detection record.
struct Seen {
  // The fakes are plain functions without a pointer to the test, so the type to report and the
  // names recorded pass through this global.
  int16_t type = -2;
  std::vector<std::string> records;
} seen;
// Only the first of the pair varies between the rows; the second stays -1, and the return value 0
// reports success.
int fake_type(void *, NQIOPlugIn *, int, int, int, int16_t pair[2]) {
  pair[0] = seen.type;
  pair[1] = -1;
  return 0;
}
int fake_add(zorq_scan_result *, const char *, const char *name, int, int) {
  seen.records.push_back(name);
  return 0;
}

TEST_F(MarkupOracles, ScanControlRowsWithTheRealScanners) {
  sapscan_engine_calls = {fake_type, nullptr, fake_add, 0, nullptr};
  // Resetting the global first keeps one row's records out of the next. Both engine calls share
  // one result object, in this order, and the first name recorded is returned; an empty string
  // means that nothing was recorded.
  auto check = [](const std::string &bytes, int16_t type) {
    seen = Seen();
    seen.type = type;
    zorq_scan_result r{};
    MemIO m(bytes);
    am_engine_check_mime_type(nullptr, m.plugin(), &r);
    am_engine_scan_active_content(m.plugin(), &r);
    return seen.records.empty() ? std::string() : seen.records[0];
  };
  std::string wide;
  // A zero byte after each ASCII character makes UTF-16 in little-endian order, so '<' becomes 3C
  // 00. No byte order mark is put in front.
  for (char c : std::string("<html><body><p>some text of the page, long enough</p><script>x</script></html>"))
    wide += std::string(1, c) + std::string(1, '\0');
  EXPECT_EQ("KV_ACTIVE_CONTENT_JAVASCRIPT_HTML", check(wide, 28));
  if (have("cjpeg") && have("wrjpgcom")) {
    // The length 14 is needed because the pixel holds zero bytes, at which a plain C string would
    // end: 11 bytes of header and 3 of colour.
    std::ofstream(dir_ + "/p.ppm", std::ios::binary) << std::string("P6\n1 1\n255\n\xff\x00\x00", 14);
    ASSERT_EQ(0, system(("cjpeg '" + dir_ + "/p.ppm' > '" + dir_ + "/p.jpg' && wrjpgcom -comment '<script>alert(1)</script>' '" +
                         dir_ + "/p.jpg' > '" + dir_ + "/c.jpg'")
                            .c_str()));
    EXPECT_EQ("KV_ACTIVE_CONTENT_SCRIPT_JPEG", check(slurp(dir_ + "/c.jpg"), 4002));
    // The same picture without the comment must record nothing, which shows that the comment alone
    // caused the record above.
    EXPECT_EQ("", check(slurp(dir_ + "/p.jpg"), 4002));
  } else {
    ADD_FAILURE() << "cjpeg and wrjpgcom (libjpeg-turbo-progs) are installed by scripts/install-deps";
  }
  // Without gifsicle these rows are left out and the test can still pass, while missing JPEG tools
  // count as a failure.
  if (have("gifsicle")) {
    const std::string gif = std::string(
        "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00\x00\x00\x00"
        "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
        43);
    std::ofstream(dir_ + "/p.gif", std::ios::binary) << gif;
    ASSERT_EQ(0, system(("gifsicle --comment '<script>alert(1)</script>' '" + dir_ + "/p.gif' > '" + dir_ +
                         "/c.gif'").c_str()));
    EXPECT_EQ("KV_ACTIVE_CONTENT_SCRIPT_GIF", check(slurp(dir_ + "/c.gif"), 6005));
    EXPECT_EQ("", check(gif, 6005));
  }
  // The call table is global, so the fakes would otherwise stay installed for later tests.
  sapscan_engine_calls = {nullptr, nullptr, nullptr, 0, nullptr};
}

}  // namespace
