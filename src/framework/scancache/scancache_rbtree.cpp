/*
 * Keeps a tree of embedded links balanced by two rules: a red node has no red child, and each path
 * from a node down to an empty place passes the same number of black nodes. The caller searches
 * for the place and passes it to the insertion, since no comparison is made here. Insertion and
 * removal repair the rules by recolouring upwards and by a few rotations. An empty child is a null
 * pointer and counts as black. Nothing locks, so callers must keep changes and walks apart.
 */
#include "scancache_rbtree.h"

namespace {

inline bool is_red(const scancache_rb_link *n) { return n && n->red; }

// Redirects the pointer that led to old_child, in the parent or in the root. old_child must still
// be linked there, or the right side would be overwritten.
void replace_child(scancache_rb_root *root, scancache_rb_link *parent, scancache_rb_link *old_child,
                   scancache_rb_link *new_child) {
  if (!parent)
    root->node = new_child;
  else if (parent->left == old_child)
    parent->left = new_child;
  else
    parent->right = new_child;
}

// Lifts x's right child y into x's place; y's left subtree lies between the two in order and
// becomes x's right one. x->parent may change only after replace_child has used it. The right
// child must exist.
void rotate_left(scancache_rb_root *root, scancache_rb_link *x) {
  scancache_rb_link *y = x->right;
  x->right = y->left;
  if (y->left) y->left->parent = x;
  y->parent = x->parent;
  replace_child(root, x->parent, x, y);
  y->left = x;
  x->parent = y;
}

void rotate_right(scancache_rb_root *root, scancache_rb_link *x) {
  scancache_rb_link *y = x->left;
  x->left = y->right;
  if (y->right) y->right->parent = x;
  y->parent = x->parent;
  replace_child(root, x->parent, x, y);
  y->right = x;
  x->parent = y;
}

// Puts v where u was, as seen from u's parent.
void transplant(scancache_rb_root *root, scancache_rb_link *u, scancache_rb_link *v) {
  replace_child(root, u->parent, u, v);
  // A missing child has no parent field to set, which is why the removal passes the parent to
  // erase_fixup separately.
  if (v) v->parent = u->parent;
}

scancache_rb_link *minimum(scancache_rb_link *n) {
  while (n->left) n = n->left;
  return n;
}

// x (possibly none) below parent carries one black too few.
void erase_fixup(scancache_rb_root *root, scancache_rb_link *x, scancache_rb_link *parent) {
  // Also ends when the last entry is gone, as x and the root are then both null.
  while (x != root->node && !is_red(x)) {
    if (x == parent->left) {
      // The sibling w exists: its side has at least one black node more than x's side.
      scancache_rb_link *w = parent->right;
      if (is_red(w)) {
        w->red = 0;
        parent->red = 1;
        rotate_left(root, parent);
        w = parent->right;
      }
      // Taking a black from w's side as well evens out both sides, and the shortage moves up to
      // parent.
      if (!is_red(w->left) && !is_red(w->right)) {
        w->red = 1;
        x = parent;
        parent = x->parent;
      } else {
        // The rotation needs a red child on w's far side, so a red near child is first turned
        // outwards.
        if (!is_red(w->right)) {
          w->left->red = 0;
          w->red = 1;
          rotate_right(root, w);
          w = parent->right;
        }
        w->red = parent->red;
        parent->red = 0;
        w->right->red = 0;
        rotate_left(root, parent);
        // The shortage is settled; setting x to the root ends the loop.
        x = root->node;
        parent = nullptr;
      }
    } else {
      scancache_rb_link *w = parent->left;
      if (is_red(w)) {
        w->red = 0;
        parent->red = 1;
        rotate_right(root, parent);
        w = parent->left;
      }
      if (!is_red(w->left) && !is_red(w->right)) {
        w->red = 1;
        x = parent;
        parent = x->parent;
      } else {
        if (!is_red(w->left)) {
          w->right->red = 0;
          w->red = 1;
          rotate_left(root, w);
          w = parent->left;
        }
        w->red = parent->red;
        parent->red = 0;
        w->left->red = 0;
        rotate_right(root, parent);
        x = root->node;
        parent = nullptr;
      }
    }
  }
  // A red x turned black supplies the missing black node.
  if (x) x->red = 0;
}

}  // namespace

void scancache_rb_insert(scancache_rb_root *root, scancache_rb_link *n, scancache_rb_link *parent,
                         scancache_rb_link **slot) {
  n->left = n->right = nullptr;
  n->parent = parent;
  // A red leaf leaves the black counts unchanged, so only a red parent can break a rule.
  n->red = 1;
  *slot = n;
  scancache_rb_link *z = n;
  while (is_red(z->parent)) {
    scancache_rb_link *p = z->parent, *g = p->parent;  // a red node is never the root
    if (p == g->left) {
      scancache_rb_link *u = g->right;
      // With a red uncle, recolouring is enough, but g may now clash with its own parent. Adding 4
      // after 1, 2, 3 paints 1 and 3 black and 2 red, and the last line turns the root 2 black
      // again.
      if (is_red(u)) {
        p->red = u->red = 0;
        g->red = 1;
        z = g;
        continue;
      }
      if (z == p->right) {
        rotate_left(root, p);
        z = p;
        p = z->parent;
      }
      p->red = 0;
      g->red = 1;
      rotate_right(root, g);
    } else {
      // Mirror image. Adding 1, 2, 3 in order finds p = 2, g = 1 and no uncle, so 2 turns black, 1
      // red, and the left rotation makes 2 the root.
      scancache_rb_link *u = g->left;
      if (is_red(u)) {
        p->red = u->red = 0;
        g->red = 1;
        z = g;
        continue;
      }
      if (z == p->left) {
        rotate_right(root, p);
        z = p;
        p = z->parent;
      }
      p->red = 0;
      g->red = 1;
      rotate_left(root, g);
    }
  }
  root->node->red = 0;
}

// Moves links, never contents, so pointers to other entries stay valid. The entry must be in this
// tree.
void scancache_rb_erase(scancache_rb_root *root, scancache_rb_link *z) {
  scancache_rb_link *x, *parent;
  uint32_t removed_red = z->red;
  if (!z->left) {
    x = z->right;
    parent = z->parent;
    transplant(root, z, z->right);
  } else if (!z->right) {
    x = z->left;
    parent = z->parent;
    transplant(root, z, z->left);
  } else {
    // The successor takes z's place and colour; the balance is lost where
    // the successor was.
    scancache_rb_link *y = minimum(z->right);
    // Removing 2 from 1, 2, 3, 4 moves 3 up. A black place is lost, x is the red 4, and painting
    // it black restores the balance.
    removed_red = y->red;
    x = y->right;
    // y itself moves up, so x stays below y; y->parent would name the node being removed.
    if (y->parent == z) {
      parent = y;
    } else {
      parent = y->parent;
      transplant(root, y, y->right);
      y->right = z->right;
      y->right->parent = y;
    }
    transplant(root, z, y);
    y->left = z->left;
    y->left->parent = y;
    y->red = z->red;
  }
  if (!removed_red) erase_fixup(root, x, parent);
  // A cleared entry has no successor, so a walk must fetch the next entry before erasing this one.
  z->left = z->right = z->parent = nullptr;
}

scancache_rb_link *scancache_rb_first(const scancache_rb_root *root) {
  return root->node ? minimum(root->node) : nullptr;
}

// Without a right subtree, climbs until it leaves a left subtree; that ancestor is next. Null
// follows the last entry.
scancache_rb_link *scancache_rb_next(const scancache_rb_link *n) {
  if (n->right) return minimum(n->right);
  const scancache_rb_link *p = n->parent;
  while (p && n == p->right) {
    n = p;
    p = p->parent;
  }
  return const_cast<scancache_rb_link *>(p);
}
