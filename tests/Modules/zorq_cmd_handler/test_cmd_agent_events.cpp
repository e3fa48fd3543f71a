// Detections reach the stand-in agent (`zd_agent_cli listen`) through the
// real module, also when the agent is absent, restarts or stalls; and the
// listener itself as a user runs it.
#include <sys/socket.h>
#include <sys/un.h>

#include <map>

#include "evt_fixture.h"

namespace {

class AgentEvents : public EvtHandler {
 protected:
  // A quarantined detection named `name` with a path of `path_len` bytes.
  void Detect(const std::string &name, size_t path_len = 20) {
    zorq_scan_result r;
    zorq_scan_virus_info v;
    memset(&r, 0, sizeof(r));
    memset(&v, 0, sizeof(v));
    snprintf(r.vm_id, sizeof(r.vm_id), "vm-1");
    r.profile_type = 2;
    r.scan_type = 2;
    // The prefix takes 6 bytes, so the default length of 20 gives 14 letters after it; a length of
    // 6 or less leaves the bare prefix.
    std::string path = "/scan/" + std::string(path_len > 6 ? path_len - 6 : 0, 'p');
    r.path = &path[0];
    r.am_config_id = 1;
    // The agent's line shows this 2 as scanAction1=3, and the zeroed rest of the record gives
    // scanAction2=1.
    r.action_1st = 2;
    r.quarantine_id = const_cast<char *>("Q1");
    // One record is both head and tail of the list. It lives on the stack like r and path, so the
    // receiver has to take what it needs before the send returns.
    r.virus_list = r.virus_last = &v;
    snprintf(v.name, sizeof(v.name), "%s", name.c_str());
    ASSERT_EQ(zorq_send_lent_payload(0x132000, 0x47D000, 0x132006, 0, &r, sizeof(r)), 0);
  }
  // How often each detection was printed whole.
  std::map<std::string, int> Seen() const {
    std::map<std::string, int> m;
    for (const std::string &l : AgentLines()) {
      // The marker is 13 characters long with its leading space, and the name runs to the next
      // space, so the names used in these tests must not contain one. Lines of other events lack
      // the marker and are skipped.
      size_t p = l.find(" malwareName=");
      if (p == std::string::npos) continue;
      p += 13;
      m[l.substr(p, l.find(' ', p) - p)]++;
    }
    return m;
  }
  // Parses the lines as Seen does but keeps their sequence, and a detection printed twice appears
  // twice.
  std::vector<std::string> Order() const {
    std::vector<std::string> out;
    for (const std::string &l : AgentLines()) {
      size_t p = l.find(" malwareName=");
      if (p != std::string::npos) out.push_back(l.substr(p + 13, l.find(' ', p + 13) - p - 13));
    }
    return out;
  }
  // Reads the agent's lines anew on each poll until every name has appeared at least once. It does
  // not notice duplicates, so tests that need exactly one delivery compare Order or the counts of
  // Seen afterwards.
  bool WaitSeen(const std::vector<std::string> &names) const {
    return WaitUntil([&] {
      std::map<std::string, int> m = Seen();
      for (const std::string &n : names)
        if (!m.count(n)) return false;
      return true;
    });
  }
};

TEST_F(AgentEvents, LinesAsTheAgentPrintsThem) {
  StartAgent({"--raw", out_});
  Detect("EICAR_TEST_FILE");
  ZdAm_VmId vm = "vm-1";
  ASSERT_GT(zdam_agentEvent(&vm, "9001|1|0", "am"), 0);
  ASSERT_GT(zdam_suspiciousEvent(&vm, "{\"a\":1}"), 0);
  ASSERT_GT(zdam_acEvent(&vm, "\x01\x02", 2), 0);
  ASSERT_GT(zdam_agentSysEvent("9013|s|Feldmark Server Connected"), 0);
  // One detection and four other events make five lines. The wait accepts more than five, so that
  // the exact check below can report a surplus.
  ASSERT_TRUE(WaitUntil([&] { return AgentLines().size() >= 5; }));
  std::vector<std::string> l = AgentLines();
  ASSERT_EQ(l.size(), 5u);
  // The two sockets are read apart: find each line by what it carries.
  auto line = [&](const std::string &part) {
    for (const std::string &x : l)
      if (x.find(part) != std::string::npos) return x;
    // The text starts with a bracket, so a prefix check on it fails and the failure message names
    // what was searched for.
    return std::string("<none with ") + part + ">";
  };
  std::string det = line(" type=2 ");
  EXPECT_EQ(det.substr(0, 3), "am ");
  EXPECT_NE(det.find(" type=2 vm=vm-1 len="), std::string::npos) << det;
  EXPECT_NE(det.find(" malwareName=EICAR_TEST_FILE infectedFilePath=/scan/pppppppppppppp scanAction1=3 "
                     "scanAction2=1 quarantineFileId=Q1"),
            std::string::npos)
      << det;
  EXPECT_EQ(line(" type=1 vm=vm-1 len=8 notice=9001|1|0").substr(0, 3), "am ");
  EXPECT_EQ(line(" type=22 vm=vm-1 len=7 json={\"a\":1}").substr(0, 3), "am ");
  EXPECT_EQ(line(" type=7 vm=vm-1 len=2 hex=0102").substr(0, 3), "ac ");
  // This call takes no VM, and the agent prints global in its place. The length counts the text
  // alone: 32 characters, without a terminating zero.
  EXPECT_EQ(line(" type=1 vm=global len=32 notice=9013|s|Feldmark Server Connected").substr(0, 3), "am ");
  l = {line("notice=9001")};
  // --raw keeps each body under the socket and seq.
  std::string s1 = l[0].substr(l[0].find("seq=") + 4);
  s1 = s1.substr(0, s1.find(' '));
  EXPECT_EQ(ReadFile(out_ + "/am-" + s1 + ".body"), "9001|1|0");
}

TEST_F(AgentEvents, AbsentThenPresentGetsEveryQueuedDetectionOnceInOrder) {
  StartListener();  // the command listener's loop drains the queue
  for (const char *n : {"D0", "D1", "D2"}) Detect(n);
  EXPECT_EQ(EvtSockTesting::Queued("am"), 3u);
  StartAgent();
  ASSERT_TRUE(WaitSeen({"D0", "D1", "D2"}));
  // Sent once the queued ones have arrived, so the order below shows both that the queue went
  // first and that the later delivery did not repeat it.
  Detect("D3");
  ASSERT_TRUE(WaitSeen({"D3"}));
  EXPECT_EQ(Order(), (std::vector<std::string>{"D0", "D1", "D2", "D3"}));
}

TEST_F(AgentEvents, AfterTheAgentDiedDetectionsArriveOnceOnItsRestart) {
  StartListener();
  StartAgent({"--exit-after", "2"});
  Detect("D0");
  Detect("D1");
  int status = -1;
  // The agent must be gone before the next detection; one sent earlier could still go into the
  // dying connection and would not be counted in the queue.
  ASSERT_TRUE(WaitUntil([&] { return agent_.Exited(&status); }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Detect("D2");
  Detect("D3");
  EXPECT_EQ(EvtSockTesting::Queued("am"), 2u);
  StartAgent();
  ASSERT_TRUE(WaitSeen({"D2", "D3"}));
  Detect("D4");
  ASSERT_TRUE(WaitSeen({"D4"}));
  // The lines of both agent runs are read together, so D0 and D1 from the first are expected here,
  // and a repeat of either after the restart would show.
  EXPECT_EQ(Order(), (std::vector<std::string>{"D0", "D1", "D2", "D3", "D4"}));
}

TEST_F(AgentEvents, StalledAgentPastTheTimeoutMissesNoneAndDoublesNone) {
  LogCapture log;
  EvtSockTesting::SetTimeoutMs(300);
  EvtSockTesting::SetConnectDeadline(0);
  StartListener();
  StartAgent({"--stall", "1:3"});
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("S" + std::to_string(i));
  for (const std::string &n : names) Detect(n, 60000);  // a few fill the socket
  ASSERT_TRUE(WaitSeen(names)) << log.Text();
  ASSERT_TRUE(WaitUntil([] { return EvtSockTesting::Queued("am") == 0; }));
  // A detection cut off by the timeout is sent again whole. The agent reports the cut piece on a
  // line without a malware name, so Seen counts the complete copy alone and the number must still
  // be one.
  for (auto &kv : Seen()) EXPECT_EQ(kv.second, 1) << kv.first;
  EXPECT_EQ(Seen().size(), names.size());
  bool cut = false;
  for (const std::string &l : AgentLines()) cut = cut || l.find("am cut event: seq=") == 0;
  EXPECT_TRUE(cut) << "no write timed out";
  EXPECT_TRUE(log.Has("evt_sync() write evt_body failed") || log.Has("evt_sync() write evt_hdr failed"));
  // What went whole on the stalled connection may be lost with it: said.
  EXPECT_TRUE(log.Has("[AMEVENTIPC] am connection closed after a failed write: ")) << log.Text();
}

TEST_F(AgentEvents, BoundThreeKeepsThreeOfFive) {
  LogCapture log;
  EvtSockTesting::SetQueueBounds(3, 0);
  StartListener();
  for (const char *n : {"B0", "B1", "B2", "B3", "B4"}) Detect(n);
  // With room for three, the two that come last are refused and the ones already waiting stay.
  EXPECT_EQ(EvtSockTesting::Dropped(), 2u);
  EXPECT_TRUE(log.Has("[AMEVENTIPC] event queue of am full")) << log.Text();
  StartAgent();
  ASSERT_TRUE(WaitSeen({"B0", "B1", "B2"}));
  ASSERT_TRUE(WaitUntil([] { return EvtSockTesting::Queued("am") == 0; }));
  // A marker sent after the queue has emptied. Three detections and the marker make four lines, so
  // once it is there a late B3 or B4 would have been printed before it.
  ZdAm_VmId vm = "vm-1";
  ASSERT_GT(zdam_agentEvent(&vm, "end", "am"), 0);
  ASSERT_TRUE(WaitUntil([&] { return AgentLines().size() >= 4; }));
  EXPECT_EQ(Order(), (std::vector<std::string>{"B0", "B1", "B2"}));
}

// Raw bytes to the agent's am socket.
int Raw(const std::string &path, const std::string &bytes) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) return -1;
  // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would end the
  // test process. A partial send counts as failure too. On success the caller owns the descriptor
  // and closes it.
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return -1;
  return fd;
}

// Builds the 68-byte event header with integers in host byte order: version at 0, seq at 4, type
// at 8, a 48-byte VM id at 12, length at 60 and flags at 64. A null vm leaves its field zeroed.
// The id must fit its 48 bytes, as it is copied without a check.
std::string Header(uint32_t version, uint32_t seq, uint32_t type, const char *vm, uint32_t length, uint32_t flags) {
  std::string h(68, '\0');
  memcpy(&h[0], &version, 4);
  memcpy(&h[4], &seq, 4);
  memcpy(&h[8], &type, 4);
  if (vm) memcpy(&h[12], vm, strlen(vm));
  memcpy(&h[60], &length, 4);
  memcpy(&h[64], &flags, 4);
  return h;
}

TEST_F(AgentEvents, ListenerEndsOnlyTheConnectionOfABadEvent) {
  StartAgent();
  std::string am = root_ + "/event_socket_am";
  struct stat st;
  ASSERT_EQ(stat(am.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int keep = Raw(am, Header(1, 1, 1, nullptr, 2, 0x80000000u) + "ok");  // stays open
  ASSERT_GE(keep, 0);
  // The first promises 10 body bytes and sends 3, so 68 + 3 = 71 of 78 arrive. The second has an
  // unknown version, and the third a length one byte over 64 MiB. The last contradicts its own
  // flag, which costs it a warning and not the connection.
  int fds[] = {
      Raw(am, Header(1, 2, 1, nullptr, 10, 0x80000000u) + "cut"), Raw(am, Header(2, 3, 1, nullptr, 0, 0x80000000u)),
      Raw(am, Header(1, 4, 1, nullptr, (64u << 20) + 1, 0x80000000u)),
      Raw(am, Header(1, 5, 1, "vm-x", 0, 0x80000000u)),  // is_global against a VM
  };
  for (int fd : fds) ASSERT_GE(fd, 0);
  // Until this close the listener has to go on waiting for the missing 7 bytes.
  close(fds[0]);
  ASSERT_TRUE(WaitUntil([&] { return AgentLines().size() >= 5; }));
  // The first connection still works after the others were ended: 68 header bytes and 4 of body
  // are 72.
  ASSERT_EQ(send(keep, (Header(1, 6, 1, nullptr, 4, 0x80000000u) + "more").data(), 72, MSG_NOSIGNAL), 72);
  ASSERT_TRUE(WaitUntil([&] { return AgentLines().size() >= 6; }));
  std::string all;
  for (const std::string &l : AgentLines()) all += l + "\n";
  EXPECT_NE(all.find("am seq=1 type=1 vm=global len=2 notice=ok\n"), std::string::npos) << all;
  EXPECT_NE(all.find("am cut event: seq=2 71 bytes of 78, connection closed\n"), std::string::npos) << all;
  EXPECT_NE(all.find("am bad event: version 2, connection closed\n"), std::string::npos) << all;
  EXPECT_NE(all.find("am bad event: seq=4 length 67108865 over 67108864, connection closed\n"), std::string::npos)
      << all;
  EXPECT_NE(all.find("am seq=5 type=1 vm=global len=0 notice=\n"), std::string::npos) << all;
  EXPECT_NE(all.find("am seq=6 type=1 vm=global len=4 notice=more\n"), std::string::npos) << all;
  EXPECT_NE(ReadFile(out_ + "/agent.err").find("warning: am seq=5 flags 0x80000000 against vm 'vm-x'"),
            std::string::npos);
  close(keep);
  // Starts at 1 because the first descriptor was closed above.
  for (int i = 1; i < 4; ++i) close(fds[i]);
}

TEST_F(AgentEvents, ListenExitStatuses) {
  std::string cli = std::string(ZD_TEST_BINARY_DIR) + "/platform/agent/zd_agent_cli";
  // Returns the exit status, or -1 if the command was ended by a signal, which matches none of the
  // expected values.
  auto run = [&](const std::string &args) {
    int st = system((cli + " " + args + " >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  for (const char *bad : {"listen -x", "listen --exit-after", "listen --exit-after -1", "listen --stall 3",
                          "listen --stall a:1", "listen extra"})
    EXPECT_EQ(run(bad), 2) << bad;
  // An ordinary file occupies the socket's path. The listener must give up with 3 and not remove
  // it to make room.
  WriteFile(out_ + "/event_socket_am", "not a socket");
  EXPECT_EQ(run("listen -d '" + out_ + "'"), 3);
  EXPECT_EQ(ReadFile(out_ + "/event_socket_am"), "not a socket");  // left alone
  EXPECT_EQ(run("listen -d /no/such/dir"), 3);
}

}  // namespace
