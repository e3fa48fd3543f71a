// The markup scanners through the real driver: one table per family of
// (input, verdict), every row at read units 1, 3, 64 and 4032 and with short
// reads; ASCII rows also in UTF-16LE and UTF-16BE, with and without a
// byte-order mark.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "markup.h"
#include "sapscan_test_util.h"

namespace {

using sapt::enc;

struct Row {
  std::string text;
  long verdict;  // > 0 found (the token), 0 none
};

class Markup : public ::testing::Test {
 protected:
  void SetUp() override { sapscan_scan_init(); }
  void TearDown() override {
    sapscan_scan_fini();
    sapscan_debug_read_unit = 0x7FFFFFFF;
  }
  static long scan(const std::string &bytes, unsigned e) {
    SCOPED_TRACE(bytes);
    return sapt::same_verdict_at_every_read_unit(bytes,
                                                 [e](NQIOPlugIn *io) { return sapscan_scan_text(io, "m", 0, e); });
  }
  // Every row, in the three encodings; UTF-16 also behind a byte-order mark.
  static void run(const std::vector<Row> &rows, bool wide = true) {
    for (const Row &r : rows) {
      const long want = r.verdict;
      EXPECT_EQ(want, scan(r.text, 0) > 0 ? scan(r.text, 0) : 0) << "8-bit: " << r.text;
      if (!wide) continue;
      for (unsigned e : {1u, 2u}) {
        const std::string bom = e == 1 ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
        long v = scan(enc(r.text, e), e);
        EXPECT_EQ(want, v > 0 ? v : 0) << "enc " << e << ": " << r.text;
        v = scan(bom + enc(r.text, e), e);
        EXPECT_EQ(want, v > 0 ? v : 0) << "enc " << e << " with BOM: " << r.text;
      }
    }
  }
};

TEST_F(Markup, TextTagAndCommentStates) {
  run({
      {"<p>hi</p><script>alert(1)</script>", 1},
      {"<script src=x>", 1},
      {"<script/>", 1},
      {"<scripts>", 0},
      {"<script", 0},  // cut at the end: no finding
      {"text <applet code=x>", 2},
      {"<object data=x>", 3},
      {"<EMBED src=x>", 4},
      {"<noscript><script>x</script></noscript>", 0},
      {"<noscript><p></noscript><script>", 1},
      {"<!-- <script> -->", 0},
      {"<!-- <script>", 1},  // an unclosed comment: the comment fork's verdict stands
      {"<!-- x --> <script>", 1},
      {"<textarea><script></textarea>", 0},
      {"<textarea><script></textarea><script>", 1},
      {"<title><script></title>", 0},
      {"<style>body { color: red }</style>", 0},
      {"<style>p { width: expression(alert(1)) }</style>", 42},
      {"<iframe><script></iframe>", 0},
      {"<iframe>x</iframe><object>", 3},
      {"<![endif]--> <script>", 1},
      {"<!DOCTYPE html><html><body>ok</body></html>", 0},
      {"a < b and c > d", 0},
      {"<?xml version=\"1.0\"?><root/>", 0},
      {"<xsl:element name=\"script\">", 1},
      {"<xsl:element name=\"%\">", 38},
      {"<xsl:element name=\"div\">", 0},
      {"<xsl:attribute name=\"onclick\">x</xsl:attribute>", 10},
      {"<xsl:attribute name=\"style\">", 40},
  });
}

TEST_F(Markup, IeModeAndRightContexts) {
  run({
      {std::string("<scr\0ipt>alert(1)</script>", 26), 1},  // only the IE-mode fork sees it
      {std::string("<p\0 onclick=x>", 14), 10},
      {std::string("<div\0>text", 10), 0},
      {"<!--[if IE]><script>x</script><![endif]-->", 1},
      {"<![if !IE]><script>x</script><![endif]>", 1},
      {"<a href='x >text <script>", 1},  // the open-quote fork reads on
      {"<a href='x'>text", 0},
      // Nested conditional blocks: the inner one is read shown and hidden too.
      {"<!--[if a]><!--[if b]><script>x</script><![endif]--><![endif]-->", 1},
      {"<!--[if a]><p><![endif]--><!--[if b]><script>x</script><![endif]-->", 1},
      {"<![if a]><![if b]><script>x</script><![endif]><![endif]>", 1},
      {"<![if a]><a <![endif]><![if b]><a <![endif]><![if c]><script>", 1},
  });
}

TEST_F(Markup, TagAndAttributeStates) {
  run({
      {"<a onclick=x>", 10},
      {"<a ONCLICK = 'x'>", 10},
      {"<a onclickx=1>", 0},
      {"<a onclick", 0},
      {"<body onload=go()>", 10},
      {"<a href=\"javascript:alert(1)\">", 21},
      {"<a href=\"  javascript:alert(1)\">", 21},
      {"<a href=\"&#106;avascript:x\">", 21},
      {"<a href=\"jav&#x09;ascript:x\">", 21},
      {"<a href=vbscript:x>", 22},
      {"<a href=\"http://example.org/\">", 0},
      {"<?xml-stylesheet href=\"https://example.org/s.xsl\"?>", 20},
      {"<p style=\"width: expression(alert(1))\">", 42},
      {"<p style=\"color: red\">", 0},
      {"<iframe srcdoc=\"&lt;script&gt;x\">", 1},
      {"<div srcdoc=\"&lt;script&gt;x\">", 0},
      {"<iframe srcdoc=\"<b&#11;>x<script>\">", 1},
      {"<img src=x title=\"a > b\">", 0},
      {"<meta http-equiv=refresh content=\"0;url=javascript:alert(1)\">", 21},
      {"<meta content=\"0; URL='javascript:x'\">", 21},
      {"<meta content=\"javascript:x\">", 21},
      {"<meta content=\"0;url=http://example.org\">", 0},
  });
}

TEST_F(Markup, UriAndDataUris) {
  run({
      {"<a href=\"\tjavascript:x\">", 21},
      {"<a href=\"JavaScript:x\">", 21},
      {"<a href=\"javascript\">", 0},
      {"<a href=\"data:text/html,%3Cscript%3E\">", 1},
      {"<a href=\"data:image/png;base64,PHNjcmlwdD4=\">", 1},  // "<script>"
      {"<a href=\"data:text/html;base64,PHA+aGk8L3A+\">", 0},  // "<p>hi</p>"
      {"<a href=\"data:text/html;charset=utf-16be;base64,ADwAcwBjAHIAaQBwAHQAPg==\">", 1},
      {"<a href=\"data:,x\">", 0},
      // Decoded text too short to tell its encoding is still scanned at the
      // end of the value: as 8-bit text, or as the UTF-16 it turns out to be.
      {"<a href=\"data:,%3Cembed%3E\">", 4},
      {"<a href=\"data:,%3C%00s%00c%00r%00i%00p%00t%00%3E%00\">", 1},
      {"<a href=data:text/html;base64,PGVtYmVkPg==>", 4},
      {"<p style=\"background:url(data:,%3Cembed%3E)\">", 4},
      {"<meta content=\"0;url=data:,%3Cscript%3E\">", 1},
  });
}

TEST_F(Markup, Css) {
  run({
      {"<p style=\"x: EXPRESSION(1)\">", 42},
      {"<p style=\"x: expression (1)\">", 0},
      {"<p style=\"x: exp/**/ression(1)\">", 42},
      {"<p style=\"content: '/*'; x: expression(1)\">", 42},
      {"<p style=\"background: url('javascript:x')\">", 21},
      {"<p style=\"background: url(java%73cript:x)\">", 21},
      {"<p style=\"background: url(a.png) javascript:x\">", 0},
      {"<p style=\"background: xurl(javascript:x)\">", 21},
      {"<p style=\"x: &#101;xpression(1)\">", 42},
      {"<p style=\"x: e\\78pression(1)\">", 0},
      {"<style>/* a */ p { x: expr/* b */ession(1) }</style>", 42},
  });
}

TEST_F(Markup, ServerScript) {
  run({
      {"<p><% Response.Write(1) %>", 5},
      {"<p><% no end", 0},
      {"<p><% x = \"%>\" ' %>\n %>", 5},
      {"<p><% // %> \n y %>", 5},
      {"<p><% /* %> */ %>", 5},
      {"<p><% remark %> \n y %>", 5},
      {"<p><% \"\\\"%>\" %>", 5},
      {"<p><% \x01 %>", 0},
      {"<p><?php echo 1; ?>", 6},
      {"<p><% \"<?php\" %>", 6},
      {"<p><%-- x --%> y %>", 5},
      {"<p><%", 0},
  }, false);
}

TEST_F(Markup, XslNamesAndMetaCharset) {
  run({
      {"<xsl:element name=\"SCRIPT\">", 1},
      {"<xsl:element name=\"scripted\">", 1},
      {"<xsl:element name=\"?php\">", 39},
      {"<xsl:attribute name=\"onclickx\">", 0},
      {"<xsl:attribute name=\"href\">javascript:x</xsl:attribute>", 21},
      {"<xsl:attribute name=\"srcdoc\">&lt;script&gt;</xsl:attribute>", 1},
      {"<meta content=\"text/html; charset=utf-8\"><p>", 0},
  });
}

TEST_F(Markup, Utf7Charset) {
  // A UTF-7 charset declared in ASCII: the rest is read as UTF-7 too.
  const std::vector<Row> rows = {
      {"<meta charset=\"utf-7\">+ADw-script+AD4-", 1},
      {"<meta content=\"text/html; charset=UTF-7\">+ADw-a href=+ACI-javascript:x+ACI-+AD4-", 21},
      {"<meta charset=\"utf-8\">+ADw-script+AD4-", 0},
  };
  run(rows, false);
}

TEST_F(Markup, Regressions) {
  // After an xsl:attribute named href, long text does not fill the root
  // buffer: the script tag after it is read.
  EXPECT_EQ(1, scan("<xsl:attribute name=\"href\">x</xsl:attribute>" + std::string(5000, 'a') + "<script>", 0));
  // A 20-zero numeric reference for 'j', split between two reads at every
  // offset.
  const std::string value = "<a href=\"&#00000000000000000000106;avascript:x\">";
  for (size_t split = 1; split < value.size(); ++split) {
    MemIO m(value);
    m.read_caps = {static_cast<uint32_t>(split), 4032};
    EXPECT_EQ(21, sapscan_scan_text(m.plugin(), "m", 0, 0)) << split;
  }
  // In an IE-mode fork: a backquoted value, an unquoted one, then a
  // NUL-split script tag.
  EXPECT_EQ(1, scan(std::string("<p\0 a=`x` b=y><scr\0ipt>", 24), 0));
  // An xml-stylesheet naming an existing file with a script: nothing it names
  // is read.
  char tmpl[] = "/tmp/sapscan_xsl_XXXXXX";
  ASSERT_NE(-1, mkstemp(tmpl));
  FILE *f = fopen(tmpl, "w");
  fputs("<script>alert(1)</script>", f);
  fclose(f);
  EXPECT_EQ(0, scan(std::string("<?xml-stylesheet type=\"text/xsl\" href=\"") + tmpl + "\"?><doc/>", 0));
  unlink(tmpl);
}

TEST_F(Markup, ValuesAndCommentsReadTheSameAtEveryReadUnit) {
  run({
      {"<t href=tyle=javascript:", 0},  // a value that did not begin with a scheme stays passed over
      {"<a href=\"http://x/javascript:y\">", 0},
      {"<style>/***/expression(", 42},  // a '*' held at a read boundary before another '*'
      {"<p style=\"a:b/****/;c:expression(1)\">", 42},
  });
}

// Random mixtures of the markup's tokens: no crash or sanitizer report, and
// whether something is found does not depend on the read unit.
TEST_F(Markup, RandomMarkupFindsTheSameAtEveryReadUnit) {
  const std::vector<std::string> tokens = {
      "<", ">", "<!--", "-->", "<script", std::string(1, '\0'), "'", "\"", "`", "=", " ", "onclick", "href=",
      "javascript:", "data:", "&#", "&#0000000000000106;", "style=", "expression(", "url(", "<%", "%>", "<?php",
      "<![endif]-->", "<!--[if IE]>", "<![if", "<noscript>", "</noscript>", "<iframe srcdoc=", "<meta charset=utf-7>",
      "+ADw-", "<xsl:attribute name=", "</xsl:attribute>", "a", "bc", "\n", "/*", "*/", "\v", "<title>", "</title>",
      "<style>", "</style>", "<?xml-stylesheet href=", "base64,", "PHNjcmlwdD4=", "<p", "<a"};
  std::mt19937 rng(1219);
  for (int n = 0; n < 150; ++n) {
    std::string doc;
    for (int i = static_cast<int>(rng() % 300); i > 0; --i) doc += tokens[rng() % tokens.size()];
    long first = -1;
    for (int unit : {4032, 64, 3, 1}) {
      sapscan_debug_read_unit = unit;
      MemIO m(doc);
      long found = sapscan_scan_text(m.plugin(), "r", 0, 0) > 0 ? 1 : 0;
      if (first < 0) first = found;
      EXPECT_EQ(first, found) << "read unit " << unit << ": " << doc;
    }
  }
}

TEST_F(Markup, ConditionalCommentsDoNotPileUp) {
  std::string text;
  for (int i = 0; i < 70; ++i) text += "<!--[if IE]><p>x</p><![endif]-->\n";
  EXPECT_EQ(1, scan(text + "<script>", 0));
}

// Unclosed or nested conditional blocks, read in the IE-mode fork (made at
// the first "<![if" or "<!--[if"), open one cond fork at most: the tree
// never fills, and what the root finds after them is found.
TEST_F(Markup, UnclosedConditionalBlocksOpenOneForkEach) {
  auto times = [](const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string nul(1, '\0');
  const std::string reveal = nul + times("<![if x]>", 62), hidden = nul + times("<!--[if x]>", 62) + "<![endif]-->",
                    chained = nul + times("<![if x]><a <![endif]>", 40);
  run({
      {"<!-- <script>", 1},
      {reveal + "<!-- <script>", 1},
      {reveal + "<p a=\"x><script>", 1},
      {hidden + "<!-- <script>", 1},
      {hidden + "<p a=\"x><script>", 1},
      {chained + "<!-- <script>", 1},
      {chained + "<p a=\"x><script>", 1},
      {times("<![if x]>", 63) + "<p>", 0},
      {reveal + "<!-- <script> -->", 0},
  });
  struct Case {
    std::string text, fork;
  };
  // One cond fork for all the blocks, or (chained) one at a time.
  for (const Case &c : {Case{reveal, "Forked cond reveal stream"}, Case{hidden, "Forked cond hidden stream"},
                        Case{chained, ""}}) {
    sapt::LogCapture log;
    MemIO m(c.text + "<!-- <script>");
    EXPECT_EQ(1, sapscan_scan_text(m.plugin(), "m", 0, 0));
    if (!c.fork.empty()) {
      EXPECT_EQ(1u, log.count(c.fork)) << c.fork;
    }
    EXPECT_EQ(0u, log.count("refused"));
  }
}

// The XSLT hook hands the document's name and its xml-stylesheet reference
// ("#": the document itself) to the transform; what the transform writes to
// its sinks is scanned. The default transform does nothing.
struct Recorded {
  std::vector<std::string> calls;
  std::string output;  // what the transform writes to its sinks
};
Recorded g_recorded;

int recording_transform(const char *stylesheet, const char *document, xslt_sink_t *sink, xslt_result_fn_t result,
                        xslt_final_fn_t final_fn) {
  g_recorded.calls.push_back(std::string(stylesheet) + " " + document);
  const std::string out = enc(g_recorded.output, sink->encoding);
  if (!out.empty()) result(sapt::u8(out), out.size(), sink);
  final_fn(sink);
  return 0;
}

TEST_F(Markup, XsltHookHandsTheReferenceToTheTransform) {
  const std::string self = "<?xml-stylesheet type=\"text/xsl\" href=\"#\"?><xsl:attribute name=\"x\">t<p>x</p>";
  const std::string other = "<?xml-stylesheet href=\"&#115;tyle.xsl\"?><xsl:attribute name=\"x\">t<p>x</p>";
  struct Case {
    std::string doc, output;
    long verdict;
    std::string call;
  };
  const std::vector<Case> cases = {
      {self, "", 0, "page.xml page.xml"},
      {self, "<p><script>alert(1)</script>", 1, "page.xml page.xml"},
      {other, "<a onclick=x>", 1, "page.xml style.xsl"},
      {other, "<p>plain</p>", 0, "page.xml style.xsl"},
      {"<?xml-stylesheet href=\"#\"?><p>x</p>", "<script>", 0, ""},  // no xsl:attribute text: no call
  };
  sapscan_xslt_transform = recording_transform;
  for (const Case &c : cases)
    for (unsigned e : {0u, 1u, 2u}) {
      g_recorded = Recorded{{}, c.output};
      MemIO m(enc(c.doc, e));
      long v = sapscan_scan_text(m.plugin(), "page.xml", 0, e);
      EXPECT_EQ(c.verdict, v > 0 ? v : 0) << c.doc << " enc " << e;
      EXPECT_EQ(c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call}, g_recorded.calls)
          << c.doc << " enc " << e;
    }
  sapscan_xslt_transform = xslt_transform;
  // The default: no call reaches a transform, nothing is found.
  g_recorded = Recorded{{}, "<script>"};
  MemIO m(self);
  EXPECT_EQ(0, sapscan_scan_text(m.plugin(), "page.xml", 0, 0));
  EXPECT_TRUE(g_recorded.calls.empty());
}

TEST_F(Markup, HtmlDecodeFinishesLongReferencesAndGoesOn) {
  scan_ctx_t *c = scan_new_ctx(nullptr, 128, 0);
  size_t out = 0;
  const std::string v = "&#00000000000000000000106;ava&lt;";
  EXPECT_EQ(v.size(), pre_scan_html_decode(c, sapt::u8(v), v.size(), &out, 0, 0x1));
  EXPECT_EQ("java<", std::string(reinterpret_cast<char *>(c->data_start), out));
  scan_free_ctx(c);
  c = scan_new_ctx(nullptr, 128, 0);
  const std::string tab = "ja&#9;va";
  pre_scan_html_decode(c, sapt::u8(tab), tab.size(), &out, 0, 0x3);
  EXPECT_EQ("java", std::string(reinterpret_cast<char *>(c->data_start), out));
  scan_free_ctx(c);
}

TEST_F(Markup, ManyScansAtOnceShareOnlyReadOnlyMatchers) {
  const std::vector<Row> rows = {
      {"<p onclick=x>", 10},  {"<script>", 1},  {"<a href='javascript:x'>", 21}, {"<p>text</p>", 0},
      {"<p style=\"x:expression(1)\">", 42}, {"<!-- <script>", 1}, {"<% x %>", 5},
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&rows, &wrong, t] {
      for (int round = 0; round < 20; ++round)
        for (const Row &r : rows) {
          const unsigned e = static_cast<unsigned>((t + round) % 3);
          MemIO m(enc(r.text, e));
          long v = sapscan_scan_text(m.plugin(), "t", 0, e);
          if ((v > 0 ? v : 0) != r.verdict) ++wrong;
        }
    });
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(0, wrong.load());
}

}  // namespace
