// The payload side inside the compile driver: element routing, code text,
// and the post-steps that move its records into the tag block.
#ifndef ZDX_PAYLOAD_GLUE_H
#define ZDX_PAYLOAD_GLUE_H

#include "cfg_parse.h"
#include "zdc_core.h"

extern zdc_core_t zdc_pcore;

// After the preload: takes over what it merged.
void zdc_glue_setup(zdx_pinfo* pi);
// Element start and end in the payload states (and the top-level payload
// elements); they keep pi->state in step.
void zdc_glue_start(zdx_pinfo* pi, const char* el, const char** attr);
void zdc_glue_end(zdx_pinfo* pi, const char* el);
bool zdc_glue_owns_state(int state);
// Character data ready to be assembled.
void zdc_glue_text(zdx_pinfo* pi, const std::string& text);

// Post-steps.
void post_payload_sync(zdx_pinfo* pi);
void zdc_glue_analyze(zdx_pinfo* pi);
void zdc_glue_pattern_sets(zdx_pinfo* pi);
void zdc_glue_override_settings(zdx_pinfo* pi);
void zdc_glue_final_ops(zdx_pinfo* pi);

#endif
