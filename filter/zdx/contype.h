// Connection types, SSL configurations, contexts and payload filters with
// their rule elements, and the per-port check of the connection types.
#ifndef ZDX_CONTYPE_H
#define ZDX_CONTYPE_H

#include "zdc_core.h"

// Element starts; `attrs` is the expat list (name, value, ..., null).
void zdc_contype_start(zdc_core_t* ps, const char* name, const char** attrs);  // conType, sslConfig
void parseConType(zdc_core_t* ps, const char* name, const char** attrs);       // state 6
void zdc_context_start(zdc_core_t* ps, const char** attrs);
void zdc_filter_start(zdc_core_t* ps, const char** attrs);                 // filter, payloadfilter
void parsePayloadFilter(zdc_core_t* ps, const char* name, const char** attrs);  // states 2, 3

// Element end of any of the above; false when `name` is not theirs.
bool zdc_payload_end(zdc_core_t* ps, const char* name);

// Routes one element start or end by element state (states 0, 1, 2, 3, 6):
// what the compile driver does for the payload side.
bool zdc_payload_route_start(zdc_core_t* ps, const char* name, const char** attrs);
bool zdc_payload_route_end(zdc_core_t* ps, const char* name);

// Closes the code emitted since the code start with two BREAK ops
// (always when `always`).
void zdc_close_code(zdc_core_t* ps, bool always);

void analyze_contypes(zdc_core_t* ps);

// After parsing: referenced-but-undefined dynamic ports, type-code jumps,
// filter order, events, pattern sets and the final op pass.
void zdc_payload_finish(zdc_core_t* ps);

#endif
