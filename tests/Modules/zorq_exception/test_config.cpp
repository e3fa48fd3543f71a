// Whether wildcard exceptions are on, the merged pattern list, the list
// rule and the ini files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "exception_fixture.h"
#include "zorq_exception.h"
#include "zorq_exception_testing.h"
#include "zorq_test_support.h"

// Drives ExceptionConfigHandler with an argument string, a global configuration and a VM
// configuration, then reads what they left in the shared ExceptionInfoProc instance: switches,
// policy patterns and the merged list. Other tests split lists, load ini files and compare the
// matcher with python3. Because that instance outlives a test, the fixtures reset it before and
// after each one. Order matters in the handler tests: arguments come first, and the merged list
// stays empty until a VM configuration has arrived.
typedef std::vector<std::string> Strings;

// Three commas in a row stand for one literal comma, so "a,,,b,c" gives "a,b" and "c", and in
// "a,,,,b" the fourth comma separates. Two commas are separators around an empty item, which is
// dropped unless blank is set. An empty text gives no items even then.
TEST(ExceptionListRule, SplitsLikeTheAgent) {
  struct Case {
    const char *text;
    bool blank;
    Strings want;
  } cases[] = {
      {"a,,,b,c", false, {"a,b", "c"}},
      {"a,,c", false, {"a", "c"}},
      {"a,", false, {"a"}},
      {"a,", true, {"a", ""}},
      {",a", true, {"", "a"}},
      {",a", false, {"a"}},
      {"a,,,,b", false, {"a,", "b"}},
      {"", true, {}},
      {"/p/*,/q", false, {"/p/*", "/q"}},
  };
  for (const Case &c : cases) {
    Strings out;
    zorq_exception_strsplit(c.text, c.blank, "Except", out);
    EXPECT_EQ(out, c.want) << c.text << " blank=" << c.blank;
  }
  Strings out;
  // 1023 characters is the longest item accepted.
  EXPECT_TRUE(zorq_exception_strsplit((std::string(1023, 'x') + ",b").c_str(), false, "Except", out));
  EXPECT_EQ(out.size(), 2u);
  // out still holds two items from the call above. One overlong item fails the whole list, and the
  // output must come back empty, without the good "b" or the old items.
  EXPECT_FALSE(zorq_exception_strsplit((std::string(1024, 'x') + ",b").c_str(), false, "Except", out));
  EXPECT_TRUE(out.empty());
}

// Handlers are made inside the tests, but their results land in the shared instance, so the
// helpers take the handler and the checks read info.
class ExceptionConfig : public ::testing::Test {
 protected:
  void SetUp() override { ExceptionTesting::Reset(); }
  void TearDown() override { ExceptionTesting::Reset(); }
  // Taken before SetUp runs and used after Reset, so Reset has to clear this object in place.
  ExceptionInfoProc *info = ExceptionInfoProc::GetInstance();

  // The record is freed as soon as the handler returns, so these tests also depend on the handler
  // keeping no pointer into it.
  void Global(ExceptionConfigHandler &h, bool am, bool sap, int32_t policy) {
    zorq_global_config *g = MakeGlobal(am, sap, false, policy);
    h.UpdateGlobalConfig(g);
    zorq_event_free_global_config(g);
  }
  // Returns the handler's answer: 0 when the configuration was parsed, 1 when nothing relevant had
  // changed. The record is freed here, as in Global.
  int VM(ExceptionConfigHandler &h, const char *list, int32_t machine, const char *kernel = nullptr,
         const char *kernel_all = nullptr) {
    zorq_vm_config *vm = MakeVM(list, machine, kernel, kernel_all);
    int rc = h.UpdateVMConfig(vm);
    zorq_event_free_vm_config(vm);
    return rc;
  }
  // Two conditions must hold: a feature is on, and there are patterns to use, from the wildcard
  // switch or from SAP alone.
  bool MatchingOn() { return info->IsFeatureOn() && (info->IsWildcardExceptEnabledAll() || info->IsSapOn()); }
};

// An argument of 0 turns ini and policy patterns off even with both policies on, 1 turns them on
// with both off, and 2 leaves it to the policies, either of which is enough. SAP patterns do not
// depend on this argument: in the second row they are used although it is 0.
TEST_F(ExceptionConfig, ArgumentsPolicyAndSapDecide) {
  struct Case {
    const char *arg;
    int32_t global, machine;
    bool sap;
    bool wildcard;  // ini and policy patterns used
  } cases[] = {
      {"wildcard_exception_enable=0", 1, 1, false, false}, {"wildcard_exception_enable=0", 1, 1, true, false},
      {"wildcard_exception_enable=1", 0, 0, false, true},  {"wildcard_exception_enable=2", 0, 0, false, false},
      {"wildcard_exception_enable=2", 1, 0, false, true},  {"wildcard_exception_enable=2", 0, 1, true, true},
      {"wildcard_exception_enable=x7", 0, 1, false, true}, {nullptr, 0, 0, true, false},
  };
  for (const Case &c : cases) {
    ExceptionTesting::Reset();
    // Set directly, so that no ini file is needed; the handler merges from this list.
    info->m_iniList = {"/ini/*"};
    ExceptionConfigHandler h;
    h.ParseArg(c.arg);
    Global(h, true, c.sap, c.global);
    VM(h, "/pol/*", c.machine);
    std::string where = std::string(c.arg ? c.arg : "(null)") + " g=" + std::to_string(c.global) +
                        " m=" + std::to_string(c.machine) + " sap=" + std::to_string(c.sap);
    EXPECT_EQ(info->IsWildcardExceptEnabledAll(), c.wildcard) << where;
    EXPECT_EQ(MatchingOn(), c.wildcard || c.sap) << where;
    Strings want;
    if (c.sap) want = {"/usr/sap/*/*/exe/disp+work", "/usr/sap/*/*/exe/jlaunch", "/sapmnt/*/exe/linux*/*/hdbxsengine"};
    if (c.wildcard) want.insert(want.end(), {"/ini/*", "/pol/*"});
    EXPECT_EQ(info->m_mergedList, want) << where;
  }
  // Without anti-malware and sensor nothing is matched, whatever else says.
  ExceptionTesting::Reset();
  ExceptionConfigHandler h;
  h.ParseArg("wildcard_exception_enable=1");
  Global(h, false, true, 1);
  EXPECT_FALSE(MatchingOn());
}

// An item without "=" ends the parsing: what came before it stays, what follows is not read. An
// unknown key is only skipped. A number with trailing letters or a minus sign leaves the capacity
// at 1024, and after a 500-character key the next item is not read either.
TEST_F(ExceptionConfig, ArgumentStringEdges) {
  struct Case {
    std::string arg;
    // -1 is the value while no argument has set the switch.
    int ini;
    unsigned capacity;
  } cases[] = {
      {"proc_exception_cache_capacity=7,wildcard_exception_enable=1", 1, 7},
      {"wildcard_exception_enable=1,broken,proc_exception_cache_capacity=7", 1, 1024},
      {"other=3,wildcard_exception_enable=0", 0, 1024},
      {"proc_exception_cache_capacity=12abc", -1, 1024},
      {"proc_exception_cache_capacity=-5", -1, 1024},
      {std::string(500, 'k') + "=1,wildcard_exception_enable=1", -1, 1024},
  };
  for (const Case &c : cases) {
    ExceptionTesting::Reset();
    ExceptionConfigHandler h;
    h.ParseArg(c.arg.c_str());
    EXPECT_EQ(ExceptionInfoBase::wildcard_exception_ini_enabled, c.ini) << c.arg.substr(0, 80);
    EXPECT_EQ(info->m_capacity, c.capacity) << c.arg.substr(0, 80);
  }
}

TEST_F(ExceptionConfig, MergedOrderAndDuplicates) {
  ExceptionConfigHandler h;
  h.ParseArg("wildcard_exception_enable=1");
  info->m_iniList = {"/a/*", "/b/*", "/a/*"};
  Global(h, true, true, 0);
  // The kernel lists are split at "|", so "|/all" yields an empty item and "/all", and both are
  // merged.
  ASSERT_EQ(VM(h, "/c/*,/b/*,/plain,/d/*", 0, "/p/*|/x", "|/all"), 0);
  Strings want = {"/usr/sap/*/*/exe/disp+work",
                  "/usr/sap/*/*/exe/jlaunch",
                  "/sapmnt/*/exe/linux*/*/hdbxsengine",
                  "/a/*",
                  "/b/*",
                  "/p/*",
                  "/x",
                  "",
                  "/all",
                  "/c/*",
                  "/d/*"};
  EXPECT_EQ(info->m_mergedList, want);
  // The policy list keeps what was split from the text, including the duplicate and the plain path
  // that the merge leaves out.
  EXPECT_EQ(info->m_policyList, (Strings{"/c/*", "/b/*", "/plain", "/d/*"}));
}

// Both update calls return 0 for a change and 1 for none, and a null configuration counts as none.
// The calls build on each other, since each is compared with what the previous one left, so they
// cannot be reordered.
TEST_F(ExceptionConfig, ChangesAreReportedOnlyWhenTheyMatter) {
  ExceptionConfigHandler h;
  h.ParseArg("wildcard_exception_enable=2");
  zorq_global_config *g = MakeGlobal(true, false, false, 0);
  EXPECT_EQ(h.UpdateGlobalConfig(g), 0);
  EXPECT_EQ(h.UpdateGlobalConfig(g), 1);
  EXPECT_EQ(h.UpdateGlobalConfig(nullptr), 1);
  zorq_event_free_global_config(g);

  EXPECT_EQ(VM(h, nullptr, 0), 0) << "the first VM configuration is always parsed";
  EXPECT_EQ(VM(h, nullptr, 0), 1);
  EXPECT_EQ(h.UpdateVMConfig(nullptr), 1);
  EXPECT_EQ(VM(h, "/q/*", 0), 0) << "the machine list is compared also while exceptions are off";
  // The list is the same as before; the machine policy going from 0 to 1 is the change.
  EXPECT_EQ(VM(h, "/q/*", 1), 0);
  EXPECT_EQ(VM(h, "/q/*", 1), 1);
  EXPECT_EQ(VM(h, "/q/*,/r/*", 1), 0);
  EXPECT_EQ(VM(h, "/q/*,/r/*", 1, "/k"), 0);
  EXPECT_EQ(VM(h, "/q/*,/r/*", 1, "/k"), 1);
  EXPECT_EQ(VM(h, "/q/*,/r/*", 5, "/k"), 1) << "a policy word above 1 is on, as 1 is";

  // Only the SAP flag changes: the next identical VM configuration is parsed.
  Global(h, true, true, 0);
  // The VM record equals the last one, yet 0 is expected because the SAP patterns must enter the
  // merged list. The second identical call below is back to 1.
  EXPECT_EQ(VM(h, "/q/*,/r/*", 1, "/k"), 0);
  EXPECT_EQ(info->m_mergedList.front(), "/usr/sap/*/*/exe/disp+work");
  EXPECT_EQ(VM(h, "/q/*,/r/*", 1, "/k"), 1);
}

// MakeVM points every entry of realtime_scan_index at configuration 0, so the first lookup
// succeeds. One valid entry is enough; the result is null when there is none, when the count is
// too large or when the chosen pointer is null.
TEST_F(ExceptionConfig, MachineConfigurationNeedsAValidIndex) {
  zorq_vm_config *vm = MakeVM("/q/*", 1);
  EXPECT_NE(ExceptionConfigHandler::MachineConfig(vm), nullptr);
  // Fills every byte with 0xFF, which reads as -1 in a signed entry of any width.
  memset(vm->assignment.realtime_scan_index, -1, sizeof(vm->assignment.realtime_scan_index));
  vm->assignment.realtime_scan_index[5] = 3;  // beyond the count
  EXPECT_EQ(ExceptionConfigHandler::MachineConfig(vm), nullptr);
  // Entry 5 is still out of range, so the lookup has to go on past it to reach this one.
  vm->assignment.realtime_scan_index[6] = 0;
  EXPECT_NE(ExceptionConfigHandler::MachineConfig(vm), nullptr);
  // Index 0 would still be in range, so it is the count itself that gets refused.
  vm->n_am_config = 2000;
  EXPECT_EQ(ExceptionConfigHandler::MachineConfig(vm), nullptr);
  // The count, and below it the pointer, are put back before the record is freed, so that the free
  // sees it as MakeVM built it.
  vm->n_am_config = 1;
  zorq_am_config *am = vm->am_configs[0];
  vm->am_configs[0] = nullptr;
  EXPECT_EQ(ExceptionConfigHandler::MachineConfig(vm), nullptr);
  vm->am_configs[0] = am;
  zorq_event_free_vm_config(vm);
}

// A global policy switched on while the machine policy is on must not be
// lost when the machine policy later goes off.
TEST_F(ExceptionConfig, GlobalPolicyIsNotLostBehindTheMachinePolicy) {
  ExceptionConfigHandler h;
  h.ParseArg("wildcard_exception_enable=2");
  Global(h, true, false, 0);
  VM(h, "/q/*", 1);
  ASSERT_TRUE(info->IsWildcardExceptEnabledAll());
  zorq_global_config *g = MakeGlobal(true, false, false, 1);
  // Wildcards are already on through the machine policy, so the effective state does not move, but
  // the new global value still has to be recorded and reported as a change.
  EXPECT_EQ(h.UpdateGlobalConfig(g), 0);
  zorq_event_free_global_config(g);
  // Now only the global policy keeps the wildcards on.
  VM(h, "/q/*", 0);
  EXPECT_TRUE(info->IsWildcardExceptEnabledAll());
  EXPECT_EQ(info->m_mergedList, (Strings{"/q/*"}));
}

// The agent's global policy switch takes effect at once: the merged list
// follows it without waiting for the next VM configuration, from what that
// configuration brought.
TEST_F(ExceptionConfig, GlobalPolicySwitchRebuildsTheMergedList) {
  const Strings sap = {"/usr/sap/*/*/exe/disp+work", "/usr/sap/*/*/exe/jlaunch", "/sapmnt/*/exe/linux*/*/hdbxsengine"};
  for (bool sap_on : {true, false}) {
    SCOPED_TRACE(sap_on ? "SAP on" : "SAP off");
    ExceptionTesting::Reset();
    info->m_iniList = {"/ini/*"};
    ExceptionConfigHandler h;
    // Without an argument the policies decide, which lets the global switch alone turn the
    // patterns on and off here.
    h.ParseArg(nullptr);
    Strings off = sap_on ? sap : Strings{};
    Strings on = off;
    on.insert(on.end(), {"/ini/*", "/k/*", "/all/*", "/pol/*"});

    Global(h, true, sap_on, 1);
    // Even the SAP and ini patterns, which are known by now, wait for the first VM configuration.
    EXPECT_TRUE(info->m_mergedList.empty()) << "nothing before the first VM configuration";
    Global(h, true, sap_on, 0);
    // Parsed while wildcards are off, yet its kernel and policy patterns must be remembered: the
    // next global update has no other source for them.
    ASSERT_EQ(VM(h, "/pol/*", 0, "/k/*", "/all/*"), 0);
    EXPECT_EQ(info->m_mergedList, off) << "parsed while off";
    Global(h, true, sap_on, 1);
    EXPECT_EQ(info->m_mergedList, on) << "turned on";
    // Global has already rebuilt the list, so nothing is left to do. This differs from a change of
    // the SAP flag alone, after which the same VM configuration is parsed again.
    EXPECT_EQ(VM(h, "/pol/*", 0, "/k/*", "/all/*"), 1) << "the same VM configuration changes nothing now";
    Global(h, true, sap_on, 0);
    EXPECT_EQ(info->m_mergedList, off) << "turned off";
    // The matcher takes patterns and hints together, so the hints must shrink with the list.
    EXPECT_EQ(info->m_mergedHints.size(), off.size());
    Global(h, true, sap_on, 1);
    EXPECT_EQ(info->m_mergedList, on) << "on again";
  }
}

class ExceptionIni : public ExceptionConfig {
 protected:
  TempDir dir;
  // The list is cleared first so that the result holds only what this path gave, which is nothing
  // for a refused file.
  Strings Load(const std::string &path) {
    info->m_iniList.clear();
    info->LoadExceptionIni(path);
    return info->m_iniList;
  }
};

TEST_F(ExceptionIni, KeepsTheWildcardLinesAsTheShellWould) {
  std::string f = dir / "x.ini";
  WriteFile(f, "/opt/a/*  \r\n# comment\n/plain/path\r\n\t/b/*\t \n*\n/c/*", 0600);
  Strings want;
  FILE *p = popen(("sed 's/[[:space:]]*$//' '" + f + "' | grep -F '*'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256];
  while (fgets(line, sizeof(line), p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    want.push_back(s);
  }
  pclose(p);
  EXPECT_EQ(Load(f), want);
  // Guards against a pipeline that printed nothing, when two empty lists would agree.
  EXPECT_EQ(want.size(), 4u);
}

TEST_F(ExceptionIni, DropsWhatCouldWidenTheExclusions) {
  LogCapture log;
  std::string f = dir / "long.ini";
  // The long line ends in "*" and would count as a pattern, but it is dropped whole, not cut, and
  // reading resumes with the line after it.
  WriteFile(f, "/a/*\n" + std::string(5000, 'x') + "*\n/b/*\n", 0600);
  EXPECT_EQ(Load(f), (Strings{"/a/*", "/b/*"}));
  EXPECT_TRUE(log.Has(f + " line 2 is longer than"));

  std::string n = dir / "nul.ini";
  WriteFile(n, std::string("/a/*\n/b\0/*\n/c/*\n", 15), 0600);
  EXPECT_EQ(Load(n), (Strings{"/a/*", "/c/*"}));

  std::string g = dir / "group.ini";
  // Mode 0620 lets the group write, and that alone refuses the file, though its only line is a
  // good pattern.
  WriteFile(g, "/a/*\n", 0620);
  EXPECT_TRUE(Load(g).empty());
  EXPECT_TRUE(log.Has("Refuse exception ini file " + g));

  std::string l = dir / "link.ini";
  // The target was loaded with success above, so the refusal is due to the link itself.
  ASSERT_EQ(symlink(f.c_str(), l.c_str()), 0);
  EXPECT_TRUE(Load(l).empty());
  EXPECT_TRUE(log.Has("Refuse exception ini file " + l));

  EXPECT_TRUE(Load(dir / "none.ini").empty());
  EXPECT_TRUE(log.Has("path " + dir / "none.ini" + " doesn't exist. No such file or directory(2)"));
}

TEST_F(ExceptionIni, AFifoReturnsAtOnce) {
  std::string f = dir / "fifo.ini";
  // Nobody opens this FIFO for writing, and a plain blocking open for reading would wait for a
  // writer.
  ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Load(f).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// Every byte becomes a \x escape, so quotes, backslashes and UTF-8 bytes reach python3 unchanged:
// "ab" gives b'\x61\x62', with the comma that separates list items.
static std::string PyBytes(const char *s) {
  std::string out = "b'";
  char buf[8];
  for (; *s; ++s) {
    // Without the cast a byte such as 0xc3 could be negative as a char and print as ffffffc3.
    snprintf(buf, sizeof(buf), "\\x%02x", static_cast<unsigned char>(*s));
    out += buf;
  }
  return out + "',";
}

// The module's answer, with and without the hints that spare the matcher,
// agrees with python3's fnmatchcase (which has the same '*' and '?').
TEST(ExceptionMatch, AgreesWithFnmatchcase) {
  const char *patterns[] = {"/usr/sap/*/*/exe/disp+work",
                            "/usr/sap/*/*/exe/jlaunch",
                            "/sapmnt/*/exe/linux*/*/hdbxsengine",
                            "*/bin/tool",
                            "/opt/?/x",
                            "/opt/\xc3\xa9?",
                            "/exact/path",
                            "*",
                            "a*b*c"};
  // The accented paths show that "?" takes one character, not one byte: "/opt/?/x" matches the
  // path with a two-byte letter there. The "linux/hdbxsengine" path fails because its pattern
  // needs one more "/", although "*" itself may cross slashes.
  const char *paths[] = {"/usr/sap/PRD/D00/exe/disp+work",
                         "/usr/sap/PRD/exe/disp+work",
                         "/usr/sap/a/b/exe/jlaunch",
                         "/sapmnt/H1/exe/linuxx86_64/hdb/hdbxsengine",
                         "/sapmnt/H1/exe/linux/hdbxsengine",
                         "/x/bin/tool",
                         "/bin/tool",
                         "/opt/k/x",
                         "/opt/\xc3\xa9/x",
                         "/opt/\xc3\xa9\xc3\xa9",
                         "/opt/\xc3\xa9",
                         "/exact/path",
                         "/exact/pathx",
                         "abc",
                         "ab",
                         "axxbyyc"};
  std::string script = "import fnmatch,sys\nP=[";
  for (const char *p : patterns) script += PyBytes(p);
  script += "]\nT=[";
  for (const char *t : paths) script += PyBytes(t);
  script +=
      "]\nfor p in P:\n for t in T:\n  sys.stdout.write('1' if fnmatch.fnmatchcase(t.decode(),p.decode()) else '0')\n";
  TempDir dir;
  WriteFile(dir / "m.py", script);
  FILE *f = popen(("python3 '" + dir / "m.py" + "'").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char want[512] = {};
  size_t n = fread(want, 1, sizeof(want) - 1, f);
  pclose(f);
  // Nine patterns times sixteen paths make 144 answers; any other number means the script did not
  // run to its end.
  ASSERT_EQ(n, sizeof(patterns) / sizeof(*patterns) * (sizeof(paths) / sizeof(*paths)));
  ExceptionUtil util;
  // Runs through the answers in the order the script wrote them, so both loops must stay nested as
  // there: patterns outside, paths inside.
  size_t k = 0;
  for (const char *p : patterns) {
    ExceptionInfoProc *info = ExceptionInfoProc::GetInstance();
    info->m_mergedList = {p};
    // The list was set by hand, so its hints must be rebuilt, or they would belong to the previous
    // pattern.
    info->IndexMergedList();
    for (const char *t : paths) {
      int expect = want[k++] == '1' ? EXCEPTION_MATCH_EXCLUDED : EXCEPTION_MATCH_NOT_EXCLUDED;
      EXPECT_EQ(util.WildcardExceptMatch(info->m_mergedList, t), expect) << p << " " << t;
      EXPECT_EQ(util.WildcardExceptMatch(info->m_mergedList, t, &info->m_mergedHints), expect) << p << " " << t;
    }
  }
  // This test has no fixture to reset the shared instance, which would otherwise keep the last
  // pattern.
  ExceptionTesting::Reset();
}
