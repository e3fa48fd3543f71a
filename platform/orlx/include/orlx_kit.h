// File-access objects for driving the engine without a module: one over a
// file and one over memory, both of the real-time layout (with the free
// slot). Free them through their free slot.
#ifndef ORLX_KIT_H
#define ORLX_KIT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "nqio_plugin.h"

// Over the regular file path names, opened read-write (read-only when
// writing is not allowed) through root's links only, as the modules open
// (zorq_fileat). replace(NULL) removes the file inside its directory by the
// same walk, and only while the name there is the open file and nobody but
// root or its owner could have given it that name; replace(resource) puts
// a new file of the resource's content in its place under the same rule.
// The file is never written or emptied when it has more than one name, nor
// after a removal that failed otherwise than by the file system's refusal.
// Reads come from a block read ahead and the size is the one the open
// found, until the object itself writes: a change made to the file by
// others while it is open may not be seen. NULL when the file cannot be
// opened.
NQIOPlugIn *orlx_kit_file(const char *path);
// The same over a descriptor already open on the file path named; the
// object owns it from then on (closed also when none is given back).
NQIOPlugIn *orlx_kit_fd(int fd, const char *path);
// Over a copy of data. replace(NULL) empties it and marks it removed,
// replace(resource) takes the resource's content.
NQIOPlugIn *orlx_kit_memory(const void *data, size_t size);
std::string orlx_kit_memory_content(const NQIOPlugIn *io);
bool orlx_kit_memory_removed(const NQIOPlugIn *io);

enum OrlxKitSlot { kKitGetSize, kKitSeek, kKitRead, kKitWrite, kKitSetSize, kKitReplace, kKitGetAttr, kKitSlots };
// The slot answers code from its (after + 1)-th call on, for times calls
// (0: every one).
void orlx_kit_fail(NQIOPlugIn *io, OrlxKitSlot slot, int code, int after = 0, int times = 0);
// Reads give at most this many bytes (0: no limit).
void orlx_kit_short_reads(NQIOPlugIn *io, uint32_t most);
// Objects freed so far in the process.
int orlx_kit_free_count();

#endif
