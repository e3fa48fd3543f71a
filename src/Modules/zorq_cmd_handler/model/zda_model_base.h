// Building blocks of the object model: the strict UTF-8 setter helper, the
// list template and the table macros every class is written with.
//
// A class is one table TABLE(A, C): A(kind, member, default, setter) rows
// are attributes, C(class, member) rows child elements, both in
// registration (= document) order. Kinds: INT, I64, I64F (flag set), BOOL,
// BOOLND (registered without default), TEXT (no setter), TEXTC (setter from
// const char*, strict UTF-8), TEXTW (setter from const wxString&). The
// setter column of the other kinds is ignored (write _).
#ifndef ZDA_MODEL_BASE_H
#define ZDA_MODEL_BASE_H

#include <stddef.h>

#include <wx/string.h>

#include "zda_core/core_objects.h"
#include "zda_core/xml_object.h"

namespace ZdaPluginAm {

// `s` as strict UTF-8 (no overlongs, surrogates or values above U+10FFFF,
// no truncated sequence); NULL or anything else gives "".
void SetUtf8(wxString &dst, const char *s);

template <class Elem>
class XmlList : public ZdaCore::XMLObjectList {
 public:
  XmlList() : ZdaCore::XMLObjectList(true, false) {}
  const wchar_t *ChildElementName() const override { return Elem::ElementName(); }
  ZdaCore::XMLObject *CreateListElement() const override { return new Elem; }
  size_t size() const { return Children().size(); }
  Elem *at(size_t i) const { return static_cast<Elem *>(Children()[i]); }
};

}  // namespace ZdaPluginAm

#define ZDA_T_INT int
#define ZDA_T_I64 long long
#define ZDA_T_I64F long long
#define ZDA_T_BOOL bool
#define ZDA_T_BOOLND bool
#define ZDA_T_TEXT wxString
#define ZDA_T_TEXTC wxString
#define ZDA_T_TEXTW wxString

#define ZDA_R_INT(n, d) \
  n = d;                \
  AddAttribute(L"" #n, &n, static_cast<int>(d), false);
#define ZDA_R_I64(n, d) \
  n = d;                \
  AddAttribute(L"" #n, &n, static_cast<long long>(d), false);
#define ZDA_R_I64F(n, d) \
  n = d;                 \
  AddAttribute(L"" #n, &n, static_cast<long long>(d), true);
#define ZDA_R_BOOL(n, d) \
  n = d;                 \
  AddAttribute(L"" #n, &n, static_cast<bool>(d));
#define ZDA_R_BOOLND(n, d) \
  n = false;               \
  AddAttribute(L"" #n, &n);
#define ZDA_R_TEXT(n, d) AddAttribute(L"" #n, &n, false);
#define ZDA_R_TEXTC(n, d) AddAttribute(L"" #n, &n, false);
#define ZDA_R_TEXTW(n, d) AddAttribute(L"" #n, &n, false);

#define ZDA_S_INT(n, s)
#define ZDA_S_I64(n, s)
#define ZDA_S_I64F(n, s)
#define ZDA_S_BOOL(n, s)
#define ZDA_S_BOOLND(n, s)
#define ZDA_S_TEXT(n, s)
#define ZDA_S_TEXTC(n, s)         \
  void s(const char *v) {         \
    ::ZdaPluginAm::SetUtf8(n, v); \
    SetAttributeNull(&n, false);  \
  }
#define ZDA_S_TEXTW(n, s)        \
  void s(const wxString &v) {    \
    if (&v != &n) n = v;         \
    SetAttributeNull(&n, false); \
  }

#define ZDA_DECL_A(k, n, d, s) ZDA_T_##k n;
#define ZDA_DECL_C(c, m) c m;
#define ZDA_REG_A(k, n, d, s) ZDA_R_##k(n, d)
#define ZDA_REG_C(c, m) AddChild(&m);
#define ZDA_SET_A(k, n, d, s) ZDA_S_##k(n, s)
#define ZDA_SKIP_C(c, m)

// The body of a class: members, constructor, element name, setters.
#define ZDA_BODY(cls, elem, TABLE)                                         \
 public:                                                                   \
  TABLE(ZDA_DECL_A, ZDA_DECL_C)                                            \
  cls() { TABLE(ZDA_REG_A, ZDA_REG_C) }                                    \
  ~cls() override {}                                                       \
  static const wchar_t *ElementName() { return elem; }                     \
  const wchar_t *GetElementName() const override { return ElementName(); } \
  TABLE(ZDA_SET_A, ZDA_SKIP_C)

#define ZDA_CLASS(cls, base, elem, TABLE) \
  class cls : public base {               \
    ZDA_BODY(cls, elem, TABLE)            \
  };

#define ZDA_LIST(cls, elem_cls, elem)                                        \
  class cls : public ::ZdaPluginAm::XmlList<elem_cls> {                      \
   public:                                                                   \
    cls() {}                                                                 \
    ~cls() override {}                                                       \
    static const wchar_t *ElementName() { return elem; }                     \
    const wchar_t *GetElementName() const override { return ElementName(); } \
  };

#define ZDA_NO_ROWS(A, C)

#endif
