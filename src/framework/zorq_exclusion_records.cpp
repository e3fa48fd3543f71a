/*
 * Frees a void-typed exclusion path with delete, so its destructor runs.
 */
#include "zorq_exclusion_records.h"

extern "C" void bm_exclusion_delete(void *payload) { delete static_cast<zorq_exclusion_path *>(payload); }
