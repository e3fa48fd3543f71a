// Hooks for tests of the agent core stand-in and of what stands on it.
#ifndef ZDA_CORE_TESTING_H
#define ZDA_CORE_TESTING_H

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

}  // namespace Testing
}  // namespace ZdaCore

#endif
