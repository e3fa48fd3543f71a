// Protocol type definitions into type-code entries.
#ifndef ZDX_TYPEDEF_H
#define ZDX_TYPEDEF_H

#include "zdc_core.h"

struct zdc_plug_t {
    const char* name;
    int number;
};
extern const zdc_plug_t zdx_plugtab[];  // ends with an empty name

// Appends a type-code entry; returns its index.
int zdc_tc_add(zdc_core_t* ps, uint32_t code, int32_t arg);
// Closes code written outside an exec block with an exec entry.
void zdc_tc_close_code(zdc_core_t* ps);

// Element start inside a type (element state 1, or 2 for an open exec).
// `attrs` is the expat list: name, value, ..., null.
void parseTypedef(zdc_core_t* ps, const char* name, const char** attrs);
// Element end inside a type; false when the element is not one of its own.
bool zdc_typedef_end(zdc_core_t* ps, const char* name);
// Resolves the jumps by block number (code 35) to code 36.
void zdc_typedef_fixups(zdc_core_t* ps);

const char* zdc_attr(const char** attrs, const char* name);

#endif
