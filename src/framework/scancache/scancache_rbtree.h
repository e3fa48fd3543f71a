// A red-black tree whose links live inside the entries it orders, so that an
// entry is one allocation and a search walks the entries themselves. The
// tree neither allocates nor frees; the caller owns the entries.
#ifndef ZORQ_SCANCACHE_RBTREE_H
#define ZORQ_SCANCACHE_RBTREE_H

#include <stddef.h>
#include <stdint.h>

struct scancache_rb_link {
  scancache_rb_link *left;
  scancache_rb_link *right;
  scancache_rb_link *parent;
  uint32_t red;
};

struct scancache_rb_root {
  scancache_rb_link *node = nullptr;
};

// Links n as a red leaf below parent (none for an empty tree) at *slot, the
// child pointer a search ended on, then restores the balance.
void scancache_rb_insert(scancache_rb_root *root, scancache_rb_link *n, scancache_rb_link *parent,
                         scancache_rb_link **slot);
void scancache_rb_erase(scancache_rb_root *root, scancache_rb_link *n);
scancache_rb_link *scancache_rb_first(const scancache_rb_root *root);
scancache_rb_link *scancache_rb_next(const scancache_rb_link *n);

#define ZORQ_RB_ENTRY(ptr, type, member) \
  reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member))

#endif
