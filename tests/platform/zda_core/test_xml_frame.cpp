// The XML object frame: round trips through outside parsers, presence and
// parsed marks, lists, copies, refusals and bad values.
#include <limits.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <wx/sstream.h>
#include <random>

#include "test_support.h"
#include "zda_core/core_objects.h"
#include "zda_core/zda_core_testing.h"

using namespace ZdaCore;
using zdtest::FromXml;
using zdtest::ToXml;

namespace {

// The id comes from the base class. The static name is shared with Items::ChildElementName, so the
// list looks for exactly the element name that its items write.
class Item : public CIdObject {
 public:
  wxString v;
  Item() { AddAttribute(L"v", &v, false); }
  static const wchar_t *ElementName() { return L"Item"; }
  const wchar_t *GetElementName() const override { return ElementName(); }
};

class Items : public XMLObjectList {
 public:
  const wchar_t *GetElementName() const override { return L"Items"; }
  const wchar_t *ChildElementName() const override { return Item::ElementName(); }
  XMLObject *CreateListElement() const override { return new Item; }
};

class Leaf : public XMLObject {
 public:
  int n = 0;
  Leaf() { AddAttribute(L"n", &n, 0, false); }
  const wchar_t *GetElementName() const override { return L"Leaf"; }
};

class Doc : public XMLObject {
 public:
  int i;
  long long l;
  bool b;
  bool nd;
  wxString t;
  Leaf leaf;
  Items items;
  // Attributes are registered by member address, and that same address later names them in
  // SetAttributeNull and AttributeWasParsed. The order of registration is the order of output: i,
  // l, b, nd, t, then the children Leaf and Items.
  Doc() {
    i = 7;
    AddAttribute(L"i", &i, 7, false);
    l = -1;
    AddAttribute(L"l", &l, -1, false);
    b = true;
    AddAttribute(L"b", &b, true);
    nd = false;
    AddAttribute(L"nd", &nd);
    AddAttribute(L"t", &t, false);
    AddChild(&leaf);
    AddChild(&items);
  }
  const wchar_t *GetElementName() const override { return L"Doc"; }
};

// Leaves GetElementName to the base class, to stand for a child whose name cannot be written.
class Unnamed : public XMLObject {};

// The nameless child sits between two of the same name, so the tests can see that the one behind
// it is still written and read.
class Holder : public XMLObject {
 public:
  Leaf a;
  Unnamed bad;
  Leaf c;
  Holder() {
    AddChild(&a);
    AddChild(&bad);
    AddChild(&c);
  }
  const wchar_t *GetElementName() const override { return L"Holder"; }
};

std::string Hex(const std::string &s) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  // The loop variable must be unsigned: with a signed char, byte 0xE2 would be negative and c >> 4
  // would index before the table. As it is, 0xE2 gives "e2".
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

std::string Utf8(const wxString &s) {
  wxScopedCharBuffer b = s.utf8_str();
  // Built with the length, so an embedded NUL does not cut the string short.
  return std::string(b.data(), b.length());
}

// Going through an initializer list and std::wstring keeps a zero character, which a plain wide
// literal passed as a pointer would end at.
wxString Wide(std::initializer_list<wchar_t> cs) {
  std::wstring w(cs);
  return wxString(w);
}

}  // namespace

// The members already hold values such as 7 and true, but an attribute is written only once it is
// marked present, while child elements are written in any case.
TEST(XmlFrame, FreshObjectWritesNoAttributeButEveryElement) {
  Doc d;
  EXPECT_EQ(ToXml(d), "<Doc><Leaf/><Items/></Doc>");
  EXPECT_EQ(ToXml(d, true), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Doc><Leaf/><Items/></Doc>");
  EXPECT_EQ(Utf8(d.toString(false)), ToXml(d));
  EXPECT_EQ(Utf8(d.toString(true)), ToXml(d, true));
}

// Each row: a text value, what every reader must give back (as UTF-8).
struct TextCase {
  const char *what;
  wxString value;
  std::string expect;
};

TEST(XmlFrame, TextRoundTripsThroughXmllintEtreeAndOurReader) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Each character that XML cannot carry becomes one U+FFFD, not one for a whole run: a, 1, 0x1F,
  // b gives two between the letters. Tab, line feed and carriage return must come back unchanged,
  // although a parser turns them into spaces or merges them when they stand raw in an attribute
  // value.
  std::vector<TextCase> cases = {
      {"plain", wxString("abc"), "abc"},
      {"empty", wxString(), ""},
      {"markup", wxString("a&b<c>d\"e'f"), "a&b<c>d\"e'f"},
      {"tab lf cr", wxString("1\t2\n3\r4"), "1\t2\n3\r4"},
      {"crlf kept", wxString("x\r\ny"), "x\r\ny"},
      {"nul", Wide({L'a', 0, L'b'}), "a" + fffd + "b"},
      {"c0 control", Wide({L'a', 1, 0x1f, L'b'}), "a" + fffd + fffd + "b"},
      {"lone high surrogate", Wide({L'a', 0xD800, L'b'}), "a" + fffd + "b"},
      {"lone low surrogate", Wide({0xDFFF}), fffd},
      {"fffe and ffff", Wide({0xFFFE, 0xFFFF}), fffd + fffd},
      {"above 10ffff", Wide({static_cast<wchar_t>(0x110000), L'z'}), fffd + "z"},
      {"fffd itself", Wide({0xFFFD}), fffd},
      {"emoji", Wide({0x1F600}), "\xF0\x9F\x98\x80"},
      {"10ffff", Wide({0x10FFFF}), "\xF4\x8F\xBF\xBF"},
      {"latin and cjk", Wide({0xE9, 0x4E2D}), "\xC3\xA9\xE4\xB8\xAD"},
      {"del and c1", Wide({0x7F, 0x85}), "\x7F\xC2\x85"},
  };
  TempDir dir;
  for (const TextCase &c : cases) {
    SCOPED_TRACE(c.what);
    Doc d;
    d.t = c.value;
    // Assigning the member alone would write nothing; the attribute has to be marked as not null
    // first.
    d.SetAttributeNull(&d.t, false);
    std::string xml = ToXml(d);
    std::string f = dir.Path("t.xml");
    WriteFile(f, xml);
    EXPECT_EQ(zdtest::Xmllint(f), 0) << xml;
    // The expected text travels as hex digits, so quotes, ampersands and line breaks in it cannot
    // disturb the shell command. Python compares the decoded value itself and reports through its
    // exit status.
    EXPECT_EQ(
        zdtest::Run(
            "python3 -c \"import sys,xml.etree.ElementTree as E;"
            "sys.exit(0 if E.parse(sys.argv[1]).getroot().get('t')==bytes.fromhex(sys.argv[2]).decode() else 1)\" '" +
            f + "' '" + Hex(c.expect) + "'"),
        0)
        << xml;
    Doc back;
    ASSERT_EQ(FromXml(back, xml), 0) << xml;
    EXPECT_EQ(Utf8(back.t), c.expect);
    EXPECT_TRUE(back.AttributeWasParsed(&back.t));
  }
}

TEST(XmlFrame, NumbersAndBoolsRoundTripAtTheirLimits) {
  struct Row {
    int i;
    long long l;
    bool b;
  } rows[] = {{INT_MIN, LLONG_MIN, false}, {INT_MAX, LLONG_MAX, true}, {0, 0, false}, {-1, -1, true}};
  for (const Row &r : rows) {
    Doc d;
    d.i = r.i;
    d.l = r.l;
    d.b = r.b;
    d.nd = r.b;
    // The members have different types, so each address is cast to const void * to give the
    // initializer list one element type.
    for (const void *m : {static_cast<const void *>(&d.i), static_cast<const void *>(&d.l),
                          static_cast<const void *>(&d.b), static_cast<const void *>(&d.nd)})
      d.SetAttributeNull(m, false);
    std::string xml = ToXml(d);
    EXPECT_NE(xml.find("i=\"" + std::to_string(r.i) + "\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("l=\"" + std::to_string(r.l) + "\""), std::string::npos) << xml;
    EXPECT_NE(xml.find(std::string("b=\"") + (r.b ? "true" : "false") + "\""), std::string::npos) << xml;
    Doc back;
    // 99 occurs in no row and b starts as the opposite of the expected value, so a reader that
    // left these members alone would be noticed.
    back.i = 99;
    back.b = !r.b;
    ASSERT_EQ(FromXml(back, xml), 0);
    EXPECT_EQ(back.i, r.i);
    EXPECT_EQ(back.l, r.l);
    EXPECT_EQ(back.b, r.b);
    EXPECT_EQ(back.nd, r.b);
    // Writing the object that was read gives the same text only if reading also marks the
    // attributes present.
    EXPECT_EQ(ToXml(back), xml);
  }
}

TEST(XmlFrame, BadValuesKeepTheMemberAndStayAbsent) {
  // The decimal values are one past each end of the int range, 2147483647 and -2147483648. The
  // others show that nothing is trimmed and that no trailing characters, hex, plus sign or
  // exponent is taken.
  const char *bad_ints[] = {"12abc", "", " 7", "7 ", "2147483648", "-2147483649", "0x10", "+5", "1e3", "-"};
  for (const char *v : bad_ints) {
    SCOPED_TRACE(v);
    zdtest::LogCatcher log;
    Doc d;
    // A bad value does not fail the whole reading: the result is 0, the t beside it is taken, and
    // only i keeps its default and stays unwritten.
    ASSERT_EQ(FromXml(d, std::string("<Doc i=\"") + v + "\" t=\"x\"/>"), 0);
    EXPECT_EQ(d.i, 7);
    EXPECT_FALSE(d.AttributeWasParsed(&d.i));
    EXPECT_EQ(ToXml(d), "<Doc t=\"x\"><Leaf/><Items/></Doc>");
    EXPECT_TRUE(log.Has("invalid value"));
  }
  // Case counts and blanks are not trimmed; true, false, 1 and 0 are the forms this file shows to
  // be accepted.
  const char *bad_bools[] = {"yes", "TRUE", "", "2", " 1"};
  for (const char *v : bad_bools) {
    SCOPED_TRACE(v);
    Doc d;
    wxLogNull quiet;
    ASSERT_EQ(FromXml(d, std::string("<Doc b=\"") + v + "\"/>"), 0);
    EXPECT_TRUE(d.b);
    EXPECT_FALSE(d.AttributeWasParsed(&d.b));
  }
  Doc d;
  ASSERT_EQ(FromXml(d, "<Doc l=\"9223372036854775807\" b=\"0\" nd=\"1\" i=\"-2147483648\"/>"), 0);
  EXPECT_EQ(d.l, LLONG_MAX);
  EXPECT_FALSE(d.b);
  EXPECT_TRUE(d.nd);
  EXPECT_EQ(d.i, INT_MIN);
  wxLogNull quiet;
  Doc e;
  // One more than LLONG_MAX, so l keeps the -1 from the constructor and does not wrap or stick at
  // the limit.
  ASSERT_EQ(FromXml(e, "<Doc l=\"9223372036854775808\"/>"), 0);
  EXPECT_EQ(e.l, -1);
}

TEST(XmlFrame, PresenceAndParsedMarksAreApart) {
  Doc d;
  // The unknown attribute, the loose text and the unknown element are passed over without an error
  // and do not come back on output.
  ASSERT_EQ(FromXml(d, "<Doc i=\"3\" unknown=\"u\">text<Leaf n=\"4\"/><Other a=\"1\"/></Doc>"), 0);
  EXPECT_TRUE(d.AttributeWasParsed(&d.i));
  EXPECT_FALSE(d.AttributeWasParsed(&d.t));
  EXPECT_TRUE(d.leaf.AttributeWasParsed(&d.leaf.n));
  EXPECT_EQ(d.leaf.n, 4);
  // The two marks are moved in opposite directions: i was parsed but is now absent, t was never
  // parsed but is now present. The output follows presence alone, so i vanishes and t appears
  // empty.
  d.SetAttributeNull(&d.i, true);
  d.SetAttributeNull(&d.t, false);
  EXPECT_TRUE(d.AttributeWasParsed(&d.i));
  EXPECT_FALSE(d.AttributeWasParsed(&d.t));
  EXPECT_EQ(ToXml(d), "<Doc t=\"\"><Leaf n=\"4\"/><Items/></Doc>");
  EXPECT_EQ(Utf8(d.toString(false)), ToXml(d));

  // An address that is no registration warns and changes nothing.
  zdtest::LogCatcher log;
  int stray = 0;
  d.SetAttributeNull(&stray, false);
  EXPECT_FALSE(d.AttributeWasParsed(&stray));
  EXPECT_EQ(ToXml(d), "<Doc t=\"\"><Leaf n=\"4\"/><Items/></Doc>");
  EXPECT_TRUE(log.Has("no attribute"));

  // A new reading starts with no parsed mark; presence stays as it was.
  ASSERT_EQ(FromXml(d, "<Doc/>"), 0);
  EXPECT_FALSE(d.AttributeWasParsed(&d.i));
  // The new document has no Leaf at all, yet the mark inside it is gone too, so clearing reaches
  // the whole tree and not just the elements that were met.
  EXPECT_FALSE(d.leaf.AttributeWasParsed(&d.leaf.n));
}

TEST(XmlFrame, ListChildrenInDocumentOrderAndASecondReadingReplacesThem) {
  Doc d;
  ASSERT_EQ(FromXml(d,
                    "<Doc><Items><Item id=\"3\" v=\"c\"/><Skip/><Item id=\"1\" v=\"a\"/>"
                    "<Item id=\"2\" v=\"b\"/></Items></Doc>"),
            0);
  // An assertion that ends the test, because the loop below indexes the three children directly.
  ASSERT_EQ(d.items.Children().size(), 3u);
  const char *v[] = {"c", "a", "b"};
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(static_cast<Item *>(d.items.Children()[k])->v, v[k]);
  EXPECT_EQ(ToXml(d),
            "<Doc><Leaf/><Items><Item id=\"3\" v=\"c\"/><Item id=\"1\" v=\"a\"/>"
            "<Item id=\"2\" v=\"b\"/></Items></Doc>");
  // The second document has one item where the first had three, so a leftover or an appended item
  // would show in the count.
  ASSERT_EQ(FromXml(d, "<Doc><Items><Item id=\"9\"/></Items></Doc>"), 0);
  ASSERT_EQ(d.items.Children().size(), 1u);
  EXPECT_EQ(static_cast<Item *>(d.items.Children()[0])->id, 9);
}

TEST(XmlFrame, RepeatedChildElementsGoToChildrenOfThatNameInTurn) {
  Holder h;
  // The first Leaf goes to a and the second to c, passing over the unnamed child between them; the
  // third goes back to a and overwrites its 1 with 3.
  ASSERT_EQ(FromXml(h, "<Holder><Leaf n=\"1\"/><Leaf n=\"2\"/><Leaf n=\"3\"/></Holder>"), 0);
  // The third has no child of its own left: the first one takes it.
  EXPECT_EQ(h.a.n, 3);
  EXPECT_EQ(h.c.n, 2);
  // The turn starts anew with each reading, so a single Leaf goes to a again. c has no element in
  // this document and keeps its 2.
  EXPECT_EQ(FromXml(h, "<Holder><Leaf n=\"5\"/></Holder>"), 0);
  EXPECT_EQ(h.a.n, 5);
  EXPECT_EQ(h.c.n, 2);
}

TEST(XmlFrame, CopyFromCopiesValuesMarksAndLists) {
  Doc a;
  ASSERT_EQ(
      FromXml(a, "<Doc i=\"1\" t=\"x&amp;y\"><Leaf n=\"2\"/><Items><Item id=\"5\"/><Item v=\"w\"/></Items></Doc>"), 0);
  // l is present without having been parsed, so the copy has to carry a mark that did not come
  // from a document.
  a.SetAttributeNull(&a.l, false);
  Doc b;
  // The target starts with three items and a parsed b of false. After the copy it must have the
  // source's two items, the source's unparsed b and its value true, so nothing of the old state
  // may survive.
  ASSERT_EQ(FromXml(b, "<Doc b=\"false\"><Items><Item/><Item/><Item/></Items></Doc>"), 0);
  ASSERT_EQ(b.CopyFrom(a), 0);
  EXPECT_EQ(b.toString(false), a.toString(false));
  EXPECT_TRUE(b.AttributeWasParsed(&b.i));
  EXPECT_FALSE(b.AttributeWasParsed(&b.b));
  EXPECT_TRUE(b.b);

  zdtest::LogCatcher log;
  Leaf other;
  wxString before = b.toString(false);
  // An object of another class is refused before anything changes, so the target still writes the
  // same text.
  EXPECT_NE(b.CopyFrom(other), 0);
  EXPECT_EQ(b.toString(false), before);
  EXPECT_TRUE(log.Has("CopyFrom"));
}

TEST(XmlFrame, AnUnnamedElementIsSkippedWithAWarning) {
  zdtest::LogCatcher log;
  Holder h;
  // The nonzero result reports the skipped child, while the output still holds both of its
  // neighbours and stays well formed.
  int rc = 0;
  std::string xml = ToXml(h, false, &rc);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(xml, "<Holder><Leaf/><Leaf/></Holder>");
  EXPECT_TRUE(log.Has("without a valid name"));
}

namespace {
// The root counts as the first level: Nested(3) is Doc with one a inside another, so the loops
// start at 1.
std::string Nested(int depth) {
  std::string s = "<Doc>";
  for (int k = 1; k < depth; ++k) s += "<a>";
  for (int k = 1; k < depth; ++k) s += "</a>";
  return s + "</Doc>";
}
// The root is one of the n elements, so Many(3) holds two empty a elements.
std::string Many(size_t n) {
  std::string s = "<Doc>";
  for (size_t k = 1; k < n; ++k) s += "<a/>";
  return s + "</Doc>";
}
// The root element with n attributes of their own names.
std::string Attributes(size_t n) {
  std::string s = "<Doc";
  for (size_t k = 0; k < n; ++k) s += " a" + std::to_string(k) + "=\"\"";
  return s + "/>";
}
std::string Repeated(const std::string &piece, size_t n) {
  std::string s = "<Doc>";
  for (size_t k = 0; k < n; ++k) s += piece;
  return s + "</Doc>";
}
}  // namespace

TEST(XmlFrame, RefusedDocumentsLeaveTheTreeAsItWas) {
  struct Row {
    const char *what;
    std::string doc;
    // Only true is checked against xmllint; a row marked false makes no statement about what
    // xmllint does with it.
    bool malformed;  // xmllint refuses it as well
  };
  std::vector<Row> rows = {
      {"unclosed root", "<Doc i=\"1\">", true},
      {"mismatched tag", "<Doc></Leaf>", true},
      {"truncated", "<Doc i=\"1\"><Items><Item id=\"2\"/>", true},
      {"not utf-8", "<Doc t=\"\xC3\x28\"/>", true},
      {"overlong utf-8", "<Doc t=\"\xE0\x80\xAF\"/>", true},
      {"encoded surrogate", "<Doc t=\"\xED\xA0\x80\"/>", true},
      {"second root", "<Doc/><Doc/>", true},
      {"text after root", "<Doc/>x", true},
      {"raw < in value", "<Doc t=\"a<b\"/>", true},
      {"control char in value", "<Doc t=\"a\x01\"/>", true},
      {"bare &", "<Doc t=\"a & b\"/>", true},
      {"unknown entity", "<Doc t=\"&nbsp;\"/>", true},
      {"reference to NUL", "<Doc t=\"a&#0;b\"/>", true},
      {"reference to a surrogate", "<Doc t=\"&#xD800;\"/>", true},
      {"reference above 10FFFF", "<Doc t=\"&#x110000;\"/>", true},
      {"reference to U+FFFE", "<Doc t=\"&#xFFFE;\"/>", true},
      {"bare & in text", "<Doc>a & b</Doc>", true},
      {"attribute given twice", "<Doc i=\"1\" i=\"2\"/>", true},
      {"misplaced declaration", " <?xml version=\"1.0\"?><Doc/>", true},
      {"doctype", "<!DOCTYPE Doc><Doc/>", false},
      {"entity declaration", "<!DOCTYPE Doc [<!ENTITY e \"x\">]><Doc t=\"&e;\"/>", false},
      {"latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Doc/>", false},
      {"depth 33", Nested(33), false},
      {"100001 elements", Many(100001), false},
      {"257 attributes of one element", Attributes(257), false},
      {"a million comments", Repeated("<!---->", 1000000), false},
      {"a million processing instructions", Repeated("<?p?>", 1000000), false},
      {"half a million pieces of text", Repeated("x<!---->", 500000), false},
      {"<! neither comment nor section", "<Doc><!x></Doc>", false},
      {"other root", "<Leaf n=\"1\"/>", false},
  };
  TempDir dir;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    Doc d;
    // The tree holds a value, a text and a list item before each refusal, so a partly applied
    // document would change the output.
    ASSERT_EQ(FromXml(d, "<Doc i=\"5\" t=\"kept\"><Items><Item id=\"1\"/></Items></Doc>"), 0);
    wxString before = d.toString(false);
    // Created after the first reading, so the single line expected below belongs to the refusal
    // alone.
    zdtest::LogCatcher log;
    EXPECT_NE(FromXml(d, r.doc), 0);
    EXPECT_EQ(d.toString(false), before);
    EXPECT_TRUE(d.AttributeWasParsed(&d.i));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("line"), std::string::npos) << log.lines[0];
    WriteFile(dir.Path("r.xml"), r.doc);
    if (r.malformed) {
      EXPECT_NE(zdtest::Xmllint(dir.Path("r.xml")), 0);
    }
  }
  // Limits are not refusals of their own right below them.
  Doc d;
  // These are the largest accepted sizes, each one below a refused row: 32 levels, 100000 elements
  // and 256 attributes.
  EXPECT_EQ(FromXml(d, Nested(32)), 0);
  EXPECT_EQ(FromXml(d, Many(100000)), 0);
  EXPECT_EQ(FromXml(d, Attributes(256)), 0);
  // Markup inside comments, sections, instructions and values is no
  // element of its own.
  std::string hidden = "<!-- <a/><a/> -- -> --><![CDATA[<a/>]]]><Leaf n=\"2\" x=\"/>\" y=\'>\'/>";
  // 99999 elements and the Leaf make exactly 100000, so counting even one of the hidden pieces as
  // an element would push the document over the limit.
  std::string full = Many(99999);  // and the Leaf
  // Offset 5 is just behind "<Doc>". This must come before the instruction is put in front, which
  // would shift that offset.
  full.insert(5, hidden);
  full.insert(0, "<?p <a/> ? > ?>");
  zdtest::LogCatcher log;
  EXPECT_EQ(FromXml(d, full), 0) << (log.lines.empty() ? "" : log.lines[0]);
  // A byte order mark, single quotes and a lower-case encoding name in the declaration, and a
  // comment before the root are all accepted; the references are decoded.
  EXPECT_EQ(FromXml(d, "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8'?><!-- c --><Doc t=\"&#x1F600;&lt;\"/>"), 0);
  EXPECT_EQ(Utf8(d.t), "\xF0\x9F\x98\x80<");
}

namespace {
// Endless whitespace, or a read error after some bytes.
class Endless : public wxInputStream {
 public:
  explicit Endless(bool fail) : fail_(fail) {}
  size_t served = 0;

 protected:
  size_t OnSysRead(void *buf, size_t size) override {
    // The error comes only at the first read after more than 1000 bytes were served, so the reader
    // has already taken data when it fails.
    if (fail_ && served > 1000) {
      m_lasterror = wxSTREAM_READ_ERROR;
      return 0;
    }
    memset(buf, ' ', size);
    served += size;
    return size;
  }

 private:
  bool fail_;
};
}  // namespace

TEST(XmlFrame, EmptyFailingAndOversizedStreamsAreRefused) {
  wxLogNull quiet;
  Doc d;
  EXPECT_NE(FromXml(d, ""), 0);
  Endless failing(true);
  EXPECT_NE(d.FromXML(failing, nullptr), 0);
  Endless huge(false);
  EXPECT_NE(d.FromXML(huge, nullptr), 0);
  // An endless stream must be given up after about 64 MiB; one further MiB is allowed for data
  // read ahead in blocks.
  EXPECT_LE(huge.served, (64u << 20) + (1u << 20));
}

namespace {
// How much a child's peak resident size grows, in bytes, while it reads
// doc from a memory stream (the document itself is already resident);
// *refused: whether the reading failed. -1 when the child failed.
long GrowthOfReading(const std::string &doc, bool *refused) {
  int p[2];
  if (pipe(p) != 0) return -1;
  // The peak resident size of a process never goes down, so each document is measured in a child
  // of its own; otherwise an earlier large document would hide the growth of a later one.
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    wxLog::EnableLogging(false);
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    Doc d;
    wxMemoryInputStream in(doc.data(), doc.size());
    int rc = d.FromXML(in, nullptr);
    getrusage(RUSAGE_SELF, &after);
    // Linux reports ru_maxrss in KiB, hence the factor 1024.
    long grown = (after.ru_maxrss - before.ru_maxrss) * 1024L;
    // The number goes through the pipe and the outcome through the exit status: 0 read, 1 refused,
    // 2 when the number could not be sent. _exit leaves without running the parent's exit handlers
    // or flushing its copied stdio buffers a second time.
    _exit(write(p[1], &grown, sizeof grown) == sizeof grown ? (rc != 0 ? 1 : 0) : 2);
  }
  // The parent's write end has to be closed before the read. Then a child that dies without
  // writing, or a failed fork, ends the read with 0 bytes instead of blocking it.
  close(p[1]);
  long grown = -1;
  if (read(p[0], &grown, sizeof grown) != sizeof grown) grown = -1;
  close(p[0]);
  int status = 0;
  // Death by a signal or a status above 1 counts as a failed measurement, and *refused is then
  // left untouched.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  *refused = WEXITSTATUS(status) == 1;
  return grown;
}
}  // namespace

// A refused document costs about what it is: the limits are counted while
// it is read, not on a tree built first.
TEST(XmlFrame, ADocumentOverALimitIsRefusedBeforeItsTreeIsBuilt) {
  const size_t size = 64u << 20;
  struct Row {
    const char *what;
    std::string head, piece;
  };
  const Row rows[] = {
      {"empty elements", "<Doc>", "<a/>"},
      {"comments", "<Doc>", "<!---->"},
      {"text between comments", "<Doc>", "x<!---->"},
      {"attributes", "<Doc", " a=\"\""},
      {"nested elements", "<Doc>", "<a>"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    // The head is followed by as many pieces as fit and then by blanks, up to exactly 64 MiB. For
    // "<a/>" that is 16777212 elements, far beyond the limit of 100000.
    std::string doc = r.head;
    // Reserving the full size avoids reallocation while the document grows piece by piece.
    doc.reserve(size);
    while (doc.size() + r.piece.size() <= size - 8) doc += r.piece;
    doc.resize(size, ' ');
    bool refused = false;
    long grown = GrowthOfReading(doc, &refused);
    ASSERT_GE(grown, 0);
    EXPECT_TRUE(refused);
    // Counted while it is read: a refused document costs less than one
    // more copy of itself (the whole tree would cost some thirty).
    EXPECT_LT(grown, static_cast<long>(size)) << grown;
  }
}

namespace {
// What the parser built: elements, deepest nesting, most attributes of one
// element, and nodes (attributes included).
struct Built {
  size_t elements = 0, deepest = 0, most_attributes = 0, nodes = 0;
};
// Called with the document node and depth 0, so the root element gets depth 1. Only elements add a
// level. For a Doc with one attribute that holds an empty a and a text, it finds 2 elements, depth
// 2, at most 1 attribute and 4 nodes.
void Walk(const tinyxml2::XMLNode *n, size_t depth, Built &b) {
  for (const tinyxml2::XMLNode *c = n->FirstChild(); c; c = c->NextSibling()) {
    ++b.nodes;
    if (const tinyxml2::XMLElement *e = c->ToElement()) {
      ++b.elements;
      if (depth + 1 > b.deepest) b.deepest = depth + 1;
      size_t a = 0;
      for (const tinyxml2::XMLAttribute *at = e->FirstAttribute(); at; at = at->Next()) ++a;
      b.nodes += a;
      if (a > b.most_attributes) b.most_attributes = a;
      Walk(c, depth + 1, b);
    } else {
      Walk(c, depth, b);
    }
  }
}

// Random markup with the pieces that could mislead a counter: quotes and
// ">" in values, markup in comments, sections and values, end tags with
// quoted text, stray pieces put anywhere.
class Markup {
 public:
  // The seed fixes the random sequence, so a failing seed can be run again to get the same
  // document from the same build.
  explicit Markup(unsigned seed) : rng_(seed) {}
  std::string Doc() {
    std::string d = Element(0);
    // Puts in up to three stray pieces at any offset, both ends included. This often breaks the
    // document, and the test then skips it.
    for (int k = Pick(4); k > 0; --k) d.insert(Pick(static_cast<int>(d.size()) + 1), Stray());
    return d;
  }

 private:
  // Gives 0 to n - 1; n must be above zero, as it is the divisor.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  std::string Junk() {
    static const char *const kJunk[] = {"<a>", "<a/>", ">", "/>", "\"", "'", "<!--", "-->", "]]>", "?>", "x", " "};
    std::string j;
    for (int k = Pick(4); k > 0; --k) j += kJunk[Pick(12)];
    return j;
  }
  std::string Value() {
    std::string v = Junk();
    bool dq = Pick(2) == 0;
    // Only the quote that will enclose the value is replaced, so the value ends where it should
    // while the other kind of quote stays in as a trap. With double quotes around it, "x' becomes
    // qx'.
    for (char &c : v)
      if (c == (dq ? '"' : '\'')) c = 'q';
    return dq ? "\"" + v + "\"" : "'" + v + "'";
  }
  std::string Stray() {
    static const char *const kStray[] = {"<a>", "</a>", "<a/>", "<!--",         "-->",    "<![CDATA[", "]]>",
                                         "\"",  "'",    ">",    "</a x=\">\">", "<?p ?>", "<b x='>'>", "</b>"};
    return kStray[Pick(14)];
  }
  std::string Element(int depth) {
    const char *name = depth == 0 ? "Doc" : (Pick(2) ? "a" : "b");
    std::string e = std::string(Pick(8) == 0 ? "< " : "<") + name;
    for (int k = Pick(4); k > 0; --k) e += " v" + std::to_string(k) + "=" + Value();
    // Ends the recursion: an element at depth 6 is always empty, and higher ones are empty one
    // time in three.
    if (depth > 5 || Pick(3) == 0) return e + "/>";
    e += ">";
    for (int k = Pick(5); k > 0; --k) {
      // Cases 0 and 4 both nest, so two of five children on average are elements.
      switch (Pick(5)) {
        case 0: e += Element(depth + 1); break;
        case 1: e += "<!--" + Junk() + "-->"; break;
        case 2: e += "<![CDATA[" + Junk() + "]]>"; break;
        case 3: e += "text>"; break;
        default: e += Element(depth + 1);
      }
    }
    // The parser takes attributes in an end tag too, and a blank after "<".
    std::string end = Pick(8) == 0 ? "< /" : "</";
    end += name;
    if (Pick(4) == 0) end += " w=" + Value();
    return e + end + ">";
  }
  std::mt19937 rng_;
};
}  // namespace

// The counter that enforces the limits before the parser runs never counts
// less than the parser builds, on whatever the parser accepts.
TEST(XmlFrame, TheLimitCounterNeverCountsLessThanTheParserBuilds) {
  size_t accepted = 0;
  for (unsigned seed = 1; seed <= 20000; ++seed) {
    std::string doc = Markup(seed).Doc();
    tinyxml2::XMLDocument x(false, tinyxml2::PRESERVE_WHITESPACE);
    // A document the parser rejects leaves no finished tree to compare with, so it counts neither
    // for nor against the counter.
    if (x.Parse(doc.data(), doc.size()) != tinyxml2::XML_SUCCESS) continue;
    ++accepted;
    Built b;
    Walk(&x, 0, b);
    Testing::MarkupCounts m = Testing::CountMarkup(doc);
    if (m.refused) continue;  // a "<!" the frame refuses anyway
    // Counting too much is allowed here; counting too little would let a document past a limit
    // that its tree exceeds.
    ASSERT_GE(m.elements, b.elements) << doc;
    ASSERT_GE(m.deepest, b.deepest) << doc;
    ASSERT_GE(m.most_attributes, b.most_attributes) << doc;
    ASSERT_GE(m.nodes, b.nodes) << doc;
  }
  EXPECT_GT(accepted, 2000u);  // the generator reaches the parser's accepted side
}

TEST(XmlFrame, TestingHookMarksAllPresentAndGrowsLists) {
  Doc d;
  // With true, the hook also gives each empty list one default item. The attributes appear with
  // their constructor values, in the order of registration, with the inherited id ahead of v.
  Testing::MarkAllPresent(d, true);
  EXPECT_EQ(ToXml(d),
            "<Doc i=\"7\" l=\"-1\" b=\"true\" nd=\"false\" t=\"\"><Leaf n=\"0\"/>"
            "<Items><Item id=\"0\" v=\"\"/></Items></Doc>");
}
