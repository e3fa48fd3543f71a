// The XML object frame: registrations, reading through tinyxml2 with our
// own well-formedness checks, and a compact UTF-8 writer.
#include "zda_core/xml_object.h"
#include "zda_core/zda_core_testing.h"

#include <limits.h>
#include <string.h>

#include <typeinfo>

#include <tinyxml2.h>
#include <wx/log.h>
#include <wx/sstream.h>

#include "xml_text.h"

namespace ZdaCore {

namespace {

// Reads an XML document into a tree of objects whose members are registered under attribute names,
// and writes such a tree back as text. FromXML runs the bytes through LimitCounter while reading,
// parses them, lets Checker go over the tree and only then calls Fill, so a refused document
// leaves the object's values as they were. Each registration carries two flags: present decides
// whether Write emits it, parsed tells whether the last accepted document supplied it.
// Registration order matters for lookup speed and for copying, which pairs attributes by position.
const size_t kMaxDocument = 64u << 20;
const int kMaxDepth = 32;
const size_t kMaxElements = 100000;
// What the tree costs beyond its elements: every attribute, comment,
// processing instruction, CDATA section and piece of text is a node of the
// parser's tree. Attributes of one element are compared with each other
// one by one, so their number is bounded too.
const size_t kMaxNodes = 1000000;
const size_t kMaxAttributes = 256;

// Cheap hash of a registered name for the quick "seen before" test.
unsigned NameSlot(const wchar_t *n) {
  size_t len = wcslen(n);
  if (len == 0) return 0;
  // The name "id" gives 2 * 31 + 105 * 7 + 100 * 3 + 100 = 1197, and 1197 & 255 is 173. Different
  // names may share a slot, so a hit still calls for a comparison.
  return (static_cast<unsigned>(len) * 31u + static_cast<unsigned>(n[0]) * 7u + static_cast<unsigned>(n[len / 2]) * 3u +
          static_cast<unsigned>(n[len - 1])) &
         255u;
}

// Does the UTF-8 name from the document equal the registered wide name?
bool NameEquals(const wchar_t *w, const char *u) {
  if (!w || !u) return false;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(u);
  while (*w) {
    // ASCII bytes are compared directly; others are decoded, since one wide character may take
    // several bytes. The zero byte that ends u differs from the nonzero *w, so a shorter u is not
    // read past its end.
    if (*p < 0x80) {
      if (static_cast<wchar_t>(*p) != *w) return false;
      ++p;
      ++w;
      continue;
    }
    uint32_t c = 0;
    size_t n = xmltext::DecodeOne(p, strlen(reinterpret_cast<const char *>(p)), &c);
    if (n == 0 || static_cast<uint32_t>(*w) != c) return false;
    p += n;
    ++w;
  }
  return *p == 0;
}

// The reasons a document is refused: the first one found, with its line.
struct Refusal {
  std::string why;
  int line = 0;
  // Returns false so that a caller can refuse in one return statement. An empty why means "not
  // refused", so w must not be empty.
  bool Set(const std::string &w, int l) {
    if (why.empty()) {
      why = w;
      line = l;
    }
    return false;
  }
};

// tinyxml2 turns every processing instruction into a declaration node, so the target name has to
// decide: "xml-stylesheet" has a dash at v[3] and is no XML declaration. The tests stop at the
// first mismatch, so a shorter name is not read past its terminator.
bool IsXmlDeclaration(const char *v) {
  return v && (v[0] == 'x' || v[0] == 'X') && (v[1] == 'm' || v[1] == 'M') && (v[2] == 'l' || v[2] == 'L') &&
         (v[3] == '\0' || v[3] == ' ' || v[3] == '\t' || v[3] == '\n' || v[3] == '\r');
}

// The encoding pseudo-attribute of a declaration, if any, is UTF-8.
bool EncodingIsUtf8(const char *v) {
  const char *e = strstr(v, "encoding");
  if (!e) return true;
  e += 8;
  while (*e == ' ' || *e == '\t' || *e == '\n' || *e == '\r') ++e;
  if (*e != '=') return false;
  ++e;
  while (*e == ' ' || *e == '\t' || *e == '\n' || *e == '\r') ++e;
  char q = *e;
  if (q != '"' && q != '\'') return false;
  ++e;
  const char *end = strchr(e, q);
  if (!end) return false;
  // "utf-8" passes, as case is ignored; "UTF-80" fails by its length of 6.
  return end - e == 5 && strncasecmp(e, "UTF-8", 5) == 0;
}

// Counts, as the bytes arrive and before any tree is built, the elements,
// their depth and the nodes the parser would make of them, so that a
// document over a limit is refused after reading no more than it takes to
// pass the limit. It tells markup apart as the parser does: text runs to
// "<", a start tag's attribute values are quoted, a comment ends at "-->",
// a CDATA section at "]]>", a processing instruction at "?>". A "<!" that
// is neither is refused here, as the frame refuses it anyway.
class LimitCounter {
 public:
  explicit LimitCounter(Refusal &r) : r_(r) {}

  // false once the document is refused.
  bool Feed(const char *p, size_t n) {
    // The state lives in the members, so a tag or comment may be split between two calls.
    for (size_t i = 0; i < n; ++i)
      if (!Step(p[i])) return false;
    return true;
  }
  size_t elements() const { return elements_; }
  size_t nodes() const { return nodes_; }
  size_t deepest() const { return deepest_; }
  size_t most_attributes() const { return most_attributes_; }

 private:
  enum State { TEXT, LT, BANG, START_TAG, VALUE, END_TAG, END_VALUE, COMMENT, CDATA, PI };

  // An element with one attribute and a piece of text counts as 1 element and 3 nodes. The counter
  // is raised before the test, so it can read 1000001 after a refusal.
  bool Node() { return ++nodes_ <= kMaxNodes || r_.Set("more than 1000000 nodes (attributes, comments, text)", line_); }

  bool Step(char c) {
    if (c == '\n') ++line_;
    switch (state_) {
      case TEXT:
        if (c == '<') {
          state_ = LT;
          in_text_ = false;
        } else if (!in_text_) {
          in_text_ = true;
          return Node();
        }
        return true;
      case LT:
        // The parser takes blanks between "<" and a tag's name or "/".
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return true;
        if (c == '?') {
          state_ = PI;
          last2_ = 0;
          return Node();
        }
        if (c == '!') {
          state_ = BANG;
          bang_ = 0;
          return true;
        }
        if (c == '/') {
          state_ = END_TAG;
          return true;
        }
        state_ = START_TAG;
        slash_ = false;
        attributes_ = 0;
        if (++depth_ > deepest_) deepest_ = depth_;
        if (depth_ > kMaxDepth) return r_.Set("elements nested deeper than 32", line_);
        if (++elements_ > kMaxElements) return r_.Set("more than 100000 elements", line_);
        return Node();
      case BANG: {
        // After "<!": "--" opens a comment, "[CDATA[" a section.
        static const char kComment[] = "--", kCdata[] = "[CDATA[";
        // bang_ says how many characters have matched, bang_kind_ which of the two openings they
        // belong to. Without the kind, "-C" would pass from the first character of one opening to
        // the second of the other. The bang_ < 2 and bang_ < 7 tests keep the index within the
        // strings.
        bool comment = bang_ < 2 && c == kComment[bang_] && (bang_ == 0 || bang_kind_ == 'c');
        bool cdata = bang_ < 7 && c == kCdata[bang_] && (bang_ == 0 || bang_kind_ == 'd');
        if (!comment && !cdata) return r_.Set("declarations (<!...>) are not accepted", line_);
        bang_kind_ = comment ? 'c' : 'd';
        ++bang_;
        if (comment && bang_ == 2) {
          state_ = COMMENT;
          // Starts empty so that the dashes of the opening cannot serve as those of the end: a ">"
          // right after the opening leaves the comment open.
          last2_ = 0;
          return Node();
        }
        if (cdata && bang_ == 7) {
          state_ = CDATA;
          last2_ = 0;
          return Node();
        }
        return true;
      }
      case START_TAG:
        if (c == '"' || c == '\'') {
          quote_ = c;
          state_ = VALUE;
          if (++attributes_ > most_attributes_) most_attributes_ = attributes_;
          if (attributes_ > kMaxAttributes) return r_.Set("more than 256 attributes of one element", line_);
          return Node();
        }
        if (c == '>') {
          // An element closed by "/>" has no end tag, so its level is given back here. slash_
          // holds only if the slash came directly before this character.
          if (slash_) --depth_;
          state_ = TEXT;
        }
        slash_ = c == '/';
        return true;
      case VALUE:
        if (c == quote_) state_ = START_TAG;
        slash_ = false;
        return true;
      case END_TAG:
        // Quoted as in a start tag: a ">" in quotes ends nothing.
        if (c == '"' || c == '\'') {
          quote_ = c;
          state_ = END_VALUE;
        } else if (c == '>') {
          // Without the test a stray end tag would wrap the unsigned depth. Such a document is
          // left for the parser to refuse.
          if (depth_ > 0) --depth_;
          state_ = TEXT;
        }
        return true;
      case END_VALUE:
        if (c == quote_) state_ = END_TAG;
        return true;
      case COMMENT: return Close(c, '-', '-');
      case CDATA: return Close(c, ']', ']');
      case PI:
        if (c == '>' && (last2_ & 0xff) == '?') {
          state_ = TEXT;
          return true;
        }
        last2_ = static_cast<unsigned>(((last2_ << 8) | static_cast<unsigned char>(c)) & 0xffff);
        return true;
    }
    return true;
  }

  // The end of a comment or section: ">" after the two given characters.
  bool Close(char c, char a, char b) {
    // last2_ holds the two previous bytes as one number, so "--" is 0x2d2d. The test comes before
    // the shift, because it must see the bytes ahead of ">". In "--->" the two bytes before ">"
    // are still dashes, so the comment ends there.
    if (c == '>' && last2_ == ((static_cast<unsigned>(a) << 8) | static_cast<unsigned>(b))) state_ = TEXT;
    last2_ = static_cast<unsigned>(((last2_ << 8) | static_cast<unsigned char>(c)) & 0xffff);
    return true;
  }

  Refusal &r_;
  State state_ = TEXT;
  bool in_text_ = false, slash_ = false;
  char quote_ = 0, bang_kind_ = 0;
  int bang_ = 0;
  unsigned last2_ = 0;
  int line_ = 1;
  size_t depth_ = 0, elements_ = 0, nodes_ = 0, attributes_ = 0;
  size_t deepest_ = 0, most_attributes_ = 0;
};

// Goes over the parsed tree for what the counter does not judge, such as the validity of values
// and text, and repeats the element and depth limits on what the parser built. The depth limit
// also bounds the recursion. One instance serves one document, since elements_ is not reset.
class Checker {
 public:
  explicit Checker(Refusal &r) : r_(r) {}

  bool Element(const tinyxml2::XMLElement *e, int depth) {
    if (depth > kMaxDepth) return r_.Set("elements nested deeper than 32", e->GetLineNum());
    if (++elements_ > kMaxElements) return r_.Set("more than 100000 elements", e->GetLineNum());
    // tinyxml2 itself refuses an attribute given twice.
    for (const tinyxml2::XMLAttribute *a = e->FirstAttribute(); a; a = a->Next())
      if (!xmltext::DecodeValue(a->Value(), true, nullptr))
        return r_.Set(std::string("bad value of attribute ") + a->Name(), a->GetLineNum());
    for (const tinyxml2::XMLNode *n = e->FirstChild(); n; n = n->NextSibling())
      if (!Node(n, depth + 1)) return false;
    return true;
  }

  bool Node(const tinyxml2::XMLNode *n, int depth) {
    if (const tinyxml2::XMLElement *c = n->ToElement()) return Element(c, depth);
    if (n->ToUnknown()) return r_.Set("declarations (<!...>) are not accepted", n->GetLineNum());
    if (const tinyxml2::XMLDeclaration *d = n->ToDeclaration()) {
      if (IsXmlDeclaration(d->Value())) return r_.Set("misplaced XML declaration", n->GetLineNum());
      return true;
    }
    if (const tinyxml2::XMLText *t = n->ToText()) {
      // A CDATA section is literal text without references, so there is nothing to decode; its
      // characters were covered by the scan of the whole document.
      if (!t->CData() && !xmltext::DecodeValue(t->Value(), false, nullptr))
        return r_.Set("bad character data", n->GetLineNum());
    }
    return true;
  }

 private:
  Refusal &r_;
  size_t elements_ = 0;
};

}  // namespace

// ---- registration ----

XMLObject::XMLObject(bool, bool) {}

// Leaves children_ alone: AddChild stores plain pointers and takes no ownership, unlike a list,
// which deletes its items.
XMLObject::~XMLObject() {}

const wchar_t *XMLObject::GetElementName() const { return L""; }

void XMLObject::AddChild(XMLObject *child) {
  if (child) children_.push_back(child);
}

// Records the member's address, kind and default; the member itself is not written. The address is
// used by later reads, copies and writes, so the member must not move or die before the object.
void XMLObject::Register(const wchar_t *name, void *member, _PrimitiveType kind, long long def, bool flag) {
  unsigned slot = NameSlot(name);
  Registration r{name, member, kind, def, flag, false, false, false, static_cast<uint8_t>(slot)};
  uint64_t bit = uint64_t(1) << (slot & 63);
  // Slot 173 is bit 45 of word 2. A clear bit proves the name new and spares the scan; a set bit
  // may be a mere collision, so the names are compared.
  if (names_seen_[slot >> 6] & bit) {
    for (const Registration &o : attrs_)
      if (o.slot == slot && wcscmp(o.name, name) == 0) {
        r.repeat = true;
        has_repeat_ = true;
        break;
      }
  }
  names_seen_[slot >> 6] |= bit;
  if (attrs_.empty()) attrs_.reserve(8);
  attrs_.push_back(r);
}

void XMLObject::AddAttribute(const wchar_t *name, int *member, int def, bool flag) {
  Register(name, member, PT_INT, def, flag);
}
void XMLObject::AddAttribute(const wchar_t *name, long long *member, long long def, bool flag) {
  Register(name, member, PT_INT64, def, flag);
}
void XMLObject::AddAttribute(const wchar_t *name, wxString *member, bool flag) {
  Register(name, member, PT_TEXT, 0, flag);
}
void XMLObject::AddAttribute(const wchar_t *name, bool *member, bool def) {
  Register(name, member, PT_BOOL, def, false);
}
void XMLObject::AddAttribute(const wchar_t *name, bool *member) { Register(name, member, PT_BOOL, 0, false); }

Registration *XMLObject::Find(const void *member) {
  return const_cast<Registration *>(static_cast<const XMLObject *>(this)->Find(member));
}

// An attribute is identified by the address of its member. With hint_ at 2 and five attributes the
// search goes 2, 3, 4, 0, 1, so calls in registration order need one comparison each. The hint
// moves although the method is const.
const Registration *XMLObject::Find(const void *member) const {
  // Fillers mostly go in registration order: look where the last one ended.
  size_t n = attrs_.size(), h = hint_ < n ? hint_ : 0;
  for (size_t i = h; i < n; ++i)
    if (attrs_[i].member == member) {
      hint_ = i + 1;
      return &attrs_[i];
    }
  for (size_t i = 0; i < h; ++i)
    if (attrs_[i].member == member) {
      hint_ = i + 1;
      return &attrs_[i];
    }
  return nullptr;
}

void XMLObject::SetAttributeNull(const void *member, bool null) {
  Registration *r = Find(member);
  if (!r) {
    wxLogWarning("SetAttributeNull: no attribute of element %ls at %p", GetElementName(), member);
    return;
  }
  r->present = !null;
}

// Unlike present, parsed is not touched by SetAttributeNull, so a value the program marked itself
// does not count as read from a document.
bool XMLObject::AttributeWasParsed(const void *member) const {
  const Registration *r = Find(member);
  if (!r) {
    wxLogWarning("AttributeWasParsed: no attribute of element %ls at %p", GetElementName(), member);
    return false;
  }
  return r->parsed;
}

// ---- lists ----

XMLObjectList::XMLObjectList(bool a, bool b) : XMLObject(a, b) {}

XMLObjectList::~XMLObjectList() { DeleteChildren(); }

// The list owns its items. Reading or copying into a list comes through here, so item pointers
// taken earlier are dangling afterwards.
void XMLObjectList::DeleteChildren() {
  for (XMLObject *o : items_) delete o;
  items_.clear();
}

// ---- copying ----

int XMLObject::CopyFrom(XMLObject &other) {
  // Needed for more than speed: copying a list onto itself would delete the items it is about to
  // read.
  if (&other == this) return 0;
  if (typeid(*this) != typeid(other)) {
    wxLogWarning("CopyFrom: element %ls is not of the class of %ls", GetElementName(), other.GetElementName());
    return -1;
  }
  return CopyTree(other);
}

int XMLObject::CopyTree(const XMLObject &o) {
  // Class and counts are tested before anything at this level is written, so the loops below can
  // pair entries by index. A mismatch deeper down gives -1 but does not undo what was already
  // copied.
  if (typeid(*this) != typeid(o) || attrs_.size() != o.attrs_.size() || children_.size() != o.children_.size())
    return -1;
  for (size_t i = 0; i < attrs_.size(); ++i) {
    Registration &d = attrs_[i];
    const Registration &s = o.attrs_[i];
    switch (d.kind) {
      case PT_INT: *static_cast<int *>(d.member) = *static_cast<const int *>(s.member); break;
      case PT_INT64: *static_cast<long long *>(d.member) = *static_cast<const long long *>(s.member); break;
      case PT_BOOL: *static_cast<bool *>(d.member) = *static_cast<const bool *>(s.member); break;
      case PT_TEXT: *static_cast<wxString *>(d.member) = *static_cast<const wxString *>(s.member); break;
    }
    d.present = s.present;
    d.parsed = s.parsed;
  }
  int rc = 0;
  for (size_t i = 0; i < children_.size(); ++i)
    if (children_[i]->CopyTree(*o.children_[i]) != 0) rc = -1;
  if (IsCollection()) {
    XMLObjectList *dl = static_cast<XMLObjectList *>(this);
    const XMLObjectList *sl = static_cast<const XMLObjectList *>(&o);
    dl->DeleteChildren();
    for (const XMLObject *s : sl->items_) {
      XMLObject *n = dl->CreateListElement();
      if (n->CopyTree(*s) != 0) rc = -1;
      dl->items_.push_back(n);
    }
  }
  return rc;
}

// ---- reading ----

void XMLObject::ClearParsed() {
  // Values and present stay as they are, so an attribute missing from the new document keeps what
  // it had before.
  for (Registration &r : attrs_) r.parsed = false;
  for (XMLObject *c : children_) c->ClearParsed();
  if (IsCollection())
    for (XMLObject *c : static_cast<XMLObjectList *>(this)->items_) c->ClearParsed();
}

namespace {

// Takes an optional minus and decimal digits, nothing else: an empty text, "-", "+5" and " 5"
// fail, while "007" is 7.
bool ParseInteger(const std::string &v, long long lo, long long hi, long long *out) {
  const char *p = v.c_str();
  bool neg = *p == '-';
  if (neg) ++p;
  if (*p == '\0') return false;
  unsigned long long mag = 0;
  // Negating lo directly would overflow for the lowest value, so 1 is added first: INT_MIN gives
  // 2147483647 + 1 = 2147483648.
  const unsigned long long limit =
      neg ? static_cast<unsigned long long>(-(lo + 1)) + 1 : static_cast<unsigned long long>(hi);
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    unsigned d = static_cast<unsigned>(*p - '0');
    // Tested before multiplying, so mag cannot overflow. With limit 2147483647 and mag 214748364,
    // digit 7 yields 214748364 and passes; digit 8 yields 214748363 and fails.
    if (mag > (limit - d) / 10) return false;
    mag = mag * 10 + d;
  }
  // Going by way of mag - 1 reaches LLONG_MIN without forming its positive counterpart, which long
  // long cannot hold.
  if (neg)
    *out = mag == 0 ? 0 : -static_cast<long long>(mag - 1) - 1;
  else
    *out = static_cast<long long>(mag);
  return true;
}

}  // namespace

// When the value does not fit the kind, the member and both flags stay untouched. Booleans are
// matched exactly, so "True" is refused. Text is accepted as it comes.
bool XMLObject::Assign(Registration &r, const std::string &value) {
  long long n = 0;
  switch (r.kind) {
    case PT_INT:
      if (!ParseInteger(value, INT_MIN, INT_MAX, &n)) return false;
      *static_cast<int *>(r.member) = static_cast<int>(n);
      break;
    case PT_INT64:
      if (!ParseInteger(value, LLONG_MIN, LLONG_MAX, &n)) return false;
      *static_cast<long long *>(r.member) = n;
      break;
    case PT_BOOL:
      if (value == "true" || value == "1")
        *static_cast<bool *>(r.member) = true;
      else if (value == "false" || value == "0")
        *static_cast<bool *>(r.member) = false;
      else
        return false;
      break;
    case PT_TEXT: *static_cast<wxString *>(r.member) = xmltext::ToWx(value); break;
  }
  r.present = true;
  r.parsed = true;
  return true;
}

// Expects an element that Checker has passed. Takes the attributes first, then list items, then
// fixed children, each of which is filled by the same method. Names that match no registration are
// skipped without a message.
void XMLObject::Fill(const tinyxml2::XMLElement *e) {
  std::string value;
  size_t next = 0;
  const size_t n = attrs_.size();
  for (const tinyxml2::XMLAttribute *a = e->FirstAttribute(); a && n; a = a->Next()) {
    const char *an = a->Name();
    bool decoded = false;
    // Documents mostly follow registration order: start after the last
    // match. A name registered twice fills both registrations.
    for (size_t k = 0; k < n; ++k) {
      // After a match at index 2 of 4 the search goes 3, 0, 1, 2. The outer loop's test of n keeps
      // the modulus from being zero.
      size_t i = (next + k) % n;
      Registration &r = attrs_[i];
      if (!NameEquals(r.name, an)) continue;
      if (!decoded) {
        // The result can be ignored, because Checker has already decoded this same value with
        // success.
        xmltext::DecodeValue(a->Value(), true, &value);
        decoded = true;
      }
      if (!Assign(r, value))
        wxLogWarning("Element %ls line %d: attribute %s has the invalid value \"%s\"; kept the default",
                     GetElementName(), a->GetLineNum(), an, value.c_str());
      if (!has_repeat_) {
        next = i + 1;
        break;
      }
    }
  }

  if (IsCollection()) {
    XMLObjectList *l = static_cast<XMLObjectList *>(this);
    l->DeleteChildren();
    const wchar_t *cn = l->ChildElementName();
    for (const tinyxml2::XMLElement *c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
      if (!NameEquals(cn, c->Name())) continue;
      XMLObject *item = l->CreateListElement();
      item->Fill(c);
      l->items_.push_back(item);
    }
  }
  if (children_.empty()) return;
  // The n-th element of a name goes to the n-th child of that name (the
  // first one when there are fewer).
  std::vector<bool> used(children_.size(), false);
  for (const tinyxml2::XMLElement *c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
    XMLObject *target = nullptr;
    size_t first = children_.size();
    for (size_t i = 0; i < children_.size(); ++i) {
      if (!NameEquals(children_[i]->GetElementName(), c->Name())) continue;
      if (first == children_.size()) first = i;
      if (!used[i]) {
        used[i] = true;
        target = children_[i];
        break;
      }
    }
    // With two children of one name and three such elements, the first two are filled in order and
    // the third fills the first child again, overwriting the attributes it repeats.
    if (!target && first < children_.size()) target = children_[first];
    if (target) target->Fill(c);
  }
}

int XMLObject::FromXML(wxInputStream &in, const char *) {
  // The limits are counted while the bytes come, before the parser builds
  // anything: what a refused document costs is what was read of it.
  std::string doc;
  // The announced length gives an early way out and a reservation, no more. The loop tests the
  // size again, since a stream may not know its length or may deliver more.
  wxFileOffset announced = in.GetLength();
  if (announced != wxInvalidOffset && static_cast<unsigned long long>(announced) > kMaxDocument) {
    wxLogWarning("XML document for %ls refused: larger than 64 MiB", GetElementName());
    return -1;
  }
  if (announced > 0) doc.reserve(static_cast<size_t>(announced));
  Refusal r;
  LimitCounter count(r);
  char buf[65536];
  while (true) {
    in.Read(buf, sizeof buf);
    size_t got = in.LastRead();
    if (doc.size() + got > kMaxDocument) {
      wxLogWarning("XML document for %ls refused: larger than 64 MiB", GetElementName());
      return -1;
    }
    if (got) {
      if (!count.Feed(buf, got)) {
        wxLogWarning("XML document for %ls refused at line %d: %s", GetElementName(), r.line, r.why.c_str());
        return -1;
      }
      doc.append(buf, got);
    }
    wxStreamError err = in.GetLastError();
    // A read of no bytes without an error also counts as the end; otherwise the loop could spin.
    // EOF may come together with bytes, so those are handled first.
    if (err == wxSTREAM_EOF || (got == 0 && err == wxSTREAM_NO_ERROR)) break;
    if (err != wxSTREAM_NO_ERROR) {
      wxLogWarning("XML document for %ls refused: the stream failed", GetElementName());
      return -1;
    }
  }
  if (doc.empty()) {
    wxLogWarning("XML document for %ls refused: empty", GetElementName());
    return -1;
  }

  size_t bad = xmltext::FindBadChar(doc.data(), doc.size());
  if (bad != doc.size()) {
    int line = 1;
    for (size_t i = 0; i < bad; ++i) line += doc[i] == '\n';
    r.Set("not UTF-8 or not an XML character", line);
  }
  // Entity processing is off, so values stay as spelled in the document. DecodeValue resolves them
  // later: in Checker to judge them, in Fill to store them.
  tinyxml2::XMLDocument x(false, tinyxml2::PRESERVE_WHITESPACE);
  if (r.why.empty() && x.Parse(doc.data(), doc.size()) != tinyxml2::XML_SUCCESS)
    r.Set(x.ErrorStr() ? x.ErrorStr() : "parse error", x.ErrorLineNum());
  const tinyxml2::XMLElement *root = nullptr;
  if (r.why.empty()) {
    size_t body = doc.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    Checker check(r);
    for (const tinyxml2::XMLNode *n = x.FirstChild(); n && r.why.empty(); n = n->NextSibling()) {
      if (const tinyxml2::XMLDeclaration *d = n->ToDeclaration()) {
        if (IsXmlDeclaration(d->Value())) {
          // The parser drops blanks ahead of the first node, so the raw bytes are compared too,
          // after a byte order mark of 3 bytes if there is one. The comparison heeds case, so a
          // declaration spelled with "XML" is refused as well.
          if (n != x.FirstChild() || doc.compare(body, 5, "<?xml") != 0)
            r.Set("misplaced XML declaration", n->GetLineNum());
          else if (!EncodingIsUtf8(d->Value()))
            r.Set("the declared encoding is not UTF-8", n->GetLineNum());
        }
        continue;
      }
      if (const tinyxml2::XMLElement *e = n->ToElement()) {
        if (root) {
          r.Set("a second root element", n->GetLineNum());
          break;
        }
        root = e;
        check.Element(e, 1);
        continue;
      }
      if (const tinyxml2::XMLText *t = n->ToText()) {
        for (const char *p = t->Value(); *p; ++p)
          if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') {
            r.Set("text outside the root element", n->GetLineNum());
            break;
          }
        continue;
      }
      check.Node(n, 0);
    }
    if (r.why.empty() && !root) r.Set("no root element", 1);
    if (r.why.empty() && !NameEquals(GetElementName(), root->Name()))
      r.Set(std::string("root element ") + root->Name() + " is not the expected one", root->GetLineNum());
  }
  if (!r.why.empty()) {
    wxLogWarning("XML document for %ls refused at line %d: %s", GetElementName(), r.line, r.why.c_str());
    return -1;
  }
  ClearParsed();
  Fill(root);
  return 0;
}

// ---- writing ----

bool XMLObject::Write(xmltext::OutBuf &out) const {
  const wchar_t *name = GetElementName();
  if (!xmltext::IsName(name)) {
    // Nothing of the element or its subtree has been written at this point, so the surrounding
    // text stays well formed; the false result travels up to the caller.
    wxLogWarning("XML writer: skipped an element without a valid name (%ls)", name ? name : L"");
    return false;
  }
  bool ok = true;
  out.put('<');
  xmltext::AppendName(out, name);
  for (size_t i = 0; i < attrs_.size(); ++i) {
    const Registration &r = attrs_[i];
    if (!r.present) continue;
    if (r.repeat) {
      bool earlier = false;
      // XML forbids the same attribute twice in one element, so among the present registrations of
      // a name only the first is written.
      for (size_t j = 0; j < i && !earlier; ++j) earlier = attrs_[j].present && wcscmp(attrs_[j].name, r.name) == 0;
      if (earlier) continue;
    }
    out.put(' ');
    xmltext::AppendName(out, r.name);
    out.append("=\"", 2);
    switch (r.kind) {
      case PT_INT: xmltext::AppendInt(out, *static_cast<const int *>(r.member)); break;
      case PT_INT64: xmltext::AppendInt(out, *static_cast<const long long *>(r.member)); break;
      case PT_BOOL:
        if (*static_cast<const bool *>(r.member))
          out.append("true", 4);
        else
          out.append("false", 5);
        break;
      case PT_TEXT: xmltext::AppendEscaped(out, *static_cast<const wxString *>(r.member)); break;
    }
    out.put('"');
  }
  const std::vector<XMLObject *> *items = IsCollection() ? &static_cast<const XMLObjectList *>(this)->items_ : nullptr;
  if (children_.empty() && (!items || items->empty())) {
    out.append("/>", 2);
    return ok;
  }
  out.put('>');
  // Write stands to the left of && so that one failed child does not keep its later siblings from
  // being written.
  for (const XMLObject *c : children_) ok = c->Write(out) && ok;
  if (items)
    for (const XMLObject *c : *items) ok = c->Write(out) && ok;
  out.append("</", 2);
  xmltext::AppendName(out, name);
  out.put('>');
  return ok;
}

namespace {
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
}

int XMLObject::ToXML(wxOutputStream &out, unsigned int, bool declaration) {
  // One buffer per thread, kept between documents: large reports then
  // cost no regrowth.
  static thread_local xmltext::OutBuf s;
  s.clear();
  // Clearing keeps the memory for the next document. Above 16 MiB it is given back, so that one
  // huge document does not burden the thread for good.
  if (s.capacity() > (16u << 20)) s.release();
  if (declaration) s.append(kDeclaration, sizeof kDeclaration - 1);
  bool ok = Write(s);
  out.Write(s.data(), s.size());
  if (out.LastWrite() != s.size()) {
    wxLogWarning("XML writer: the stream took %zu of %zu bytes", out.LastWrite(), s.size());
    return -1;
  }
  return ok ? 0 : -1;
}

wxString XMLObject::toString(bool declaration) {
  xmltext::OutBuf s;
  if (declaration) s.append(kDeclaration, sizeof kDeclaration - 1);
  Write(s);
  // The buffer may have no memory while nothing was written, and a std::string must not be built
  // from a null pointer.
  return xmltext::ToWx(std::string(s.data() ? s.data() : "", s.size()));
}

namespace Testing {
// Runs the counter alone, without a parser. After a refusal the counts include the item that broke
// the limit, so a document nested too deep reports a deepest level of 33.
MarkupCounts CountMarkup(const std::string &doc) {
  Refusal r;
  LimitCounter count(r);
  MarkupCounts m;
  m.refused = !count.Feed(doc.data(), doc.size());
  m.elements = count.elements();
  m.nodes = count.nodes();
  m.deepest = count.deepest();
  m.most_attributes = count.most_attributes();
  return m;
}
}  // namespace Testing

}  // namespace ZdaCore
