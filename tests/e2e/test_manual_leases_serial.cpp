// A user's leases never hold a manual scan: the VM-scan stand-in's walk,
// through the daemon's scan control, finds the user's files leased (the
// user ignores the break notice), sets them aside and scans every other
// file first; the leased ones are scanned after the rest, in the same scan,
// once their breaks (begun by the first attempt) have run out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "lease_daemon.h"

namespace e2e {
namespace {

class ManualLeases : public LeasingUserDaemon {
 protected:
  void SetUp() override {
    SetUpUser("zdroad2ls");
    if (IsSkipped() || HasFatalFailure()) return;
    tree_ = dir_ + "/tree";
    ASSERT_EQ(mkdir(tree_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree_ + "/d").c_str(), 0755), 0);
    // The walk takes names in order: each leased file comes first in its
    // directory, so a walk that waited on it would scan it before the rest.
    leased_ = {tree_ + "/a_leased.txt", tree_ + "/d/a_leased.txt"};
    others_ = {tree_ + "/b.txt", tree_ + "/c.txt", tree_ + "/d/b.txt"};
    for (const std::string &f : leased_) {
      std::ofstream(f) << "the user's own\n";
      ASSERT_EQ(chown(f.c_str(), user_.uid, user_.gid), 0);
    }
    for (const std::string &f : others_) std::ofstream(f) << "someone else's\n";
    record_ = dir_ + "/vmscan.rec";
    std::ofstream(dir_ + "/zd_am.ini") << "main=debug_level=7\n"
                                       << LibDir() << "libzorq_vmscan_probe.so=record=" << record_ << "\n";
    env_.push_back({"ZD_ORLX_RECORD", dir_ + "/orlx.rec"});
  }
  // The stand-in's verdict and scan lines, in their order.
  std::vector<std::string> Lines() {
    std::istringstream in(ReadFile(record_));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("verdict ", 0) == 0 || line.rfind("scan ", 0) == 0) lines.push_back(line);
    return lines;
  }
  // The place among them of the line that starts with head; -1 when none.
  int At(const std::string &head) {
    std::vector<std::string> lines = Lines();
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind(head, 0) == 0) return static_cast<int>(i);
    return -1;
  }

  std::string tree_, record_;
  std::vector<std::string> others_;
};

TEST_F(ManualLeases, LeasedFilesAreScannedLastInTheSameScan) {
  ASSERT_TRUE(HoldLeases()) << "the user could not lease its files";
  StartUnderMonitor();
  const std::string doc = dir_ + "/vm.xml";
  WriteDenyingScanDocument(tree_, doc);
  ConfigureAsDemo(doc, dir_);
  if (HasFatalFailure()) return;
  ASSERT_EQ(RunAgentCli(dir_, "-v 0000-0000-0000 scan-manual", dir_), 0) << ReadFile(dir_ + "/cli.err");
  const std::string end = "scan 0000-0000-0000 end ";
  ASSERT_TRUE(WaitFor([&] { return At(end) >= 0; })) << ReadFile(record_) << Log();
  const std::string rec = ReadFile(record_);
  // Every file has its one verdict, scanned, and the end counts all five.
  EXPECT_NE(rec.find(end + "reason=0 files=5 detections=0 not_scanned=0"), std::string::npos) << rec;
  int last_other = -1;
  for (const std::string &f : others_) {
    const int at = At("verdict " + f + " action=");
    EXPECT_GE(at, 0) << f << "\n" << rec;
    last_other = std::max(last_other, at);
  }
  for (const std::string &f : leased_) {
    const int at = At("verdict " + f + " action=");
    EXPECT_GT(at, last_other) << f << " before another file\n" << rec;
    EXPECT_LT(at, At(end)) << f << " after the end\n" << rec;
    EXPECT_EQ(Count(rec, "verdict " + f + " "), 1u) << rec;
    // The engine read the file itself, by the object over it.
    EXPECT_NE(ReadFile(dir_ + "/orlx.rec").find(", " + f + ","), std::string::npos) << ReadFile(dir_ + "/orlx.rec");
  }
  StopUnderMonitor();
}

}  // namespace
}  // namespace e2e
