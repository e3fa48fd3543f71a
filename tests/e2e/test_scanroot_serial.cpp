// What the agent hears at the end of a manual scan whose scan directory
// could not be walked: the VM-scan stand-in refuses a directory spelled
// with "." or "..", a link someone else could have put on the way, or a
// name that is no directory; the scan's end notice then counts it among
// the directories not read, so it never reads as the end of a scan of an
// empty directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "daemon_harness.h"

namespace e2e {
namespace {

class ScanRoot : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    top_ = dir_;
    const std::string work = top_ + "/am";
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    dir_ = work;  // the event sockets, one level up, are this test's alone
    ASSERT_TRUE(CopyShipped({"feature_set_mapping.cfg", "engines.xml", "mzq$sig.001"}));
    record_ = top_ + "/vmscan.rec";
    std::ofstream(dir_ + "/zd_am.ini") << "main=debug_level=7\n"
                                       << LibDir() << "libzorq_vmscan_probe.so=record=" << record_ << "\n";
  }
  void TearDown() override {
    Daemon::TearDown();
    if (!HasFailure() && system(("rm -rf '" + top_ + "'").c_str()) != 0) {
    }
  }
  int Cli(const std::string &args) { return RunAgentCli(dir_, args, top_); }
  std::string Heard() const { return ReadFile(top_ + "/agent.out"); }
  // The text of the n-th scan end notice the agent heard, or "".
  std::string EndNotice(size_t n) const {
    const std::string heard = Heard(), key = "notice=9002|";
    size_t at = std::string::npos;
    for (size_t i = 0, from = 0; i < n; ++i, from = at + 1)
      if ((at = heard.find(key, from)) == std::string::npos) return "";
    return heard.substr(at + 7, heard.find('\n', at) - at - 7);
  }
  std::string top_, record_;
};

TEST_F(ScanRoot, ARefusedScanDirectoryIsHeardApartFromAnEmptyOne) {
  const std::string empty = top_ + "/empty";
  ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((top_ + "/fifo").c_str(), 0600), 0);
  struct Row {
    std::string items, notice, refusal;  // refusal: the record's line, "" for none
  };
  std::vector<Row> rows = {
      {empty, "9002|1|0|0|0|0|0", ""},
      {empty + "/.", "9002|1|0|0|0|1|0", "a name \".\" or \"..\" in it"},
      {top_ + "/missing", "9002|1|0|0|0|1|0", "no such file or directory"},
      {top_ + "/fifo", "9002|1|0|0|0|1|0", "neither a directory nor a regular file"},
  };
  if (geteuid() == 0) {
    // Another user's directory with its link to root's: not followed.
    ASSERT_EQ(mkdir((top_ + "/u").c_str(), 0755), 0);
    ASSERT_EQ(chown((top_ + "/u").c_str(), 4321, 4321), 0);
    ASSERT_EQ(symlink(empty.c_str(), (top_ + "/u/scan").c_str()), 0);
    ASSERT_EQ(lchown((top_ + "/u/scan").c_str(), 4321, 4321), 0);
    rows.push_back({top_ + "/u/scan", "9002|1|0|0|0|1|0", "a link on the way could have been put there"});
  }
  listener_ = SpawnAgentCli({"-w", dir_, "listen"}, top_ + "/agent.out", top_ + "/agent.err");
  ASSERT_GT(listener_, 0);
  ASSERT_TRUE(WaitFor([&] { return access((top_ + "/event_socket_am").c_str(), F_OK) == 0; }));
  StartUnderMonitor();
  ASSERT_TRUE(WaitFor([&] { return access((dir_ + "/am_cmd_socket").c_str(), F_OK) == 0; })) << Log();
  ASSERT_EQ(Cli("global-config '" + DemoDir() + "AmGlobalConfig.xml'"), 0) << Log();
  size_t ends = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.items);
    const size_t from = ReadFile(record_).size();
    const std::string doc = top_ + "/vm.xml";
    WriteDenyingScanDocument(row.items, doc);
    ASSERT_EQ(Cli("-v 0000-0000-0000 vm-config '" + doc + "'"), 0) << Log();
    ASSERT_EQ(Cli("-v 0000-0000-0000 scan-manual"), 0) << ReadFile(top_ + "/cli.err");
    ++ends;
    ASSERT_TRUE(WaitFor([&] { return !EndNotice(ends).empty(); })) << Heard() << ReadFile(record_) << Log();
    EXPECT_EQ(EndNotice(ends), row.notice) << Heard();
    // The record's end line is as it was; the refusal says why.
    const std::string rec = ReadFile(record_).substr(from);
    EXPECT_NE(rec.find("scan 0000-0000-0000 end reason=0 files=0 detections=0 not_scanned=0\n"), std::string::npos)
        << rec;
    if (row.refusal.empty())
      EXPECT_EQ(rec.find("refused"), std::string::npos) << rec;
    else
      EXPECT_NE(rec.find("scan 0000-0000-0000 root " + row.items + " refused: " + row.refusal), std::string::npos)
          << rec;
  }
  StopUnderMonitor();
}

}  // namespace
}  // namespace e2e
