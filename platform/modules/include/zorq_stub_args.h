// Argument strings of the stand-in modules: "key=value" pairs separated by
// ","; a piece without "=" is skipped.
#ifndef ZORQ_STUB_ARGS_H
#define ZORQ_STUB_ARGS_H

#include <string>

template <class F>
void zorq_stub_for_each_arg(const char *args, F f) {
  std::string s = args ? args : "";
  size_t pos = 0;
  while (pos < s.size()) {
    size_t comma = s.find(',', pos);
    std::string piece = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? s.size() : comma + 1;
    size_t eq = piece.find('=');
    if (eq != std::string::npos) f(piece.substr(0, eq), piece.substr(eq + 1));
  }
}

#endif
