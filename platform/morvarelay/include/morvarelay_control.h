// Test controls of the update relay stand-in: scripted answers and the record
// of every call. The product never includes this header.
#pragma once

#include "morvarelay.h"

#ifdef __cplusplus
#include <map>
#include <string>
#include <vector>
extern "C" {
#endif

// Back to the start: no record, no scripts, no offers, default answers.
void morvarelay_reset(void);
// The status every later call of that name returns ("Startup", "Duplicate", ...).
void morvarelay_set_status(const char *call, int32_t status);
// The text of a status: count raw characters copied as given (at most 64,
// no NUL added). chars null: the relay writes nothing into the buffer.
void morvarelay_set_text(int32_t status, const int32_t *chars, size_t count);
void morvarelay_set_version(uint64_t major, uint64_t minor, uint64_t build, uint64_t revision);
// A catalogue (named by a source URL; "" is used when no source is given)
// offers a component.
void morvarelay_offer(const char *catalogue, const MORVARELAY_EntityItem *component);
// Listing and duplication succeed without a result.
void morvarelay_set_no_information(int on);
// A failed listing or duplication hands out a result all the same.
void morvarelay_set_information_on_failure(int on);
// A listing claims this many components per entry (0: the true count); the
// arrays stay as they are. For callers that must not trust the counts.
void morvarelay_set_listed_count(uint64_t count);
// Scripted events replace the default download events of a duplication.
// with_data 0: no data record; text null: no information text.
void morvarelay_add_event(int32_t event, int with_data, const int32_t *text, size_t count, uint64_t total,
                          uint64_t finished);
// Contexts created minus destroyed; results handed out minus released.
int morvarelay_context_balance(void);
int morvarelay_data_balance(void);

#ifdef __cplusplus
}  // extern "C"

namespace morvarelay {

// A wide string as its character values.
struct WideArg {
  bool null = true;
  std::vector<int32_t> chars;
};

struct ProxyRec {
  int32_t kind = 0;
  int32_t reserved0 = 0;
  WideArg host;
  uint16_t port = 0;
  bool reserved1_zero = true;
  WideArg user;
  WideArg password;
};

struct SourceRec {
  WideArg url;
  uint64_t reserved0 = 0;
  uint64_t reserved1 = 0;
  bool has_proxy = false;
  // Bytes from the start of the source array to the proxy record.
  int64_t proxy_offset = 0;
  ProxyRec proxy;
};

struct ProductRec {
  MORVARELAY_EntityItem identity{};
  bool components_null = true;
  uint64_t component_count = 0;
  std::vector<MORVARELAY_EntityItem> components;
};

struct Call {
  std::string name;
  int32_t status = 0;
  // Named numbers of the call: context, flags, option, value, event, answer,
  // with_data, total, finished, ...
  std::map<std::string, int64_t> numbers;
  WideArg path;  // repository or destination
  bool has_lists = false;
  bool products_null = true;
  uint64_t product_count = 0;
  std::vector<ProductRec> products;
  bool sources_null = true;
  uint64_t source_count = 0;
  std::vector<SourceRec> sources;
  bool has_component = false;
  MORVARELAY_EntityItem component{};
};

// The record, in call order; callback answers appear as calls named "event".
const std::vector<Call> &Calls();

}  // namespace morvarelay
#endif
