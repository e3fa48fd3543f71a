// Compiled with the sparc64 cross compiler (make target-abi): the record
// headers' static_asserts then check their offsets on the target ABI
// (big-endian LP64). Every header of a record that crosses modules is listed
// in record_headers.h.
#include "record_headers.h"

static_assert(sizeof(void *) == 8, "target is LP64");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__ && defined(ZD_EXPECT_BIG_ENDIAN)
#error "target is big-endian"
#endif
