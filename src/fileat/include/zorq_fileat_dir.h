// Reading a directory reached by the walk of zorq_fileat.h: its names come
// from the descriptor the walk gave, and each name is looked at or entered
// from that descriptor, never by its path again.
#ifndef ZORQ_FILEAT_DIR_H
#define ZORQ_FILEAT_DIR_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Opens the directory path names for reading its entries, as
// zorq_fileat_open_dir does; a relative path starts at the current
// directory. 0 with *fd, or the walk's code.
int zorq_fileat_open_dir_here(const std::string &path, int *fd);

// The names dir holds, "." and ".." left out, in the order the directory
// gives them, and with inos the inode number each is listed under (the
// entry's own, never that of what is mounted on it). Read through a
// descriptor of its own, so dir stays open and its offset unmoved. 0, or
// -errno. With regular, 1 for each name the listing gives as a regular
// file and 0 for any other (or where the system's listing does not tell).
int zorq_fileat_list(int dir, std::vector<std::string> *names, std::vector<ino_t> *inos = nullptr,
                     std::vector<char> *regular = nullptr);

// Whether name of dir (whose own state is dir_st), seen (not followed) as
// st, is a mount point there: a directory or file mounted on it, though of
// the same device. A walk of the listing takes that crossing only as the
// walk of zorq_fileat.h takes the name's path, judged under its rule.
// listed: the inode number the listing gave the name, which then tells
// with no further call; 0 when not known (the mount-root attribute tells
// where the system has it, else the listing read again). A name gone
// meanwhile counts as a mount point.
bool zorq_fileat_mounted_at(int dir, const struct stat &dir_st, const std::string &name, const struct stat &st,
                            ino_t listed = 0);

// leaf of dir (a single name) with flags, opened as
// zorq_fileat_openat_nowait opens it (never following a link there, never
// waiting on a FIFO or a lease: -EWOULDBLOCK for a leased file), in one
// look that the system itself refuses to take across a mount point at
// leaf: -EXDEV when one is there, for the walk of its path to judge.
// -ENOSYS, at no cost, where the system has no such open: the caller looks
// at the name first then (zorq_fileat_mounted_at). The descriptor, or
// -errno.
int zorq_fileat_openat_nowait_unmounted(int dir, const char *leaf, int flags);

#endif
