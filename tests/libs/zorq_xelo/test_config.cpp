// Initialisation and applying global configurations: what reaches the
// handler, what is skipped, and what a failed apply leaves behind.
#include <stdio.h>
#include <sys/wait.h>

#include "xelo_fixture.h"
#include "zorq_agent_version.h"
#include "zorq_log.h"

using namespace xelo_test;

namespace {

// Drives the client through zorq_xelo_set_config() and reads back what a recording handler
// received and what the context kept. A typical test fills a Config, applies it to the fixture's
// ctx_, then compares xelo_testing_get_applied(), the server list and the captured log lines. A
// configuration equal to the last successful one is skipped, so several tests vary a setting
// between applies. A code forced with xelo_testing_set_code() lasts for one call, which lets a
// test fail one apply and then repeat it. Two tests dump raw records and decode them with python3
// from fixed offsets.
const char kDefaultAgent[] =
    "ZD;9.5;0001;12345678-1234-1234-1234-123456789AAA;12345678-1234-1234-1234-123456789BBB";

// Runs a python3 decoder over a file; its exit status and output.
int RunPython(const std::string &script, const std::string &file, std::string *out) {
  TempDir d;
  WriteFile(d / "decode.py", script);
  // Stderr is joined to the output, so the traceback of a failed assert in the script reaches *out
  // and the caller can print it.
  std::string cmd = "python3 " + d / "decode.py" + " " + file + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  // Output is appended to what *out already holds, so callers pass an empty string. A line longer
  // than 511 characters just arrives in several reads.
  char buf[512];
  while (fgets(buf, sizeof buf, p)) *out += buf;
  int st = pclose(p);
  // A script that ends by itself gives its exit code, 1 after a failed assert; one killed by a
  // signal gives -1, like a popen() that failed.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

TEST_F(Client, UrlFixUpsReachTheHandler) {
  struct Case {
    const char *given;
    const char *applied;
  } cases[] = {
      {"https://h/qs", "https://h/qs/?"},  {"https://h/QS", "https://h/QS/?"}, {"https://h/qs/", "https://h/qs/?"},
      {"https://h/QS/", "https://h/QS/?"}, {"https://h/q", "https://h/q"},     {"https://h/q/", "https://h/q/"},
      {"  https://h/qs", "https://h/qs/?"},
      // The blank is the last character when the ending is looked at.
      {"https://h/qs  ", "https://h/qs"},
  };
  for (const Case &c : cases) {
    Config cfg;
    // The second server stays the same in each case: the list must hold both, while server_path
    // shows the first.
    cfg.Servers({c.given, "https://other/"});
    ASSERT_EQ(zorq_xelo_set_config(ctx_, cfg.get()), 0) << c.given;
    EXPECT_EQ(xelo_testing_get_applied().server_path, c.applied) << c.given;
    ASSERT_EQ(g_list_length(ctx_->server_list), 2u);
    EXPECT_STREQ(static_cast<zorq_xelo_server *>(ctx_->server_list->data)->url, c.applied);
  }
}

TEST_F(Client, SameConfigIsSkippedAndLeavesTheThread) {
  LogCapture log;
  Config a;
  a.Servers({"https://one/"});
  // Start() returns after the first pass, so the pointer read next belongs to a check thread that
  // is already running.
  Start(a);
  GThread *thread = ctx_->m_thread;
  Config b;  // equal, not the same memory
  b.Servers({"https://one/"});
  EXPECT_EQ(zorq_xelo_set_config(ctx_, b.get()), 0);
  EXPECT_TRUE(log.HasMessage("[XELO] Skip set config because it's the same config 1/2"));
  EXPECT_EQ(ctx_->m_thread, thread);
  // Still 1: the skipped call did not send the servers to the handler again.
  EXPECT_EQ(xelo_testing_get_applied().server_configs, 1);

  // This is the third call after a single apply, hence 1/3 in the log line, where the skipped call
  // logged 1/2.
  Config c;
  c.Servers({"https://one/", "https://two/"});
  EXPECT_EQ(zorq_xelo_set_config(ctx_, c.get()), 0);
  EXPECT_TRUE(log.HasMessage("[XELO] first difference: n_xelo_server"));
  EXPECT_TRUE(log.HasMessage("[XELO] set config because it's not the same config 1/3"));
  EXPECT_EQ(ctx_->m_thread, nullptr);  // stopped; scan control starts it again
}

// Disabling is not an error: set_config and start both return 0, though no server is kept and no
// thread is created. The return values alone do not tell a caller that nothing runs.
TEST_F(Client, DisabledCloudKeepsNoServer) {
  Config c;
  c.Servers({"https://one/"});
  // Has to follow Servers(), which sets xelo_enable to 1.
  c->xelo_enable = 0;
  EXPECT_EQ(zorq_xelo_set_config(ctx_, c.get()), 0);
  EXPECT_EQ(ctx_->server_list, nullptr);
  EXPECT_EQ(ctx_->copy.n_xelo_server, 0);
  EXPECT_EQ(xelo_testing_get_applied().server_configs, 0);
  LogCapture log;
  EXPECT_EQ(zorq_xelo_start(ctx_), 0);
  EXPECT_TRUE(log.HasMessage("Xelo enable = 0, *NOT* to start check thread."));
  EXPECT_EQ(ctx_->m_thread, nullptr);
}

// The global server replaces the three local ones instead of joining them. Its URL is then held in
// two forms: global_server.url as configured, and the list entry with the fixed ending, which is
// the one the handler gets.
TEST_F(Client, GlobalServerAloneDespiteLocals) {
  LogCapture log;
  Config c;
  c.Servers({"https://l1/", "https://l2/", "https://l3/"}).Text(&zorq_global_config::xelo_global_server, "https://g/qs");
  c->global_server_enable = 1;
  EXPECT_EQ(zorq_xelo_set_config(ctx_, c.get()), 0);
  ASSERT_EQ(g_list_length(ctx_->server_list), 1u);
  zorq_xelo_server *s = static_cast<zorq_xelo_server *>(ctx_->server_list->data);
  EXPECT_STREQ(s->url, "https://g/qs/?");
  EXPECT_EQ(s->global, 1);
  // current is the list's own entry, not a copy, so it is valid no longer than that entry.
  EXPECT_EQ(ctx_->current, s);
  EXPECT_STREQ(ctx_->global_server.url, "https://g/qs");
  EXPECT_EQ(xelo_testing_get_applied().server_path, "https://g/qs/?");
  EXPECT_TRUE(log.HasMessage("Add Xelo global server(https://g/qs) to server list"));

  Config none;  // enabled without a URL
  none.Servers({"https://l1/"});
  none->global_server_enable = 1;
  EXPECT_EQ(zorq_xelo_set_config(ctx_, none.get()), 0);
  EXPECT_TRUE(log.HasMessage("Xelo global server is enabled, but no URL form ZDM"));
  EXPECT_EQ(ctx_->server_list, nullptr);
  EXPECT_EQ(ctx_->current, &ctx_->global_server);
  EXPECT_EQ(xelo_testing_get_applied().server_path, "");
}

// The long form needs both manager and agent; if either is absent the fixed default is sent, and a
// tenant does not change that. Tenant and company are appended independently of each other, tenant
// first.
TEST_F(Client, UserAgentForms) {
  // Shows up in the long form only; the default text carries its own 9.5.
  ASSERT_TRUE(AgentVersion::GetInstance()->SetAgentVersion("9.5.0.1234"));
  struct Case {
    const char *manager, *agent, *tenant, *company, *expected;
  } cases[] = {
      {"M", nullptr, nullptr, nullptr, kDefaultAgent},
      {nullptr, "A", "T", nullptr, kDefaultAgent},
      {"M", "A", nullptr, nullptr, "ZD;HUA;9.5.0.1234;M;A"},
      {"M", "A", "T", nullptr, "ZD;HUA;9.5.0.1234;M;A;TENANT_ID=T"},
      {"M", "A", nullptr, "C", "ZD;HUA;9.5.0.1234;M;A;VNJ_ID=C"},
      {"M", "A", "T", "C", "ZD;HUA;9.5.0.1234;M;A;TENANT_ID=T;VNJ_ID=C"},
  };
  for (const Case &k : cases) {
    // Each case gets a fresh client, so no user agent can remain from the case before. The old
    // context is finished before the handler's record is reset, and the new one is stored in ctx_,
    // where TearDown() finds the last of them.
    zorq_xelo_fini(ctx_);
    xelo_testing_reset();
    ctx_ = static_cast<zorq_xelo_ctx *>(zorq_xelo_init(&option_));
    ASSERT_NE(ctx_, nullptr);
    Config c;
    c.Servers({"https://one/"})
        .Text(&zorq_global_config::manager_guid, k.manager)
        .Text(&zorq_global_config::agent_guid, k.agent)
        .Text(&zorq_global_config::tenant_guid, k.tenant)
        .Text(&zorq_global_config::company_id, k.company);
    EXPECT_EQ(zorq_xelo_set_config(ctx_, c.get()), 0);
    EXPECT_EQ(xelo_testing_get_applied().user_agent, k.expected) << k.expected;
  }
}

TEST_F(Client, ProxyOnlyWithTheGlobalServer) {
  struct Case {
    int global, proxy;
    bool use;
  } cases[] = {{0, 1, false}, {1, 0, false}, {1, 1, true}};
  // Neighbouring cases differ in a switch, so each apply goes through instead of being skipped.
  // The address and login are filled in for all three, which shows that the switches, not a
  // missing text, keep the proxy out.
  for (const Case &k : cases) {
    Config c;
    c.Servers({"https://l/"})
        .Text(&zorq_global_config::xelo_global_server, "https://g/")
        .Text(&zorq_global_config::proxy_addr, "proxy.example")
        .Text(&zorq_global_config::proxy_auth_user, "bob")
        .Text(&zorq_global_config::proxy_auth_pass, "pw");
    c->global_server_enable = k.global;
    c->proxy_enable = k.proxy;
    c->proxy_port = 3128;
    c->proxy_auth_enable = 0;  // not consulted
    EXPECT_EQ(zorq_xelo_set_config(ctx_, c.get()), 0);
    xelo_testing_applied a = xelo_testing_get_applied();
    EXPECT_EQ(a.use_proxy, k.use) << k.global << k.proxy;
    EXPECT_EQ(a.proxy_server, k.use ? "proxy.example" : "");
    EXPECT_EQ(a.proxy_port, k.use ? 3128u : 0u);
    EXPECT_EQ(a.proxy_user, k.use ? "bob" : "");
    EXPECT_EQ(a.proxy_password, k.use ? "pw" : "");
  }
}

// Only the value 1 turns verification off; 2 leaves it on, just as 0 does. The result is the same
// with local and global servers.
TEST_F(Client, VerifyPeerFollowsTheSettingForEveryServer) {
  struct Case {
    int global, disable, verify;
  } cases[] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 0}, {1, 1, 0}, {0, 2, 1}};
  for (const Case &k : cases) {
    Config c;
    c.Servers({"https://l/"}).Text(&zorq_global_config::xelo_global_server, "https://g/");
    c->global_server_enable = k.global;
    c->disable_verify_peer = k.disable;
    EXPECT_EQ(zorq_xelo_set_config(ctx_, c.get()), 0);
    EXPECT_EQ(xelo_testing_get_applied().verify_peer, static_cast<uint32_t>(k.verify)) << k.global << k.disable;
  }
}

// The field counts failures in a row: a call with 1 adds one and a call with 0 clears it, so the
// calls 1, 1, 0 leave 1, 2, 0.
TEST_F(Client, FreebackCountsAndResets) {
  zorq_xelo_freeback_query_fail(ctx_, 1);
  zorq_xelo_freeback_query_fail(ctx_, 1);
  EXPECT_EQ(ctx_->query_errors, 2);
  zorq_xelo_freeback_query_fail(ctx_, 0);
  EXPECT_EQ(ctx_->query_errors, 0);
}

// The code must come back as it is, with a log line as the only addition. 7 has no name of its
// own, so it is logged as UNKNOWN but still returned as 7.
TEST_F(Client, QueryCodesReachTheEngineUnchanged) {
  NQ_XELO_HANDLE *h = zorq_xelo_get_handle(ctx_);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->size, 48u);
  EXPECT_EQ(h->reserved1, 0u);
  struct Case {
    int code;
    const char *line;
  } cases[] = {{-1, "ERROR XeloQuery() XELO_QUERY_FAIL_GET_RESULT"},
               {-2, "ERROR XeloQuery() XELO_QUERY_TIMEOUT"},
               {-3, "ERROR XeloQuery() XELO_QUERY_INVALID_BUCKETID"},
               {-4, "ERROR XeloQuery() XELO_QUERY_REQUIRE_SS"},
               {7, "ERROR XeloQuery() UNKNOWN"}};
  unsigned char sha[20] = {1};
  for (const Case &k : cases) {
    // A new capture for each case, so a line logged for an earlier code cannot satisfy this one.
    LogCapture log;
    xelo_testing_set_code("XeloQuery", k.code);
    unsigned char *res = nullptr;
    unsigned int len = 0;
    void *bucket = nullptr;
    EXPECT_EQ(h->xelo_query_crc(h, 0, sha, 20, &res, &len, 0, &bucket), k.code);
    EXPECT_TRUE(log.HasMessage(k.line)) << k.code;
  }
  // No code is forced for these three, and they return 0 even with a null last argument.
  unsigned char *res = nullptr;
  EXPECT_EQ(h->xelo_lcrcenum(h, &res, nullptr), 0);
  EXPECT_EQ(h->xelo_vinfenum(h, 0, &res, nullptr), 0);
  EXPECT_EQ(h->xelo_free_bucket(h, nullptr), 0);
}

// Runs without the fixture: a context from SetUp() would still be alive and keep the fail-open
// mutex allocated, so the check for its release could not hold.
TEST(ClientInit, AFailingStepLeavesNoContext) {
  struct Case {
    const char *call;
    const char *line;
    // True when the failing step comes after XeloHandlerInitializeEx has succeeded; only then does
    // init have a handler to take down, exactly once.
    bool handler_was_up;
  } cases[] = {
      {"XeloLoadDefaultGlobalConfigEx", "[Xelo] XeloLoadDefaultGlobalConfigEx() failed =0X20000002", false},
      {"XeloHandlerInitializeEx", "[Xelo] XeloHandlerInitialize() failed =0X20000002", false},
      {"XeloSetUserAgent", "[Xelo] ERROR XeloSetUserAgent() failed = 0X20000002)", true},
      {"XeloSetScanMode", "[XELO] XeloSetScanMode(CLOUD_SCAN) failed: 536870914", true},
      {"RegisterXeloHandlerEventCallback", "[Xelo] RegisterXeloHandlerEventCallback() failed =0X20000002", true},
      {"RegisterXeloHandlerUpdateProgressCallback",
       "[Xelo] RegisterXeloHandlerUpdateProgressCallback() failed =0X20000002", true},
  };
  for (const Case &k : cases) {
    // Clears the counts of the case before, so the deinitialise count below belongs to this case
    // alone.
    xelo_testing_reset();
    // In decimal this is 536870914, the form found in the scan mode line; the other lines print it
    // in hex.
    xelo_testing_set_code(k.call, 0x20000002);
    LogCapture log;
    _xelo_init_option opt{};
    EXPECT_EQ(zorq_xelo_init(&opt), nullptr) << k.call;
    EXPECT_TRUE(log.HasMessage(k.line)) << k.call;
    EXPECT_TRUE(log.HasMessage("[Xelo] zorq_xelo_init() failed.")) << k.call;
    EXPECT_EQ(xelo_testing_count("XeloHandlerDeinitialize"), k.handler_was_up ? 1 : 0) << k.call;
    EXPECT_FALSE(xelo_testing_get_applied().initialized) << k.call;
    EXPECT_EQ(zorq_xelo_failopen.mutex, nullptr) << k.call;  // released with the last context
  }
  LogCapture log;
  EXPECT_EQ(zorq_xelo_init(nullptr), nullptr);
  EXPECT_TRUE(log.HasMessage("[Xelo] zorq_xelo_init() failed."));
}

TEST(ClientInit, NullContextOrConfiguration) {
  LogCapture log;
  Config c;
  c.Servers({"https://one/"});
  EXPECT_EQ(zorq_xelo_set_config(nullptr, c.get()), -1);
  EXPECT_TRUE(log.HasMessage("[Xelo] zorq_xelo_set_config()"));
  EXPECT_EQ(zorq_xelo_start(nullptr), -1);
  EXPECT_EQ(zorq_xelo_stop(nullptr), -1);
  EXPECT_EQ(zorq_xelo_get_handle(nullptr), nullptr);
  EXPECT_TRUE(log.HasMessage("zorq_xelo_ctx calloc() failed."));
  // Neither call returns a value, so what is tested is that both come back from a null context.
  zorq_xelo_freeback_query_fail(nullptr, 1);
  zorq_xelo_fini(nullptr);
}

TEST_F(Client, NullConfigurationIsRefused) {
  LogCapture log;
  EXPECT_EQ(zorq_xelo_set_config(ctx_, nullptr), -1);
  EXPECT_TRUE(log.HasMessage("[Xelo] zorq_xelo_set_config()"));
}

// A failure at the SSL options hands back the handler's own code, unlike the steps that fail an
// apply with a plain -1.
TEST_F(Client, TheSslCodeIsReturnedAndTheConfigTriedAgain) {
  Config c;
  c.Servers({"https://one/"});
  // Used up by the first apply, so the second succeeds without the code being cleared.
  xelo_testing_set_code("XeloSetSSLOptionsEx", 0x20000007);
  EXPECT_EQ(zorq_xelo_set_config(ctx_, c.get()), 0x20000007);
  LogCapture log;
  Config same;
  same.Servers({"https://one/"});
  EXPECT_EQ(zorq_xelo_set_config(ctx_, same.get()), 0);
  EXPECT_FALSE(log.Has("Skip set config"));
  // Two, because the servers had reached the handler before the SSL step failed, and the repeat
  // sends them again.
  EXPECT_EQ(xelo_testing_get_applied().server_configs, 2);
}

// A failed apply has replaced list and copy already; the same configuration
// sent again must be applied, not skipped as unchanged.
TEST_F(Client, AFailedApplyIsNotSkippedNextTime) {
  const char *calls[] = {"XeloGetQueryTimeout", "XeloSetQueryTimeout", "XeloSetForceQueryPeriod", "XeloGetScanMode"};
  for (const char *call : calls) {
    Config c;
    // The call's name is the host, so each round starts with a configuration unlike the one the
    // round before ended with. Otherwise the first apply could be skipped and the forced code
    // would stay unused.
    c.Servers({std::string("https://") + call + "/"});
    xelo_testing_set_code(call, 0x20000003);
    LogCapture log;
    EXPECT_EQ(zorq_xelo_set_config(ctx_, c.get()), -1) << call;
    // Read after the failed apply, so the + 1 below counts the repeat alone, however far the
    // failed one had got.
    int applied = xelo_testing_get_applied().server_configs;
    Config same;
    same.Servers({std::string("https://") + call + "/"});
    EXPECT_EQ(zorq_xelo_set_config(ctx_, same.get()), 0) << call;
    EXPECT_FALSE(log.Has("Skip set config")) << call;
    EXPECT_EQ(xelo_testing_get_applied().server_configs, applied + 1) << call;
    EXPECT_EQ(xelo_testing_get_applied().server_path, std::string("https://") + call + "/");
  }
}

TEST_F(Client, BadServerEntries) {
  LogCapture log;
  Config c;
  c.Servers({"https://a/", "\xff\xfe", "https://c/"});
  // Set after Servers(), which writes the true count. The array holds three entries and a null, so
  // the walk ends at index 3 although the count says 7.
  c->n_xelo_server = 7;  // more than the array holds
  EXPECT_EQ(zorq_xelo_set_config(ctx_, c.get()), 0);
  ASSERT_EQ(g_list_length(ctx_->server_list), 2u);
  EXPECT_STREQ(static_cast<zorq_xelo_server *>(g_list_nth_data(ctx_->server_list, 1))->url, "https://c/");
  EXPECT_TRUE(log.HasMessage("xelo_serverlist_new() Xelo server 1 is not a UTF-8 text, left out"));
  EXPECT_TRUE(log.HasMessage("xelo_serverlist_new() NULL Xelo server at index 3"));

  Config neg;
  neg.Servers({"https://a/", "https://b/"});
  // A negative count does not mean no servers: the list is still filled from the array, up to its
  // null.
  neg->n_xelo_server = -1;
  EXPECT_EQ(zorq_xelo_set_config(ctx_, neg.get()), 0);
  EXPECT_EQ(g_list_length(ctx_->server_list), 2u);

  Config bad_global;
  // 0xc3 opens a two-byte sequence that "(" cannot continue, so this is not UTF-8. The rejected
  // global server counts as one without a URL, again with no fallback to the local server.
  bad_global.Servers({"https://a/"}).Text(&zorq_global_config::xelo_global_server, "\xc3(");
  bad_global->global_server_enable = 1;
  EXPECT_EQ(zorq_xelo_set_config(ctx_, bad_global.get()), 0);
  EXPECT_EQ(ctx_->server_list, nullptr);
  EXPECT_EQ(ctx_->global_server.url, nullptr);
}

// The handler's text fields have fixed sizes, so long values are cut with one place kept for the
// terminator. The URL has 10 + 1100 = 1110 characters and arrives with 1023; user and password go
// from 70 to 63.
TEST_F(Client, LongFieldsArriveCutAndTerminated) {
  std::string url = "https://h/" + std::string(1100, 'u');
  std::string user(70, 'n'), pass(70, 'p'), proxy(1100, 'x');
  Config c;
  c.Servers({"https://l/"})
      .Text(&zorq_global_config::xelo_global_server, url.c_str())
      .Text(&zorq_global_config::proxy_addr, proxy.c_str())
      .Text(&zorq_global_config::proxy_auth_user, user.c_str())
      .Text(&zorq_global_config::proxy_auth_pass, pass.c_str());
  c->global_server_enable = 1;
  c->proxy_enable = 1;
  c->proxy_port = 8080;
  EXPECT_EQ(zorq_xelo_set_config(ctx_, c.get()), 0);
  xelo_testing_applied a = xelo_testing_get_applied();
  EXPECT_EQ(a.server_path, url.substr(0, 1023));
  EXPECT_EQ(a.proxy_server, proxy.substr(0, 1023));
  EXPECT_EQ(a.proxy_user, user.substr(0, 63));
  EXPECT_EQ(a.proxy_password, pass.substr(0, 63));

  // The record as the handler gets it, decoded from the offsets alone.
  TempDir d;
  WriteFile(d / "server.bin", xelo_testing_raw_server_config());
  // The offsets follow from four-byte characters: the URL at 8 takes 1024 * 4 = 4096 bytes and
  // ends at 4104, where a single byte is read; the proxy address runs from 4108 to 8204, the port
  // follows, and user and password take 256 bytes each from 8208 and 8464, ending at 8720. The "="
  // in the formats means standard sizes without padding, so a change to the record's layout needs
  // new offsets here.
  const char *decoder = R"(import struct, sys
b = open(sys.argv[1], 'rb').read()
assert len(b) == 8720, len(b)
def text(off, chars):
    w = struct.unpack_from('=%dI' % chars, b, off)
    assert 0 in w, 'no terminator at %d' % off
    return ''.join(chr(c) for c in w[:w.index(0)])
print(struct.unpack_from('=I', b, 0)[0], len(text(8, 1024)), b[4104], len(text(4108, 1024)),
      struct.unpack_from('=I', b, 8204)[0], text(8208, 64)[:3], len(text(8208, 64)), len(text(8464, 64)))
)";
  std::string out;
  EXPECT_EQ(RunPython(decoder, d / "server.bin", &out), 0) << out;
  EXPECT_EQ(out, "1 1023 1 1023 8080 nnn 63 63\n");
}

TEST_F(Client, TheInitRecordHoldsTheFixedValues) {
  TempDir d;
  WriteFile(d / "global.bin", xelo_testing_raw_global_config());
  // The record starts with three eight-byte numbers, the first being its own size, so the first
  // text lies at 24. The length is not pinned: it must match the stated size and be at least
  // 16548, which the read of byte 16547 needs.
  const char *decoder = R"(import struct, sys
b = open(sys.argv[1], 'rb').read()
def text(off):
    w = struct.unpack_from('=1024I', b, off)
    return ''.join(chr(c) for c in w[:w.index(0)])
size, ver, t = struct.unpack_from('=QQQ', b, 0)
assert size == len(b) and size >= 16548, size
print(ver, t, text(24) == text(8216), text(4120), struct.unpack_from('=II', b, 12316),
      struct.unpack_from('=I', b, 12336)[0], b[12340], text(12352), b[16547])
)";
  std::string out;
  EXPECT_EQ(RunPython(decoder, d / "global.bin", &out), 0) << out;
  // The expected path is put together at run time because it follows zorq_log_path, or is "." when
  // that is null. (5, 0) is Python's way of printing the pair.
  EXPECT_EQ(out, std::string("8 10000 True ./nqapi/tmp (5, 0) 1 1 ") + (zorq_log_path ? zorq_log_path : ".") + " 0\n");
  EXPECT_EQ(xelo_testing_get_applied().scheduled_thread, 0);
  EXPECT_EQ(xelo_testing_get_applied().scan_mode, XELO_CLOUD_SCAN);
}

TEST_F(Client, NoLineHoldsTheProxyPassword) {
  LogCapture log(0xff);
  const char *secrets[] = {"Hunter2-first", "Hunter2-second"};
  // The second round differs from the first in the password alone, so the client has to report
  // that field as the first difference, naming it without its value.
  for (const char *secret : secrets) {
    Config c;
    c.Servers({"https://l/"})
        .Text(&zorq_global_config::xelo_global_server, "https://g/")
        .Text(&zorq_global_config::proxy_addr, "proxy")
        .Text(&zorq_global_config::proxy_auth_user, "bob")
        .Text(&zorq_global_config::proxy_auth_pass, secret);
    c->global_server_enable = 1;
    c->proxy_enable = 1;
    EXPECT_EQ(zorq_xelo_set_config(ctx_, c.get()), 0);
  }
  EXPECT_TRUE(log.HasMessage("[XELO] first difference: proxy_auth_pass"));
  // Proves that the proxy settings were logged at all; on an empty log the next check would pass
  // for nothing. Both secrets begin with Hunter2, so one search covers them.
  EXPECT_TRUE(log.Has("Proxy User = bob"));
  EXPECT_FALSE(log.Has("Hunter2"));
}

TEST_F(Client, PatternRingPausedRefusesUpdates) {
  Config c;
  c.Servers({"https://l/"});
  c->pattern_ring_paused = 1;
  EXPECT_EQ(zorq_xelo_set_config(ctx_, c.get()), 0);
  EXPECT_EQ(xelo_testing_ask_update(), 0);
  // A Config starts zeroed, so open and other both carry the flag as 0. open names the same server
  // and is therefore skipped; other changes the server, and its flag takes effect with that apply,
  // so the update is let through.
  Config open;
  open.Servers({"https://l/"});
  EXPECT_EQ(zorq_xelo_set_config(ctx_, open.get()), 0);  // the flag is not compared: the same config
  Config other;
  other.Servers({"https://m/"});
  EXPECT_EQ(zorq_xelo_set_config(ctx_, other.get()), 0);
  EXPECT_EQ(xelo_testing_ask_update(), 1);
}

TEST(ClientDiagnostics, SizesAndStringArrays) {
  // check_sizeof_system() writes to stdout and not to the log, so a LogCapture would not see its
  // lines.
  testing::internal::CaptureStdout();
  check_sizeof_system();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("sizeof(XELO_GLOBAL_CONFIG) = 12316\n"), std::string::npos);
  EXPECT_NE(out.find("sizeof(XELO_SERVER_CONFIG) = 8712\n"), std::string::npos);
  EXPECT_NE(out.find("sizeof(zorq_xelo_ctx) = " + std::to_string(sizeof(zorq_xelo_ctx)) + "\n"), std::string::npos);

  char a0[] = "a", b0[] = "b";
  // ab and a agree up to the end of a, so both orders are tried below: reaching the end of one
  // array must not count as a match while the other goes on.
  char *ab[] = {a0, b0, nullptr}, *a[] = {a0, nullptr}, *empty[] = {nullptr};
  EXPECT_TRUE(zorq_strv_equal(ab, ab));
  EXPECT_FALSE(zorq_strv_equal(ab, a));
  EXPECT_FALSE(zorq_strv_equal(a, ab));
  EXPECT_TRUE(zorq_strv_equal(empty, empty));
  LogCapture log;
  EXPECT_FALSE(zorq_strv_equal(nullptr, a));
}

TEST(ClientDiagnostics, PatternVersionsOfAnUnknownEngineHandle) {
  LogCapture log;
  // The four property queries fail for this handle, but the heading is still logged and one
  // failure does not stop the queries after it.
  zorq_show_pattern_version(0xDEAD);
  EXPECT_TRUE(log.HasMessage("NQAPI pattern version List "));
  EXPECT_EQ(log.Count("NQGetPatternProperty() failed ="), 4u);
}

TEST(ClientDiagnostics, ErrorEventCopiesTheServers) {
  zorq_xelo_server a{}, b{};
  a.url = g_strdup("https://a/");
  a.status = 5;
  a.detail = 6;
  b.url = g_strdup("https://b/");
  // The elements are objects on the stack, so the list is later released with g_list_free(), which
  // leaves them alone.
  GList *l = g_list_append(g_list_append(nullptr, &a), &b);
  zorq_xelo_error_event *e = xelo_error_event_new(l);
  // The source texts are freed before the event is read, so the checks below rely on the event
  // owning its copies.
  g_free(a.url);
  g_free(b.url);
  g_list_free(l);
  ASSERT_EQ(g_list_length(e->records), 2u);
  const zorq_xelo_error_record *r = static_cast<const zorq_xelo_error_record *>(e->records->data);
  EXPECT_STREQ(r->url, "https://a/");
  EXPECT_EQ(r->status, 5);
  EXPECT_EQ(r->detail, 6u);
  xelo_error_event_delete(e);
}
