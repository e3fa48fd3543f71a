// The guest list lives in the working directory, so these tests move into
// their own temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "zorq_test_support.h"
#include "zorq_log.h"

namespace {

class GuestLog : public ::testing::Test {
 protected:
  TempDir dir;
  std::string old_cwd;
  zorq_log_info *info = nullptr;
  GHashTable *table = nullptr;
  long stamp = 1000000;  // distinct modification times without waiting

  void SetUp() override {
    char buf[4096];
    old_cwd = getcwd(buf, sizeof buf);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    zorq_log_path = strdup(dir.path.c_str());
    info = zorq_log_info_new("zd_am", NULL);
    table = zorq_log_guest_table_new();
    zorq_log_monitor(info->file);  // drops what an earlier test loaded
  }
  void TearDown() override {
    g_hash_table_destroy(table);
    zorq_log_info_delete(info);
    free(zorq_log_path);
    zorq_log_path = NULL;
    if (chdir(old_cwd.c_str()) != 0) ADD_FAILURE();
  }
  void write_list(const std::string &text) {
    WriteFile("zd_am-guest.ini", text);
    struct timespec t[2] = {{stamp, 0}, {stamp, 0}};
    stamp += 10;
    utimensat(AT_FDCWD, "zd_am-guest.ini", t, 0);
    zorq_log_monitor(info->file);
  }
  // One message created in a thread with the given tag (nullptr: none).
  void log_as(const char *tag, const char *text) {
    std::thread([&] {
      if (tag) zorq_log_set_uuid(tag);
      zorq_log_message *m = zorq_log_message_new(NULL, G_LOG_LEVEL_MESSAGE, text);
      zorq_log_handle_message(info, table, m);
      zorq_log_message_delete(m);
    }).join();
  }
  std::string main_text() {
    fflush(info->file);
    return ReadFile("zd_am.log");
  }
  std::string guest_text(const std::string &id) {
    zorq_log_info *g = static_cast<zorq_log_info *>(g_hash_table_lookup(table, id.c_str()));
    if (g && g->file) fflush(g->file);
    return ReadFile("zd_am-guest-" + id + ".log");
  }
};

}  // namespace

TEST_F(GuestLog, ListedGuestGetsItsOwnCopy) {
  write_list("vm-a\nvm-b\n");
  EXPECT_NE(main_text().find(">> LOG: vm-a vm-b "), std::string::npos);
  log_as("vm-a", "for a");
  log_as("vm-c", "for c");
  log_as(nullptr, "untagged");
  std::string a = guest_text("vm-a"), m = main_text();
  EXPECT_NE(a.find("for a | "), std::string::npos);
  EXPECT_EQ(a.find("for c"), std::string::npos);
  EXPECT_NE(m.find(">>create log for vm-a"), std::string::npos);
  EXPECT_NE(m.find("for a | "), std::string::npos);
  EXPECT_NE(m.find("for c | "), std::string::npos);
  EXPECT_NE(m.find("untagged | "), std::string::npos);
  EXPECT_FALSE(FileExists("zd_am-guest-vm-c.log"));
  EXPECT_EQ(g_hash_table_size(table), 1u);
}

TEST_F(GuestLog, EmptyOrDashTagIsFlaggedAndNeverCopied) {
  // The list's trailing empty line must not match an empty tag.
  write_list("vm-a\n\n-x\n");
  for (const char *tag : {"", "-x"}) {
    log_as(tag, "odd tag");
    std::string m = main_text();
    size_t bug = m.rfind(">> BUG below message should be fixed: (" + std::string(tag) + ")  | ");
    ASSERT_NE(bug, std::string::npos) << tag;
    EXPECT_NE(m.find("odd tag | ", bug), std::string::npos);
  }
  EXPECT_EQ(g_hash_table_size(table), 0u);
}

TEST_F(GuestLog, RemovedListStopsTheCopies) {
  write_list("vm-a\n");
  log_as("vm-a", "listed");
  unlink("zd_am-guest.ini");
  zorq_log_monitor(info->file);
  log_as("vm-a", "after removal");
  std::string g = guest_text("vm-a");
  EXPECT_NE(g.find("listed | "), std::string::npos);
  EXPECT_EQ(g.find("after removal"), std::string::npos);
  EXPECT_NE(main_text().find("after removal"), std::string::npos);
  // The guest file stays open.
  EXPECT_EQ(g_hash_table_size(table), 1u);
}

// An emptied file is a read that did not deliver the file: the old list
// stays (and is tried again). A FIFO or a link in its place cannot be opened
// without waiting or following: the list is dropped, and nothing hangs.
TEST_F(GuestLog, EmptiedListKeepsTheOldOneAndSpecialFilesDropIt) {
  write_list("vm-a\n");
  write_list("");
  EXPECT_NE(main_text().find(">> LOG: fread(zd_am-guest.ini) error 0"), std::string::npos);
  log_as("vm-a", "after emptying");
  EXPECT_NE(guest_text("vm-a").find("after emptying | "), std::string::npos);

  for (bool fifo : {true, false}) {
    unlink("zd_am-guest.ini");  // the FIFO of the round before
    write_list("vm-a\n");
    unlink("zd_am-guest.ini");
    if (fifo) {
      ASSERT_EQ(mkfifo("zd_am-guest.ini", 0600), 0);
    } else {
      WriteFile("elsewhere", "vm-a\n");
      ASSERT_EQ(symlink("elsewhere", "zd_am-guest.ini"), 0);
    }
    zorq_log_monitor(info->file);
    const char *text = fifo ? "behind a fifo" : "behind a link";
    log_as("vm-a", text);
    EXPECT_EQ(guest_text("vm-a").find(text), std::string::npos) << text;
  }
}

TEST_F(GuestLog, UnchangedListIsNotReread) {
  write_list("vm-a\n");
  size_t loads = 0;
  std::string m = main_text();
  for (size_t p = m.find("modifytime changed!"); p != std::string::npos; p = m.find("modifytime changed!", p + 1))
    ++loads;
  zorq_log_monitor(info->file);
  zorq_log_monitor(info->file);
  m = main_text();
  size_t after = 0;
  for (size_t p = m.find("modifytime changed!"); p != std::string::npos; p = m.find("modifytime changed!", p + 1))
    ++after;
  EXPECT_EQ(after, loads);
}
