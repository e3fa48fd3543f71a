// What a new file put in the place of another carries from it, so that the
// replacement lets nobody reach more than the file it replaces did: owner,
// group, permission bits, access ACL and extended attributes, copied from
// the old file's descriptor. Nothing comes from the directory's default ACL.
// Where an attribute cannot be copied the new file is not to be put in
// place: each function says so, and the caller removes the new file.
#ifndef ZORQ_FILE_ATTRS_H
#define ZORQ_FILE_ATTRS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

// Gives to (a new file of the caller's, open for writing) the attributes of
// from (open for reading at least): its extended attributes, its access
// ACL (an ACL to inherited from its directory goes when from has none), its
// owner and group, and its permission bits. Never the set-user-ID,
// set-group-ID or sticky bit, nor file capabilities: a rewritten file is
// never more than plain. 0, or -errno of the first copy that failed (a
// chown the caller may not make is a failure, -EPERM) with *why saying what.
int zorq_file_carry_attrs(int from, int to, std::string *why = nullptr);

// The same for a new file given owner, group and mode by number (no file to
// copy from): the permission bits of mode only, and no ACL but the one the
// mode makes, whatever the directory would have it inherit.
int zorq_file_plain_attrs(int to, uid_t uid, gid_t gid, mode_t mode, std::string *why = nullptr);

// Makes a new file in dir, O_EXCL, never following a link, under prefix and
// a random suffix (16 hex digits that no one else can foresee); a name
// taken is tried again under another, a bounded number of times. The
// descriptor with *name, or -errno (-EEXIST when every name was taken).
// flags: the access mode and O_CLOEXEC-like extras.
int zorq_file_new_name(int dir, const std::string &prefix, int flags, mode_t mode, std::string *name);

// zorq_fileat_replace with the file replaced given by its descriptor from:
// the new file, filled by fill, carries from's attributes (as
// zorq_file_carry_attrs) before it takes leaf of dir, renamed over it only
// when leaf is still the regular file of same, or, with same nullptr,
// linked at leaf only when the name is free. Whatever fails, the new file
// is removed and leaf is left as it was. 0, fill's own non-zero result,
// kZorqFileatNotSame, or -errno; *why then says which step failed.
int zorq_fileat_replace_from(int dir, const std::string &leaf, const struct stat *same, int from,
                             const std::function<int(int fd)> &fill, std::string *why = nullptr);

#endif
