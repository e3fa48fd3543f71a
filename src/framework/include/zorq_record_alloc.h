// Allocation used by the record families. Tests point zorq_record_calloc at
// an allocator that fails on demand, to show a record is never left half
// built.
#ifndef ZORQ_RECORD_ALLOC_H
#define ZORQ_RECORD_ALLOC_H

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
extern void *(*zorq_record_calloc)(size_t n, size_t size);
}

// Zeroed memory by malloc and a clear, never calloc: calloc skips the
// thread's cache of the blocks it freed last, and a large one makes the
// allocator consolidate its small blocks first. The empty asm hides where
// the block came from, so the compiler cannot fold the pair into calloc.
inline void *zorq_zeroed_malloc(size_t size) {
  void *p = malloc(size);
  if (!p) return nullptr;
  __asm__ volatile("" : "+r"(p));
  return memset(p, 0, size);
}

// Zeroed memory through zorq_record_calloc.
void *zorq_record_zalloc(size_t size);
// A duplicate of text through zorq_record_calloc; NULL stays NULL. *failed
// is set when text was set but could not be copied.
char *zorq_record_strdup(const char *text, bool *failed);
// Wipes a secret text before freeing it.
void zorq_record_free_secret(char *text);
// Missing texts print as "(null)".
inline const char *zorq_record_str(const char *text) { return text ? text : "(null)"; }

#endif
