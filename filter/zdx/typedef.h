// Protocol type definitions into type-code entries.
#ifndef ZDX_TYPEDEF_H
#define ZDX_TYPEDEF_H

#include "pinfo.h"

struct zdc_plug_t {
  const char *name;
  int number;
};
extern const zdc_plug_t zdx_plugtab[];  // ends with an empty name

// Appends a type-code entry; returns its index.
int zdc_tc_add(zdx_pinfo *pi, uint32_t code, int32_t arg);
// Closes code written outside an exec block with an exec entry.
void zdc_tc_close_code(zdx_pinfo *pi);

// Element start inside a type (element state 1, or 2 for an open exec).
// `attrs` is the expat list: name, value, ..., null.
void parseTypedef(zdx_pinfo *pi, const char *name, const char **attrs);
// Element end inside a type; false when the element is not one of its own.
bool zdc_typedef_end(zdx_pinfo *pi, const char *name);
// Resolves the jumps by block number (code 35) to code 36.
void zdc_typedef_fixups(zdx_pinfo *pi);

#endif
