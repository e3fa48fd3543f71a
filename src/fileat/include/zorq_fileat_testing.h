// Test seam of the walk: what an ACL of a directory adds to the writers its
// mode bits show, as the system reports it, replaced by a stand-in.
#ifndef ZORQ_FILEAT_TESTING_H
#define ZORQ_FILEAT_TESTING_H

#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

// Who else an ACL lets add or remove entries. unknown: the ACL is not the
// one the mode bits show and its entries were not read, so anyone may.
struct ZorqFileatAclWriters {
  bool unknown = false;
  bool everyone = false;
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
};

// fd: the directory, st: its state. 0, or -errno (then taken as unknown).
using ZorqFileatAclProbe = int (*)(int fd, const struct stat &st, ZorqFileatAclWriters *out);

// Puts probe in place of the system's (nullptr: the system's again); gives
// the one before.
ZorqFileatAclProbe zorq_fileat_set_acl_probe(ZorqFileatAclProbe probe);

// The most descriptors one walk holds at once, its own directories'.
int zorq_fileat_held_most();

// On: every walk goes as where the system has no open that refuses links
// and mount points by itself (name by name, the device telling a mount
// point), as the portable build does; off: as the system allows.
void zorq_fileat_force_portable(bool on);

// The next n calls of the waiting reads and writes (zorq_fileat_lease.h)
// answer EAGAIN, as for a file under a mandatory lock, before the system
// is asked. Gives how many of those set before were left.
int zorq_fileat_force_busy(int n);

#endif
