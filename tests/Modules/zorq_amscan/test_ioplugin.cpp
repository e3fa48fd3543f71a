// The engine's file-access object over real files: refusals, attribute
// blocks (decoded apart, with python3), replace and delete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "orlx_api.h"
#include "zorq_fileat_testing.h"
#include "zorq_ioplugin.h"
#include "zorq_test_support.h"

namespace {

NQIOPlugIn *Open(const std::string &path) { return CreateAmscanIOPlugin(path.c_str(), "/bin/img", 1, 2, -1, nullptr); }

TEST(AmscanIOPlugin, RefusesWhatIsNotARegularFileWithoutWaiting) {
  TempDir dir;
  std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  struct {
    std::string path;
    const char *line;
  } rows[] = {{dir.path, "is not a regular file, skip"},
              {"/dev/null", "is not a regular file, skip"},
              {fifo, "is not a regular file, skip"},
              {dir / "missing", "stat("}};
  for (auto &r : rows) {
    LogCapture log;
    EXPECT_EQ(nullptr, Open(r.path)) << r.path;
    EXPECT_TRUE(log.Has(r.line)) << r.path;
  }
  LogCapture log;
  EXPECT_EQ(nullptr, CreateAmscanIOPlugin(nullptr, nullptr, 0, 0, -1, nullptr));
  EXPECT_TRUE(log.Has("Invalid parameter"));
}

// The deferred road's open: a path through another user's link to root's
// directory is not opened, with its line; root's link is a way like any.
TEST(AmscanIOPlugin, OpensThroughRootsLinksOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link";
  TempDir dir;
  ASSERT_EQ(0, mkdir((dir / "root").c_str(), 0700));
  WriteFile(dir / "root/f", "root's");
  ASSERT_EQ(0, symlink((dir / "root").c_str(), (dir / "users").c_str()));
  ASSERT_EQ(0, lchown((dir / "users").c_str(), 4321, 4321));
  ASSERT_EQ(0, symlink("root", (dir / "roots").c_str()));
  LogCapture log;
  EXPECT_EQ(nullptr, Open(dir / "users/f"));
  EXPECT_TRUE(log.Has("open(" + dir.path + "/users/f) refused: a link on the way could have been put th"
                      "ere by someone who owns neither it nor what it leads to"))
      << log.Text();
  // The metadata module's open is the same.
  EXPECT_EQ(nullptr, CreateMetaInvIOPlugin((dir / "users/f").c_str()));
  EXPECT_EQ(2u, log.Count("/users/f) refused: a link on the way")) << log.Text();
  NQIOPlugIn *meta = CreateMetaInvIOPlugin((dir / "roots/f").c_str());
  EXPECT_NE(nullptr, meta);
  FreeMetaInvIOPlugin(meta);
  NQIOPlugIn *io = Open(dir / "roots/f");
  ASSERT_NE(nullptr, io);
  char buf[8] = {};
  uint32_t n = 0;
  EXPECT_EQ(0, io->read(io->handle, buf, sizeof buf - 1, &n));
  EXPECT_STREQ("root's", buf);
  io->free(io);
}

TEST(AmscanIOPlugin, SlotsReadTheFileAndFailPast32Bits) {
  TempDir dir;
  std::string f = dir / "f";
  WriteFile(f, "hello world");
  NQIOPlugIn *io = Open(f);
  ASSERT_NE(nullptr, io);
  EXPECT_EQ(72u, io->size);
  uint32_t n = 0;
  EXPECT_EQ(0, io->get_size(io->handle, &n));
  EXPECT_EQ(11u, n);
  EXPECT_EQ(0, io->seek(io->handle, 6, &n, SEEK_SET));
  char buf[16] = {};
  EXPECT_EQ(0, io->read(io->handle, buf, sizeof(buf), &n));
  EXPECT_STREQ("world", buf);
  FILETIMEDATA t = {};
  t.size = 16;
  EXPECT_EQ(-99, io->get_attr(io->handle, 1, &t));
  t.size = sizeof(t);
  EXPECT_EQ(0, io->get_attr(io->handle, 1, &t));
  EXPECT_EQ(7u, t.flags);
  EXPECT_EQ(-91, io->get_attr(io->handle, 2, &t));
  io->free(io);

  std::string big = dir / "sparse";
  int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_EQ(0, ftruncate(fd, 5LL << 30));
  close(fd);
  io = Open(big);
  ASSERT_NE(nullptr, io);
  LogCapture log;
  EXPECT_EQ(-1, io->get_size(io->handle, &n));
  EXPECT_TRUE(log.Has("fstat("));
  EXPECT_EQ(-1, io->seek(io->handle, 0, &n, SEEK_END));
  EXPECT_TRUE(log.Has("lseek() = "));
  // The slots carry 32 bits: a size or position past them fails rather
  // than go out cut to its low half (which would read as a small file);
  // what fits still works in the large file.
  EXPECT_EQ(0, io->seek(io->handle, 4096, &n, SEEK_SET));
  EXPECT_EQ(4096u, n);
  char zeros[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(0, io->read(io->handle, zeros, sizeof(zeros), &n));
  EXPECT_EQ(8u, n);
  EXPECT_EQ(std::string(8, '\0'), std::string(zeros, 8));
  EXPECT_EQ(-1, io->seek(io->handle, (5L << 30) - 1, &n, SEEK_SET));
  io->free(io);
}

TEST(AmscanIOPlugin, ExtendedAttributeBlocksMatchTheFileStatus) {
  TempDir dir;
  std::string f = dir / "attrs";
  WriteFile(f, std::string(1234, 'a'), 0640);
  NQIOPlugIn *io = Open(f);
  ASSERT_NE(nullptr, io);
  std::vector<unsigned char> buf(200);
  uint32_t len = 150;
  EXPECT_EQ(-1, io->get_attr_ex(io->handle, 0x1001, buf.data(), &len));
  len = 176;
  EXPECT_EQ(-54, io->get_attr_ex(io->handle, 0x1009, buf.data(), &len));
  len = 176;
  ASSERT_EQ(0, io->get_attr_ex(io->handle, 0x1001, buf.data(), &len));
  EXPECT_EQ(176u, len);
  io->free(io);
  std::string blob = dir / "blocks";
  WriteFile(blob, std::string(buf.begin(), buf.begin() + 176));
  std::string script = dir / "check.py";
  WriteFile(script,
            "import os, struct, sys\n"
            "b = open(sys.argv[1], 'rb').read()\n"
            "st = os.stat(sys.argv[2])\n"
            "ns = lambda t: int(t) * 10**9  # whole seconds, as the framework converts\n"
            "k, n = struct.unpack_from('=QI', b, 0)\n"
            "dev, ino, mode, nlink, uid, gid, rdev, size, blksize, blocks, c, m, a = "
            "struct.unpack_from('=QQIIIIQQqQQQQ', b, 16)\n"
            "assert (k, n) == (0x1000, 88), (k, n)\n"
            "assert (dev, ino, mode, nlink, uid, gid, size, blocks) == "
            "(st.st_dev, st.st_ino, st.st_mode, st.st_nlink, st.st_uid, st.st_gid, st.st_size, st.st_blocks)\n"
            "assert (c, m, a) == (ns(st.st_ctime), ns(st.st_mtime), ns(st.st_atime))\n"
            "k, n, z, mode2 = struct.unpack_from('=QIII', b, 104)\n"
            "c2, m2, a2, size2 = struct.unpack_from('=QQQQ', b, 104 + 24)\n"
            "uid2, gid2 = struct.unpack_from('=II', b, 104 + 64)\n"
            "assert (k, n, z, mode2) == (1, 56, 0, st.st_mode)\n"
            "assert (c2, m2, a2, size2, uid2, gid2) == "
            "(ns(st.st_ctime), ns(st.st_mtime), ns(st.st_atime), st.st_size, st.st_uid, st.st_gid)\n");
  EXPECT_EQ(0, system(("python3 " + script + " " + blob + " " + f).c_str()));
}

// An engine resource over a file; read_fails makes every read fail.
struct Resource {
  NQIOPlugIn *src = nullptr;
  RESOURCE *res = nullptr;
  static int failing_read(void *, void *, uint32_t, uint32_t *) { return -1; }
  Resource(const std::string &path, bool read_fails) {
    src = CreateMetaInvIOPlugin(path.c_str());
    if (read_fails) src->read = failing_read;
    NQOpenResource(src, NQ_RESOURCE_SIZE, NQ_RTYPE_PLUGIN, 0, 0, &res);
  }
  ~Resource() {
    if (res) NQCloseResource(res);
    FreeMetaInvIOPlugin(src);
  }
};

TEST(AmscanIOPlugin, ReplaceWritesTheCleanedContentSafely) {
  TempDir dir;
  std::string clean = dir / "clean";
  WriteFile(clean, "CLEANED");
  struct {
    const char *name;
    int kind;  // 0 plain, 1 renamed while open, 2 link planted at the path, 3 engine read fails
    int rc;
  } rows[] = {{"plain", 0, 0}, {"renamed", 1, 0}, {"planted link", 2, -95}, {"read fails", 3, -96}};
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    std::string f = dir / (std::string("v_") + std::to_string(r.kind));
    std::string victim = dir / "victim";
    WriteFile(victim, "precious");
    WriteFile(f, "INFECTED", 0751);
    NQIOPlugIn *io = Open(f);
    ASSERT_NE(nullptr, io);
    std::string moved = f + ".moved";
    if (r.kind == 1 || r.kind == 2) {
      ASSERT_EQ(0, rename(f.c_str(), moved.c_str()));
    }
    if (r.kind == 2) {
      ASSERT_EQ(0, symlink(victim.c_str(), f.c_str()));
    }
    Resource res(clean, r.kind == 3);
    ASSERT_NE(nullptr, res.res);
    EXPECT_EQ(r.rc, io->replace(io->handle, res.res));
    io->free(io);
    EXPECT_EQ("precious", ReadFile(victim));
    struct stat st;
    if (r.rc == 0) {
      EXPECT_EQ("CLEANED", ReadFile(f));
      ASSERT_EQ(0, lstat(f.c_str(), &st));
      EXPECT_EQ(0751u, st.st_mode & 07777);
      EXPECT_EQ(getuid(), st.st_uid);
      EXPECT_FALSE(FileExists(moved));
    } else if (r.kind == 3) {
      EXPECT_EQ("INFECTED", ReadFile(f));  // the original stays
    } else {
      EXPECT_EQ("INFECTED", ReadFile(moved));
    }
  }
  // No temporary file is left behind.
  EXPECT_EQ(0, system(("test -z \"$(ls -A " + dir.path + " | grep zorq_new)\"").c_str()));
}

TEST(AmscanIOPlugin, DeleteRemovesOnlyTheOpenFileAndNeverCallsARefusalGone) {
  // Each case: d/f opened, then what happens to its place before the delete.
  // Only the open file is ever removed, inside its own directory; -2 is for
  // a file with no name left, a refusal is -1 with its line.
  struct Row {
    const char *name;
    int kind;  // 0 as it is, 1 the name is another file, 2 d swapped for another user's link, 3 a link at
               // the name, 4 renamed while open, 5 removed, 6 d swapped for root's link to it
    int rc;
    const char *line;
  } rows[] = {
      {"as it is", 0, 0, nullptr},
      {"another file", 1, -1, "f) refused: the name is no longer the scanned file"},
      {"directory swapped for a user's link", 2, -1,
       "f) refused: a link on the way could have been put there by someone who owns neither it nor what it leads to"},
      {"link at the name", 3, -1, "f) refused: the name is no longer the scanned file"},
      {"renamed while open", 4, 0, nullptr},
      {"already removed", 5, -2, "f) failed: No such file or directory(2)"},
      {"directory reached through root's link", 6, 0, nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    if ((r.kind == 2 || r.kind == 6) && geteuid() != 0) continue;  // links of root and of another user
    TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "d").c_str(), 0700));
    ASSERT_EQ(0, mkdir((dir / "victim").c_str(), 0700));
    const std::string f = dir / "d/f", victim = dir / "victim/f";
    WriteFile(f, "scanned");
    WriteFile(victim, "precious");
    NQIOPlugIn *io = Open(f);
    ASSERT_NE(nullptr, io);
    switch (r.kind) {
      case 1:
        ASSERT_EQ(0, unlink(f.c_str()));
        WriteFile(f, "other");
        break;
      case 2:
        ASSERT_EQ(0, rename((dir / "d").c_str(), (dir / "d.away").c_str()));
        ASSERT_EQ(0, symlink((dir / "victim").c_str(), (dir / "d").c_str()));
        ASSERT_EQ(0, lchown((dir / "d").c_str(), 4321, 4321));
        break;
      case 6:
        ASSERT_EQ(0, rename((dir / "d").c_str(), (dir / "d.real").c_str()));
        ASSERT_EQ(0, symlink("d.real", (dir / "d").c_str()));
        break;
      case 3:
        ASSERT_EQ(0, rename(f.c_str(), (dir / "d/g").c_str()));
        ASSERT_EQ(0, symlink((dir / "d/g").c_str(), f.c_str()));
        break;
      case 4: ASSERT_EQ(0, rename(f.c_str(), (dir / "d/moved").c_str())); break;
      case 5: ASSERT_EQ(0, unlink(f.c_str())); break;
    }
    LogCapture log;
    EXPECT_EQ(r.rc, io->replace(io->handle, nullptr));
    if (r.line) {
      EXPECT_TRUE(log.Has(r.line)) << log.Text();
    }
    io->free(io);
    EXPECT_EQ("precious", ReadFile(victim));
    switch (r.kind) {
      case 0: EXPECT_FALSE(FileExists(f)); break;
      case 1: EXPECT_EQ("other", ReadFile(f)); break;
      case 2: EXPECT_EQ("scanned", ReadFile(dir / "d.away/f")); break;
      case 3: EXPECT_EQ("scanned", ReadFile(dir / "d/g")); break;
      case 4: EXPECT_FALSE(FileExists(dir / "d/moved")); break;
      case 6: EXPECT_FALSE(FileExists(dir / "d.real/f")); break;
    }
  }
}

// The object over path with a descriptor of its own, read-write, as the
// hook stand-ins build it.
NQIOPlugIn *OpenRw(const std::string &path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  return fd < 0 ? nullptr : CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, fd, nullptr);
}

// The file system refuses removals in an append-only directory, and lets
// its files be emptied; false where that attribute is not taken.
bool AppendOnly(const std::string &dir, bool on) {
  return system(("chattr " + std::string(on ? "+a" : "-a") + " '" + dir + "' 2>/dev/null").c_str()) == 0;
}

// After a failed delete the scanned file is emptied through its descriptor
// only when the file system refused to remove the name that still is the
// scanned file; never after the name went to another file.
TEST(AmscanIOPlugin, EmptiedAfterAFailedDeleteOnlyWhenTheFileSystemRefusedIt) {
  TempDir dir;
  const std::string f = dir / "f", g = dir / "g";
  WriteFile(f, "scanned");
  NQIOPlugIn *io = OpenRw(f);
  ASSERT_NE(nullptr, io);
  ASSERT_EQ(0, rename(f.c_str(), g.c_str()));
  WriteFile(f, "other");
  LogCapture log;
  EXPECT_EQ(-1, io->replace(io->handle, nullptr));
  EXPECT_EQ(-1, io->set_size(io->handle, 0));
  EXPECT_EQ(-1, io->write(io->handle, "x", 1, nullptr));
  EXPECT_TRUE(log.Has("ftruncate(" + f + ") refused: its removal failed, and not because the file system refused it"))
      << log.Text();
  io->free(io);
  EXPECT_EQ("scanned", ReadFile(g));
  EXPECT_EQ("other", ReadFile(f));

  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a directory append-only";
  const std::string d = dir / "d";
  ASSERT_EQ(0, mkdir(d.c_str(), 0755));
  WriteFile(d + "/f", "scanned");
  io = OpenRw(d + "/f");
  ASSERT_NE(nullptr, io);
  if (!AppendOnly(d, true)) {
    io->free(io);
    GTEST_SKIP() << "the file system of " << dir.path << " does not take chattr +a";
  }
  struct Writable {
    std::string d;
    ~Writable() { AppendOnly(d, false); }
  } writable{d};
  EXPECT_EQ(-1, io->replace(io->handle, nullptr));
  EXPECT_TRUE(log.Has("unlink(" + d + "/f) failed: Operation not permitted(1)")) << log.Text();
  EXPECT_EQ(0, io->set_size(io->handle, 0));
  io->free(io);
  EXPECT_EQ("", ReadFile(d + "/f")) << "the scanned file, emptied";
}

// A file of more than one name is never written in place, nor emptied: a
// replacement takes the scanned name and the other names keep their bytes.
// A second name that a user gave root's file is neither removed nor
// replaced.
TEST(AmscanIOPlugin, AFileOfMoreThanOneNameIsNeverWrittenInPlace) {
  TempDir dir;
  WriteFile(dir / "clean", "CLEANED");
  WriteFile(dir / "f", "INFECTED");
  ASSERT_EQ(0, link((dir / "f").c_str(), (dir / "second").c_str()));
  struct stat before, after;
  ASSERT_EQ(0, stat((dir / "f").c_str(), &before));
  NQIOPlugIn *io = OpenRw(dir / "f");
  ASSERT_NE(nullptr, io);
  LogCapture log;
  uint32_t n = 0;
  EXPECT_EQ(-1, io->write(io->handle, "x", 1, &n));
  EXPECT_EQ(-1, io->set_size(io->handle, 0));
  EXPECT_EQ(2u, log.Count(dir / "f) refused: the file has more than one name; it is never written in place"))
      << log.Text();
  {
    Resource res(dir / "clean", false);
    ASSERT_NE(nullptr, res.res);
    EXPECT_EQ(0, io->replace(io->handle, res.res)) << log.Text();
  }
  io->free(io);
  EXPECT_EQ("CLEANED", ReadFile(dir / "f"));
  EXPECT_EQ("INFECTED", ReadFile(dir / "second"));
  ASSERT_EQ(0, stat((dir / "f").c_str(), &after));
  EXPECT_NE(before.st_ino, after.st_ino);

  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  ASSERT_EQ(0, mkdir((dir / "r").c_str(), 0755));
  ASSERT_EQ(0, mkdir((dir / "u").c_str(), 0755));
  WriteFile(dir / "r/f", "root's file", 0600);
  ASSERT_EQ(0, link((dir / "r/f").c_str(), (dir / "u/f").c_str()));
  ASSERT_EQ(0, chown((dir / "u").c_str(), 4321, 4321));
  ASSERT_EQ(0, stat((dir / "r/f").c_str(), &before));
  io = OpenRw(dir / "u/f");
  ASSERT_NE(nullptr, io);
  log.Clear();
  {
    Resource res(dir / "clean", false);
    ASSERT_NE(nullptr, res.res);
    EXPECT_EQ(-95, io->replace(io->handle, res.res));
  }
  EXPECT_EQ(-1, io->replace(io->handle, nullptr));
  EXPECT_EQ(-1, io->set_size(io->handle, 0));
  EXPECT_EQ(2u, log.Count("/u/f) refused: the file has more than one name, and someone other than root or its owner "
                          "could have given it this one; the file is left as it is"))
      << log.Text();
  io->free(io);
  ASSERT_EQ(0, stat((dir / "r/f").c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(2u, after.st_nlink);
  EXPECT_EQ("root's file", ReadFile(dir / "r/f"));
  EXPECT_EQ(0, system(("test -z \"$(ls -A " + dir.path + "/u " + dir.path + " | grep zorq_new)\"").c_str()));
}

// The replacement's temporary name does not grow with the file's name, and
// the new file never gets the set-user-ID, set-group-ID or sticky bit.
TEST(AmscanIOPlugin, ReplaceTakesAnyNameAndDropsTheSpecialModeBits) {
  TempDir dir;
  std::string clean = dir / "clean";
  WriteFile(clean, "CLEANED");
  struct {
    std::string leaf;
    mode_t mode, want;
  } rows[] = {{"short", 0640, 0640},
              {std::string(255, 'n'), 0644, 0644},
              {"suid", 04755, 0755},
              {"sgid", 02750, 0750},
              {"sticky", 01777, 0777}};
  for (auto &r : rows) {
    SCOPED_TRACE(r.leaf.substr(0, 16));
    const std::string f = dir / r.leaf;
    WriteFile(f, "INFECTED");
    ASSERT_EQ(0, chmod(f.c_str(), r.mode));
    NQIOPlugIn *io = Open(f);
    ASSERT_NE(nullptr, io);
    Resource res(clean, false);
    ASSERT_NE(nullptr, res.res);
    LogCapture log;
    EXPECT_EQ(0, io->replace(io->handle, res.res)) << log.Text();
    io->free(io);
    EXPECT_EQ("CLEANED", ReadFile(f));
    struct stat st;
    ASSERT_EQ(0, lstat(f.c_str(), &st));
    EXPECT_EQ(r.want, st.st_mode & 07777);
  }
  EXPECT_EQ(0, system(("test -z \"$(ls -A " + dir.path + " | grep zorq_new)\"").c_str()));
}

TEST(MetaInvIOPlugin, ChangesAreRefusedNeverReportedDone) {
  TempDir dir;
  WriteFile(dir / "f", "content");
  NQIOPlugIn *io = CreateMetaInvIOPlugin((dir / "f").c_str());
  ASSERT_NE(nullptr, io);
  LogCapture log;
  EXPECT_EQ(-1, io->set_size(io->handle, 0));
  EXPECT_EQ(-1, io->replace(io->handle, nullptr));
  EXPECT_TRUE(log.Has("replace refused: the metadata file-access object")) << log.Text();
  FreeMetaInvIOPlugin(io);
  EXPECT_EQ("content", ReadFile(dir / "f"));
}

// Its descriptor is kept non-blocking: a read that meets EAGAIN (a file
// under a mandatory lock) is waited out, and the reads go on from where
// the one waited for ended.
TEST(MetaInvIOPlugin, ReadsWaitOutEagainAndKeepTheirPlace) {
  TempDir dir;
  WriteFile(dir / "f", "content");
  NQIOPlugIn *io = CreateMetaInvIOPlugin((dir / "f").c_str());
  ASSERT_NE(nullptr, io);
  char buf[8] = {};
  uint32_t n = 0;
  zorq_fileat_force_busy(2);
  EXPECT_EQ(0, io->read(io->handle, buf, 3, &n));
  EXPECT_EQ(3u, n);
  EXPECT_EQ(0, io->read(io->handle, buf + 3, 4, &n));
  EXPECT_EQ(4u, n);
  EXPECT_EQ(0, zorq_fileat_force_busy(0)) << "a read answered EAGAIN was never made again";
  EXPECT_STREQ("content", buf);
  FreeMetaInvIOPlugin(io);
}

TEST(AmscanIOPlugin, ReplaceThroughASwappedDirectoryIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link";
  TempDir dir;
  ASSERT_EQ(0, mkdir((dir / "d").c_str(), 0700));
  ASSERT_EQ(0, mkdir((dir / "victim").c_str(), 0700));
  std::string clean = dir / "clean";
  WriteFile(clean, "CLEANED");
  WriteFile(dir / "d/f", "INFECTED");
  WriteFile(dir / "victim/f", "precious");
  NQIOPlugIn *io = Open(dir / "d/f");
  ASSERT_NE(nullptr, io);
  ASSERT_EQ(0, rename((dir / "d").c_str(), (dir / "d.away").c_str()));
  ASSERT_EQ(0, symlink((dir / "victim").c_str(), (dir / "d").c_str()));
  ASSERT_EQ(0, lchown((dir / "d").c_str(), 4321, 4321));
  Resource res(clean, false);
  ASSERT_NE(nullptr, res.res);
  LogCapture log;
  EXPECT_EQ(-95, io->replace(io->handle, res.res));
  EXPECT_TRUE(log.Has("f) refused: a link on the way could have been put there by someone who owns neither it nor what it leads to")) << log.Text();
  io->free(io);
  EXPECT_EQ("precious", ReadFile(dir / "victim/f"));
  EXPECT_EQ("INFECTED", ReadFile(dir / "d.away/f"));
  EXPECT_EQ(0, system(("test -z \"$(ls -A " + dir.path + "/victim " + dir.path + "/d.away | grep zorq_new)\"").c_str()));
}

}  // namespace
