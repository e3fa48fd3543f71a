// Stored configurations: the secrets' stored form, the files, the reload
// and what the applies send.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/mstream.h>

#include <functional>

#include "cmd_fixture.h"
#include "zorq_config.h"

namespace {

// Runs a shell command and returns its standard output without the trailing newlines. The exit
// status is dropped and a failed popen gives an empty string, so a caller that needs the status
// has to print it, as the "echo $?" below does.
std::string Sh(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The expression is put between single quotes for the shell, so it must not hold one itself.
// Errors go to /dev/null: a missing file, a document that does not parse and an empty value all
// come back as "". A test for "" therefore does not tell an empty attribute from an absent one.
std::string XPath(const std::string &file, const std::string &expr) {
  return Sh("xmllint --xpath '" + expr + "' " + file + " 2>/dev/null");
}

// The secrets a published global configuration carried, read at delivery.
struct Published {
  // Held as copies, since the event's pointers are read during the delivery only. A null pointer
  // becomes "(null)", which keeps it apart from an empty secret.
  std::string database_key, harden, fyq_device;
  // -1 stays only in a record that no delivery filled, such as the one Last() returns when nothing
  // was published.
  int thread_pool_mode = -1;
};

class CmdConfig : public CmdHandler {
 protected:
  // The base fixture is set up first, then the handler for 0x11900D is added to its dispatcher.
  // Each delivery of a global configuration appends one Published, in order of arrival.
  void SetUp() override {
    CmdHandler::SetUp();
    dispatcher_.On(0x11900D, [this](_zorq_event *ev, void **, size_t *) {
      auto *c = static_cast<zorq_global_config *>(ev->data);
      Published p;
      p.database_key = c->database_key ? c->database_key : "(null)";
      p.harden = c->agent_harden_password ? c->agent_harden_password : "(null)";
      p.fyq_device = c->fyq_device_key ? c->fyq_device_key : "(null)";
      p.thread_pool_mode = c->thread_pool_mode;
      // The lock is taken only for the append; Last() takes the same one to read the vector.
      std::lock_guard<std::mutex> l(mutex_);
      published_.push_back(p);
      return 0;
    });
  }
  // Hands the document to the command as the agent would and returns its code. With a reply
  // pointer, the old text is replaced by exactly what the command wrote, so one string can be
  // reused over several calls. The copy is skipped for an empty reply, which leaves "".
  int Global(const std::string &doc, std::string *reply = nullptr) {
    wxMemoryOutputStream out;
    int rc = cmd_set_global_config(doc.data(), doc.size(), &out);
    if (reply) {
      reply->assign(out.GetLength(), '\0');
      if (out.GetLength()) out.CopyTo(&(*reply)[0], out.GetLength());
    }
    return rc;
  }
  // Returns a copy of the latest record, or a default one when there is none. Tests clear
  // published_ before a reload, so that an earlier apply cannot pass for the reload's own.
  Published Last() {
    std::lock_guard<std::mutex> l(mutex_);
    return published_.empty() ? Published() : published_.back();
  }
  std::mutex mutex_;
  std::vector<Published> published_;
};

// The shared good document. It mixes an empty secret, one with an XML entity, one with a two-byte
// UTF-8 character, and leaves fyqServerKey out altogether. Several tests edit it by searching for
// exact pieces of text, so a change of spelling or spacing here breaks their find calls.
const char kDoc[] =
    "<AmGlobalConfig databaseKey=\"\" agentHardenPassword=\"h&amp;rd\" fyqDeviceKey=\"dev\" threadPoolMode=\"1\""
    " timeoutEpsecScanRequest=\"0\">"
    "<XeloSetting feldmarkEnabled=\"false\" feldmarkServers=\"s1\" proxyPasswd=\"xp\"/>"
    "<ProxyConfigurations><ProxyConfiguration id=\"1\" host=\"h\" password=\"\"/>"
    "<ProxyConfiguration id=\"2\" host=\"g\" password=\"s3cr\xc3\xa9t\"/></ProxyConfigurations>"
    "</AmGlobalConfig>";

}  // namespace

TEST_F(CmdConfig, SecretsStoredEncryptedAndReloadedPlain) {
  ASSERT_EQ(Global(kDoc), 0);
  EXPECT_EQ(Last().harden, "h&rd");  // the apply sees the secrets as received
  EXPECT_EQ(Last().database_key, "");
  struct stat st;
  // lstat does not follow a link, so the mode checked next is that of the name itself.
  ASSERT_EQ(lstat("amgblcfg.xml", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(FileExists("amgblcfg.xml.tmp"));
  for (const char *attr :
       {"/AmGlobalConfig/@databaseKey", "/AmGlobalConfig/@agentHardenPassword", "/AmGlobalConfig/@fyqDeviceKey",
        "/AmGlobalConfig/@fyqServerKey", "/AmGlobalConfig/XeloSetting/@proxyPasswd",
        "/AmGlobalConfig/ProxyConfigurations/ProxyConfiguration[@id=2]/@password"}) {
    // "$crypto$" is 8 characters long, so the hex digits start at index 8 and a size above 8 means
    // there is at least one. The empty databaseKey and the absent fyqServerKey are expected in
    // this form too.
    std::string v = XPath("amgblcfg.xml", std::string("string(") + attr + ")");
    EXPECT_EQ(v.rfind("$crypto$", 0), 0u) << attr << " " << v;
    EXPECT_GT(v.size(), 8u) << attr;
    EXPECT_EQ(v.find_first_not_of("0123456789abcdef", 8), std::string::npos) << attr << " " << v;
  }
  // The empty password of a proxy stays empty, unlike the empty databaseKey above.
  EXPECT_EQ(XPath("amgblcfg.xml", "string(/AmGlobalConfig/ProxyConfigurations/ProxyConfiguration[@id=1]/@password)"),
            "");
  EXPECT_EQ(XPath("amgblcfg.xml", "string(/AmGlobalConfig/@threadPoolMode)"), "1");
  // xmllint's messages are merged into the output, so the result is exactly "0" only if it printed
  // nothing and also exited with 0.
  EXPECT_EQ(Sh("xmllint --noout amgblcfg.xml 2>&1; echo $?"), "0");
  // The document says timeoutEpsecScanRequest 0, for which 570 is in effect; a value such as 33 in
  // the next test is used as it is.
  EXPECT_EQ(cmd_timeout_epsec_scan_request(), 570);

  // From here the records can come only from the reload, which has to decrypt what the file holds
  // before it publishes.
  published_.clear();
  ASSERT_EQ(zdam_reload(), 0);
  EXPECT_EQ(Last().harden, "h&rd");
  EXPECT_EQ(Last().fyq_device, "dev");
  EXPECT_EQ(Last().database_key, "");
  wxString plain;
  // The proxy password is not among the published secrets recorded here, so its stored text is
  // decrypted directly. The two-byte character has to survive the way through wxString and back.
  std::string stored = XPath("amgblcfg.xml", "string(//ProxyConfiguration[@id=2]/@password)");
  ASSERT_TRUE(cmd_decrypt_secret(wxString::FromUTF8(stored.c_str()), plain));
  EXPECT_EQ(std::string(plain.utf8_str()), "s3cr\xc3\xa9t");
}

TEST_F(CmdConfig, StoredSecretThatFailsToDecryptIsAppliedAsStored) {
  // "zz" follows the prefix but is not hex, so decryption fails, while "plain" has no prefix at
  // all. Both reach the apply unchanged and the reload still returns 0. The mode is 0600 because
  // the reload refuses files that group or others can write.
  WriteFile("amgblcfg.xml",
            "<AmGlobalConfig agentHardenPassword=\"$crypto$zz\" fyqDeviceKey=\"plain\""
            " timeoutEpsecScanRequest=\"33\"><XeloSetting feldmarkServers=\"s1\"/></AmGlobalConfig>",
            0600);
  LogCapture log;
  ASSERT_EQ(zdam_reload(), 0);
  EXPECT_TRUE(log.Has("[AMCMDIPC] could not decrypt agentHardenPassword"));
  EXPECT_EQ(Last().harden, "$crypto$zz");
  EXPECT_EQ(Last().fyq_device, "plain");
  EXPECT_EQ(cmd_timeout_epsec_scan_request(), 33);
}

// The reply asks for a component update when the version or the feldmark switch differs from what
// was last recorded. Sending the same document again must give an empty reply, both before and
// after the switch is turned on.
TEST_F(CmdConfig, UpdateComponentOnSwitchChange) {
  std::string reply;
  ASSERT_EQ(Global(kDoc, &reply), 0);
  EXPECT_EQ(reply, "UpdateComponent");  // no version file yet
  std::string version = ReadFile(VersionFile());
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(version.back(), '\0');  // the text and its NUL
  ASSERT_EQ(Global(kDoc, &reply), 0);
  EXPECT_EQ(reply, "");
  std::string on = kDoc;
  // 23 is the length of feldmarkEnabled="false" with its quotes: 15 for the name, 1 for the equals
  // sign and 7 for the quoted value.
  on.replace(on.find("feldmarkEnabled=\"false\""), 23, "feldmarkEnabled=\"true\"");
  ASSERT_EQ(Global(on, &reply), 0);
  EXPECT_EQ(reply, "UpdateComponent");
  ASSERT_EQ(Global(on, &reply), 0);
  EXPECT_EQ(reply, "");
}

// The directory does not exist, so every write of the version file fails with error 2. The second
// identical document still gets an empty reply, which shows that the comparison does not depend on
// the file alone.
TEST_F(CmdConfig, UnwritableVersionFileIsLoggedAndAsksOnce) {
  std::string path = root_ + "/no/such/dir/zd_agent.version";
  CmdHandlerTesting::SetAgentVersionFile(path.c_str());
  std::string reply;
  LogCapture log;
  ASSERT_EQ(Global(kDoc, &reply), 0);
  EXPECT_EQ(reply, "UpdateComponent");
  EXPECT_TRUE(log.Has("[AMCMDIPC] write agent version file (" + path + ") failed: No such file or directory(2)"));
  ASSERT_EQ(Global(kDoc, &reply), 0);
  EXPECT_EQ(reply, "");  // the same version, the same switch
  std::string on = kDoc;
  on.replace(on.find("feldmarkEnabled=\"false\""), 23, "feldmarkEnabled=\"true\"");
  ASSERT_EQ(Global(on, &reply), 0);
  EXPECT_EQ(reply, "UpdateComponent");
  std::string newer = kDoc;
  // The new attribute begins with a space and goes in before the space of threadPoolMode, so the
  // element stays well formed. The switch is off again here as well, so two things differ from the
  // document before.
  newer.insert(newer.find(" threadPoolMode"), " agentVersion=\"20.0.0.1\"");
  ASSERT_EQ(Global(newer, &reply), 0);
  EXPECT_EQ(reply, "UpdateComponent");  // a new version asks again
}

// A FIFO (or anything not a regular file) where a stored document or the
// version file lies is refused with a line, never waited on.
TEST_F(CmdConfig, StoredFilesThatAreNotRegularAreRefusedWithoutWaiting) {
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here. A
  // reload that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(mkfifo("amgblcfg.xml", 0600), 0);
  ASSERT_EQ(mkdir("../guests/vm-1", 0700), 0);
  ASSERT_EQ(mkfifo("../guests/vm-1/amvmcfg.xml", 0600), 0);
  LogCapture log;
  // Refusing both the global and the VM document does not make the reload fail; each one only
  // leaves its lines in the log.
  ASSERT_EQ(zdam_reload(), 0);
  EXPECT_TRUE(log.Has("[AMCMDIPC] Refuse amgblcfg.xml: not a regular file")) << log.Text();
  EXPECT_TRUE(log.Has("[AMCMDIPC] Refuse ../guests/vm-1/amvmcfg.xml: not a regular file")) << log.Text();
  EXPECT_TRUE(log.Has("[AMCMDIPC] could not load vm config from ../guests/vm-1/amvmcfg.xml"));
  unlink("amgblcfg.xml");

  const std::string version = VersionFile();
  // mkfifo fails on an existing name, so anything there is removed first. The result is ignored
  // because the file may not exist yet.
  unlink(version.c_str());
  ASSERT_EQ(mkfifo(version.c_str(), 0600), 0);
  std::string reply;
  ASSERT_EQ(Global(kDoc, &reply), 0);
  // With the version file refused there is nothing to compare against, so the answer is the same
  // as on a first start.
  EXPECT_EQ(reply, "UpdateComponent");
  EXPECT_TRUE(log.Has("[AMCMDIPC] Refuse agent version file " + version + ": ")) << log.Text();
  struct stat st;
  ASSERT_EQ(lstat(version.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left as it is";
  unlink(version.c_str());
}

// A document that reads but does not convert leaves the stored file as
// it was, so the next start still applies the last good configuration.
TEST_F(CmdConfig, RefusedConversionKeepsTheStoredFiles) {
  // Stores a good configuration first, so there is something for the refused one to leave alone.
  ASSERT_EQ(Global(kDoc), 0);
  std::string before = ReadFile("amgblcfg.xml");
  LogCapture log;
  // This is well formed and has the right root element, so it passes the reading step and fails
  // only in the conversion, for want of feldmark servers.
  EXPECT_EQ(Global("<AmGlobalConfig/>"), -1);
  EXPECT_TRUE(log.Has("invalid global_config: no feldmark servers"));
  EXPECT_TRUE(log.Has("[AMCMDIPC] global configuration not applied: amgblcfg.xml kept as it was"));
  EXPECT_EQ(ReadFile("amgblcfg.xml"), before);
  EXPECT_FALSE(FileExists("amgblcfg.xml.tmp"));
  published_.clear();
  ASSERT_EQ(zdam_reload(), 0);
  EXPECT_EQ(Last().harden, "h&rd");

  ASSERT_EQ(mkdir("../guests/vm-1", 0700), 0);
  // A VM document is stored byte for byte, so the file can be compared with the text that was
  // sent. The global file cannot, since its secrets are rewritten.
  const std::string good = "<AmSecurityConfig><FileHashSetting maxFileHashFileSizeMB=\"300\"/></AmSecurityConfig>";
  const std::string bad =
      "<AmSecurityConfig><AntiMalwareAssignments><AntiMalwareAssignment antiMalwareId=\"9\" antiMalwareType=\"0\"/>"
      "</AntiMalwareAssignments></AmSecurityConfig>";
  ASSERT_EQ(cmd_set_vm_config("vm-1", good.data(), good.size()), 0);
  EXPECT_EQ(cmd_set_vm_config("vm-1", bad.data(), bad.size()), -1);
  EXPECT_TRUE(log.Has("[AMCMDIPC] vm configuration not applied: ../guests/vm-1/amvmcfg.xml kept as it was"));
  EXPECT_EQ(ReadFile("../guests/vm-1/amvmcfg.xml"), good);
  EXPECT_FALSE(FileExists("../guests/vm-1/amvmcfg.xml.tmp"));
}

// While the daemon stops (or restarts for a thread-pool change) the gate
// refuses: what the agent sent is stored, not applied, and the next start
// applies it. A document that does not convert is not stored then either.
TEST_F(CmdConfig, RefusedGateStoresForTheNextStart) {
  ASSERT_EQ(Global(kDoc), 0);
  ASSERT_EQ(mkdir("../guests/vm-1", 0700), 0);
  const std::string vm_doc = "<AmSecurityConfig><FileHashSetting maxFileHashFileSizeMB=\"77\"/></AmSecurityConfig>";
  std::string newer = kDoc;
  // 8 is the length of the escaped form h&amp;rd. The changed password is how the last part of the
  // test tells the newer document from the one stored first.
  newer.replace(newer.find("h&amp;rd"), 8, "n3w");
  // Counts are taken before the stop, so that equal counts afterwards prove that nothing was sent
  // while the gate refused.
  size_t global_sent = dispatcher_.Events(0x11900D).size(), vm_sent = dispatcher_.Events(0x11900E).size();
  cmd_handler_set_stop();
  LogCapture log;
  EXPECT_EQ(Global("<AmGlobalConfig/>"), -1);  // does not convert: the stored file stays
  // The answer is -1 here as for the bad document above, although this one is stored. Only the log
  // and the files tell the two apart.
  EXPECT_EQ(Global(newer), -1);
  EXPECT_EQ(cmd_set_vm_config("vm-1", vm_doc.data(), vm_doc.size()), -1);
  EXPECT_TRUE(log.Has("cmd_handler - global configuration stored for the next start, not applied")) << log.Text();
  EXPECT_EQ(dispatcher_.Events(0x11900D).size(), global_sent);
  EXPECT_EQ(dispatcher_.Events(0x11900E).size(), vm_sent);
  EXPECT_EQ(ReadFile("../guests/vm-1/amvmcfg.xml"), vm_doc);
  EXPECT_FALSE(FileExists("amgblcfg.xml.tmp"));

  // Clearing the flag opens the gate again within the same process, so the reload behaves as one
  // after a restart.
  am_cmd_handler_stop = 0;  // the next start
  published_.clear();
  ASSERT_EQ(zdam_reload(), 0);
  EXPECT_EQ(Last().harden, "n3w");
  EXPECT_EQ(dispatcher_.Events(0x11900E).size(), vm_sent + 1);
}

TEST_F(CmdConfig, RefusedDocumentsNeitherStoredNorApplied) {
  ASSERT_EQ(Global(kDoc), 0);
  std::string before = ReadFile("amgblcfg.xml");
  size_t sent = dispatcher_.Events(0x11900D).size();
  LogCapture log;
  // Three ways to be unreadable: no bytes at all, a document cut off, and a foreign root element.
  // The cut at 60 characters falls just before the closing quote of agentHardenPassword.
  for (std::string bad : {std::string(), std::string(kDoc).substr(0, 60), std::string("<AmSecurityConfig/>")})
    EXPECT_EQ(Global(bad), -1) << bad;
  EXPECT_EQ(ReadFile("amgblcfg.xml"), before);
  EXPECT_EQ(dispatcher_.Events(0x11900D).size(), sent);
  EXPECT_TRUE(log.Has("not stored, not applied"));
}

TEST_F(CmdConfig, FullDiskKeepsTheStoredFile) {
  ASSERT_EQ(Global(kDoc), 0);
  std::string before = ReadFile("amgblcfg.xml");
  std::string big = kDoc;
  // The 200000 characters make the document far larger than the 4096 bytes a file may have below,
  // so the write must fail partway.
  big.insert(big.find(" threadPoolMode"), " tenantName=\"" + std::string(200000, 'n') + "\"");
  struct rlimit old, lim;
  getrlimit(RLIMIT_FSIZE, &old);
  lim = old;
  // Only the soft limit is lowered. The hard one is untouched, so the old value can be put back
  // without privileges.
  lim.rlim_cur = 4096;
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error instead, which is the case under test.
  signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  LogCapture log;
  size_t sent = dispatcher_.Events(0x11900D).size();
  // The listing is taken just before the call and compared after it, so a temporary file of
  // whatever name would show.
  std::string listed = Sh("ls -a");
  int rc = Global(big);
  // Restored before the checks, so that neither they nor a failing one run under the small limit.
  setrlimit(RLIMIT_FSIZE, &old);
  // Applied, but a success is answered only for what is stored.
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(dispatcher_.Events(0x11900D).size(), sent + 1);
  EXPECT_TRUE(log.Has("[AMCMDIPC] write am global cfg (amgblcfg.xml) failed"));
  EXPECT_TRUE(log.Has("[AMCMDIPC] global configuration applied but not stored: answered as failed"));
  EXPECT_EQ(ReadFile("amgblcfg.xml"), before);
  EXPECT_EQ(Sh("ls -a"), listed);  // no new file left behind
}

TEST_F(CmdConfig, VmConfigStoredAndSapNotice) {
  // The lambda captures this path by value and writes what it received there, for Python to decode
  // afterwards.
  std::string notice_file = cwd_.Path("sap.bin");
  sap_.On(0x564003, [notice_file](_zorq_event *ev, void **, size_t *) {
    auto *n = static_cast<const zorq_sap_config_notice *>(ev->data);
    // The pointer is valid during the delivery only: its text goes after the record.
    std::string bytes(static_cast<const char *>(ev->data), static_cast<size_t>(ev->data_size));
    WriteFile(notice_file, bytes + (n->exclusion ? n->exclusion : "(null)"));
    return 0;
  });
  ASSERT_EQ(mkdir("../guests/0000-0000-0000", 0700), 0);
  const std::string doc =
      "<AmSecurityConfig><OrlxRuleSetting ruleExclusionEnabled=\"true\" ruleExclusion=\"r1;r2\"/>"
      "<FileHashSetting maxFileHashFileSizeMB=\"300\" fileHashCalculationEnabled=\"true\""
      " fileHashTypeSHA1Enabled=\"true\"/></AmSecurityConfig>";
  ASSERT_EQ(cmd_set_vm_config("0000-0000-0000", doc.data(), doc.size()), 0);
  EXPECT_EQ(ReadFile("../guests/0000-0000-0000/amvmcfg.xml"), doc);
  ASSERT_EQ(sap_.Events(0x564003).size(), 1u);
  // The record is 24 bytes: one flag byte, 3 of padding, two 4-byte integers, 4 more of padding
  // and an 8-byte pointer. The "=" in the format turns off automatic alignment, so the padding is
  // spelled out as 3x and 4x.
  EXPECT_EQ(sap_.Events(0x564003)[0].payload.size(), 24u);
  std::string decoded =
      Sh("python3 -c \"import struct,sys; b=open(sys.argv[1],'rb').read(); "
         "f,lim,on,ptr=struct.unpack('=B3xII4xQ',b[:24]); print(hex(f),lim,on,ptr!=0,b[24:].decode())\" " +
         notice_file);
  // 300 is the size from the document, True says the pointer was not null, and r1;r2 is the text
  // that the handler wrote after the record.
  EXPECT_EQ(decoded, "0xa0 300 1 True r1;r2");
  ASSERT_EQ(dispatcher_.Events(0x11900E).size(), 1u);

  // A VM without a directory gets one, owner-only, and its document is
  // stored there; the reload then finds both stored ones, and skips dot
  // entries and plain files.
  ASSERT_EQ(cmd_set_vm_config("nodir", doc.data(), doc.size()), 0);
  EXPECT_EQ(ReadFile("../guests/nodir/amvmcfg.xml"), doc);
  struct stat st;
  ASSERT_EQ(lstat("../guests/nodir", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 takes in the set-id and sticky bits too, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Where no directory can be made, the answer is the failure.
  WriteFile("../guests/plain", "");
  {
    LogCapture failed;
    // A plain file already has the name the directory would need. The configuration is still
    // applied, yet the answer is -1 because it could not be stored.
    EXPECT_EQ(cmd_set_vm_config("plain", doc.data(), doc.size()), -1);
    EXPECT_TRUE(failed.Has("[AMCMDIPC] vm configuration applied but not stored: answered as failed"));
  }
  unlink("../guests/plain");
  ASSERT_EQ(mkdir("../guests/.hidden", 0700), 0);
  WriteFile("../guests/.hidden/amvmcfg.xml", doc);
  WriteFile("../guests/file", doc);
  ASSERT_EQ(mkdir("../guests/broken", 0700), 0);
  WriteFile("../guests/broken/amvmcfg.xml", "<AmSecurityConfig");
  // Only the reload counts from here. Of the entries in guests, 0000-0000-0000 and nodir hold
  // documents that load, which makes the 2 below; the broken one costs a log line but not the
  // return value.
  dispatcher_.Clear();
  LogCapture log;
  ASSERT_EQ(zdam_reload(), 0);
  EXPECT_EQ(dispatcher_.Events(0x11900E).size(), 2u);
  EXPECT_TRUE(log.Has("[AMCMDIPC] could not load vm config from ../guests/broken/amvmcfg.xml"));
}

// A stored document is applied as root: a file at its name that someone
// else wrote or could write is refused with a line.
TEST_F(CmdConfig, TheReloadAppliesOnlyRootsOwnStoredDocuments) {
  const std::string doc = "<AmSecurityConfig/>";
  // One row for each way to spoil a stored file: the VM whose file it is, the change made to it,
  // and the reason expected in the log.
  struct Row {
    const char *vm;
    // Returns nothing because the ASSERT macros need a void function. A failure there leaves the
    // lambda, not the test.
    std::function<void(const std::string &)> spoil;
    const char *why;
  };
  const Row rows[] = {
      {"groupw", [](const std::string &p) { ASSERT_EQ(chmod(p.c_str(), 0620), 0); }, "writable by group or others"},
      {"twonames", [](const std::string &p) { ASSERT_EQ(link(p.c_str(), (p + ".2").c_str()), 0); },
       "the file has more than one name"},
      {"others", [](const std::string &p) { ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0); }, "not owned by root"},
  };
  for (const Row &r : rows) ASSERT_EQ(cmd_set_vm_config(r.vm, doc.data(), doc.size()), 0) << r.vm;
  dispatcher_.Clear();
  ASSERT_EQ(zdam_reload(), 0);
  // All three load before they are spoiled, so the refusals below come from the change alone.
  EXPECT_EQ(dispatcher_.Events(0x11900E).size(), 3u);
  // Giving a file to another owner needs root. Without it that row stays as stored and is still
  // applied, hence 1 event below instead of 0.
  for (const Row &r : rows)
    if (geteuid() == 0 || strcmp(r.vm, "others") != 0) r.spoil(std::string("../guests/") + r.vm + "/amvmcfg.xml");
  dispatcher_.Clear();
  LogCapture log;
  ASSERT_EQ(zdam_reload(), 0);
  EXPECT_EQ(dispatcher_.Events(0x11900E).size(), geteuid() == 0 ? 0u : 1u);
  for (const Row &r : rows) {
    if (geteuid() != 0 && strcmp(r.vm, "others") == 0) continue;
    const std::string path = std::string("../guests/") + r.vm + "/amvmcfg.xml";
    EXPECT_TRUE(log.Has("[AMCMDIPC] Refuse " + path + ": " + r.why)) << log.Text();
    EXPECT_TRUE(log.Has("[AMCMDIPC] could not load vm config from " + path));
  }
}

// Checks the notices that go out to the other modules on an apply. The event lists keep growing
// over the test, so the second apply is seen as entry 1 of two.
TEST_F(CmdConfig, ApplyNotices) {
  const std::string doc =
      "<AmGlobalConfig><XeloSetting feldmarkServers=\"s1\"/><ScanOptionSetting "
      "skipFileSystemTypeListForOnDemandScan=\":nfs\"/></AmGlobalConfig>";
  ASSERT_EQ(Global(doc), 0);
  EXPECT_TRUE(vmscan_.Events(0x232005).empty());  // maxConcurrentScans 0
  auto skip = rthook_.Events(0x319005);
  ASSERT_EQ(skip.size(), 1u);
  // A string of one NUL byte; the length has to be given, because std::string("") would be empty.
  EXPECT_EQ(skip[0].payload, std::string("", 1));
  ASSERT_EQ(Global("<AmGlobalConfig><XeloSetting feldmarkServers=\"s1\"/></AmGlobalConfig>"), 0);
  skip = rthook_.Events(0x319005);
  ASSERT_EQ(skip.size(), 2u);
  // Without the list in the document the notice is still sent, but carries no data.
  EXPECT_EQ(skip[1].data, nullptr);
}
