// A file written whole on behalf of a path or a command (a dump, a stored
// document, a rewritten settings file), through ZorqFileatOutput.
#ifndef ZORQ_FILE_OUTPUT_H
#define ZORQ_FILE_OUTPUT_H

#include <sys/types.h>

#include <string>

// Writes data as the file path names: a new file made O_EXCL under a random
// name in the held directory of its last name, synced, then renamed over
// the name. A relative path starts at the current directory; "." and ".."
// are allowed. What stands at the name is never written: a link, another
// user's file, a second name of a file, a FIFO or a device refuses the
// write. A file of root's or the caller's that is replaced gives the new one
// its owner, group, permission bits, ACL and extended attributes
// (zorq_file_carry_attrs), and the write is refused when one cannot be
// given; a new name keeps mode. ZorqFileatOutput (zorq_fileat.h) does the
// same for a file written in steps. 0, or the code (zorq_fileat_why says
// why); the name is then as it was.
int zorq_write_output(const std::string &path, const std::string &data, mode_t mode = 0600);

#endif
