// The outside de-duplication cache libvostral: asked before a copy of a
// suspicious object is kept, it says whether an equal object is kept already.
#ifndef VOSTRAL_H
#define VOSTRAL_H

extern "C" {

// Answers of query_copy_file. Any other value is an error.
enum {
  VOSTRAL_HIT = 0x20000002,      // kept and still fresh: do not copy
  VOSTRAL_EXPIRED = 0x20000003,  // kept, its time to live has run out
};
#define VOSTRAL_MISS 0xE0000001u       // not kept: a new entry is named
#define VOSTRAL_ERR_PARAM 0xE0000002u  // a missing argument
#define VOSTRAL_ERR_SIZE 0xE0000003u   // the name buffer is too small

// dir: the directory the copies go to; file_sha1 and path_sha1: 20-byte
// digests of the content and of the path; ttl in seconds. name_size holds
// the buffer's size on entry (64 is enough: names have at most 63
// characters) and the name's length on return; for a hit, an expired entry
// or a miss, name receives the entry's name (a miss creates the entry).
unsigned int query_copy_file(const char *dir, const unsigned char *file_sha1, const unsigned char *path_sha1,
                             int orlx_level, const char *virus_name, unsigned int ttl, unsigned int *name_size,
                             char *name);
}

#endif
