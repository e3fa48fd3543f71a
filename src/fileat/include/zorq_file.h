// Opening the files the daemon writes and the settings it reads, as root,
// in directories others may reach: never through a link planted in the
// way, never blocking on a special file, never trusting a file that someone
// else could have written.
#ifndef ZORQ_FILE_H
#define ZORQ_FILE_H

#include <stdio.h>
#include <sys/stat.h>

#include <string>

// Every path is reached by the walk of zorq_fileat.h, from the current
// directory when relative, "." and ".." allowed; its refusals give ELOOP.

// A file the daemon writes (logs, modules.dmp, states, pid file, dumps):
// opened without following a symbolic link at its name and without
// blocking, refused unless it is a regular file with a single link, root's
// or the effective user's, that nobody else may write (no group or other
// write bit, no ACL entry letting another write it); created 0600 when
// missing.
// flags: O_WRONLY or O_RDWR, with O_APPEND or O_TRUNC (the truncation
// happens after the checks). The descriptor (close-on-exec) passes to the
// caller; -1 with *why and errno set otherwise.
int zorq_open_for_write(const char *path, int flags, std::string *why = nullptr);
// The same as a stream; mode "a" (append) or "w" (truncate).
FILE *zorq_fopen_for_write(const char *path, const char *mode, std::string *why = nullptr);

// A settings or input file: opened without following a symbolic link and
// without blocking, refused unless it is a regular file; then read as usual.
// *st receives its state. The descriptor passes to the caller; -1 with *why
// and errno set otherwise (ENOENT for a missing file).
int zorq_open_for_read(const char *path, struct stat *st, std::string *why = nullptr);
// Settings decide what a root daemon loads: trusted only when owned by root
// or the effective user and writable by nobody else. *why names the reason.
bool zorq_settings_trusted(const struct stat &st, std::string *why = nullptr);
// The whole of a file opened by zorq_open_for_read, at most its size at the
// open (and at most limit bytes): a file that grows while it is read never
// keeps the reader. False with *why on a read error.
bool zorq_read_all(int fd, const struct stat &st, size_t limit, std::string &out, std::string *why = nullptr);
// Both of the above for a file whose owner does not matter: its whole text,
// at most limit bytes. False with *why and errno set (ENOENT for a missing
// file, EINVAL for one that is not regular, ELOOP for a link).
bool zorq_read_file(const char *path, size_t limit, std::string &out, std::string *why = nullptr);

// A file of root's own directories, where root's links belong to the
// installation (the agent's version file), by the walk of zorq_fileat.h
// (a relative path from the current directory): a link at the last name is
// followed too, under the walk's rule; a link someone else could have put
// there, too many links or a link changed while read is refused (ELOOP).
// What is reached is then checked as zorq_open_for_read checks it.
int zorq_open_for_read_root_links(const char *path, struct stat *st, std::string *why = nullptr);
bool zorq_read_file_root_links(const char *path, size_t limit, std::string &out, std::string *why = nullptr);
// Writing such a file: a name that is no link is made 0600 when missing; a
// link under the same rule leads only to an existing file; either way a
// regular file of root or the daemon's user with a single link, never a
// user's file.
int zorq_open_for_write_root_links(const char *path, int flags, std::string *why = nullptr);
FILE *zorq_fopen_for_write_root_links(const char *path, const char *mode, std::string *why = nullptr);

#endif
