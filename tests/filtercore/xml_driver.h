// Test driver: streams an XML configuration through expat into the payload
// element routing, the way the compile driver does.
#ifndef TESTS_FILTERCORE_XML_DRIVER_H
#define TESTS_FILTERCORE_XML_DRIVER_H

#include <expat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "contype.h"
#include "rule_asm.h"
#include "zdc_core.h"

// The static handlers get this object back through expat's user data, so they all work on the one
// ps whose errors and diag the methods below report.
struct XmlDriver {
    zdc_core_t ps;
    FILE* devnull;
    std::string stats;

    XmlDriver() {
        zdc_core_init(&ps);
        ps.exit_on_limit = false;
        ps.quiet = true;
        // Both output streams of the core share this one handle, which is why the destructor
        // closes it just once.
        devnull = fopen("/dev/null", "w");
        ps.out = ps.err = devnull;
        zdc_asm_init(&ps);
    }
    ~XmlDriver() {
        fclose(devnull);
        zdc_asm_fini();
    }

    static void on_start(void* ud, const char* el, const char** attrs) {
        auto* d = static_cast<XmlDriver*>(ud);
        // The router sees the element first. A name it declines is an error only while elstate is
        // 0, and fset is let through even then.
        if (!zdc_payload_route_start(&d->ps, el, attrs) && d->ps.elstate == 0 && strcmp(el, "fset") != 0)
            zdc_errf(&d->ps, "unrecognised element");
    }
    static void on_end(void* ud, const char* el) {
        auto* d = static_cast<XmlDriver*>(ud);
        zdc_payload_route_end(&d->ps, el);
    }
    static void on_text(void* ud, const char* s, int len) {
        zdc_text(&static_cast<XmlDriver*>(ud)->ps, s, len);
    }

    // Parses and finishes; returns the error count.
    int compile(const std::string& xml, bool finish = true) {
        XML_Parser p = XML_ParserCreate(nullptr);
        XML_SetUserData(p, this);
        XML_SetElementHandler(p, on_start, on_end);
        XML_SetCharacterDataHandler(p, on_text);
        size_t a = 0;
        while (a < xml.size()) {
            size_t b = xml.find('\n', a);
            b = b == std::string::npos ? xml.size() : b + 1;
            // Set before the parse because the handlers run inside XML_Parse.
            ps.line = int(XML_GetCurrentLineNumber(p));
            if (XML_Parse(p, xml.data() + a, int(b - a), 0) == XML_STATUS_ERROR)
                zdc_errf(&ps, "XML syntax error: %s", XML_ErrorString(XML_GetErrorCode(p)));
            a = b;
        }
        // The empty final chunk marks the end of input, so anything expat has held back reaches
        // the handlers before the parser is freed.
        XML_Parse(p, "", 0, 1);
        XML_ParserFree(p);
        // Without finish the caller sees the state, and the error count, as parsing alone left
        // them.
        if (finish) zdc_payload_finish(&ps);
        return ps.errors;
    }
    // Compares whole messages, so the expected text must be complete.
    bool has(const std::string& msg) const {
        for (const std::string& m : ps.diag)
            if (m == msg) return true;
        return false;
    }
    std::string diags() const {
        std::string s;
        for (const std::string& m : ps.diag) s += m + "\n";
        return s;
    }
};

#endif
