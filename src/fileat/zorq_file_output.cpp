#include "zorq_file_output.h"

#include <errno.h>
#include <unistd.h>

#include "zorq_fileat.h"

int zorq_write_output(const std::string &path, const std::string &data, mode_t mode) {
  ZorqFileatOutput out;
  const ZorqFileatHow how = zorq_fileat_as_spelled();
  int rc = out.open(path, how, mode);
  if (rc != 0) return rc;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(out.fd(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;  // the new file goes with out
    done += static_cast<size_t>(n);
  }
  return out.commit();
}
