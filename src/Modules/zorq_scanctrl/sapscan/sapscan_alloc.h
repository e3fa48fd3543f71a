// Allocation of content inspection. One seam so that tests can make the
// n-th allocation fail and check that nothing leaks and nothing half-built
// is used.
#ifndef SAPSCAN_ALLOC_H
#define SAPSCAN_ALLOC_H

#include <stddef.h>

void *sap_malloc(size_t size);
void *sap_calloc(size_t count, size_t size);
void *sap_realloc(void *p, size_t size);
char *sap_strdup(const char *s);
void sap_free(void *p);

#endif
