/*
 * Splits a comma-separated text into a NULL-terminated array of GLib strings, where three commas
 * in a row stand for one literal comma: "a,,,b" is the single item "a,b". Null is returned for
 * null text, no items or an overlong item.
 */
#include "zorq_strsplit.h"

#include <glib.h>

#include <string>
#include <vector>

#include "zorq_log.h"

namespace {
constexpr size_t kItemMax = 1024;  // item buffer, NUL included
}  // namespace

char **am_config_strsplit(const char *text, int allow_blank, const char *tag) {
  if (!text) return nullptr;
  std::vector<std::string> items;
  std::string cur;
  bool have_item = false;
  int pending = 0;
  bool too_long = false;
  auto end_item = [&]() {
    if (allow_blank || !cur.empty()) items.push_back(cur);
    cur.clear();
  };
  auto append = [&](char c) {
    // An item holds at most 1023 characters; one more fails the whole list.
    if (cur.size() + 1 >= kItemMax) too_long = true;
    cur.push_back(c);
  };
  for (const char *p = text; *p && !too_long; ++p) {
    have_item = true;
    if (*p != ',') {
      if (pending > 0) {
        end_item();
        pending = 0;
      }
      append(*p);
    } else if (++pending == 3) {
      append(',');
      pending = 0;
    }
  }
  if (too_long) return nullptr;
  if (have_item) {
    // With blanks allowed, "a," gives "a" and an empty item.
    bool trailing_empty = pending > 0 && !cur.empty();
    end_item();
    if (trailing_empty && allow_blank) items.push_back(std::string());
  }
  if (items.empty()) return nullptr;
  char **out = g_new0(char *, items.size() + 1);
  for (size_t i = 0; i < items.size(); ++i) {
    out[i] = g_strdup(items[i].c_str());
    ZORQ_LOG(7, "[%s] glist: (%d) (%d)[%s]", tag, static_cast<int>(i), static_cast<int>(items[i].size()), out[i]);
    ZORQ_LOG(7, "[%s] %s(%d) [%s]", tag, "char**: ", static_cast<int>(i), out[i]);
  }
  return out;
}
