// The filtered duplication: list what the sources offer, keep the components
// a filter accepts, and duplicate only those.
#include <stdlib.h>

#include "update_internal.h"

namespace zd_update {

namespace {

const int32_t kPatternClass = 3;
const int32_t kNqapiType = 4;
const int32_t kRuleUpdateClass = 22;
const int32_t kRuleUpdateType = 2213;
// An allocation failure of the filtered duplication.
const int32_t kStatusNoMemory = -4;

// Class and type must both match, as the rule update is the one identity of class 22 that the
// pattern filters accept.
bool IsRuleUpdate(const MORVARELAY_EntityItem *c) { return c->klass == kRuleUpdateClass && c->type == kRuleUpdateType; }

}  // namespace

// The two unnamed parameters are there to fit the ComponentFilter signature.
bool IsPatternComponent(const MORVARELAY_EntityItem *c, const MORVARELAY_Product *, size_t) {
  return c->klass == kPatternClass || IsRuleUpdate(c);
}

// Leaves out class 3, type 4 in every language, since the language is not compared.
bool IsPatternExceptNqapi(const MORVARELAY_EntityItem *c, const MORVARELAY_Product *, size_t) {
  return (c->klass == kPatternClass && c->type != kNqapiType) || IsRuleUpdate(c);
}

// Compares class and type and ignores language, platform, region and oem. A null or empty list
// accepts nothing.
bool IsListedComponent(const MORVARELAY_EntityItem *c, const MORVARELAY_Product *extra, size_t extra_count) {
  for (size_t i = 0; extra && i < extra_count; ++i)
    if (extra[i].identity.klass == c->klass && extra[i].identity.type == c->type) return true;
  return false;
}

// Lists first, then duplicates the kept part. *information serves both steps: it holds the listing
// for a while, and at the end what the duplication stored.
int32_t DuplicateFiltered(ComponentFilter filter, MORVARELAY_Context context, const MORVARELAY_Product *products,
                          size_t product_count, const MORVARELAY_Source *sources, size_t source_count,
                          MORVARELAY_Information **information, const MORVARELAY_Product *extra,
                          size_t extra_count) {
  int32_t status =
      MORVARELAY_GetInformation(context, products, product_count, sources, source_count, information);
  // Zero returns here too, so a duplication needs a positive status from the listing.
  if (status <= 0) return status;

  MORVARELAY_Information *listed = *information;
  const MORVARELAY_Product *entries = listed ? listed->products : nullptr;
  const uint64_t entry_count = entries ? listed->product_count : 0;
  // Sizes come from the relay: checked, an overflow fails like memory.
  bool overflow = entry_count > SIZE_MAX / sizeof(MORVARELAY_Product);
  size_t total = 0;
  for (uint64_t i = 0; !overflow && i < entry_count; ++i) {
    const uint64_t n = entries[i].components ? entries[i].component_count : 0;
    // Compared by subtraction, because total + n could itself wrap. total stays within the limit,
    // so the difference cannot go below zero.
    if (n > SIZE_MAX / sizeof(MORVARELAY_EntityItem) - total)
      overflow = true;
    else
      total += static_cast<size_t>(n);
  }
  MORVARELAY_EntityItem *kept = nullptr;
  MORVARELAY_Product *kept_products = nullptr;
  if (!overflow) {
    // At least one element is requested, because malloc(0) may return null and would look like a
    // failure.
    kept = static_cast<MORVARELAY_EntityItem *>(malloc((total ? total : 1) * sizeof(MORVARELAY_EntityItem)));
    kept_products = static_cast<MORVARELAY_Product *>(
        malloc((entry_count ? static_cast<size_t>(entry_count) : 1) * sizeof(MORVARELAY_Product)));
  }
  // Reached by an overflow as well, with both pointers still null, which free accepts.
  if (!kept || !kept_products) {
    free(kept);
    free(kept_products);
    if (listed) MORVARELAY_DestroyData(listed);
    *information = nullptr;
    return kStatusNoMemory;
  }

  size_t kept_count = 0;
  size_t product_kept = 0;
  for (uint64_t i = 0; i < entry_count; ++i) {
    // The kept components of all products share one array, and first marks where this product's
    // run begins. If three products keep 2, 0 and 1 components, kept_products gets two entries:
    // kept + 0 with count 2 and kept + 2 with count 1. The array has room for every listed
    // component and is not moved, so these pointers stay valid.
    const size_t first = kept_count;
    const uint64_t n = entries[i].components ? entries[i].component_count : 0;
    for (uint64_t j = 0; j < n; ++j)
      if (filter(&entries[i].components[j], extra, extra_count)) kept[kept_count++] = entries[i].components[j];
    if (kept_count > first) {
      MORVARELAY_Product &p = kept_products[product_kept++];
      p.identity = entries[i].identity;
      p.components = kept + first;
      p.component_count = kept_count - first;
    }
  }
  // entries points into the listing, so it must not be read after this; the loop has copied what
  // the duplication needs.
  if (listed) MORVARELAY_DestroyData(listed);
  *information = nullptr;
  // If the filter accepted nothing, the call is still made, with a product count of 0.
  status = MORVARELAY_Duplicate(context, kept_products, product_kept, sources, source_count, information);
  free(kept);
  free(kept_products);
  return status;
}

}  // namespace zd_update
