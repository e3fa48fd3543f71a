// Stored configurations (codes 1 and 2), their secrets, the reload and the
// two applies.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <wx/log.h>
#include <wx/mstream.h>

#include "zda_core/crypto.h"
#include "zorq_agent_version.h"
#include "zorq_cmd_convert.h"
#include "zorq_cmd_handler.h"
#include "zorq_cmd_handler_testing.h"
#include "zorq_event.h"
#include "zorq_file.h"
#include "zorq_file_output.h"
#include "zorq_fileat.h"
#include "zorq_fileat_dir.h"
#include "zorq_healthcheck.h"
#include "zorq_log.h"
#include "zorq_module.h"
#include "zorq_prefix.h"
#include "zorq_wx_quiet.h"

using namespace ZdaPluginAm;

namespace {

// The event calls its destructors through a void * pointer: typed free
// functions go through these.
void free_global_config(void *p) { zorq_event_free_global_config(static_cast<zorq_global_config *>(p)); }
void free_vm_config(void *p) { zorq_event_free_vm_config(static_cast<zorq_vm_config *>(p)); }

pthread_mutex_t g_config_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_reload_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_store_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> g_timeout_epsec{570};
std::atomic<int> g_last_cloud_switch{-1};

const char kPrefix[] = "$crypto$";
const char kGlobalFile[] = "amgblcfg.xml";
// A stored document is what the agent sent: at most the request body limit.
const size_t kStoredFileMax = 64u << 20;

std::string Utf8(const wxString &s) {
  wxScopedCharBuffer b = s.utf8_str();
  return std::string(b.data(), b.length());
}

// A stored document, read without blocking and only when it is a regular
// file, so a FIFO in its place never keeps the reload (and the start-up)
// waiting. False, with a line unless there is none.
// A stored document is applied as root: only root's own file of one name,
// which nobody else may write, is read (a user who may write a VM's
// directory could otherwise put a document of theirs at its name).
bool read_stored(const std::string &path, std::string &text) {
  std::string why;
  struct stat st;
  int fd = zorq_open_for_read(path.c_str(), &st, &why);
  if (fd < 0) {
    if (errno != ENOENT) ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] Refuse %s: %s", path.c_str(), why.c_str());
    return false;
  }
  bool ok = zorq_settings_trusted(st, &why);
  if (ok && st.st_nlink != 1) {
    ok = false;
    why = "the file has more than one name";
  }
  ok = ok && zorq_read_all(fd, st, kStoredFileMax, text, &why);
  close(fd);
  if (!ok) ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] Refuse %s: %s", path.c_str(), why.c_str());
  return ok;
}

// The document's text; false (with a line) when the reader refuses it.
template <class Doc>
bool read_doc(Doc &doc, const char *body, size_t len, const char *what) {
  wxMemoryInputStream in(body ? body : "", body ? len : 0);
  if (doc.FromXML(in) != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] %s is not a readable document: not stored, not applied", what);
    return false;
  }
  return true;
}

void set_timeout_from(const CAmGlobalConfig &doc) {
  g_timeout_epsec = doc.timeoutEpsecScanRequest < 1 ? 570 : doc.timeoutEpsecScanRequest;
}

// The directory of path's last name, held by the walk (relative to the
// working directory, "." and ".." allowed); 0 or the walk's code.
int held_parent(const std::string &path, int *dir, std::string *leaf) {
  return zorq_fileat_open_parent_here(path, dir, leaf);
}

// kind: "global" or "vm", for the failure line.
// Writes data as path through the resolver's one output: a new file made
// O_EXCL under a name of its own in the directory the walk holds, synced,
// then renamed over path. What stands at path is never written into: a
// link, another user's file, a second name, a FIFO refuses the store, and
// path stays as it was. True once the document is in place and its
// directory synced.
bool store_file(const std::string &path, const void *data, size_t len, const char *kind) {
  pthread_mutex_lock(&g_store_mutex);
  ZorqFileatOutput out;
  int rc = out.open(path, zorq_fileat_as_spelled(), 0600);
  const char *p = static_cast<const char *>(data);
  for (size_t done = 0; rc == 0 && done < len;) {
    ssize_t n = write(out.fd(), p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) rc = n < 0 ? -errno : -EIO;
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (rc == 0) rc = out.commit();
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] write am %s cfg (%s) failed: %s", kind, path.c_str(), zorq_fileat_why(rc));
    pthread_mutex_unlock(&g_store_mutex);
    return false;
  }
  // The rename itself lasts once the directory is synced.
  int dir = -1;
  std::string leaf;
  if (held_parent(path, &dir, &leaf) == 0) {
    fsync(dir);
    close(dir);
  }
  pthread_mutex_unlock(&g_store_mutex);
  return true;
}

// The VM's directory under ../guests, made owner-only as the installer
// makes the host's when it is missing; a link or another name there is
// left to the output's walk. False, with a line, when there is none.
bool make_vm_dir(const std::string &id) {
  int guests = -1;
  int rc = zorq_fileat_open_dir_here("../guests", &guests);
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] vm directory ../guests/%s not made: ../guests: %s", id.c_str(),
             zorq_fileat_why(rc));
    return false;
  }
  struct stat st;
  bool ok = fstatat(guests, id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
            (errno == ENOENT && mkdirat(guests, id.c_str(), 0700) == 0) || errno == EEXIST;
  if (!ok)
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] vm directory ../guests/%s not made: %s(%d)", id.c_str(), strerror(errno), errno);
  close(guests);
  return ok;
}

// Every secret of the global document, with its texts.
struct Secret {
  wxString *value;
  bool always;
  const char *enc_fail;
  const char *dec_fail;
  ZdaCore::XMLObject *owner;
};

std::vector<Secret> secrets_of(CAmGlobalConfig &doc) {
  std::vector<Secret> out;
  for (ZdaCore::XMLObject *o : doc.ProxyConfigurations.Children()) {
    auto *p = static_cast<ZdaCore::CProxyConfiguration *>(o);
    out.push_back({&p->password, false, "[AMCMDIPC] encrypting psw failed", "[AMCMDIPC] could not decrypt psw", p});
  }
  out.push_back(
      {&doc.databaseKey, true, "[AMCMDIPC] encrypting dbKey failed", "[AMCMDIPC] could not decrypt dbKey", &doc});
  out.push_back({&doc.fyqHardcodeDeviceKey, true, "[AMCMDIPC] encrypting fyqHardcodeDeviceKey failed",
                 "[AMCMDIPC] could not decrypt fyqHardcodeDeviceKey", &doc});
  out.push_back({&doc.fyqDeviceKey, true, "[AMCMDIPC] encrypting fyqDeviceKey failed",
                 "[AMCMDIPC] could not decrypt fyqDeviceKey", &doc});
  out.push_back({&doc.fyqServerKey, true, "[AMCMDIPC] encrypting fyqServerKey failed",
                 "[AMCMDIPC] could not decrypt fyqServerKey", &doc});
  out.push_back({&doc.agentHardenPassword, false, "[AMCMDIPC] encrypting agentHardenPassword failed",
                 "[AMCMDIPC] could not decrypt agentHardenPassword", &doc});
  out.push_back({&doc.XeloSetting.proxyPasswd, false, "[AMCMDIPC] encrypting proxyPasswd failed",
                 "[AMCMDIPC] could not decrypt proxyPasswd", &doc.XeloSetting});
  return out;
}

bool encrypt_secrets(CAmGlobalConfig &doc) {
  for (Secret &s : secrets_of(doc)) {
    if (!s.always && s.value->empty()) continue;
    wxString stored;
    if (!cmd_encrypt_secret(*s.value, stored)) {
      ZORQ_LOG(ZORQ_LOG_ERR, "%s", s.enc_fail);
      return false;
    }
    *s.value = stored;
    s.owner->SetAttributeNull(s.value, false);
  }
  return true;
}

void decrypt_secrets(CAmGlobalConfig &doc) {
  for (Secret &s : secrets_of(doc)) {
    if (!s.value->StartsWith(kPrefix)) continue;
    wxString plain;
    if (!cmd_decrypt_secret(*s.value, plain)) {
      ZORQ_LOG(ZORQ_LOG_ERR, "%s", s.dec_fail);
      continue;
    }
    *s.value = plain;
    s.owner->SetAttributeNull(s.value, false);
  }
}

// At most 47 characters and the NUL.
void copy_vm_id(ZdAm_VmId &dst, const char *src) {
  size_t n = strnlen(src, sizeof(ZdAm_VmId) - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

void log_send_failure(const char *what, int rc) { ZORQ_LOG(ZORQ_LOG_CRIT, "cmd_handler - %s() failed: %d", what, rc); }

// The agent version file; tests point it elsewhere.
std::string g_version_file_override;
// The version text whose file could not be written: it stands in for the
// file, or every later configuration would ask for an update again.
// Under the configuration mutex.
std::string g_unrecorded_version;

std::string version_file_path() {
  if (!g_version_file_override.empty()) return g_version_file_override;
  return ZORQPrefix::GetInstance()->GetAgentVersionFilePath();
}

// False (with a line naming the path and the error) when the file was not
// written whole.
bool write_version_file(const std::string &path, const std::string &text) {
  // Through root's links only, never waiting on a FIFO in its place.
  std::string why;
  FILE *f = zorq_fopen_for_write_root_links(path.c_str(), "w", &why);
  int e = 0;
  if (!f) {
    e = errno;
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] Refuse agent version file %s: %s", path.c_str(), why.c_str());
  } else {
    if (fwrite(text.data(), 1, text.size(), f) != text.size()) e = errno ? errno : EIO;
    if (fclose(f) != 0 && e == 0) e = errno;
  }
  if (e != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] write agent version file (%s) failed: %s(%d)", path.c_str(), strerror(e), e);
    return false;
  }
  return true;
}

// Step 6: a changed agent version or cloud-scan switch asks for a
// component update. The switch is recorded in every case.
void check_update(const zorq_global_config *rec, int *update_needed) {
  int cloud = rec->xelo_enable ? 1 : 0;
  int last = g_last_cloud_switch.exchange(cloud);
  if (!update_needed) return;
  std::string version;
  AgentVersion::GetInstance()->GetAgentFullVersionString(version);
  std::string path = version_file_path();
  char head[128];
  size_t n = 0;
  bool have = false;
  std::string text;
  if (zorq_read_file_root_links(path.c_str(), sizeof(head), text)) {
    n = text.size();
    memcpy(head, text.data(), n);
    have = true;
  }
  std::string want(version.c_str(), version.size() + 1);  // with its NUL
  size_t cmp = want.size() < sizeof(head) ? want.size() : sizeof(head);
  bool same = have && n >= cmp && memcmp(head, want.data(), cmp) == 0;
  if (!same && g_unrecorded_version == want) same = true;
  if (!same) {
    if (write_version_file(path, want))
      g_unrecorded_version.clear();
    else
      g_unrecorded_version = want;
    *update_needed = 1;
  } else if (cloud != last) {
    *update_needed = 1;
  }
}

// Replaces the stored file; run by an apply once the document converted.
// True when the document is stored.
typedef std::function<bool()> StoreStep;
int am_set_global_config(CAmGlobalConfig &config, int *update_needed, int from_agent, const StoreStep *store);
int am_set_vm_config(ZdAm_VmId &vm, CAmVmConfig &config, int from_agent, const StoreStep *store);

}  // namespace

bool cmd_encrypt_secret(const wxString &plain, wxString &stored) {
  std::string bytes = Utf8(plain);
  std::vector<char> buf(bytes.begin(), bytes.end());
  wxMemoryOutputStream out;
  if (!ZdaCore::Crypt_SymmKeyOp_and_Cleanse(true, false, 2, buf.empty() ? nullptr : buf.data(), buf.size(), out))
    return false;
  size_t len = out.GetLength();
  std::vector<char> enc(len ? len : 1);
  if (len) out.CopyTo(enc.data(), len);
  stored = wxString(kPrefix) + ZdaCore::toHexString(enc.data(), len, false);
  return true;
}

bool cmd_decrypt_secret(const wxString &stored, wxString &plain) {
  if (!stored.StartsWith(kPrefix)) return false;
  wxMemoryBuffer bytes;
  if (!ZdaCore::fromHexString(stored.Mid(strlen(kPrefix)), bytes)) return false;
  wxMemoryInputStream in(bytes.GetData(), bytes.GetDataLen());
  wxMemoryOutputStream out;
  if (!ZdaCore::Crypt_SymmKeyOp(false, false, 2, in, out)) return false;
  size_t len = out.GetLength();
  std::string text(len, '\0');
  if (len) out.CopyTo(&text[0], len);
  plain = wxString::FromUTF8(text.data(), text.size());
  return len == 0 || !plain.empty();
}

int cmd_timeout_epsec_scan_request() { return g_timeout_epsec.load(); }

int cmd_body_too_large(int code, unsigned long len) {
  ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] request body of %lu bytes refused: larger than 64 MiB", len);
  if (code == 1 || code == 2)
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] %s is not a readable document: not stored, not applied",
             code == 1 ? "global configuration" : "vm configuration");
  return -1;
}

void CmdHandlerTesting::SetAgentVersionFile(const char *path) {
  pthread_mutex_lock(&g_config_mutex);
  g_version_file_override = path ? path : "";
  g_unrecorded_version.clear();
  pthread_mutex_unlock(&g_config_mutex);
}

int cmd_set_global_config(const char *body, size_t len, wxOutputStream *text) {
  // The stored form is made first (the secrets encrypted), but it replaces
  // the stored file only once the document has converted: a refused
  // document must not cost the next start its last good configuration.
  std::vector<char> stored;
  bool storable = false;
  {
    CAmGlobalConfig first;
    if (!read_doc(first, body, len, "global configuration")) return -1;
    if (encrypt_secrets(first)) {
      wxMemoryOutputStream out;
      first.ToXML(out, 0, false);
      size_t n = out.GetLength();
      stored.resize(n);
      if (n) out.CopyTo(stored.data(), n);
      storable = true;
    }
  }
  CAmGlobalConfig second;
  read_doc(second, body, len, "global configuration");
  int update_needed = 0;
  bool reached = false;
  bool done = false;
  StoreStep store = [&] {
    reached = true;
    done = storable && store_file(kGlobalFile, stored.data(), stored.size(), "global");
    return done;
  };
  int rc = am_set_global_config(second, &update_needed, 1, &store);
  if (!reached) ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] global configuration not applied: %s kept as it was", kGlobalFile);
  // Success is answered only for what the next start finds again.
  if (reached && !done && rc == 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] global configuration applied but not stored: answered as failed");
    rc = -1;
  }
  if (update_needed == 1 && text) {
    static const char kUpdate[] = "UpdateComponent";
    text->Write(kUpdate, sizeof(kUpdate) - 1);
  }
  set_timeout_from(second);
  return rc;
}

int cmd_set_vm_config(const char *vm, const char *body, size_t len) {
  std::string id(vm ? vm : "");
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] vm id '%s' refused", id.c_str());
    return -1;
  }
  CAmVmConfig tree;
  if (!read_doc(tree, body, len, "vm configuration")) return -1;
  std::string path = "../guests/" + id + "/amvmcfg.xml";
  bool reached = false;
  bool done = false;
  // As for the global document: stored once it has converted, in the VM's
  // directory, made when missing.
  StoreStep store = [&] {
    reached = true;
    if (path.size() > 511)
      ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] write am vm cfg (%s) failed: the name is longer than 511", path.c_str());
    else
      done = make_vm_dir(id) && store_file(path, body, len, "vm");
    return done;
  };
  ZdAm_VmId vm_id;
  copy_vm_id(vm_id, id.c_str());
  int rc = am_set_vm_config(vm_id, tree, 1, &store);
  if (!reached) ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] vm configuration not applied: %s kept as it was", path.c_str());
  if (reached && !done && rc == 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] vm configuration applied but not stored: answered as failed");
    rc = -1;
  }
  return rc;
}

int am_set_global_config(CAmGlobalConfig &config, int *update_needed, int from_agent) {
  return am_set_global_config(config, update_needed, from_agent, nullptr);
}

int am_set_vm_config(ZdAm_VmId &vm, CAmVmConfig &config, int from_agent) {
  return am_set_vm_config(vm, config, from_agent, nullptr);
}

namespace {

// The configuration lock. While the gate is shut (the daemon stopping or
// restarting) a document waits for it at most a second and is then not
// stored: the stop waits for this thread, and each document ahead of it
// may be storing, synced, in turn.
bool lock_config(bool open, const char *what) {
  if (open) {
    pthread_mutex_lock(&g_config_mutex);
    return true;
  }
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 1;
  int rc;
  while ((rc = pthread_mutex_timedlock(&g_config_mutex, &until)) == EINTR) {
  }
  if (rc == 0) return true;
  ZORQ_LOG(ZORQ_LOG_WARN, "cmd_handler - %s not stored: the daemon is stopping", what);
  return false;
}

int am_set_global_config(CAmGlobalConfig &config, int *update_needed, int from_agent, const StoreStep *store) {
  // A refused gate (the daemon stopping or restarting) still stores what
  // the agent sent, so the next start applies it; it applies nothing.
  bool open = should_execute_ipc_command("am_set_global_config");
  if (!open && !store) return -1;
  // The conversion writes the list files and module-wide values: it runs
  // under the configuration mutex too.
  if (!lock_config(open, "global configuration")) return -1;
  int changed = 0;
  bool lists = true;
  zorq_global_config *rec = convert_global_config(config, from_agent, &changed, &lists);
  if (!rec) {
    pthread_mutex_unlock(&g_config_mutex);
    return -1;
  }
  // Before a thread-pool change: the restarted daemon reads the new mode
  // from the stored file.
  bool stored = store && (*store)();
  if (!open) {
    pthread_mutex_unlock(&g_config_mutex);
    zorq_event_free_global_config(rec);
    if (stored) ZORQ_LOG(ZORQ_LOG_WARN, "cmd_handler - global configuration stored for the next start, not applied");
    return -1;
  }
  if (zorq_thread_pool_mode_changed(rec->thread_pool_mode)) {
    pthread_mutex_unlock(&g_config_mutex);
    // A restart that would not find the new mode would come back to it.
    if (store && !stored) {
      ZORQ_LOG(ZORQ_LOG_ERR, "cmd_handler - thread pool mode change not stored: no restart");
      zorq_event_free_global_config(rec);
      return -1;
    }
    ZORQ_LOG(ZORQ_LOG_CRIT, "cmd_handler - Thread pool mode changed from %u to %u",
             static_cast<unsigned>(zorq_thread_pool_mode), static_cast<unsigned>(rec->thread_pool_mode));
    int rc = zorq_send_no_payload(ZORQ_MODULE_ID_MAIN, ZORQ_MODULE_ID_CMD_HANDLER,
                                  ZORQ_EVENT_MAIN_THREAD_POOL_MODE_CHANGE, 0, false);
    if (rc == 0)
      ZORQ_LOG(ZORQ_LOG_CRIT, "cmd_handler - send event for thread pool mode change successfully");
    else
      ZORQ_LOG(ZORQ_LOG_ERR, "cmd_handler - create event for thread pool mode change failed");
    zorq_event_free_global_config(rec);
    return 0;
  }
  AgentVersion::GetInstance()->SetAgentVersion(rec->agent_version ? rec->agent_version : "");
  check_update(rec, update_needed);
  if (changed) am_update_pattern();
  std::vector<std::string> features;
  get_active_features(config.Features, features);
  ModuleMgr::GetInstance()->ReactToActiveFeatures(features);
  if (rec->max_concurrent_scans != 0) {
    auto *n = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    int rc = -1;
    if (n) {
      *n = static_cast<uint32_t>(rec->max_concurrent_scans);
      rc = zorq_send_owned_payload(ZORQ_MODULE_ID_VMSCAN, ZORQ_MODULE_ID_CMD_HANDLER, 0x232005, 0, n, sizeof(*n), free,
                                   true);
    }
    if (rc != 0) log_send_failure("notify_num_workers", rc);
  } else {
    ZORQ_LOG(ZORQ_LOG_INFO, "cmd_handler - %s() num_worker is zero. SKIP!", "notify_num_workers");
  }
  int rc = zorq_send_owned_payload(ZORQ_MODULE_ID_DISPATCHER_CMD, ZORQ_MODULE_ID_CMD_HANDLER,
                                   ZORQ_EVENT_DISPATCHER_GLOBAL_CONFIG, 0, rec, sizeof(*rec), free_global_config, true);
  if (rc != 0) log_send_failure("am_set_global_config", rc);

  const CAmScanOptionSetting &so = config.ScanOptionSetting;
  if (so.AttributeWasParsed(&so.skipFileSystemTypeListForOnDemandScan)) {
    std::string v = Utf8(so.skipFileSystemTypeListForOnDemandScan);
    if (v.empty() || v[0] == ':') v.clear();
    ZORQ_LOG(ZORQ_LOG_DEBUG, "SkipODSFileSystemType is '%s'", v.c_str());
    char *copy = strdup(v.c_str());
    rc = copy ? zorq_send_owned_payload(ZORQ_MODULE_ID_RTHOOK, ZORQ_MODULE_ID_CMD_HANDLER, 0x319005, 0, copy,
                                        v.size() + 1, free, true)
              : -1;
  } else {
    ZORQ_LOG(ZORQ_LOG_DEBUG, "No SkipODSFileSystemType attribute");
    rc = zorq_send_no_payload(ZORQ_MODULE_ID_RTHOOK, ZORQ_MODULE_ID_CMD_HANDLER, 0x319005, 0, true);
  }
  if (rc != 0) log_send_failure("notify_skip_ODS_file_system", rc);
  pthread_mutex_unlock(&g_config_mutex);
  DoHealthCheck();
  ZORQ_LOG(ZORQ_LOG_CRIT, "cmd_handler - %s()", "am_set_global_config");
  // The agent's command hears of lists that are not as it sent them.
  if (store && !lists) {
    ZORQ_LOG(ZORQ_LOG_ERR,
             "[AMCMDIPC] global configuration applied, suspicious-object lists not written: answered as failed");
    return -1;
  }
  return 0;
}

int am_set_vm_config(ZdAm_VmId &vm, CAmVmConfig &config, int from_agent, const StoreStep *store) {
  // As for the global document: stored, not applied, when the gate refuses.
  bool open = should_execute_ipc_command("am_set_vm_config");
  if (!open && !store) return -1;
  zorq_log_set_uuid(vm);
  if (!lock_config(open, "vm configuration")) return -1;
  zorq_vm_config *rec = convert_vm_config(vm, config, from_agent);
  if (!rec) {
    pthread_mutex_unlock(&g_config_mutex);
    return -1;
  }
  bool stored = store && (*store)();
  if (!open) {
    pthread_mutex_unlock(&g_config_mutex);
    zorq_event_free_vm_config(rec);
    if (stored)
      ZORQ_LOG(ZORQ_LOG_WARN, "cmd_handler - vm configuration of '%s' stored for the next start, not applied", vm);
    return -1;
  }
  auto *notice = static_cast<zorq_sap_config_notice *>(calloc(1, sizeof(zorq_sap_config_notice)));
  std::string exclusion;
  if (!notice) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "cmd_handler - %s() No enough memory", "notify_sap_config");
  } else {
    const CAmFileHashSetting &fh = config.FileHashSetting;
    notice->flags =
        static_cast<uint8_t>((fh.fileHashCalculationEnabled ? 0x80 : 0) | (fh.fileHashTypeMD5Enabled ? 0x40 : 0) |
                             (fh.fileHashTypeSHA1Enabled ? 0x20 : 0) | (fh.fileHashTypeSHA256Enabled ? 0x10 : 0));
    notice->size_limit_mb = static_cast<uint32_t>(fh.maxFileHashFileSizeMB);
    notice->exclusion_on = config.OrlxRuleSetting.ruleExclusionEnabled ? 1 : 0;
    wxScopedCharBuffer mb = config.OrlxRuleSetting.ruleExclusion.mb_str();
    exclusion = mb.data() ? std::string(mb.data(), mb.length()) : std::string();
    notice->exclusion = exclusion.c_str();
    int rc = zorq_send_owned_payload(ZORQ_MODULE_ID_SAP, ZORQ_MODULE_ID_CMD_HANDLER, 0x564003, 0, notice,
                                     sizeof(*notice), free, true);
    if (rc == ZORQ_SEND_NO_EVENT)
      ZORQ_LOG(ZORQ_LOG_CRIT, "cmd_handler - %s() zorq_event_alloc() failed", "notify_sap_config");
    else if (rc != ZORQ_SEND_OK)
      log_send_failure("notify_sap_config", rc);
  }
  int rc = zorq_send_owned_payload(ZORQ_MODULE_ID_DISPATCHER_CMD, ZORQ_MODULE_ID_CMD_HANDLER,
                                   ZORQ_EVENT_DISPATCHER_VM_CONFIG, 0, rec, sizeof(*rec), free_vm_config, true);
  pthread_mutex_unlock(&g_config_mutex);
  if (rc != 0) return -1;
  DoHealthCheck();
  ZORQ_LOG(ZORQ_LOG_INFO, "cmd_handler - %s('%s')", "am_set_vm_config", vm);
  return 0;
}

}  // namespace

int zdam_reload() {
  pthread_mutex_lock(&g_reload_mutex);
  ZorqWxQuiet quiet;
  {
    CAmGlobalConfig doc;
    bool ok = false;
    std::string text;
    if (read_stored(kGlobalFile, text)) {
      wxMemoryInputStream in(text.data(), text.size());
      ok = doc.FromXML(in) == 0;
    }
    if (!ok) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] could not load global config");
    } else {
      decrypt_secrets(doc);
      am_set_global_config(doc, nullptr, 0);
      set_timeout_from(doc);
    }
  }
  // The VMs' directories, listed and looked at from the directory held.
  int guests = -1;
  std::vector<std::string> names;
  if (zorq_fileat_open_dir_here("../guests", &guests) == 0 && zorq_fileat_list(guests, &names) == 0) {
    for (const std::string &name : names) {
      if (name[0] == '.') continue;
      // A link is left to the walk of the read, which follows it only
      // under its rule.
      struct stat st;
      if (fstatat(guests, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)))
        continue;
      std::string path = "../guests/" + name + "/amvmcfg.xml";
      CAmVmConfig tree;
      bool ok = false;
      std::string text;
      if (read_stored(path, text)) {
        wxMemoryInputStream in(text.data(), text.size());
        ok = tree.FromXML(in) == 0;
      }
      if (!ok) {
        ZORQ_LOG(ZORQ_LOG_ERR, "[AMCMDIPC] could not load vm config from %s", path.c_str());
        continue;
      }
      ZdAm_VmId vm;
      copy_vm_id(vm, name.c_str());
      am_set_vm_config(vm, tree, 0);
    }
  }
  if (guests >= 0) close(guests);
  pthread_mutex_unlock(&g_reload_mutex);
  return 0;
}
