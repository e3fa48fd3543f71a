#include "zorq_record_alloc.h"

#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
void *(*zorq_record_calloc)(size_t n, size_t size) = calloc;
}

// With the allocator not pointed elsewhere, malloc and a clear.
void *zorq_record_zalloc(size_t size) {
  return zorq_record_calloc != calloc ? zorq_record_calloc(1, size) : zorq_zeroed_malloc(size);
}

char *zorq_record_strdup(const char *text, bool *failed) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  char *copy = static_cast<char *>(zorq_record_calloc != calloc ? zorq_record_calloc(1, n) : malloc(n));
  if (!copy) {
    if (failed) *failed = true;
    return nullptr;
  }
  memcpy(copy, text, n);
  return copy;
}

void zorq_record_free_secret(char *text) {
  if (!text) return;
  OPENSSL_cleanse(text, strlen(text));
  free(text);
}
