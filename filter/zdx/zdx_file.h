// Steps of the compiled filter file's writer, and the block frees.
#ifndef ZDX_FILE_H
#define ZDX_FILE_H

#include <cstdio>

#include "zdx.h"

size_t obfwrite(const void *data, size_t size, size_t count, FILE *stream);
void pad(FILE *stream);
void mark(FILE *stream, uint32_t sequence);
void recwrite(const void *array, size_t esize, size_t count, const char *layout, FILE *stream);
void vecwrite(const void *array, size_t esize, size_t count, const char *layout, FILE *stream, uint32_t &sequence);
void ptrwrite(const void *record, size_t size, const char *layout, FILE *stream, uint32_t &sequence);

// Hands the parse state's records over to the compiled configuration
// record it compiles into: the tag block, the packet block and every array
// hanging from them, as the writer wants them.
struct zdx_pinfo;
void zdx_store_record(zdx_pinfo *pi);

// Free a block and every array hanging from it (all malloc'd).
void zdx_free_tagblock(zdx_tagblock *tag);
void zdx_free_pktblock(zdx_pktblock *pkt);

#endif
