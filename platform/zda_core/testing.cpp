// Test hooks of the frame.
#include "zda_core/zda_core_testing.h"

#include "zda_core/xml_object.h"

namespace ZdaCore {

// Walks an object tree and sets present on each registration, so that writing no longer skips
// unassigned attributes. With grow, an empty list first gets one new element, which is then marked
// as well.
struct FrameAccess {
  static void Mark(XMLObject &o, bool grow) {
    for (Registration &r : o.attrs_) r.present = true;
    for (XMLObject *c : o.children_) Mark(*c, grow);
    if (o.IsCollection()) {
      XMLObjectList &l = static_cast<XMLObjectList &>(o);
      if (grow && l.Children().empty()) l.Append(l.CreateListElement());
      for (XMLObject *c : l.Children()) Mark(*c, grow);
    }
  }
};

namespace Testing {
void MarkAllPresent(XMLObject &root, bool grow) { FrameAccess::Mark(root, grow); }
}  // namespace Testing

}  // namespace ZdaCore
