// Connection types, SSL configurations, contexts and payload filters with
// their rule elements, and the per-port check of the connection types.
#ifndef ZDX_CONTYPE_H
#define ZDX_CONTYPE_H

#include "pinfo.h"

// Element starts; `attrs` is the expat list (name, value, ..., null).
void zdc_contype_start(zdx_pinfo *pi, const char *name, const char **attrs);  // conType, sslConfig
void parseConType(zdx_pinfo *pi, const char *name, const char **attrs);       // state 6
void zdc_context_start(zdx_pinfo *pi, const char **attrs);
void zdc_filter_start(zdx_pinfo *pi, const char **attrs);                      // filter, payloadfilter
void parsePayloadFilter(zdx_pinfo *pi, const char *name, const char **attrs);  // states 2, 3

// Element end of any of the above; false when `name` is not theirs.
bool zdc_payload_end(zdx_pinfo *pi, const char *name);

// Routes one element start or end by element state (states 0, 1, 2, 3, 6):
// what the compile driver does for the payload side.
bool zdc_payload_route_start(zdx_pinfo *pi, const char *name, const char **attrs);
bool zdc_payload_route_end(zdx_pinfo *pi, const char *name);

// Closes the code emitted since the code start with two BREAK ops
// (always when `always`).
void zdc_close_code(zdx_pinfo *pi, bool always);

void analyze_contypes(zdx_pinfo *pi);

#endif
