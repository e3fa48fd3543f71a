#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "scancache_internal.h"

namespace {

struct Item {
  int value;
  scancache_rb_link link;
};
Item *item_of(scancache_rb_link *l) { return ZORQ_RB_ENTRY(l, Item, link); }

void insert(scancache_rb_root *root, Item *it) {
  scancache_rb_link **slot = &root->node, *parent = nullptr;
  while (*slot) {
    parent = *slot;
    slot = it->value < item_of(parent)->value ? &parent->left : &parent->right;
  }
  scancache_rb_insert(root, &it->link, parent, slot);
}

// Black height of the subtree, or -1 when a rule of the tree is broken
// (a red node with a red child, unequal black heights, a wrong parent link,
// keys out of order).
int check(const scancache_rb_link *n, const scancache_rb_link *parent, int lo, int hi) {
  if (!n) return 1;
  int v = ZORQ_RB_ENTRY(const_cast<scancache_rb_link *>(n), Item, link)->value;
  if (n->parent != parent || v < lo || v > hi) return -1;
  if (n->red && ((n->left && n->left->red) || (n->right && n->right->red))) return -1;
  int l = check(n->left, n, lo, v), r = check(n->right, n, v, hi);
  if (l < 0 || r < 0 || l != r) return -1;
  return l + (n->red ? 0 : 1);
}

// Random inserts and erases (of any node, the lowest included) against a
// model: the rules hold after every step and in-order walking gives the
// model's order.
TEST(ScanCacheRbTree, StaysBalancedAndOrderedUnderRandomChanges) {
  std::mt19937 rng(7);
  std::vector<Item> pool(3000);
  std::vector<Item *> in, spare;
  for (auto &p : pool) spare.push_back(&p);
  std::multiset<int> model;
  scancache_rb_root root;
  for (int step = 0; step < 20000; ++step) {
    bool add = in.size() < 50 || (in.size() < pool.size() && rng() % 3 != 0);
    if (add) {
      Item *it = spare.back();
      spare.pop_back();
      it->value = (int)(rng() % 500);  // duplicates on purpose
      insert(&root, it);
      in.push_back(it);
      model.insert(it->value);
    } else {
      size_t i = rng() % 4 == 0 ? 0 : rng() % in.size();
      Item *it = i == 0 ? item_of(scancache_rb_first(&root)) : in[i];
      scancache_rb_erase(&root, &it->link);
      model.erase(model.find(it->value));
      in.erase(std::find(in.begin(), in.end(), it));
      spare.push_back(it);
    }
    ASSERT_FALSE(root.node && root.node->red) << step;
    ASSERT_GT(check(root.node, nullptr, -1, 1 << 30), 0) << "step " << step;
    if (step % 997 == 0 || in.empty()) {
      std::vector<int> walk;
      for (scancache_rb_link *l = scancache_rb_first(&root); l; l = scancache_rb_next(l)) walk.push_back(item_of(l)->value);
      ASSERT_EQ(walk, std::vector<int>(model.begin(), model.end())) << step;
    }
  }
}

}  // namespace
