// The compile driver: expat loop, element routing, preload and the steps
// after the last line.
#ifndef ZDX_CFG_PARSE_H
#define ZDX_CFG_PARSE_H

#include <openssl/bio.h>

#include "pinfo.h"
// The packet engine's list parsers, for callers that drive the steps
// themselves.
#include "pktlist.h"

// Routing of element starts: rows of one table ended by an empty name.
typedef void (*zdx_start_fn)(zdx_pinfo *pi, const char *el, const char **attr);
typedef void (*zdx_end_fn)(zdx_pinfo *pi, const char *el);
struct zdx_element {
  const char *name;
  int nocase;
  zdx_start_fn start;
};
struct zdx_end_element {
  const char *name;
  int nocase;
  zdx_end_fn end;
};

// The expat handlers; the user data is the parse state.
void start(void *pi, const char *el, const char **attr);
void end(void *pi, const char *el);
void text(void *pi, const char *s, int len);

void parse_interface_config(zdx_pinfo *pi, const char *el, const char **attr);

// Compile of one configuration into cfg. parsefilters ends the program
// (exit 1) after any error; it runs the steps below in this order.
void parsefilters(const char *dir, BIO *in, zdx_config *cfg);
void zdx_compile_setup(zdx_pinfo *pi, const char *dir, zdx_config *cfg);
// One piece of the input as read; feeds expat in pieces whose cost stays
// linear in the input, with the diagnostics of feeding each piece alone.
void zdx_compile_feed(zdx_pinfo *pi, const char *data, size_t len);
// The end of the input.
void zdx_compile_end_input(zdx_pinfo *pi);
// The end of the input, then the post-steps; returns the number of errors.
// Without errors the record is filled.
int zdx_compile_finish(zdx_pinfo *pi);
void zdx_compile_cleanup(zdx_pinfo *pi);
int preload(zdx_pinfo *pi, const char *dir);  // 1 when merged

#endif
