// Hooks for tests of the agent core stand-in and of what stands on it.
#ifndef ZDA_CORE_TESTING_H
#define ZDA_CORE_TESTING_H

#include <string>

#include "zda_core/xml_object.h"

namespace ZdaCore {
namespace Testing {

// Reads the cipher key from `path` instead of the installed file; NULL goes
// back to the installed one.
void SetKeyFile(const char *path);
// Where the installed key lives.
const char *InstalledKeyFile();
// Marks every attribute of the tree present. With `grow`, every empty list
// first gets one default element, so that a written tree shows every path.
void MarkAllPresent(XMLObject &root, bool grow);
// What the reader's limit counter finds in doc before any tree is built:
// the element start tags, the nodes (elements, attributes, comments,
// instructions, sections and pieces of text), the deepest nesting and the
// most attributes of one element; refused when it stopped at a limit.
struct MarkupCounts {
  size_t elements = 0, nodes = 0, deepest = 0, most_attributes = 0;
  bool refused = false;
};
MarkupCounts CountMarkup(const std::string &doc);

}  // namespace Testing
}  // namespace ZdaCore

#endif
