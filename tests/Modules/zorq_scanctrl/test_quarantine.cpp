// Quarantine: the limits and the full notice, host and guest entries,
// restore, delete and the usage recount.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "orlx_kit.h"
#include "qtn_fixture.h"
#include "scanctrl.h"
#include "scanctrl_test_util.h"
#include "zorq_fileat.h"
#include "zorq_quarantine_records.h"

namespace {

// Runs quarantine_file, restore_file and delete_file on real files and checks the quarantine
// directory, the usage figure and the notices that reach the command handler. QtnTest supplies the
// directories, the limits and the recorded events.
class Quarantine : public QtnTest {
 protected:
  // Quarantines the file at path; the code, the id and the ".qtn" size.
  struct Outcome {
    int rc;
    std::string id;
    // What quarantine_file reports through its size argument: the container's size, or 0 when no
    // entry was made.
    uint64_t size;
  };
  // Opens the file as a scan would, quarantines it and frees both the plug-in and the result. The
  // size starts at 7 and the id is left unset, so a failing call must write both itself for a test
  // to see 0 and an empty id. A file that cannot be opened gives -999.
  Outcome Quarantine1(const std::string &path, const char *vm = SCTRL_HOST_VM_ID, int suspicious = 0) {
    NQIOPlugIn *io = orlx_kit_file(path.c_str());
    EXPECT_NE(io, nullptr) << path;
    if (!io) return {-999, "", 0};
    zorq_scan_result *r = Result(path, vm);
    char id[SCTRL_QTN_ID_SIZE];
    uint64_t size = 7;
    int rc = quarantine_file(io, r, id, &size, suspicious);
    io->free(io);
    zorq_event_free_scan_result(r);
    return {rc, id, size};
  }
  // The number of "quarantine full" events that have arrived so far. They come asynchronously, so
  // an expected one needs WaitUntil.
  size_t Notices() const { return cmd_.Events(ZORQ_EVENT_CMD_HANDLER_QTN_FULL).size(); }
};

TEST_F(Quarantine, SpaceRefusalSendsOneNoticeUntilTwoStatusQueries) {
  // The file is far below the limit of 64 MiB for one file, so only the space check can refuse it.
  SetLimits(1, 64 * 1024 * 1024, 0);
  SetUsed(1020);
  WriteFile(Data("f"), std::string(4097, 'a'));
  Outcome o = Quarantine1(Data("f"));
  EXPECT_EQ(o.rc, -77);
  EXPECT_EQ(o.id, "");
  EXPECT_EQ(o.size, 0u);
  EXPECT_TRUE(FileExists(Data("f")));
  ASSERT_TRUE(WaitUntil([&] { return Notices() == 1; }));
  FakeEvent ev = cmd_.Events(ZORQ_EVENT_CMD_HANDLER_QTN_FULL)[0];
  EXPECT_EQ(ev.src, 0x47D000u);
  ASSERT_EQ(ev.payload.size(), 80u);
  // The record's bytes as the command handler reads them.
  const std::string script =
      "import struct,sys\n"
      "b=open(sys.argv[1],'rb').read()\n"
      "vm,isvm,used,lim,sz=struct.unpack('=48si4xQQQ',b)\n"
      "assert vm.rstrip(b'\\0')==b'0000-0000-0000' and vm[47]==0, vm\n"
      "assert (isvm,used,lim,sz)==(0,1020,1,4097),(isvm,used,lim,sz)\n";
  // The format spells out every byte: 48 for the id, 4 for the flag, 4 of padding and three times
  // 8 for the numbers, which makes the 80 checked above. The "=" turns off automatic alignment,
  // hence the explicit padding.
  WriteFile(cwd_.Path("decode.py"), script);
  WriteFile(cwd_.Path("notice.bin"), ev.payload);
  EXPECT_EQ(Sh("python3 " + cwd_.Path("decode.py") + " " + cwd_.Path("notice.bin")), 0);

  // The first refusal moved the notice state from 0 to 1. One status query takes it to 2, which is
  // still silent, and the second takes it back to 0, after which the next refusal sends again.
  EXPECT_EQ(Quarantine1(Data("f")).rc, -77);
  quarantine_reset_status();
  EXPECT_EQ(Quarantine1(Data("f")).rc, -77);
  // That nothing arrives cannot be waited for, so a late second notice is given 100 ms to show up.
  usleep(100 * 1000);
  EXPECT_EQ(Notices(), 1u);
  quarantine_reset_status();
  EXPECT_EQ(Quarantine1(Data("f")).rc, -77);
  EXPECT_TRUE(WaitUntil([&] { return Notices() == 2; }));
}

TEST_F(Quarantine, FileSizeLimitIsInclusiveAndSendsNoNotice) {
  SetLimits(512, 5000, 0);
  // Exactly the limit of 5000 bytes goes in, while one byte more is refused with the same -77 as a
  // lack of space. Only the missing notice tells the two refusals apart.
  WriteFile(Data("exact"), std::string(5000, 'e'));
  WriteFile(Data("over"), std::string(5001, 'o'));
  EXPECT_EQ(Quarantine1(Data("exact")).rc, 0);
  EXPECT_FALSE(FileExists(Data("exact")));
  EXPECT_EQ(Quarantine1(Data("over")).rc, -77);
  EXPECT_TRUE(FileExists(Data("over")));
  usleep(100 * 1000);
  EXPECT_EQ(Notices(), 0u);
}

TEST_F(Quarantine, AutoPurgeSkipsTheSpaceCheckAndTheRecountButNotTheSizeLimit) {
  SetLimits(1, 5000, 1);
  // With the last limit argument at 0 this usage would refuse any file; with 1 the 4000-byte file
  // still goes in, and the 6000-byte one fails on its size alone.
  SetUsed(999999);
  WriteFile(Data("a"), std::string(4000, 'a'));
  WriteFile(Data("b"), std::string(6000, 'b'));
  EXPECT_EQ(Quarantine1(Data("a")).rc, 0);
  EXPECT_EQ(Quarantine1(Data("b")).rc, -77);
  // The recount must leave even this made-up figure alone, so it is compared with itself and not
  // with the directory.
  uint64_t used = Used();
  quarantine_check_usage();
  EXPECT_EQ(Used(), used);
}

TEST_F(Quarantine, HostEntryRoundTripKeepsContentModeAndOwner) {
  const std::string body = "head " + Eicar() + " tail\n";
  WriteFile(Data("eicar.com"), body, 0640);
  // The original is removed by the quarantine, so a second copy is kept to compare the decoded and
  // the restored bytes with.
  WriteFile(cwd_.Path("kept"), body);
  // As root, the file of another user: the entry and the restored file are
  // theirs.
  const bool root = geteuid() == 0;
  // The user and group ids differ from each other, so a mix-up of the two would show in the checks
  // below.
  const uid_t uid = root ? 4321 : geteuid();
  const gid_t gid = root ? 4322 : getegid();
  if (root) {
    ASSERT_EQ(chown(Data("eicar.com").c_str(), uid, gid), 0);
  }
  Outcome o = Quarantine1(Data("eicar.com"));
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.id.size(), 6u);
  EXPECT_FALSE(FileExists(Data("eicar.com")));
  const std::string base = QDir() + o.id;
  struct stat st;
  ASSERT_EQ(stat((base + ".qtn").c_str(), &st), 0);
  // The reported size is that of the finished container, not of the file that went in.
  EXPECT_EQ(o.size, static_cast<uint64_t>(st.st_size));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  // The header names the file itself; a path this short needs no ".inf".
  EXPECT_EQ(DecodeQtn(base + ".qtn", cwd_.Path("decoded")),
            Data("eicar.com") + "|640|" + std::to_string(uid) + "|" + std::to_string(gid));
  // Decoding the container must give the original bytes back, byte for byte.
  EXPECT_EQ(Sh("cmp -s " + cwd_.Path("decoded") + " " + cwd_.Path("kept")), 0);
  EXPECT_FALSE(FileExists(base + ".inf"));
  // ls sorts the names and tr turns each newline into a blank, so the expected text ends in a
  // blank after the second name.
  EXPECT_EQ(Sh("test \"$(ls -A " + QDir() + " | tr '\\n' ' ')\" = '" + o.id + ".dir " + o.id + ".qtn '"), 0)
      << "the container and its directory's record: no plain copy, no partial container";
  // The detected text must not be readable in the container. grep -c prints 0 when no line
  // matches.
  EXPECT_EQ(Sh("test \"$(grep -c -F '" + Eicar() + "' " + base + ".qtn)\" = 0"), 0);
  EXPECT_EQ(Used(), sctrl_qtn_kb(body.size())) << "the file's blocks, not the container's";

  // A restore also uses the entry up: the container and the directory record go, and the usage
  // falls back to 0.
  ASSERT_EQ(restore_file(o.id.c_str()), 0);
  EXPECT_EQ(Sh("cmp -s " + Data("eicar.com") + " " + cwd_.Path("kept")), 0);
  ASSERT_EQ(lstat(Data("eicar.com").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_FALSE(FileExists(base + ".qtn"));
  EXPECT_EQ(Sh("test -z \"$(ls -A " + QDir() + ")\""), 0);
  EXPECT_EQ(Used(), 0u);
}

TEST_F(Quarantine, HostFileSwappedAfterTheScanIsNotWhatGoesIn) {
  // The entry holds what the file-access object reads, with the owner it
  // reports, not what the path names by the time of the action; the
  // container still names the path. The file that took the name is never
  // read, removed or restored over.
  WriteFile(Data("f"), "another file", 0640);
  // A different owner on disk lets the check below tell which of the two files the entry's owner
  // came from.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(Data("f").c_str(), 4321, 4322), 0);
  }
  // The plug-in holds its 14 bytes in memory while the result names a file on disk with other
  // content, which gives the swap without a race.
  NQIOPlugIn *io = orlx_kit_memory("original bytes", 14);
  zorq_scan_result *r = Result(Data("f"));
  char id[SCTRL_QTN_ID_SIZE];
  uint64_t size = 0;
  ASSERT_EQ(quarantine_file(io, r, id, &size, 0), 0);
  EXPECT_TRUE(orlx_kit_memory_removed(io));
  io->free(io);
  zorq_event_free_scan_result(r);
  const std::string base = QDir() + id;
  // The plug-in reports mode 600 and the ids of this process. The file on disk has mode 640 and,
  // under root, another owner, so taking the attributes from the path would fail here.
  const std::string owner = std::to_string(geteuid()) + "|" + std::to_string(getegid());
  EXPECT_EQ(DecodeQtn(base + ".qtn", cwd_.Path("decoded")), Data("f") + "|600|" + owner);
  EXPECT_EQ(ReadFile(cwd_.Path("decoded")), "original bytes");
  EXPECT_EQ(ReadFile(Data("f")), "another file");
  LogCapture log;
  // The file now at the path has content and is not the quarantined one, so the restore gives way
  // and keeps the container.
  EXPECT_EQ(restore_file(id), -EEXIST);
  EXPECT_EQ(log.Count("exists and is not the quarantined file"), 1u) << log.Text();
  EXPECT_EQ(ReadFile(Data("f")), "another file");
  EXPECT_TRUE(FileExists(base + ".qtn"));
  // The listing also shows that this entry, made from memory, has no directory record beside its
  // container.
  EXPECT_EQ(Sh("test \"$(ls -A " + QDir() + ")\" = " + std::string(id) + ".qtn"), 0) << "nothing decoded stays";
}

// The scanned file renamed away and another file given its name: the
// removal is refused, and the scanned file is not emptied in its stead. It
// stays whole, so its entry is taken back.
TEST_F(Quarantine, AScannedFileWhoseNameWentToAnotherIsNeitherEmptiedNorEntered) {
  WriteFile(Data("g"), "original bytes");
  // Opened before the rename, so the plug-in stays with the original file while its name passes to
  // another.
  NQIOPlugIn *io = orlx_kit_file(Data("g").c_str());
  ASSERT_NE(io, nullptr);
  ASSERT_EQ(rename(Data("g").c_str(), Data("g.moved").c_str()), 0);
  WriteFile(Data("g"), "another file");
  zorq_scan_result *r = Result(Data("g"));
  char id[SCTRL_QTN_ID_SIZE];
  uint64_t size = 0;
  LogCapture log;
  // The removal is refused because the name has changed hands, and the emptying is refused because
  // of why the removal failed. With the original still whole, the new entry is undone and the id
  // cleared.
  EXPECT_NE(quarantine_file(io, r, id, &size, 0), 0);
  io->free(io);
  zorq_event_free_scan_result(r);
  EXPECT_STREQ(id, "");
  EXPECT_TRUE(log.Has("unlink(" + Data("g") + ") refused: the name is no longer the scanned file")) << log.Text();
  EXPECT_TRUE(log.Has("ftruncate(" + Data("g") + ") refused: its removal failed")) << log.Text();
  EXPECT_EQ(ReadFile(Data("g.moved")), "original bytes");
  EXPECT_EQ(ReadFile(Data("g")), "another file");
  EXPECT_EQ(Sh("test -z \"$(ls -A " + QDir() + ")\""), 0) << "no entry";
}

// A file of more than one name: root's own, in root's directory, goes in
// and only the scanned name goes; a user's second name of root's file is
// refused before anything is copied (for a suspicious-object copy too).
TEST_F(Quarantine, AFileOfMoreThanOneNameGoesInOnlyByANameItsOwnerGaveIt) {
  WriteFile(Data("two"), "two names");
  // Both names are in a directory of the user running the test, so the second one could only have
  // been given by the file's owner or root.
  ASSERT_EQ(link(Data("two").c_str(), Data("two.other").c_str()), 0);
  Outcome o = Quarantine1(Data("two"));
  ASSERT_EQ(o.rc, 0);
  EXPECT_FALSE(FileExists(Data("two")));
  EXPECT_EQ(ReadFile(Data("two.other")), "two names");
  ASSERT_EQ(restore_file(o.id.c_str()), 0);
  EXPECT_EQ(ReadFile(Data("two")), "two names");

  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  ASSERT_EQ(mkdir(Data("r").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Data("u").c_str(), 0755), 0);
  WriteFile(Data("r/f"), Eicar(), 0600);
  ASSERT_EQ(link(Data("r/f").c_str(), Data("u/f").c_str()), 0);
  // User 4321 now owns the directory of the second name and could have made the link there,
  // although the file itself belongs to root.
  ASSERT_EQ(chown(Data("u").c_str(), 4321, 4321), 0);
  struct stat before, after;
  ASSERT_EQ(stat(Data("r/f").c_str(), &before), 0);
  for (int suspicious : {0, 1}) {
    SCOPED_TRACE(suspicious);
    LogCapture log;
    o = Quarantine1(Data("u/f"), SCTRL_HOST_VM_ID, suspicious);
    EXPECT_EQ(o.rc, SCTRL_QTN_NOT_CREATED);
    EXPECT_EQ(o.id, "");
    EXPECT_EQ(log.Count("quarantine(" + Data("u/f") +
                        ") refused: the file has more than one name, and someone other than root or its owner could "
                        "have given it this one; the file is left as it is"),
              1u)
        << log.Text();
    EXPECT_EQ(Sh("test -z \"$(ls -A " + QDir() + ")\""), 0) << "nothing of root's file copied";
  }
  ASSERT_EQ(stat(Data("r/f").c_str(), &after), 0);
  // The same inode with both links still counted shows that the file was neither replaced nor
  // unlinked, and not merely that its content is equal.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(ReadFile(Data("r/f")), Eicar());
}

// The scanned file is emptied in its place only when the file system
// refused to remove it (an append-only directory): a file of one name is,
// its entry kept; a file of two names is not, and its entry is taken back.
TEST_F(Quarantine, EmptiedOnlyWhenTheFileSystemRefusedTheRemovalOfAFileOfOneName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a directory append-only";
  ASSERT_EQ(mkdir(Data("a").c_str(), 0755), 0);
  WriteFile(Data("a/one"), "one name");
  WriteFile(Data("a/two"), "two names");
  ASSERT_EQ(link(Data("a/two").c_str(), Data("a/two.other").c_str()), 0);
  // In an append-only directory names can be added but not removed, so the unlink fails while the
  // file itself can still be written. Not every file system has the attribute, hence the skip.
  if (Sh("chattr +a '" + Data("a") + "' 2>/dev/null") != 0)
    GTEST_SKIP() << "the file system of " << root_ << " does not take chattr +a";
  // Clears the attribute whenever the test leaves, also through a failed ASSERT; otherwise the
  // directory could not be removed afterwards.
  struct Writable {
    std::string d;
    ~Writable() { system(("chattr -a '" + d + "'").c_str()); }
  } writable{Data("a")};
  // Emptying counts as success: the content is in the container, so the entry keeps its id
  // although the name is still there.
  Outcome o = Quarantine1(Data("a/one"));
  EXPECT_EQ(o.rc, 0);
  EXPECT_NE(o.id, "");
  EXPECT_EQ(ReadFile(Data("a/one")), "");
  EXPECT_TRUE(FileExists(QDir() + o.id + ".qtn"));
  LogCapture log;
  o = Quarantine1(Data("a/two"));
  EXPECT_NE(o.rc, 0);
  EXPECT_EQ(o.id, "");
  EXPECT_TRUE(log.Has("ftruncate(" + Data("a/two") + ") refused: the file has more than one name")) << log.Text();
  EXPECT_EQ(ReadFile(Data("a/two")), "two names");
  // The two names are the container and the directory record of the first entry.
  EXPECT_EQ(Sh("test \"$(ls -A " + QDir() + " | wc -l)\" = 2"), 0)
      << "the second entry is taken back: the first's container and directory record stay";
}

// An entry is made only for a path that its restore takes: the restore
// takes a path of more than 4096 bytes as the quarantine did; a path that
// is not an absolute one of plain names (what the walk takes) is refused
// before anything is copied or removed.
TEST_F(Quarantine, WhatIsQuarantinedCanBeRestored) {
  // Made and read by descriptors: the path is longer than the system's
  // path calls take.
  int dir = open(Data("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  std::string path = Data("");
  // Drops the slash that Data("") ends with, since each round of the loop puts one in front of its
  // component.
  path.pop_back();
  const std::string name(200, 'd');
  // Each round adds 201 characters and steps into the new directory by descriptor. Only the
  // innermost one stays open, and it serves for creating and reading the file below.
  while (path.size() < 4500) {
    ASSERT_EQ(mkdirat(dir, name.c_str(), 0700), 0);
    int next = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    close(dir);
    dir = next;
    path += "/" + name;
  }
  path += "/evil.com";
  // Reads the file through the directory descriptor, as its whole path is too long for open(). A
  // missing file gives a marker text, which no body used here can equal.
  auto read_at = [&]() {
    int fd = openat(dir, "evil.com", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("(missing)");
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };
  int fd = openat(dir, "evil.com", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "deep body", 9), 9);
  close(fd);
  Outcome o = Quarantine1(path);
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(read_at(), "(missing)");
  // The header has no room for a path this long, so the ".inf" must carry it for the restore.
  EXPECT_TRUE(FileExists(QDir() + o.id + ".inf"));
  LogCapture log;
  EXPECT_EQ(restore_file(o.id.c_str()), 0) << log.Text();
  EXPECT_EQ(read_at(), "deep body");
  close(dir);

  WriteFile(Data("f"), "body");
  // A "." component, a ".." component and a relative path. The plug-in opens the real file each
  // time, so the refusal can only come from how the path in the result is spelled.
  for (const std::string &source : {root_ + "/data/./f", root_ + "/data/../data/f", std::string("data/f")}) {
    SCOPED_TRACE(source);
    NQIOPlugIn *io = orlx_kit_file(Data("f").c_str());
    ASSERT_NE(io, nullptr);
    zorq_scan_result *r = Result(source);
    char id[SCTRL_QTN_ID_SIZE];
    uint64_t size = 0;
    log.Clear();
    EXPECT_EQ(quarantine_file(io, r, id, &size, 0), SCTRL_QTN_NOT_CREATED);
    io->free(io);
    zorq_event_free_scan_result(r);
    EXPECT_TRUE(
        log.Has("quarantine(" + source + ") refused: not an absolute path of plain names, which no restore could take"))
        << log.Text();
    EXPECT_EQ(ReadFile(Data("f")), "body");
    EXPECT_EQ(Sh("test -z \"$(ls -A " + QDir() + ")\""), 0) << "no entry";
  }
}

TEST_F(Quarantine, LongHostPathRestoresToItsWholePath) {
  std::string dir = root_ + "/data";
  while (dir.size() < 800) {
    // A component takes at most 200 characters and the directory ends at 800 or more. The file
    // name that fills the path up to 1024 is then at most 1024 - 800 - 1 = 223 characters, below
    // the usual limit of 255 for one name.
    dir += "/" + std::string(std::min<size_t>(200, 900 - dir.size()), 'd');
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  }
  std::string path = dir + "/" + std::string(1024 - dir.size() - 1, 'f');
  ASSERT_EQ(path.size(), 1024u);
  // 1024 characters get an ".inf"; 1023 fit in the header alone.
  for (const std::string &p : {path, path.substr(0, 1023)}) {
    WriteFile(p, "long path body");
    Outcome o = Quarantine1(p);
    ASSERT_EQ(o.rc, 0);
    EXPECT_FALSE(FileExists(p));
    // The boundary lies between the two: 1023 characters and a terminator fill 1024 bytes of the
    // header, and one character more needs the ".inf".
    EXPECT_EQ(FileExists(QDir() + o.id + ".inf"), p.size() == 1024) << p.size();
    ASSERT_EQ(restore_file(o.id.c_str()), 0) << p.size();
    EXPECT_EQ(ReadFile(p), "long path body");
  }
}

TEST_F(Quarantine, GuestEntryIsEncodedInItsOwnThreadWithForceTicks) {
  const char *vm = "1111-2222-3333";
  ASSERT_EQ(mkdir((root_ + "/guests/" + vm).c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root_ + "/guests/" + vm + "/quarantined").c_str(), 0700), 0);
  // The wait step is cut to 20 ms and the encoder held up for 300 ms, so the waiting side passes
  // through several steps. Asking for only two ticks leaves room for a slow machine.
  sctrl_qtn_wait_step_ms = 20;
  orlx_testing::DelayCall("NQEncBackupFileFD", 300);
  const std::string body = "guest " + Eicar();
  NQIOPlugIn *io = orlx_kit_memory(body.data(), body.size());
  zorq_scan_result *r = Result("C:\\guest\\file.exe", vm);
  char id[SCTRL_QTN_ID_SIZE];
  uint64_t size = 0;
  LogCapture log;
  ASSERT_EQ(quarantine_file(io, r, id, &size, 0), 0);
  EXPECT_GE(log.Count("quarantine_file(): force tick"), 2u);
  // The original is removed through the plug-in, as the guest's path means nothing to the host's
  // own file calls.
  EXPECT_TRUE(orlx_kit_memory_removed(io));
  io->free(io);
  zorq_event_free_scan_result(r);
  const std::string qtn = QDir(vm) + id + ".qtn";
  struct stat st;
  ASSERT_EQ(stat(qtn.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
  EXPECT_FALSE(FileExists(QDir(vm) + id + ".inf"));
  EXPECT_EQ(Sh("test \"$(grep -c -F '" + Eicar() + "' " + qtn + ")\" = 0"), 0);
  EXPECT_EQ(Used(), sctrl_qtn_kb(body.size()));
  // Encoded from the copy's descriptor into a container named as
  // unfinished, the header naming the guest's path.
  const std::string call = ", C:\\guest\\file.exe, " + qtn + ".part) = 0";
  // The recorded call begins with arguments that change from run to run, so only the function's
  // name and the end of the line are compared.
  auto calls = orlx_testing::Calls();
  EXPECT_NE(std::find_if(calls.begin(), calls.end(),
                         [&](const std::string &c) {
                           return c.rfind("NQEncBackupFileFD(", 0) == 0 && c.size() > call.size() &&
                                  c.compare(c.size() - call.size(), call.size(), call) == 0;
                         }),
            calls.end())
      << call;
  // The ".part" name seen in the call is gone: the container has its final name, and no plain
  // copy, ".inf" or directory record stands beside it.
  EXPECT_EQ(Sh("test \"$(ls -A " + QDir(vm) + ")\" = " + std::string(id) + ".qtn"), 0);
}

TEST_F(Quarantine, EncoderFailureLeavesNothingAndKeepsTheFile) {
  WriteFile(Data("f"), "body");
  // The encoder's own -2 does not reach the caller, who gets -72. The file is removed only after
  // an entry exists, so it is still there.
  orlx_testing::FailCall("NQEncBackupFileFD", -2);
  Outcome o = Quarantine1(Data("f"));
  EXPECT_EQ(o.rc, -72);
  EXPECT_TRUE(FileExists(Data("f")));
  EXPECT_EQ(Sh("test -z \"$(ls -A " + QDir() + ")\""), 0);
  EXPECT_EQ(Used(), 0u);
}

TEST_F(Quarantine, CopyThroughThePlugInRefusesReadErrorsShortAndLongFiles) {
  const std::string body(40000, 'x');
  struct Row {
    const char *name;
    // The size the caller expects, while the plug-in holds 40000 bytes in every row. One byte of
    // difference either way is enough for a refusal.
    int announced;
    bool fail_read;
    int rc;
  } rows[] = {
      {"whole", 40000, false, 0},
      {"read error", 40000, true, -96},
      {"fewer bytes than announced", 40001, false, -96},
      {"more bytes than announced", 39999, false, -96},
  };
  for (const Row &row : rows) {
    NQIOPlugIn *io = orlx_kit_memory(body.data(), body.size());
    if (row.fail_read) orlx_kit_fail(io, kKitRead, -8, 1);
    // O_TRUNC empties the copy, so no row starts with the bytes of the one before.
    int fd = open(cwd_.Path("copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A failed read comes back as -96, the same as a wrong length, and not as the plug-in's own
    // -8.
    EXPECT_EQ(copy_file(io, fd, row.announced), row.rc) << row.name;
    close(fd);
    io->free(io);
  }
}

// A detected file that can be neither removed nor emptied keeps no entry:
// the entry is removed again, its space given back, and the quarantine
// fails without an id, so a rescan cannot pile entries up.
TEST_F(Quarantine, FileThatStaysWholeKeepsNoEntry) {
  WriteFile(Data("f"), "body");
  // Starting from 40 instead of 0 separates giving the entry's space back from setting the usage
  // to zero.
  SetUsed(40);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    NQIOPlugIn *io = orlx_kit_file(Data("f").c_str());
    ASSERT_NE(io, nullptr);
    // Both ways of getting rid of the file are made to fail, so the quarantine must undo the entry
    // it has already made. The result is -7, the code of the second attempt.
    orlx_kit_fail(io, kKitReplace, -1);
    orlx_kit_fail(io, kKitSetSize, -7);
    zorq_scan_result *r = Result(Data("f"));
    // The id and the size start with other values, so the checks below see that the failing call
    // cleared them.
    char id[SCTRL_QTN_ID_SIZE] = "x";
    uint64_t size = 7;
    LogCapture log;
    EXPECT_EQ(quarantine_file(io, r, id, &size, 0), -7);
    io->free(io);
    zorq_event_free_scan_result(r);
    EXPECT_STREQ(id, "");
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(log.Count("quarantine_file() - cf_Replace()/cf_SetSize() failed: -7"), 1u) << log.Text();
    EXPECT_EQ(Sh("test -z \"$(ls -A " + QDir() + ")\""), 0) << "no entry, no copy";
    EXPECT_EQ(Used(), 40u) << "the entry's space is given back";
    EXPECT_EQ(ReadFile(Data("f")), "body");
  }
}

TEST_F(Quarantine, RestoreAndDeleteRefuseUnknownAndTraversingNames) {
  WriteFile(Data("f"), "body");
  Outcome o = Quarantine1(Data("f"));
  ASSERT_EQ(o.rc, 0);
  const uint64_t used = Used();
  WriteFile(root_ + "/guests/outside.qtn", "x");
  // An unknown id, an empty one, dots and anything with a slash all give the same 404. An id is a
  // bare name and never a path.
  for (const char *id : {"nosuch", "", ".", "..", "../outside", "a/b", "../0000-0000-0000/quarantined/x"})
    EXPECT_EQ(restore_file(id), 404) << id;
  EXPECT_EQ(restore_file(nullptr), 404);
  // Delete takes a path, and only one of the form "../guests/<vm>/quarantined/<id>" is accepted.
  // Read as text, "../guests/x/quarantined/../../outside" leads to ../guests/outside, whose ".qtn"
  // really exists here and must survive.
  for (const std::string &p :
       {QDir() + "nosuch", std::string("../guests/../outside"), std::string("../guests/x/quarantined/../../outside"),
        std::string("/tmp/") + o.id, QDir() + "", std::string("../guests//quarantined/") + o.id,
        std::string("../guests/0000-0000-0000/other/") + o.id})
    EXPECT_EQ(delete_file(p.c_str()), 404) << p;
  EXPECT_EQ(Used(), used);
  EXPECT_TRUE(FileExists(root_ + "/guests/outside.qtn"));
  // A ".meta" file belongs to the entry too, so the delete has to remove it along with the
  // container.
  WriteFile(QDir() + o.id + ".meta", "m");
  EXPECT_EQ(delete_file((QDir() + o.id).c_str()), 0);
  EXPECT_EQ(Sh("test -z \"$(ls -A " + QDir() + ")\""), 0);
  EXPECT_EQ(Used(), 0u);
}

TEST_F(Quarantine, RestoreOfDamagedEntriesChangesNothing) {
  WriteFile(Data("f"), "body");
  Outcome o = Quarantine1(Data("f"));
  ASSERT_EQ(o.rc, 0);
  const std::string base = QDir() + o.id;
  const std::string good = ReadFile(base + ".qtn");
  // What is written as the container and as the ".inf" before the restore, and the code it must
  // give. The rows cut the container's last byte, leave out the terminator of the path, and make
  // the path longer than the module accepts.
  struct Row {
    const char *name;
    std::string qtn, inf;
    int rc;
  } rows[] = {
      {"damaged container", good.substr(0, good.size() - 1), Data("f") + '\0', NQ_ERR_FORMAT},
      {"unterminated info", good, Data("f"), -1},
      {"huge info", good, std::string(kSctrlQtnMostPathBytes + 2, 'p'), -1},
  };
  for (const Row &row : rows) {
    // Both files are written anew in each row, so no row depends on what the previous restore
    // left.
    WriteFile(base + ".qtn", row.qtn, 0600);
    WriteFile(base + ".inf", row.inf, 0600);
    EXPECT_EQ(restore_file(o.id.c_str()), row.rc) << row.name;
    EXPECT_FALSE(FileExists(Data("f"))) << row.name;
    EXPECT_TRUE(FileExists(base + ".qtn")) << row.name;
  }
  // Without its ".inf", or with an empty one: the header's name, which is
  // the file's path.
  for (bool empty_inf : {false, true}) {
    WriteFile(base + ".qtn", good, 0600);
    if (empty_inf)
      WriteFile(base + ".inf", "", 0600);
    else
      unlink((base + ".inf").c_str());
    EXPECT_EQ(restore_file(o.id.c_str()), 0) << empty_inf;
    EXPECT_EQ(ReadFile(Data("f")), "body") << empty_inf;
    EXPECT_FALSE(FileExists(base + ".qtn"));
    // The bare id must not remain as a file once the restore is done.
    EXPECT_FALSE(FileExists(base));
    // The next round restores to the same path, and a file with content there would make it fail
    // with -EEXIST.
    unlink(Data("f").c_str());
  }
}

TEST_F(Quarantine, RestoreNeverWritesThroughALinkNorOverAnotherFile) {
  // Each case: an entry of d/<name>, then what happens to its place; the
  // restore fails with the entry kept and nothing written anywhere.
  ASSERT_EQ(mkdir((root_ + "/victim").c_str(), 0700), 0);
  // The file that a restore led astray by a link would write to. Every case checks that its
  // content has not changed.
  const std::string victim = root_ + "/victim/evil.com";
  static const char kNotIt[] = "/d/evil.com] exists and is not the quarantined file";
  struct Row {
    const char *name;
    // Changes the file's place after the quarantine and before the restore; it gets the directory
    // the file was in.
    std::function<void(const std::string &dir)> after;
    int rc;
    const char *error;
  } rows[] = {
      {"the directory is gone", [&](const std::string &d) { Sh("rm -rf '" + d + "'"); }, -ENOENT,
       "/d/evil.com] does not exist"},
      {"the directory swapped for another user's link",
       [&](const std::string &d) {
         ASSERT_EQ(rename(d.c_str(), (d + ".old").c_str()), 0);
         ASSERT_EQ(symlink((root_ + "/victim").c_str(), d.c_str()), 0);
         // lchown gives the link itself to user 4321 and leaves its target with root, so the
         // link's owner does not own what it leads to.
         ASSERT_EQ(lchown(d.c_str(), 4321, 4321), 0);
       },
       kZorqFileatUntrusted,
       "/d/evil.com] is not reached: a link on the way could have been put there by someone who owns neither it nor "
       "what it leads to"},
      {"a parent swapped for another user's link",
       [&](const std::string &d) {
         const std::string parent = d.substr(0, d.rfind('/'));
         // Even a link to the very tree the file was in, when the link's
         // owner does not own that tree.
         ASSERT_EQ(rename(parent.c_str(), (parent + ".old").c_str()), 0);
         ASSERT_EQ(symlink((parent + ".old").c_str(), parent.c_str()), 0);
         ASSERT_EQ(lchown(parent.c_str(), 4321, 4321), 0);
       },
       kZorqFileatUntrusted,
       "/d/evil.com] is not reached: a link on the way could have been put there by someone who owns neither it nor "
       "what it leads to"},
      {"another file in its place", [&](const std::string &d) { WriteFile(d + "/evil.com", "someone's new file"); },
       -EEXIST, kNotIt},
      {"a link in its place",
       [&](const std::string &d) { ASSERT_EQ(symlink(victim.c_str(), (d + "/evil.com").c_str()), 0); }, -EEXIST,
       kNotIt},
      {"a hard link to another file in its place",
       [&](const std::string &d) { ASSERT_EQ(link(victim.c_str(), (d + "/evil.com").c_str()), 0); }, -EEXIST, kNotIt},
  };
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's links";
  int n = 0;
  for (const Row &row : rows) {
    WriteFile(victim, "root's own file", 0600);
    // Each case gets a tree of its own, because some rename or remove directories that a later
    // case would need.
    const std::string dir = Data("u" + std::to_string(n++)) + "/d";
    ASSERT_EQ(Sh("mkdir -p '" + dir + "'"), 0);
    WriteFile(dir + "/evil.com", Eicar());
    Outcome o = Quarantine1(dir + "/evil.com");
    ASSERT_EQ(o.rc, 0) << row.name;
    row.after(dir);
    LogCapture log;
    EXPECT_EQ(restore_file(o.id.c_str()), row.rc) << row.name;
    // The text must appear exactly once, so the refusal has to give its own reason and not just
    // fail with the right code.
    EXPECT_EQ(log.Count(row.error), 1u) << row.name << "\n" << log.Text();
    EXPECT_EQ(ReadFile(victim), "root's own file") << row.name;
    EXPECT_TRUE(FileExists(QDir() + o.id + ".qtn")) << row.name;
    EXPECT_FALSE(FileExists(QDir() + o.id + ".restore")) << row.name;
  }
  // grep exits with 1 when it finds nothing, and system() returns the exit code shifted left by
  // eight bits, hence 1 << 8. An error in grep would exit with 2 and fail the check.
  EXPECT_EQ(Sh("grep -r -l -F '" + Eicar() + "' '" + root_ + "'"), 1 << 8) << "no plain copy anywhere";
}

// A host entry records the directory its file was taken from, and the
// restore writes into that directory only: one moved away and another made
// at its name gets nothing, and the entry waits for the directory to come
// back. The record is read here as an outsider would, by its layout alone.
TEST_F(Quarantine, ARestoreGoesOnlyIntoTheDirectoryItsFileCameFrom) {
  ASSERT_EQ(mkdir(Data("d").c_str(), 0700), 0);
  WriteFile(Data("d/f"), "the file's bytes");
  struct stat dst;
  ASSERT_EQ(stat(Data("d").c_str(), &dst), 0);
  Outcome o = Quarantine1(Data("d/f"));
  ASSERT_EQ(o.rc, 0);
  const std::string base = QDir() + o.id;
  // The record is 32 bytes without padding: 4 for the magic, 4 for the version, 8 for the device,
  // 8 for the inode, and 4 each for the owner and the reserved field.
  WriteFile(cwd_.Path("dir.py"),
            "import struct,sys\n"
            "b=open(sys.argv[1],'rb').read()\n"
            "assert len(b)==32,len(b)\n"
            "magic,ver,dev,ino,uid,res=struct.unpack('=4sIQQII',b)\n"
            "assert (magic,ver,res)==(b'ZQDI',1,0),(magic,ver,res)\n"
            "assert (dev,ino,uid)==tuple(int(x) for x in sys.argv[2:5]),(dev,ino,uid)\n");
  EXPECT_EQ(Sh("python3 " + cwd_.Path("dir.py") + " " + base + ".dir " + std::to_string(dst.st_dev) + " " +
               std::to_string(dst.st_ino) + " " + std::to_string(dst.st_uid)),
            0);
  struct stat st;
  ASSERT_EQ(stat((base + ".dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Renaming keeps the directory's inode, and the one made in its place has another. The path is
  // the same as before, so only the record can tell them apart.
  ASSERT_EQ(rename(Data("d").c_str(), Data("d.away").c_str()), 0);
  ASSERT_EQ(mkdir(Data("d").c_str(), 0755), 0);
  LogCapture log;
  EXPECT_EQ(restore_file(o.id.c_str()), SCTRL_QTN_OTHER_DIRECTORY);
  EXPECT_EQ(log.Count("/d/f] is not the one " + o.id + " was taken from; the entry is kept"), 1u) << log.Text();
  EXPECT_FALSE(FileExists(Data("d/f")));
  EXPECT_FALSE(FileExists(Data("d.away/f")));
  EXPECT_TRUE(FileExists(base + ".qtn"));
  EXPECT_TRUE(FileExists(base + ".dir"));
  EXPECT_FALSE(FileExists(base + ".restore"));

  ASSERT_EQ(rmdir(Data("d").c_str()), 0);
  // The original directory returns with its recorded device and inode, so the entry that was kept
  // can now be restored.
  ASSERT_EQ(rename(Data("d.away").c_str(), Data("d").c_str()), 0);
  EXPECT_EQ(restore_file(o.id.c_str()), 0) << log.Text();
  EXPECT_EQ(ReadFile(Data("d/f")), "the file's bytes");
  EXPECT_EQ(Sh("test -z \"$(ls -A " + QDir() + ")\""), 0) << "the record goes with its entry";
}

// An entry made before entries recorded their directory, or whose record
// is damaged: restored only into a directory that nobody but root could
// have put at its path (root's, and each one above root's and writable by
// root alone or sticky); else refused, the entry kept.
TEST_F(Quarantine, AnEntryWithoutItsDirectoryRecordGoesOnlyWhereOnlyRootChose) {
  const bool root = geteuid() == 0;
  struct Row {
    const char *name;
    // Runs after the quarantine and before the restore: it changes who could have put a directory
    // at the path.
    std::function<void(const std::string &parent, const std::string &dir)> before;  // the entry made
    // Removes or spoils the ".dir" file; the argument is the entry's path without an ending.
    std::function<void(const std::string &entry)> record;                           // what stands for the record
    int rc;
    bool needs_root;
  } rows[] = {
      {"root's directories only", [](const std::string &, const std::string &) {},
       [](const std::string &e) { unlink((e + ".dir").c_str()); }, 0, false},
      {"the directory above writable by its group",
       [](const std::string &p, const std::string &) { chmod(p.c_str(), 0775); },
       [](const std::string &e) { unlink((e + ".dir").c_str()); }, SCTRL_QTN_OTHER_DIRECTORY, false},
      {"the directory itself writable by others",
       [](const std::string &, const std::string &d) { chmod(d.c_str(), 0777); },
       [](const std::string &e) { unlink((e + ".dir").c_str()); }, SCTRL_QTN_OTHER_DIRECTORY, false},
      {"the directory above another user's",
       [](const std::string &p, const std::string &) { ASSERT_EQ(chown(p.c_str(), 4321, 4321), 0); },
       [](const std::string &e) { unlink((e + ".dir").c_str()); }, SCTRL_QTN_OTHER_DIRECTORY, true},
      {"a damaged record", [](const std::string &, const std::string &) {},
       [](const std::string &e) { WriteFile(e + ".dir", "ZQDI", 0600); }, SCTRL_QTN_OTHER_DIRECTORY, false},
  };
  int n = 0;
  for (const Row &row : rows) {
    if (row.needs_root && !root) continue;
    const std::string parent = Data("p" + std::to_string(n++)), dir = parent + "/d";
    // The modes are set explicitly, since the umask would otherwise decide who may write to the
    // directories.
    ASSERT_EQ(Sh("mkdir -p '" + dir + "' && chmod 0755 '" + parent + "' '" + dir + "'"), 0);
    WriteFile(dir + "/f", "bytes");
    Outcome o = Quarantine1(dir + "/f");
    ASSERT_EQ(o.rc, 0) << row.name;
    row.before(parent, dir);
    // The last row leaves 4 of the record's 32 bytes. It is refused although its directories are
    // as they were in the first row, so a damaged record is not treated like a missing one.
    row.record(QDir() + o.id);
    LogCapture log;
    EXPECT_EQ(restore_file(o.id.c_str()), row.rc) << row.name << "\n" << log.Text();
    // The file and its container are never both there: a restore that succeeds uses the entry up,
    // and a refused one writes nothing.
    EXPECT_EQ(FileExists(dir + "/f"), row.rc == 0) << row.name;
    EXPECT_EQ(FileExists(QDir() + o.id + ".qtn"), row.rc != 0) << row.name;
    EXPECT_EQ(log.Count("ERROR restore refused"), row.rc != 0 ? 1u : 0u) << row.name << "\n" << log.Text();
  }
}

// Root's own link to a directory (as /bin to usr/bin) is a way to the file
// like its real path: the entry made by that path goes back by it.
TEST_F(Quarantine, RestoreThroughRootsLinkToTheDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "the link must be root's";
  ASSERT_EQ(Sh("mkdir -p '" + Data("real") + "'"), 0);
  // The link belongs to root and so does the directory it leads to, unlike the links of user 4321
  // above, which stop a restore.
  ASSERT_EQ(symlink("real", Data("bin").c_str()), 0);
  WriteFile(Data("real/evil.com"), Eicar());
  // The entry is made by the path through the link, and the file disappears from the real
  // directory behind it.
  Outcome o = Quarantine1(Data("bin/evil.com"));
  ASSERT_EQ(o.rc, 0);
  EXPECT_FALSE(FileExists(Data("real/evil.com")));
  EXPECT_EQ(restore_file(o.id.c_str()), 0);
  EXPECT_EQ(ReadFile(Data("real/evil.com")), Eicar());
  EXPECT_FALSE(FileExists(QDir() + o.id + ".qtn"));
}

TEST_F(Quarantine, RestoreReplacesTheFileQuarantineCouldOnlyEmpty) {
  WriteFile(Data("f"), "body");
  Outcome o = Quarantine1(Data("f"));
  ASSERT_EQ(o.rc, 0);
  WriteFile(Data("f"), "", 0644);  // as cf_SetSize leaves it
  // An empty file at the path is taken for what the quarantine left and is replaced, whereas a
  // file with content there would give -EEXIST.
  EXPECT_EQ(restore_file(o.id.c_str()), 0);
  EXPECT_EQ(ReadFile(Data("f")), "body");
  EXPECT_EQ(Sh("test -z \"$(ls -A " + QDir() + ")\""), 0);
  EXPECT_EQ(Sh("test -z \"$(ls -A " + root_ + "/data | grep -v '^f$')\""), 0) << "no temporary file stays";
}

TEST_F(Quarantine, StartUpRemovesWhatAnUnfinishedEntryLeft) {
  const char *vm = "1111-2222-3333";
  ASSERT_EQ(Sh(std::string("mkdir -p ../guests/") + vm + "/quarantined"), 0);
  const std::string g = QDir(vm);
  // Seven files in two quarantine directories, one log line for each. "AbC123" and "Gst000" have
  // no finished container, so their ".inf", ".dir" and temporary files belong to nothing.
  for (const std::string &f :
       {QDir() + "AbC123.plain", QDir() + "AbC123.inf", QDir() + "AbC123.qtn.part", QDir() + "Res789.restore",
        g + "Gst000.plain", g + "Gst000.qtn.part", QDir() + "AbC123.dir"})
    WriteFile(f, Eicar(), 0644);
  // Files the module never makes stay: a bare name may be a de-duplication
  // library's or an administrator's.
  const std::vector<std::string> kept = {QDir() + "Good12.qtn", QDir() + "Good12.inf", QDir() + "Good12.meta",
                                         QDir() + "Good12.dir", g + "Gst111.qtn",      QDir() + "Old456",
                                         g + "dedup_index"};
  // "Good12" has its container, so its ".inf", ".meta" and ".dir" are parts of a whole entry and
  // must stay.
  for (const std::string &f : kept) WriteFile(f, "entry");
  LogCapture log;
  quarantine_remove_leftovers();
  EXPECT_EQ(log.Count("left by an unfinished entry"), 7u) << log.Text();
  EXPECT_EQ(log.Count("quarantine: removed the directory record without its container " + QDir() +
                      "AbC123.dir left by an unfinished entry"),
            1u)
      << log.Text();
  EXPECT_EQ(log.Count("quarantine: removed the plain copy " + QDir() + "AbC123.plain left by an unfinished entry"), 1u)
      << log.Text();
  for (const std::string &f : kept) EXPECT_TRUE(FileExists(f)) << f;
  // For several directories ls also prints headings ending in ":" and empty lines, so these are
  // filtered out with the kept names. With nothing left grep exits with 1, which system() returns
  // as 1 << 8.
  EXPECT_EQ(Sh("ls -A ../guests/*/quarantined | grep -c -v -e '^Good12' -e '^Gst111' -e '^Old456$' -e '^dedup_index$' "
               "-e ':$' -e '^$'"),
            1 << 8);
}

// Only the names the module makes go: six letters or digits with the
// temporary endings, or an ".inf" without its container. Names of the same
// endings that the module never makes stay.
TEST_F(Quarantine, StartUpLeavesForeignNamesOfTheSameEndingsAlone) {
  // Near misses of the pattern: "Abc1234" has seven characters, "AbC12" five, "Ab-123" a dash, and
  // "AbC123.part" lacks the ".qtn" before its ending.
  const std::vector<std::string> foreign = {"notes.part",     "my-report.plain", "backups.restore", "x.qtn.part",
                                            "Abc1234.plain",  "Ab-123.plain",    "AbC12.restore",   "AbC123.part",
                                            "AbC123.x.plain", "Ab.123.qtn.part", "notes.inf",       ".plain"};
  for (const std::string &f : foreign) WriteFile(QDir() + f, "someone's");
  // Six letters and digits with ".inf" and no container of that id: the one file here that must
  // go.
  WriteFile(QDir() + "Zz9Yy8.inf", "path");
  LogCapture log;
  quarantine_remove_leftovers();
  for (const std::string &f : foreign) EXPECT_TRUE(FileExists(QDir() + f)) << f;
  EXPECT_FALSE(FileExists(QDir() + "Zz9Yy8.inf"));
  EXPECT_EQ(log.Count("left by an unfinished entry"), 1u) << log.Text();
}

TEST_F(Quarantine, RecountEqualsTheShellSum) {
  for (int i = 0; i < 3; ++i) {
    // Files of 1000, 6000 and 11000 bytes, so the sum covers containers of different sizes.
    WriteFile(Data("f" + std::to_string(i)), std::string(1000 + 5000 * i, 'r'));
    ASSERT_EQ(Quarantine1(Data("f" + std::to_string(i))).rc, 0);
  }
  ASSERT_EQ(mkdir("../guests/aaaa", 0700), 0);
  ASSERT_EQ(mkdir("../guests/aaaa/quarantined", 0700), 0);
  // A container that no quarantine call added to the usage; only a walk over every guest's
  // directory can count it.
  WriteFile("../guests/aaaa/quarantined/x.qtn", std::string(9000, 'q'));
  ASSERT_EQ(mkdir("../guests/bbbb", 0700), 0);  // no quarantine directory in it
  // The link gives the walk an entry that is not a regular file, which the recount must treat as
  // the shell sum does.
  ASSERT_EQ(symlink("/etc/passwd", "../guests/aaaa/quarantined/link"), 0);
  // A wrong figure to begin with, so a recount that did nothing could not pass.
  SetUsed(12345);
  quarantine_check_usage();
  EXPECT_EQ(Used(), ShellUsage());
  EXPECT_GT(Used(), 0u);
}

TEST_F(Quarantine, RestoreAndDeleteEventsAnswerWithTheirCode) {
  // Through the handlers the event table points at.
  auto send = [&](int (*h)(void *, _zorq_event *, void **, size_t *), const std::string *text) {
    // The payload includes the string's terminator. A null text makes an event without data, which
    // the handlers answer with -1.
    _zorq_event *ev = zorq_event_alloc(text ? text->size() + 1 : 0);
    if (text) memcpy(ev->data, text->c_str(), text->size() + 1);
    // The handlers get a zeroed manager with only its VM manager set, so no scan objects or
    // patterns are needed here.
    _sctrl_manager m{};
    m.m_pvm_manager = scanctrl_am_vm_manager_new();
    EXPECT_EQ(h(&m, ev, nullptr, nullptr), 0);
    scanctrl_am_vm_manager_delete(m.m_pvm_manager);
    // INT32_MIN stands for "no answer", a value none of the checks expects. An answer is accepted
    // only if it is exactly 4 bytes long.
    int32_t v = INT32_MIN;
    if (ev->result && ev->result_size == 4) memcpy(&v, ev->result, 4);
    zorq_event_release(ev);
    return v;
  };
  WriteFile(Data("f"), "body");
  Outcome o = Quarantine1(Data("f"));
  ASSERT_EQ(o.rc, 0);
  std::string nosuch = "nosuch", traversal = "../x", empty = "";
  EXPECT_EQ(send(sctrl_on_quarantine_restore, nullptr), -1);
  EXPECT_EQ(send(sctrl_on_quarantine_restore, &nosuch), 404);
  EXPECT_EQ(send(sctrl_on_quarantine_restore, &traversal), 404);
  EXPECT_EQ(send(sctrl_on_quarantine_restore, &empty), 404);
  // Far longer than any real entry path, and answered with 404 like an unknown name.
  std::string toolong(2000, 'a');
  EXPECT_EQ(send(sctrl_on_quarantine_delete, &toolong), 404);
  EXPECT_EQ(send(sctrl_on_quarantine_restore, &o.id), 0);
  EXPECT_EQ(ReadFile(Data("f")), "body");
  // The restore above brought the file back and used its entry up, so a new entry is needed for
  // the delete.
  o = Quarantine1(Data("f"));
  std::string path = QDir() + o.id;
  EXPECT_EQ(send(sctrl_on_quarantine_delete, nullptr), -1);
  EXPECT_EQ(send(sctrl_on_quarantine_delete, &path), 0);
  // The first delete removed the entry, so repeating it finds nothing.
  EXPECT_EQ(send(sctrl_on_quarantine_delete, &path), 404);
}

}  // namespace

namespace {

// The event switch routes the VM status queries and the entry events here.
TEST_F(Quarantine, StatusQueriesThroughTheSwitchStepTheNoticeState) {
  // scanctrl_restart_sctrl fails without its main pattern, so the patterns are in place before the
  // object is made.
  StagePatterns(root_ + "/work");
  scanctrl_args_reset();
  sctrl_is_going_to_stop = 0;
  auto *m = static_cast<_sctrl_manager *>(scanctrl_zorq_module_init(""));
  ASSERT_NE(m, nullptr);
  pthread_mutex_lock(&sctrl_mutex);
  ASSERT_EQ(scanctrl_restart_sctrl(m), 0);
  pthread_mutex_unlock(&sctrl_mutex);
  // Sends an event through the module's receive function. Here the answer comes back through the
  // out pointer, which the caller frees, and is returned beside the function's own code.
  auto send = [&](uint32_t id, const std::string *text) {
    _zorq_event *ev = zorq_event_alloc(text ? text->size() + 1 : 0);
    ev->event_id = id;
    ev->dest_id = SCANCTRL_MODULE_ID;
    if (text) memcpy(ev->data, text->c_str(), text->size() + 1);
    void *out = nullptr;
    size_t out_size = 0;
    int rc = scanctrl_zorq_module_receive_event(m, ev, &out, &out_size);
    int32_t v = INT32_MIN;
    if (out && out_size == 4) memcpy(&v, out, 4);
    free(out);
    zorq_event_release(ev);
    return std::make_pair(rc, v);
  };
  pthread_mutex_lock(&qtn_info_lock);
  // As if one notice had just been sent, so that the two queries below have a state to step
  // through.
  qtn_info.full_state = 1;
  pthread_mutex_unlock(&qtn_info_lock);
  // The host's query takes the state from 1 to 2 and the one with the other id from 2 to 0, so
  // both ids must reach the same reset.
  EXPECT_EQ(send(0x119009, nullptr).first, 0);
  EXPECT_EQ(qtn_info.full_state, 2);
  EXPECT_EQ(send(0xFFFFC04, nullptr).first, 0);
  EXPECT_EQ(qtn_info.full_state, 0);
  std::string id = "nosuch";
  // The handling itself succeeds with 0; the 404 is the answer in the payload. An event without
  // data gets -1 in the same way.
  EXPECT_EQ(send(0x47D009, &id), std::make_pair(0, 404));
  EXPECT_EQ(send(0x47D011, nullptr), std::make_pair(0, -1));
  scanctrl_zorq_module_destroy(m);
}

}  // namespace

namespace {

// The metadata module stand-in, limited to 1000 bytes unless asked without
// a limit.
class QuarantineDigests : public QtnTest {
 protected:
  // The library is not closed, since the registered operations point into it and are used until
  // the test ends.
  void RegisterModules() override {
    void *lib = dlopen(ZD_TEST_MODULE_DIR "/libzorq_metainv_probe.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto get = reinterpret_cast<zorq_get_operations_func>(dlsym(lib, "get_zorq_operations"));
    ASSERT_NE(get, nullptr);
    ASSERT_TRUE(
        ModuleMgrTesting::RegisterModuleOperations(0x419000, get(), "limit=1000,record=" + cwd_.Path("meta.rec")));
  }
};

TEST_F(QuarantineDigests, TheSha1PairIsAskedForWithoutTheScansHashLimit) {
  const std::string path = Data("big");
  WriteFile(path, std::string(5000, 'z'));
  NQIOPlugIn *io = orlx_kit_file(path.c_str());
  zorq_scan_result *r = zorq_event_new_scan_result();
  snprintf(r->vm_id, sizeof r->vm_id, "%s", SCTRL_HOST_VM_ID);
  r->path = strdup(path.c_str());
  r->file_size = 5000;
  r->hash_config.max_bytes = 100;  // the scan's own limit, far below the file
  // The quarantine removes the original, so sha1sum needs a copy with the same content.
  WriteFile(cwd_.Path("kept"), std::string(5000, 'z'));
  char id[SCTRL_QTN_ID_SIZE];
  uint64_t size = 0;
  ASSERT_EQ(quarantine_file(io, r, id, &size, 0), 0) << ReadFile(cwd_.Path("meta.rec"));
  io->free(io);
  ASSERT_NE(r->file_sha1, nullptr);
  FILE *p = popen(("sha1sum " + cwd_.Path("kept")).c_str(), "r");
  char want[64] = "";
  ASSERT_EQ(fscanf(p, "%40s", want), 1);
  pclose(p);
  // sha1sum prints lower-case digits, while the result holds them in upper case.
  for (char *c = want; *c; ++c) *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
  EXPECT_STREQ(r->file_sha1, want);
  // The scan's limit must still stand in the result after the digests were asked for without it.
  EXPECT_EQ(r->hash_config.max_bytes, 100u);
  EXPECT_NE(ReadFile(cwd_.Path("meta.rec")).find("control=1"), std::string::npos) << ReadFile(cwd_.Path("meta.rec"));
  EXPECT_FALSE(FileExists(path));
  zorq_event_free_scan_result(r);
}

}  // namespace
