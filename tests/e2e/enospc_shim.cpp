// Preloaded into the daemon by the tests: every block allocation fails as
// on a full file system.
#include <errno.h>
#include <sys/types.h>

extern "C" {
int posix_fallocate(int, off_t, off_t) { return ENOSPC; }
int posix_fallocate64(int, off_t, off_t) { return ENOSPC; }
}
