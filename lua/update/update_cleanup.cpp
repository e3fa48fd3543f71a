// Repository clean-up (update.removexu), the options table of the repository
// operations and the relay's download event callback.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "update_internal.h"
#include "zorq_fileat.h"

namespace zd_update {

namespace {

// By the relay's event number.
const char *const kEventNames[] = {"download",     "progress",      "removebegin",
                                   "removefailed", "downloadbegin", "downloadend"};
const int kEventCount = 6;
const char kUnknownEvent[] = "unknown";

struct RelayOption {
  const char *key;
  bool boolean;
  int32_t number;
};

const RelayOption kRelayOptions[] = {
    {"maxbandwidth", false, 0}, {"buildpatch", true, 9},   {"maxmerge", false, 10},   {"diffcount", false, 11},
    {"keepcount", false, 12},   {"httpslevel", false, 15}, {"dupdigisign", true, 19},
};

const char kEmptyIndex[] = "[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n";

// Key compared with its length: "xu\0..." is not "xu".
bool KeyIs(const char *key, size_t len, const char *name) { return strlen(name) == len && memcmp(key, name, len) == 0; }

bool EndsWith(const char *s, size_t n, const char *suffix) {
  size_t m = strlen(suffix);
  return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

struct PackageScan {
  DIR *dir;
  const char *path;
  bool filter;
};

// Under lua_pcall, so that the directory is closed whatever is raised:
// argument 1 the scan, argument 2 the filter or nil. Every look and every
// deletion is made in the directory that was opened, never through its
// path again: a link put in its place meanwhile leads nowhere.
int ScanPackages(lua_State *L) {
  const PackageScan *scan = static_cast<const PackageScan *>(lua_touserdata(L, 1));
  const int dir = dirfd(scan->dir);
  const size_t prefix = strlen(scan->path) + 1;
  while (const struct dirent *entry = readdir(scan->dir)) {
    const size_t n = strlen(entry->d_name);
    if (n <= 10 || !EndsWith(entry->d_name, n, ".zip") || EndsWith(entry->d_name, n, "_merged.zip")) continue;
    const char *file = lua_pushfstring(L, "%s%s%s", scan->path, "/", entry->d_name);
    // The name as the string on the stack holds it: the filter may run long.
    const char *name = file + prefix;
    bool keep = false;
    if (scan->filter) {
      lua_pushvalue(L, 2);
      lua_pushvalue(L, -2);
      // A filter that raises keeps the file, whatever its error value.
      int rc = lua_pcall(L, 1, 1, 0);
      keep = rc != LUA_OK || lua_toboolean(L, -1);
      lua_pop(L, 1);
    }
    // Files only: remove() would also take an empty directory of that name.
    // Removed in the held directory, and only while the name is still the
    // file looked at.
    struct stat st;
    if (!keep && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      zorq_fileat_unlink_same(dir, name, st);
    lua_pop(L, 1);
  }
  return 0;
}

// A directory of the repository by the one walk: from the working
// directory when relative, "." and ".." as the system takes them, a link
// (at its last name too) followed only when nobody but root or the owner of
// what it reaches could have put it there. 0 with *fd, or the walk's code.
// Raises nothing.
int OpenDirectory(const char *path, int *fd) {
  *fd = -1;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return zorq_fileat_open_dir(p, fd);
  ZorqFileatHow how;
  how.relative = true;
  how.dots = true;
  how.last = O_RDONLY | O_DIRECTORY | O_NONBLOCK;
  return zorq_fileat_walk(p, how, fd, nullptr);
}

// The packages directory read through the descriptor so opened. Null with
// the descriptor closed when it cannot be.
DIR *OpenPackages(int fd) {
  DIR *dir = fdopendir(fd);
  if (!dir) close(fd);
  return dir;
}

// Under lua_pcall from OnRelayEvent: argument 1 the event number, 2 the event
// data (light userdata or nil), 3 the options table. Returns whether the
// event function's result, or its error value, is true.
int DeliverEvent(lua_State *L) {
  const int event = static_cast<int>(lua_tointeger(L, 1));
  const MORVARELAY_EventData *data = static_cast<const MORVARELAY_EventData *>(lua_touserdata(L, 2));
  const char *name = event >= 0 && event < kEventCount ? kEventNames[event] : kUnknownEvent;
  if (!lua_istable(L, 3)) {
    lua_pushboolean(L, 0);
    return 1;
  }
  lua_getfield(L, 3, name);
  if (!lua_isfunction(L, -1)) {
    lua_pushboolean(L, 0);
    return 1;
  }
  lua_createtable(L, 0, 4);
  lua_pushstring(L, name);
  lua_setfield(L, -2, "type");
  if (data) {
    lua_pushnumber(L, static_cast<lua_Number>(data->total));
    lua_setfield(L, -2, "total");
    lua_pushnumber(L, static_cast<lua_Number>(data->finished));
    lua_setfield(L, -2, "finished");
    if (data->information) {
      pushstringWtoA(L, data->information);
      lua_setfield(L, -2, "information");
    }
  }
  lua_pcall(L, 1, 1, 0);
  lua_pushboolean(L, lua_toboolean(L, -1));
  return 1;
}

// The empty index goes to a new file of the repository (held as repo),
// renamed over the old name: never written through a link, symbolic or
// hard, that stands in its place. The old file's mode (and, for root, its
// owner) is kept. False when the index was not replaced; nothing is left
// behind then. Raises nothing: it runs with directories open.
bool ReplaceIndex(int repo, const struct stat &old) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  char tmp[32];
  int fd = -1;
  unsigned seed = static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(old.st_ino);
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    seed = seed * 1103515245u + 12345u + static_cast<unsigned>(ts.tv_nsec);
    memcpy(tmp, ".server.ini.", 12);
    for (int i = 0; i < 6; ++i) {
      seed = seed * 1103515245u + 12345u;
      tmp[12 + i] = kLetters[(seed >> 16) % (sizeof kLetters - 1)];
    }
    tmp[18] = '\0';
    fd = openat(repo, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  const size_t n = sizeof(kEmptyIndex) - 1;
  bool ok = write(fd, kEmptyIndex, n) == static_cast<ssize_t>(n) && fchmod(fd, old.st_mode & 0777) == 0;
  if (ok && geteuid() == 0) {
    int rc = fchown(fd, old.st_uid, old.st_gid);
    (void)rc;  // root's own file is still an index
  }
  ok = close(fd) == 0 && ok;
  ok = ok && renameat(repo, tmp, repo, "server.ini") == 0;
  if (!ok) unlinkat(repo, tmp, 0);
  return ok;
}

// For a repository that takes no new file (a caller without write access to
// it): the index emptied where it stands, but only the file that was looked
// at, never a link, and only a regular file with no other name, of the
// caller or of the repository's owner. False when it was not emptied.
bool EmptyIndexInPlace(int repo, const struct stat &old) {
  int fd = zorq_fileat_openat(repo, "server.ini", O_WRONLY | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st, repository;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_dev == old.st_dev &&
            st.st_ino == old.st_ino && fstat(repo, &repository) == 0 &&
            (st.st_uid == geteuid() || st.st_uid == repository.st_uid);
  const size_t n = sizeof(kEmptyIndex) - 1;
  ok = ok && ftruncate(fd, 0) == 0 && pwrite(fd, kEmptyIndex, n, 0) == static_cast<ssize_t>(n);
  ok = close(fd) == 0 && ok;
  return ok;
}

// "%s is not a repository", with the walk's reason when it refused.
int NotARepository(lua_State *L, const char *path, int rc) {
  lua_pushnil(L);
  if (zorq_fileat_refused(rc))
    lua_pushfstring(L, "%s is not a repository: %s", path, zorq_fileat_why(rc));
  else
    lua_pushfstring(L, "%s is not a repository", path);
  return 2;
}

}  // namespace

int removexu(lua_State *L) {
  const char *path = CheckPath(L, 1, "expected repository path", false);
  const bool filter = !lua_isnoneornil(L, 2);
  if (filter) luaL_argcheck(L, lua_isfunction(L, 2), 2, "expected function");
  lua_settop(L, 2);

  // Every string before anything is opened: a memory error raised while a
  // directory is open would leave it open.
  const size_t n = strlen(path);
  const char *separator = path[n - 1] == '/' ? "" : "/";
  const char *index = lua_pushfstring(L, "%s%sserver.ini", path, separator);
  const char *packages = lua_pushfstring(L, "%s%spackages", path, separator);

  // The repository itself by the one walk: another user's link to root's
  // repository leads nowhere. Everything after is done in the directory so
  // held.
  int repo = -1;
  int rc = OpenDirectory(path, &repo);
  if (rc != 0) return NotARepository(L, path, rc);

  // Only a regular file is an index, opened without waiting: a FIFO put in
  // its place never keeps the call, a link there is no index.
  struct stat st;
  int fd = zorq_fileat_openat(repo, "server.ini", O_RDONLY | O_NOCTTY);
  const bool present = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (fd >= 0) close(fd);
  if (!present) {
    close(repo);
    return NotARepository(L, path, 0);
  }

  // Only a directory is cleaned, reached as the repository is: anything
  // else in its place fails the call before anything is changed. A missing
  // one has nothing to clean.
  int pkg = -1;
  rc = OpenDirectory(packages, &pkg);
  if (rc != 0 && rc != -ENOENT) {
    close(repo);
    return NotARepository(L, path, rc);
  }
  PackageScan scan = {pkg >= 0 ? OpenPackages(pkg) : nullptr, packages, filter};
  if (pkg >= 0 && !scan.dir) {
    close(repo);
    return NotARepository(L, path, 0);
  }

  // An index that stays as it was is a failure, never a success.
  const bool emptied = ReplaceIndex(repo, st) || EmptyIndexInPlace(repo, st);
  close(repo);
  if (!emptied) {
    if (scan.dir) closedir(scan.dir);
    lua_pushnil(L);
    lua_pushfstring(L, "can't empty %s", index);
    return 2;
  }

  if (!scan.dir) {
    lua_pushboolean(L, 1);
    return 1;
  }
  lua_pushcfunction(L, ScanPackages);
  lua_pushlightuserdata(L, &scan);
  lua_pushvalue(L, 2);
  rc = lua_pcall(L, 2, 0, 0);
  closedir(scan.dir);
  if (rc != LUA_OK) return lua_error(L);
  lua_pushboolean(L, 1);
  return 1;
}

const char *ParseOptions(lua_State *L, MORVARELAY_Context context, int *mode) {
  const int options = 4;
  if (lua_isnoneornil(L, options)) return nullptr;
  if (!lua_istable(L, options)) return "not a table of options";
  lua_pushnil(L);
  while (lua_next(L, options)) {
    // key at -2, value at -1
    int kt = lua_type(L, -2);
    if (kt != LUA_TSTRING && kt != LUA_TNUMBER) return "options must be named";
    // A copy: converting a number key in place would upset lua_next.
    lua_pushvalue(L, -2);
    size_t len = 0;
    const char *key = lua_tolstring(L, -1, &len);
    const int value = lua_gettop(L) - 1;
    bool known = false;

    for (int i = 0; i < kEventCount && !known; ++i) {
      if (!KeyIs(key, len, kEventNames[i])) continue;
      known = true;
      if (!lua_isfunction(L, value)) return lua_pushfstring(L, "%s must be a function", key);
      MORVARELAY_SubscribeEvent(context, i, OnRelayEvent, L);
    }
    for (const RelayOption &o : kRelayOptions) {
      if (known || !KeyIs(key, len, o.key)) continue;
      known = true;
      int64_t v;
      if (o.boolean) {
        if (!lua_isboolean(L, value)) return lua_pushfstring(L, "%s must be a boolean", key);
        v = lua_toboolean(L, value) ? 1 : 0;
      } else {
        int isnum = 0;
        v = static_cast<int64_t>(lua_tointegerx(L, value, &isnum));
        if (!isnum) return lua_pushfstring(L, "%s must be a integer", key);
      }
      MORVARELAY_SetOption(context, o.number, v);
    }
    if (known) {
    } else if (KeyIs(key, len, "xu")) {
      if (!lua_isboolean(L, value)) return "xu must be boolean";
      *mode = lua_toboolean(L, value) ? kNoCleanup : abs(*mode);
    } else if (KeyIs(key, len, "removexu")) {
      if (!lua_isfunction(L, value)) return "removexu must be a function";
      *mode = *mode == kNoCleanup ? kNoCleanupFiltered : kCleanupFiltered;
    } else if (KeyIs(key, len, kUnknownEvent)) {
      if (!lua_isfunction(L, value)) return "unknown must be a function";
    } else {
      return lua_pushfstring(L, "%s is not a valid option", key);
    }
    lua_pop(L, 2);  // key copy, value
  }
  return nullptr;
}

int32_t OnRelayEvent(int32_t event, const MORVARELAY_EventData *data, void *user) {
  lua_State *L = static_cast<lua_State *>(user);
  const int top = lua_gettop(L);
  // Nothing outside the protected call may raise: the relay's frames are
  // between here and the module function.
  if (!lua_checkstack(L, 8)) return 1;
  lua_pushcfunction(L, DeliverEvent);
  lua_pushinteger(L, event);
  if (data)
    lua_pushlightuserdata(L, const_cast<MORVARELAY_EventData *>(data));
  else
    lua_pushnil(L);
  // The options: argument 4 of the module function that called the relay.
  lua_pushvalue(L, 4);
  int rc = lua_pcall(L, 3, 1, 0);
  int32_t answer = rc == LUA_OK && lua_toboolean(L, -1) ? 0 : 1;
  lua_settop(L, top);
  return answer;
}

}  // namespace zd_update
