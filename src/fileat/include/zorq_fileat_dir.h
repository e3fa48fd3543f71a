// Reading a directory reached by the walk of zorq_fileat.h: its names come
// from the descriptor the walk gave, and each name is looked at or entered
// from that descriptor, never by its path again.
#ifndef ZORQ_FILEAT_DIR_H
#define ZORQ_FILEAT_DIR_H

#include <string>
#include <vector>

// Opens the directory path names for reading its entries, as
// zorq_fileat_open_dir does; a relative path starts at the current
// directory. 0 with *fd, or the walk's code.
int zorq_fileat_open_dir_here(const std::string &path, int *fd);

// The names dir holds, "." and ".." left out, in the order the directory
// gives them. Read through a descriptor of its own, so dir stays open and
// its offset unmoved. 0, or -errno.
int zorq_fileat_list(int dir, std::vector<std::string> *names);

#endif
