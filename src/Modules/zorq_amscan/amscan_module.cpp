// The library's one export.
#include "zorq_amscan.h"

extern "C" __attribute__((visibility("default"))) zorq_module_operations *get_zorq_operations(void) {
  return amscan_operations();
}
