// Payload of 0x11901A (an excluded process image path, exception module to
// the dispatcher) and its destructor. Both live in libzorqcommon: a notice
// still queued when the sending module is unloaded must not call into an
// unmapped library.
#ifndef ZORQ_EXCLUSION_RECORDS_H
#define ZORQ_EXCLUSION_RECORDS_H

#include <stdint.h>

#include <set>
#include <string>

enum { ZORQ_EVENT_DISPATCHER_SET_EXCLUSION_PATH = 0x11901A };

struct zorq_exclusion_path {
  uint32_t type;  // 0: process image path
  std::set<std::string> paths;
};

// Destroys the set and frees the record; NULL is ignored.
extern "C" void bm_exclusion_delete(void *payload);

#endif
