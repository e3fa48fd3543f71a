// Numbers of the module argument strings, read alike in every module as the
// C library reads an unsigned decimal: leading blanks and one sign are
// taken, digits are read up to the first other character ("2x" is 2, "x"
// and "" are 0), a minus negates in unsigned arithmetic ("-1" is the largest
// value) and a number beyond the range gives the largest value.
#ifndef ZORQ_ARG_NUMBER_H
#define ZORQ_ARG_NUMBER_H

#include <stdint.h>
#include <stdlib.h>

inline uint64_t zorq_arg_unsigned(const char *text) {
  return text ? static_cast<uint64_t>(strtoull(text, nullptr, 10)) : 0;
}

// The same number in a 32-bit setting, which keeps its low 32 bits
// ("4294967296" is 0, "-1" is 4294967295).
inline uint32_t zorq_arg_unsigned32(const char *text) { return static_cast<uint32_t>(zorq_arg_unsigned(text)); }

#endif
