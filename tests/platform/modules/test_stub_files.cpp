// What the stand-in modules share for their files: the record held open
// between lines, and the file object opened from a walked directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "zorq_stub_file_object.h"
#include "zorq_stub_record.h"
#include "zorq_test_support.h"

namespace {

// Whatever is done to the record between two lines, the second goes to a
// regular file of one name at the record's name, never into what was
// moved away or a file reached by a link or a second name put there.
TEST(StubRecord, ALineGoesOnlyToTheFileAtTheNameAsTheSafeWriterWouldOpenIt) {
  TempDir dir;
  const std::string rec = dir / "rec", moved = dir / "moved", victim = dir / "victim";
  const struct {
    const char *what;
    std::function<void()> change;
    std::string at_name, moved_away, victim_has;  // what each holds after the second line
  } rows[] = {
      {"kept", [] {}, "one\ntwo\n", "", "v"},
      {"removed", [&] { unlink(rec.c_str()); }, "two\n", "", "v"},
      {"renamed away", [&] { rename(rec.c_str(), moved.c_str()); }, "two\n", "one\n", "v"},
      {"replaced", [&] { WriteFile(moved, "new\n"), rename(moved.c_str(), rec.c_str()); }, "new\ntwo\n", "", "v"},
      {"a link in its place", [&] { unlink(rec.c_str()), symlink(victim.c_str(), rec.c_str()); }, "v", "", "v"},
      {"a second name", [&] { link(rec.c_str(), moved.c_str()); }, "one\n", "one\n", "v"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    unlink(rec.c_str());
    unlink(moved.c_str());
    WriteFile(victim, "v");
    zorq_stub_append_line(rec, "one");
    row.change();
    zorq_stub_append_line(rec, "two");
    EXPECT_EQ(ReadFile(rec), row.at_name);
    EXPECT_EQ(ReadFile(moved), row.moved_away);
    EXPECT_EQ(ReadFile(victim), row.victim_has);
  }
}

// A span looks at the name before its first line only; the next span
// looks again. Lines of several threads never mix.
TEST(StubRecord, ASpanLooksOnceAndLinesOfThreadsStayWhole) {
  TempDir dir;
  const std::string rec = dir / "rec";
  zorq_stub_append_line(rec, "before");
  unlink(rec.c_str());
  {
    ZorqStubRecordSpan span(rec);
    zorq_stub_append_line(rec, "first");
    zorq_stub_append_line(rec, "second");
  }
  EXPECT_EQ(ReadFile(rec), "first\nsecond\n");
  unlink(rec.c_str());
  std::vector<std::thread> threads;
  const std::string line(300, 'x');
  {
    ZorqStubRecordSpan span(rec);
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) zorq_stub_append_line(rec, line);
      });
    for (auto &t : threads) t.join();
  }
  const std::string all = ReadFile(rec);
  EXPECT_EQ(all.size(), 800 * (line.size() + 1));
  for (size_t at = 0; at + line.size() < all.size(); at += line.size() + 1)
    ASSERT_EQ(all.compare(at, line.size() + 1, line + "\n"), 0) << at;
}

// The file object of a walked directory's file: what the look at its name
// found must be what is opened; a FIFO, another file or a link swapped in
// meanwhile is refused at once, never read.
TEST(StubFileObject, OpenedFromTheHeldDirectoryOnlyAsTheFileTheLookSaw) {
  TempDir dir;
  const std::string f = dir / "f";
  const struct {
    const char *what;
    std::function<void()> swap;
    int rc;
  } rows[] = {
      {"the same file", [] {}, 0},
      {"a FIFO", [&] { unlink(f.c_str()), mkfifo(f.c_str(), 0600); }, kZorqFileatNotRegular},
      // Made while the first still stands, so it has an inode of its own.
      {"another file", [&] { WriteFile(dir / "other", "other"), rename((dir / "other").c_str(), f.c_str()); },
       kZorqFileatNotSame},
      {"a link", [&] { unlink(f.c_str()), symlink("/etc/passwd", f.c_str()); }, kZorqFileatLastIsLink},
  };
  const ZorqStubFileObjects objects;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    unlink(f.c_str());
    WriteFile(f, "content");
    int held = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    struct stat seen;
    ASSERT_EQ(fstatat(held, "f", &seen, AT_SYMLINK_NOFOLLOW), 0);
    row.swap();
    NQIOPlugIn *io = nullptr;
    EXPECT_EQ(objects.open_at(held, "f", f, seen, "", &io), row.rc);
    close(held);
    if (row.rc != 0) {
      EXPECT_EQ(io, nullptr);
      continue;
    }
    ASSERT_NE(io, nullptr);
    char buf[16] = {};
    uint32_t n = 0, size = 0;
    EXPECT_EQ(io->get_size(io->handle, &size), 0);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(io->read(io->handle, buf, sizeof buf - 1, &n), 0);
    EXPECT_STREQ(buf, "content");
    io->free(io);
  }
}

}  // namespace
