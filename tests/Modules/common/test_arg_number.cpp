// The modules' reading of numbers in their argument strings.
#include <gtest/gtest.h>
#include <stdint.h>

#include "zorq_arg_number.h"

namespace {

TEST(ArgNumber, UnsignedDecimalAsTheCLibraryReadsIt) {
  struct {
    const char *text;
    uint64_t value;
    uint32_t value32;
  } rows[] = {
      {"2", 2, 2},
      {"2x", 2, 2},  // digits up to the first other character
      {"x7", 0, 0},
      {"", 0, 0},  // an empty value never gets here: the pair parser stops there
      {"-1", UINT64_MAX, UINT32_MAX},
      {"-2", UINT64_MAX - 1, UINT32_MAX - 1},
      {"4294967295", 4294967295u, UINT32_MAX},
      {"4294967296", 4294967296u, 0},  // a 32-bit setting keeps the low half
      {"18446744073709551615", UINT64_MAX, UINT32_MAX},
      {"99999999999999999999", UINT64_MAX, UINT32_MAX},  // beyond the range: the largest
      {" +12", 12, 12},
      {"0x10", 0, 0},  // decimal only
      {"007", 7, 7},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.value, zorq_arg_unsigned(r.text));
    EXPECT_EQ(r.value32, zorq_arg_unsigned32(r.text));
  }
  EXPECT_EQ(0u, zorq_arg_unsigned(nullptr));
}

}  // namespace
