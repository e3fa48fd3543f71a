// The PDF, GIF polyglot and re-classification checks against outside tools
// on files they produce or name: qpdf and pdfinfo, gifsicle, zip and unzip,
// file(1) and Debian's documentation and icon files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sapscan.h"
#include "sapscan_test_util.h"

namespace {

// Holds the scanner's verdicts against what independent tools say about the same bytes. Each test
// gets a temporary directory from the fixture, has shell commands create or convert samples there,
// reads them back whole and passes them to the scanner from memory. The classification test also
// samples installed files, found by walking their directory trees. A file that cannot be opened
// reads as an empty string, so a test has to notice that itself, and a test skips when a tool it
// asks for is not installed.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns standard output only. A command that cannot start and one that prints nothing both give
// an empty string, and the exit status is dropped, so callers must judge by the text.
std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool have(const char *tool) { return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Names are collected and the directory closed before going deeper, so recursion holds no handles
// open. Sorting makes the order, and any sample taken by index, the same on each run.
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
    // lstat does not follow links, so linked files and directories are passed over and a link back
    // to a parent cannot cause endless recursion.
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      walk(p, fn);
    else if (S_ISREG(st.st_mode))
      fn(p);
  }
}

bool ends_with(const std::string &s, const std::string &t) {
  // The length test must come first: with s shorter than t the unsigned subtraction would wrap to
  // a huge offset.
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

class CheckOracles : public ::testing::Test {
 protected:
  void SetUp() override {
    sapscan_scan_init();
    // A writable array, since mkdtemp puts the final name in place of the X characters.
    char tmpl[] = "/tmp/sapscan_checks_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    sapscan_scan_fini();
    EXPECT_EQ(0, system(("rm -rf '" + dir_ + "'").c_str()));
  }
  // Starts from 18/-1 without an extension, so the answer rests on the bytes alone. The check
  // rewrites the pair in place.
  std::pair<int, int> classify(const std::string &bytes) {
    MemIO m(bytes);
    int t = 18, st = -1;
    sapscan_check_dtype(m.plugin(), nullptr, &t, &st);
    return {t, st};
  }
  std::string dir_;
};

TEST_F(CheckOracles, PdfScriptsWherePdfinfoPrintsJavaScript) {
  if (!have("qpdf") || !have("pdfinfo")) GTEST_SKIP() << "qpdf and poppler-utils are installed by scripts/install-deps";
  // The quoted 'EOF' keeps the shell from touching the script, which leaves two levels of escapes:
  // \\\\( in C++ is \\( in Python and \( in the PDF, a bracket inside a string. The files have no
  // cross-reference table; qpdf rebuilds it below.
  ASSERT_EQ(0, system(("cd '" + dir_ + "' && /usr/bin/python3 - <<'EOF'\n"
                                      "def pdf(name, page='', extra=''):\n"
                                      "    objs = ['<< /Type /Catalog /Pages 2 0 R %s >>' % extra,\n"
                                      "            '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',\n"
                                      "            '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] %s >>' % page,\n"
                                      "            '<< /Length 12 >>\\nstream\\napp.alert(9)\\nendstream']\n"
                                      "    out = '%PDF-1.4\\n'\n"
                                      "    for i, o in enumerate(objs, 1):\n"
                                      "        out += '%d 0 obj\\n%s\\nendobj\\n' % (i, o)\n"
                                      "    out += 'trailer\\n<< /Root 1 0 R /Size 5 >>\\n%%EOF\\n'\n"
                                      "    open(name, 'w').write(out)\n"
                                      "pdf('aa_string.pdf', '/AA << /O << /S /JavaScript /JS (app.alert\\\\(1\\\\)) >> >>')\n"
                                      "pdf('aa_hex.pdf', '/AA << /O << /S /JavaScript /JS <6170702e616c657274283229> >> >>')\n"
                                      "pdf('aa_stream.pdf', '/AA << /C << /S /JavaScript /JS 4 0 R >> >>')\n"
                                      "pdf('names.pdf', '', '/Names << /JavaScript << /Names [(x) << /S /JavaScript /JS (a\\\\(\\\\)) >>] >> >>')\n"
                                      "pdf('names_hex.pdf', '', '/Names << /JavaScript << /Names [(x) << /S /JavaScript /JS <61> >>] >> >>')\n"
                                      "pdf('uri.pdf', '', '/OpenAction << /S /URI /URI (http://example.org/JS) >>')\n"
                                      "pdf('json.pdf', '/Annots [] /JSON (x)')\n"
                                      "pdf('plain.pdf')\n"
                                      "EOF")
                          .c_str()));
  int positives = 0, negatives = 0;
  for (const char *name : {"aa_string", "aa_hex", "aa_stream", "names", "names_hex", "uri", "json", "plain"}) {
    const std::string src = dir_ + "/" + name + ".pdf", q = dir_ + "/q_" + name + ".pdf";
    // QDF form without object streams leaves the dictionaries as readable text for a scan of raw
    // bytes. The exit status is not used, because qpdf also reports a repaired file with a nonzero
    // one; the test for empty bytes catches a missing output.
    system(("qpdf --qdf --object-streams=disable '" + src + "' '" + q + "' 2>/dev/null").c_str());
    const std::string info = run("pdfinfo -js '" + q + "' 2>/dev/null");
    // The scripts in the two names files do not contain "app.alert", so pdfinfo's heading for the
    // name dictionary serves as the second sign.
    const bool has_js = info.find("app.alert") != std::string::npos || info.find("Name Dictionary") != std::string::npos;
    const std::string bytes = slurp(q);
    ASSERT_FALSE(bytes.empty()) << name;
    const long found = sapt::same_verdict_at_every_read_unit(
        bytes, [](NQIOPlugIn *io) { return sapscan_scan_pdf(io, "p", 0, 0); });
    EXPECT_EQ(has_js ? 1 : 0, found > 0 ? 1 : 0) << name << "\n" << info;
    (has_js ? positives : negatives)++;
  }
  // Fixed counts guard the comparison itself: if pdfinfo printed no scripts and the scanner found
  // none, the two would agree on each file, but positives would be 0.
  EXPECT_EQ(5, positives);
  EXPECT_EQ(3, negatives);
}

TEST_F(CheckOracles, GifarIsAGifAndAZipAtOnce) {
  if (!have("gifsicle") || !have("zip") || !have("unzip")) GTEST_SKIP() << "gifsicle, zip and unzip are needed";
  // A one-pixel GIF.
  const std::string gif = std::string(
      "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00\x00\x00\x00"
      "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
      43);
  // The temporary stream closes at the end of the statement, so the file is complete before
  // gifsicle opens it.
  std::ofstream(dir_ + "/p.gif", std::ios::binary) << gif;
  std::ofstream(dir_ + "/payload.txt") << "class Applet {}\n";
  ASSERT_EQ(0, system(("gifsicle --info '" + dir_ + "/p.gif' >/dev/null").c_str()));
  // Joining works because a GIF reader stops at the trailer byte, while a ZIP reader looks for its
  // directory from the end of the file.
  ASSERT_EQ(0, system(("cd '" + dir_ + "' && zip -q a.zip payload.txt && cat p.gif a.zip > gifar.gif").c_str()));
  ASSERT_NE(std::string::npos, run("unzip -l '" + dir_ + "/gifar.gif' 2>/dev/null").find("payload.txt"));
  ASSERT_EQ(0, system(("gifsicle --info '" + dir_ + "/gifar.gif' >/dev/null 2>&1").c_str()));
  auto scan = [](NQIOPlugIn *io) { return sapscan_scan_gifar(io, "g", 0, 0); };
  EXPECT_EQ(1, sapt::same_verdict_at_every_read_unit(slurp(dir_ + "/gifar.gif"), scan));
  // The same GIF without the archive must give 0, which ties the verdict above to the appended
  // part.
  EXPECT_EQ(0, sapt::same_verdict_at_every_read_unit(gif, scan));
}

TEST_F(CheckOracles, ClassificationOfFilesFileNames) {
  if (!have("file")) GTEST_SKIP();
  // CSV from Python's csv module, with quoted commas.
  ASSERT_EQ(0, system(("cd '" + dir_ + "' && /usr/bin/python3 -c \"import csv\n"
                                      "w = csv.writer(open('t.csv', 'w', newline=''))\n"
                                      "w.writerow(['name', 'note', 'count'])\n"
                                      "[w.writerow(['n%d' % i, 'a, b, and c', i]) for i in range(20)]\"")
                          .c_str()));
  EXPECT_EQ("text/csv\n", run("file -b --mime-type '" + dir_ + "/t.csv'"));
  // The header row has 2 commas and the data rows have 4, two of them inside quotes. Only a count
  // that leaves out quoted commas finds three fields in each row.
  EXPECT_EQ(std::make_pair(-1, 16), classify(slurp(dir_ + "/t.csv")));

  // take() picks files whose kind is known without the scanner, and ok() tells which type pairs
  // are right for them.
  struct Tree {
    const char *dir;
    const char *suffix;
    std::function<bool(const std::pair<int, int> &)> ok;
    std::function<bool(const std::string &mime, const std::string &bytes)> take;
    size_t max_files;
  };
  auto svg = [](const std::pair<int, int> &t) { return t == std::make_pair(-1, 12); };
  auto xsl = [](const std::pair<int, int> &t) { return t == std::make_pair(-1, 13); };
  // A page that file(1) calls text/html may still have an XHTML document type or begin as XML,
  // which re-classification reports as pairs of their own.
  auto markup = [](const std::pair<int, int> &t) {
    return t == std::make_pair(28, 1) || t == std::make_pair(-1, 15) || t == std::make_pair(-1, 12) ||
           t == std::make_pair(-1, 10);
  };
  const std::vector<Tree> trees = {
      {"/usr/share/icons", ".svg", svg,
       [](const std::string &mime, const std::string &) { return mime == "image/svg+xml"; }, 60},
      {"/usr/share/xml/docbook/stylesheet", ".xsl", xsl,
       [](const std::string &, const std::string &b) {
         return b.substr(0, 4096).find("<xsl:stylesheet") != std::string::npos;
       },
       60},
      {"/usr/share/doc/python3-doc/html", ".html", markup,
       [](const std::string &mime, const std::string &) { return mime == "text/html"; }, 60},
  };
  for (const Tree &t : trees) {
    std::vector<std::string> files;
    walk(t.dir, [&](const std::string &p) {
      if (ends_with(p, t.suffix)) files.push_back(p);
    });
    if (files.empty()) {
      // A missing tree fails the test but does not stop it, so the other trees are still compared.
      ADD_FAILURE() << "no " << t.suffix << " files under " << t.dir << " (scripts/install-deps installs them)";
      continue;
    }
    // A fixed sample spread over the tree.
    size_t step = files.size() / t.max_files + 1, checked = 0;
    // The step is at least 1 and keeps the sample within max_files: 600 files with a maximum of 60
    // give step 11 and 55 files, 30 files give step 1 and all of them.
    for (size_t i = 0; i < files.size(); i += step) {
      const std::string bytes = slurp(files[i]);
      std::string mime = run("file -b --mime-type '" + files[i] + "'");
      if (!mime.empty() && mime.back() == '\n') mime.pop_back();
      if (!t.take(mime, bytes)) continue;
      auto got = classify(bytes);
      EXPECT_TRUE(t.ok(got)) << files[i] << " (" << mime << ") got " << got.first << "/" << got.second;
      ++checked;
    }
    // Files that take() turns down are not counted, so this keeps the test from passing with next
    // to nothing compared.
    EXPECT_GT(checked, 5u) << t.dir;
    printf("%s: %zu files classified\n", t.dir, checked);
  }
}

}  // namespace
