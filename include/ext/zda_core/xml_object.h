// The agent core's XML object frame: one object per element, one registered
// member per attribute, one registered child object per nested element.
//
// Reading (FromXML) refuses what is not a well-formed UTF-8 document of the
// object's element and then leaves the tree as it was; writing (ToXML,
// toString) gives compact UTF-8 XML of every element with its present
// attributes. Objects are not shared between threads.
#ifndef ZDA_CORE_XML_OBJECT_H
#define ZDA_CORE_XML_OBJECT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <wx/stream.h>
#include <wx/string.h>

namespace tinyxml2 {
class XMLElement;
}

namespace ZdaCore {
namespace xmltext {
class OutBuf;
}
}  // namespace ZdaCore

namespace ZdaCore {

enum _PrimitiveType {
  PT_INT = 1,    // int
  PT_INT64 = 2,  // long long
  PT_BOOL = 3,   // bool
  PT_TEXT = 4,   // wxString
};

class XMLObject;
class XMLObjectList;

// One registered attribute.
struct Registration {
  const wchar_t *name;  // a literal that outlives the object
  void *member;
  _PrimitiveType kind;
  long long def;  // default of int, int64 and bool kinds
  bool flag;      // kept, changes nothing
  bool present;   // written by ToXML
  bool parsed;    // found by the last reading
  bool repeat;    // an earlier registration has the same name
  uint8_t slot;   // hash of the name
};

class XMLObject {
 public:
  // The two booleans are kept for the callers' sake; they change nothing.
  XMLObject(bool a = false, bool b = true);
  virtual ~XMLObject();
  XMLObject(const XMLObject &) = delete;
  XMLObject &operator=(const XMLObject &) = delete;

  // Registers a child element; the object is lent (it is a member).
  virtual void AddChild(XMLObject *child);
  virtual const wchar_t *GetElementName() const;
  virtual bool IsCollection() const { return false; }

  // 0 when the document was read into the tree; otherwise the tree is as
  // it was and one warning says why.
  int FromXML(wxInputStream &in, const char *unused = nullptr);
  // 0 when every element was written. `declaration` puts the XML
  // declaration first.
  int ToXML(wxOutputStream &out, unsigned int unused = 0, bool declaration = false);
  wxString toString(bool declaration = false);

  // false marks the attribute of `member` present, true absent.
  void SetAttributeNull(const void *member, bool null);
  bool AttributeWasParsed(const void *member) const;
  // Values and marks, recursively, from an object of the same class.
  int CopyFrom(XMLObject &other);

  const std::vector<Registration> &Attributes() const { return attrs_; }
  const std::vector<XMLObject *> &ChildObjects() const { return children_; }

 protected:
  void AddAttribute(const wchar_t *name, int *member, int def, bool flag);
  void AddAttribute(const wchar_t *name, long long *member, long long def, bool flag);
  void AddAttribute(const wchar_t *name, wxString *member, bool flag);
  void AddAttribute(const wchar_t *name, bool *member, bool def);
  void AddAttribute(const wchar_t *name, bool *member);

 private:
  friend class XMLObjectList;
  friend struct FrameAccess;
  void Register(const wchar_t *name, void *member, _PrimitiveType kind, long long def, bool flag);
  Registration *Find(const void *member);
  const Registration *Find(const void *member) const;
  void ClearParsed();
  void Fill(const tinyxml2::XMLElement *e);
  static bool Assign(Registration &r, const std::string &value);
  bool Write(xmltext::OutBuf &out) const;
  int CopyTree(const XMLObject &other);

  std::vector<Registration> attrs_;
  std::vector<XMLObject *> children_;
  uint64_t names_seen_[4] = {0, 0, 0, 0};  // hashes of registered names
  mutable size_t hint_ = 0;                // next registration to look at
  bool has_repeat_ = false;
};

class XMLObjectList : public XMLObject {
 public:
  XMLObjectList(bool a = true, bool b = false);
  ~XMLObjectList() override;

  bool IsCollection() const override { return true; }
  // The element that the list repeats, and a new one that the list will own.
  virtual const wchar_t *ChildElementName() const = 0;
  virtual XMLObject *CreateListElement() const = 0;

  std::vector<XMLObject *> &Children() { return items_; }
  const std::vector<XMLObject *> &Children() const { return items_; }
  // Takes ownership.
  void Append(XMLObject *item) { items_.push_back(item); }
  void DeleteChildren();

 private:
  friend class XMLObject;
  std::vector<XMLObject *> items_;
};

}  // namespace ZdaCore

#endif
