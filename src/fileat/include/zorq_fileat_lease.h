// Opening a file for a road that serves many users, where no one user's
// lease may hold the thread: the open never waits for a lease to be broken.
#ifndef ZORQ_FILEAT_LEASE_H
#define ZORQ_FILEAT_LEASE_H

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// Opens the regular file path names read-only, as zorq_fileat_open_file
// does (the same walk, the last name never followed, never waiting on a
// FIFO), except that a leased file gives -EWOULDBLOCK at once: the attempt
// itself begins the system's break of the lease, after which (the lease
// break time) the file opens. 0 with *fd open and left non-blocking as it
// was opened (the caller closes it; its reads may answer EAGAIN for a file
// under a mandatory lock), and when st is given the open file's status; or
// the walk's code.
int zorq_fileat_open_file_nowait(const std::string &path, int *fd, struct stat *st = nullptr);

// Opens leaf in the directory held at dir with flags, as zorq_fileat_openat
// does (the last name never followed, never waiting on a FIFO, left
// non-blocking), except that a leased file gives -EWOULDBLOCK at once, its
// break begun. The descriptor, or -errno.
int zorq_fileat_openat_nowait(int dir, const char *leaf, int flags);

// The system's lease break time in seconds: how long a lease holder is
// given once a break has begun (45 where the system does not say).
int zorq_fileat_lease_break_seconds();

// pread on a descriptor as it was opened, non-blocking: a file under a
// mandatory lock answers EAGAIN rather than hold the thread, and is waited
// for as a lease is, at most the lease break time and a second, then the
// read fails (-1, errno EAGAIN). Otherwise as pread.
ssize_t zorq_fileat_pread_waiting(int fd, void *buf, size_t len, uint64_t at);

// The same for pwrite.
ssize_t zorq_fileat_pwrite_waiting(int fd, const void *buf, size_t len, uint64_t at);

// The same for read at the descriptor's position, which moves past what
// was read.
ssize_t zorq_fileat_read_waiting(int fd, void *buf, size_t len);

#endif
