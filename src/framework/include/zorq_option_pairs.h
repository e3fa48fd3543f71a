// The one parser of "key=value,key=value" strings: the daemon's option
// string and the modules' argument strings. At most the first 511
// characters are read; each piece between "," splits at its first "=" into
// a key and a value (the text up to the next "=", or to the end), and the
// first piece without a key or a value ends the string: the rest is
// ignored, so ",x=1" and "x==1" apply nothing.
#ifndef ZORQ_OPTION_PAIRS_H
#define ZORQ_OPTION_PAIRS_H

#include <functional>
#include <string>

void zorq_for_each_option_pair(const std::string &text,
                               const std::function<void(const std::string &key, const std::string &value)> &apply);

#endif
