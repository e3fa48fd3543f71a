// Return convention of this build: match_wildcard_utf8 returns non-zero
// when the text matches the pattern, and 0 when it does not (and for NULL
// arguments). A matcher built the other way round (0 on a match) would turn
// every exclusion upside down, so no module reads the raw number: scan
// control and the exception module both ask zorq_wildcard_match below,
// which is true on a match. The exception module's own match status keeps
// 0 for "excluded" (EXCEPTION_MATCH_EXCLUDED) on top of that answer.
//
// The outside wildcard matcher libgrenmo. `*` matches any run of characters
// (separators included), `?` exactly one UTF-8 character, every other byte
// itself; case-sensitive. Invalid UTF-8 is compared byte by byte.
#ifndef GRENMO_H
#define GRENMO_H

extern "C" {
// Non-zero when text matches pattern; 0 otherwise and for NULL arguments.
int match_wildcard_utf8(const char *pattern, const char *text);
}

// The one way the modules ask: true means "matches".
static inline bool zorq_wildcard_match(const char *pattern, const char *text) {
  return match_wildcard_utf8(pattern, text) != 0;
}

#endif
