// The module library's one export. Kept out of the object library the tests
// link, so only the module exports it.
#include "scanctrl.h"

extern "C" __attribute__((visibility("default"))) zorq_module_operations *get_zorq_operations(void) {
  return scanctrl_operations();
}
