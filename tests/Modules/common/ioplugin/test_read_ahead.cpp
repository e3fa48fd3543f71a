// The real-time file object's reads through its block read ahead, against
// the file's own bytes: every offset and length gives what the file holds,
// what the object wrote is read back, and the size is the one its status
// found, however the file grows meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zorq_ioplugin.h"
#include "zorq_test_support.h"

namespace {

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// length bytes at off through the slots, as the engine reads: a seek, then
// reads until it has them or the file ends.
std::string ReadAt(NQIOPlugIn *io, long off, uint32_t length) {
  uint32_t pos = 0;
  if (io->seek(io->handle, off, &pos, SEEK_SET) != 0) return "<seek failed>";
  std::string out;
  std::vector<char> buf(length);
  while (out.size() < length) {
    uint32_t n = 0;
    if (io->read(io->handle, buf.data(), static_cast<uint32_t>(length - out.size()), &n) != 0) return "<read failed>";
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

TEST(AmscanReadAhead, EveryReadGivesTheFilesBytes) {
  TempDir dir;
  const std::string path = dir / "f";
  const std::string content = Pattern(200 * 1024 + 17);
  WriteFile(path, content);
  NQIOPlugIn *io = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
  ASSERT_NE(io, nullptr);
  const struct {
    long off;
    uint32_t length;
  } rows[] = {
      {0, 512},          {0, 512},    {100, 4096}, {65535, 2},      {65536, 10}, {60000, 140000}, {0, 300 * 1024},
      {200 * 1024, 100}, {204817, 5}, {204816, 1}, {131072, 65536}, {1, 65535},  {70000, 1},      {0, 1},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::to_string(r.off) + "+" + std::to_string(r.length));
    const size_t from = std::min(static_cast<size_t>(r.off), content.size());
    EXPECT_EQ(ReadAt(io, r.off, r.length), content.substr(from, r.length));
  }
  // Reads go on from the object's position.
  ASSERT_EQ(ReadAt(io, 10, 5), content.substr(10, 5));
  char next[4];
  uint32_t n = 0;
  ASSERT_EQ(io->read(io->handle, next, sizeof next, &n), 0);
  EXPECT_EQ(std::string(next, n), content.substr(15, 4));
  io->free(io);
}

TEST(AmscanReadAhead, WhatTheObjectWritesIsReadBackAndTheSizeIsTheStatussOwn) {
  TempDir dir;
  const std::string path = dir / "f";
  const std::string content = Pattern(5000);
  WriteFile(path, content, 0600);
  NQIOPlugIn *io = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, open(path.c_str(), O_RDWR), nullptr);
  ASSERT_NE(io, nullptr);
  ASSERT_EQ(ReadAt(io, 0, 100), content.substr(0, 100));
  uint32_t size = 0, n = 0, pos = 0;
  ASSERT_EQ(io->get_size(io->handle, &size), 0);
  EXPECT_EQ(size, 5000u);
  // Grown by someone else: the engine is still told the size first found.
  FILE *f = fopen(path.c_str(), "a");
  ASSERT_NE(f, nullptr);
  fputs("more", f);
  fclose(f);
  ASSERT_EQ(io->get_size(io->handle, &size), 0);
  EXPECT_EQ(size, 5000u);
  // The object's own write and truncation are seen at once.
  ASSERT_EQ(io->seek(io->handle, 10, &pos, SEEK_SET), 0);
  ASSERT_EQ(io->write(io->handle, "XYZ", 3, &n), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(ReadAt(io, 8, 7), content.substr(8, 2) + "XYZ" + content.substr(13, 2));
  ASSERT_EQ(io->set_size(io->handle, 12), 0);
  ASSERT_EQ(io->get_size(io->handle, &size), 0);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(ReadAt(io, 0, 100), content.substr(0, 10) + "XY");
  ASSERT_EQ(io->seek(io->handle, 0, &pos, SEEK_END), 0);
  EXPECT_EQ(pos, 12u);
  io->free(io);
  EXPECT_EQ(ReadFile(path), content.substr(0, 10) + "XY");
}

// Objects made one after another in one thread, each freed before the
// next: whatever the last one read, wrote, sought or was named, the next
// reads its own file from its start and tells its own size.
TEST(AmscanReadAhead, EachObjectStartsAfreshAfterTheLast) {
  TempDir dir;
  const std::string longer = dir / (std::string(200, 'n') + "/");
  ASSERT_EQ(mkdir(longer.c_str(), 0700), 0);
  const struct {
    std::string path;
    size_t size;
  } files[] = {
      {dir / "a", 70000}, {dir / "b", 100}, {longer + std::string(200, 'l'), 9000}, {dir / "c", 0}, {dir / "d", 4097}};
  for (size_t i = 0; i < sizeof files / sizeof files[0]; ++i) {
    const auto &f = files[i];
    SCOPED_TRACE(f.path.size());
    const std::string content = Pattern(f.size + i).substr(i);
    WriteFile(f.path, content, 0600);
    // By its path, or over a descriptor that may write.
    const int fd = i % 2 ? open(f.path.c_str(), O_RDWR) : -1;
    NQIOPlugIn *io = CreateAmscanIOPlugin(f.path.c_str(), i % 2 ? "/bin/img" : nullptr, 0, 0, fd, nullptr);
    ASSERT_NE(io, nullptr);
    uint32_t size = 1, n = 0, pos = 0;
    ASSERT_EQ(io->get_size(io->handle, &size), 0);
    EXPECT_EQ(size, content.size());
    char first[8];
    ASSERT_EQ(io->read(io->handle, first, sizeof first, &n), 0);
    EXPECT_EQ(std::string(first, n), content.substr(0, sizeof first));
    EXPECT_EQ(ReadAt(io, 0, 100000), content);
    // Left elsewhere, with something written, for the next object.
    ASSERT_EQ(io->seek(io->handle, 3, &pos, SEEK_SET), 0);
    if (fd >= 0 && !content.empty()) {
      ASSERT_EQ(io->write(io->handle, "Q", 1, &n), 0);
    }
    io->free(io);
  }
}

}  // namespace
