// The scan engine's file-access object: the engine reads and changes a file
// only through these slots, each called with the builder's private handle.
// Its layout is shared with the engine (96 bytes; the metadata variant stops
// after the get-attributes slot, 72 bytes).
#ifndef NQIO_PLUGIN_H
#define NQIO_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

struct FILETIMEDATA;  // the engine's time record, filled by get attributes

typedef struct NQIOPlugIn NQIOPlugIn;

struct NQIOPlugIn {
  uint32_t size;  // 72 in both variants
  uint32_t reserved;
  void *handle;
  int (*get_size)(void *handle, uint32_t *size);
  int (*seek)(void *handle, long offset, uint32_t *position, int whence);
  int (*read)(void *handle, void *buffer, uint32_t length, uint32_t *count);
  int (*write)(void *handle, const void *data, uint32_t length, uint32_t *count);
  int (*set_size)(void *handle, uint32_t size);
  int (*replace)(void *handle, void *resource);  // resource none: delete
  int (*get_attr)(void *handle, int kind, struct FILETIMEDATA *times);
  // Real-time variant only from here on.
  int (*get_attr_ex)(void *handle, uint32_t kinds, void *buffer, uint32_t *length);
  void (*free)(NQIOPlugIn *object);  // releases the object itself
  int (*ioctl)(void *handle, unsigned long request, void *argument);
};

static_assert(sizeof(NQIOPlugIn) == 96, "file-access object is 96 bytes");
static_assert(offsetof(NQIOPlugIn, size) == 0, "size");
static_assert(offsetof(NQIOPlugIn, handle) == 8, "handle");
static_assert(offsetof(NQIOPlugIn, get_size) == 16, "get_size");
static_assert(offsetof(NQIOPlugIn, seek) == 24, "seek");
static_assert(offsetof(NQIOPlugIn, read) == 32, "read");
static_assert(offsetof(NQIOPlugIn, write) == 40, "write");
static_assert(offsetof(NQIOPlugIn, set_size) == 48, "set_size");
static_assert(offsetof(NQIOPlugIn, replace) == 56, "replace");
static_assert(offsetof(NQIOPlugIn, get_attr) == 64, "get_attr");
static_assert(offsetof(NQIOPlugIn, get_attr_ex) == 72, "get_attr_ex");
static_assert(offsetof(NQIOPlugIn, free) == 80, "free");
static_assert(offsetof(NQIOPlugIn, ioctl) == 88, "ioctl");

// The size word both variants carry.
enum { NQIO_PLUGIN_SIZE_WORD = 72 };
}

#endif
