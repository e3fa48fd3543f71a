/*
 * Sets up the shared compile state and provides its basic services: diagnostics, the string pool,
 * op allocation and attribute parsing. zdc_core_init comes first, because it fills slot 0 of the
 * pool, ops, filters and contexts so that later additions start at 1.
 */
#include "zdc_core.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>

void zdc_core_init(zdc_core_t* ps) {
    ps->pool.assign(1, 0x1c);  // offset 0 never names a string
    ps->ops.assign(1, zdc_op_t{1, 0, 0, 0});  // one BREAK
    ps->code_start = 1;
    ps->filters.assign(1, zdc_filter_t{});
    ps->contexts.assign(1, zdc_context_t{});
    ps->tag_names[1] = "bwd";
    ps->tag_names[2] = "uri";
    ps->tag_names[3] = "uriquery";
    ps->tag_names[4] = "setcount";
    for (int i = 0; i < 256; i++) {
        ps->app_fwd[i] = -1;
        ps->app_bwd[i] = -1;
    }
    // Sets bit 29 in bands 1 to 8 except 5.
    for (int b = 1; b <= 8; b++)
        if (b != 5) ps->logbands[b] |= 1u << 29;
}

static void vdiag(zdc_core_t* ps, bool error, const char* fmt, va_list ap) {
    char msg[1024];
    vsnprintf(msg, sizeof msg, fmt, ap);
    // A sink replaces the printed line entirely and gets the bare message, cut to 1023 characters.
    if (ps->sink) {
        ps->diag.push_back(std::string(error ? "error: " : "note: ") + msg);
        ps->sink(ps, error, msg);
        return;
    }
    const char* kind = error ? "error" : "note";
    char line[1400];
    // The filter is preferred as location, then the apptype; a context is named only for errors.
    if (!ps->ctx_filter.empty() || (ps->cur_filter > 0 && ps->elstate == 3))
        snprintf(line, sizeof line, "%d: %s: filter=\"%s\" rule=%d: %s\n", ps->line, kind,
                 ps->ctx_filter.c_str(), ps->ctx_rule, msg);
    else if (!ps->ctx_apptype.empty())
        snprintf(line, sizeof line, "%d: %s: apptype=\"%s\": %s\n", ps->line, kind,
                 ps->ctx_apptype.c_str(), msg);
    else if (error && !ps->ctx_context.empty())
        snprintf(line, sizeof line, "%d: %s: context=\"%s\": %s\n", ps->line, kind,
                 ps->ctx_context.c_str(), msg);
    else
        snprintf(line, sizeof line, "%d: %s: %s\n", ps->line, kind, msg);
    ps->diag.push_back(std::string(kind) + ": " + msg);
    if (!ps->quiet) fputs(line, ps->err);
}

void zdc_errf(zdc_core_t* ps, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vdiag(ps, true, fmt, ap);
    va_end(ap);
    ps->errors++;
    // The eleventh error ends the process if exit_on_limit is set and no sink is installed.
    if (ps->errors > 10 && ps->exit_on_limit && !ps->sink) {
        fprintf(ps->err, "exit after %d errs\n", ps->errors);
        exit(1);
    }
}

void zdc_notef(zdc_core_t* ps, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vdiag(ps, false, fmt, ap);
    va_end(ap);
}

int zdc_pool_add(zdc_core_t* ps, const void* data, size_t len) {
    int off = (int)ps->pool.size();
    const uint8_t* p = static_cast<const uint8_t*>(data);
    ps->pool.insert(ps->pool.end(), p, p + len);
    return off;
}

int zdc_pool_addstr(zdc_core_t* ps, const char* s) {
    // The terminator is stored too, so the offset can be read as a C string.
    return zdc_pool_add(ps, s, strlen(s) + 1);
}

int zdc_growops(zdc_core_t* ps) {
    ps->ops.push_back(zdc_op_t{0, 0, 0, 0});
    return (int)ps->ops.size() - 1;
}

int zdc_intattr(const char* s) {
    if (!s) return 0;
    // Base 0 accepts prefixes: "0x10" is 16 and "010" is 8.
    return (int)strtol(s, nullptr, 0);
}

// Null, "0" and "false" in any case give 0; other text, even empty, gives 1.
int zdc_boolattr(const char* s) {
    if (!s) return 0;
    if (strcasecmp(s, "false") == 0 || strcmp(s, "0") == 0) return 0;
    return 1;
}
