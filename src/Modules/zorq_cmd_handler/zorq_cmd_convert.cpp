// The agent's global and VM documents into zorq_global_config and
// zorq_vm_config records; the scan cache gets its limits, policies and
// per-VM keys on the way.
#include "zorq_cmd_convert.h"
#include "zorq_cmd_brisel.h"
#include "zorq_cmd_convert_testing.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "scancache.h"
#include "zorq_event.h"
#include "zorq_log.h"

using namespace ZdaPluginAm;

namespace {

// Actions are stored both as 8-bit and as 16-bit values. kNone is 255 so that it fits a byte and
// can also serve as a memset fill for the per-type tables.
const int kNone = 255, kPass = 25, kDelete = 4, kQuarantine = 2, kClean = 3, kDeny = 0;

// The channel time-out in force. convert_global_config replaces it only with values of 1 or more,
// so a refused value leaves the previous one here.
int g_ipc_conn_timeout = 600;
// 0 means no override. Any other value takes precedence over the document's time-out at the next
// global conversion.
int g_custom_ipc_conn_timeout = 0;
// Written by convert_global_config and read by convert_am_config, so a VM document is converted
// under the label of the latest global one. The reload therefore has to run the global document
// first.
std::string g_cpu_label = "UL";

// Encodes code point by code point, so the result is well-formed UTF-8 for any input. Example:
// U+20AC takes the three-byte branch and gives E2 82 AC. A NUL inside the text is kept here but
// ends the copy wherever the result goes through c_str().
std::string Utf8(const wxString &s) {
  std::string out;
  out.reserve(s.length());
  for (wxString::const_iterator it = s.begin(); it != s.end(); ++it) {
    uint32_t c = static_cast<uint32_t>((*it).GetValue());
    // Surrogates and values above 0x10FFFF have no UTF-8 form; the replacement character stands in
    // for them, which also keeps the last branch within four bytes.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A copy of a text attribute, NULL when the document lacks it. false when
// the copy could not be made.
bool CopyText(const ZdaCore::XMLObject &o, const wxString &member, char **field) {
  *field = nullptr;
  // Absent and empty stay distinct: a missing attribute leaves NULL and succeeds, an empty one
  // gives an allocated "". The field is overwritten without being freed, so it must not own a text
  // on entry.
  if (!o.AttributeWasParsed(&member)) return true;
  *field = strdup(Utf8(member).c_str());
  return *field != nullptr;
}

// Unlike CopyText this makes no presence test: an empty text still yields an allocated "". The old
// value of the field is not freed.
bool CopyUtf8(const std::string &s, char **field) {
  *field = strdup(s.c_str());
  return *field != nullptr;
}

// Actions after which no second one is tried. kPass, kClean and kNone are not among them.
bool IsStop(int a) { return a == kQuarantine || a == kDelete || a == kDeny; }

// The second action that goes with a first one: quarantine after clean,
// none after an action that ends the file, else `keep`.
uint8_t SecondFor(int first, uint8_t keep) {
  if (first == kClean) return kQuarantine;
  if (IsStop(first)) return kNone;
  // Reached for kPass and kNone, among others: the caller's present second action stands.
  return keep;
}

}  // namespace

int zorq_ipc_conn_timeout_get() { return g_ipc_conn_timeout; }
// Resets only the value in force. A custom time-out stays set and wins again at the next global
// conversion.
void zorq_ipc_conn_timeout_reset() { g_ipc_conn_timeout = 600; }
void zorq_custom_ipc_conn_timeout_set(int seconds) { g_custom_ipc_conn_timeout = seconds; }
std::string zorq_cpu_label_get() { return g_cpu_label; }
void zorq_cpu_label_reset() { g_cpu_label = "UL"; }

// ---- lookups ----

ZdaCore::XMLObject *find_idobject(const ZdaCore::XMLObjectList &list, int id) {
  // Children that carry no id are skipped by the cast, and with duplicate ids the first in
  // document order wins. The result points into the list, so it must not outlive the document.
  for (ZdaCore::XMLObject *o : list.Children()) {
    ZdaCore::CIdObject *i = dynamic_cast<ZdaCore::CIdObject *>(o);
    if (i && i->id == id) return o;
  }
  return nullptr;
}

// Gives the position among all children, not just those with an id, so that it can be used with
// at() and with am_configs. -1 means the id is unknown.
int get_idobject_index(const ZdaCore::XMLObjectList &list, int id) {
  int ix = 0;
  for (ZdaCore::XMLObject *o : list.Children()) {
    ZdaCore::CIdObject *i = dynamic_cast<ZdaCore::CIdObject *>(o);
    if (i && i->id == id) return ix;
    // Also counts a child that failed the cast; skipping it would shift each later position.
    ++ix;
  }
  return -1;
}

// Counts the same children as get_idobject_index walks, so a position found there is always below
// this count.
int count_idobject(const ZdaCore::XMLObjectList &list) { return static_cast<int>(list.Children().size()); }

bool find_items(const ZdaCore::XMLObjectList &list, int id, std::string *items) {
  ZdaCore::CIdNameItemsObject *o = dynamic_cast<ZdaCore::CIdNameItemsObject *>(find_idobject(list, id));
  // An unknown id and an element of another type both end here, with *items untouched. A known
  // element with an empty text is a success.
  if (!o) return false;
  *items = Utf8(o->items);
  return true;
}

bool find_dir_items(const CAmScanDirectoryLists &list, int id, std::string *items) {
  CAmScanDirectoryList *o = dynamic_cast<CAmScanDirectoryList *>(find_idobject(list, id));
  if (!o) return false;
  *items = Utf8(o->items);
  return true;
}

// The text holds one character per hour; convert_am_assignment reads at most 168 of them, which is
// 7 days of 24 hours.
bool get_hour_of_week(const ZdaCore::CSchedules &schedules, int id, std::string *hours) {
  return find_items(schedules, id, hours);
}

// Appends to names without clearing it, and takes only features whose state is exactly 1. The mask
// in the record and the module manager's list both come from here, so they agree.
void get_active_features(const ZdaCore::CFeatures &features, std::vector<std::string> &names) {
  for (ZdaCore::XMLObject *o : features.Children()) {
    ZdaCore::CFeature *f = static_cast<ZdaCore::CFeature *>(o);
    if (f->state == 1) names.push_back(Utf8(f->name));
  }
}

// ---- global configuration ----

int parse_xelo_servers(zorq_global_config *record, const char *text) {
  // No text is a success that leaves the record's present list as it is; it does not empty it.
  if (!text || !*text) return 0;
  // Example: "a,b," gives two entries, "a" and "b", while "a,,b" gives three, the middle one
  // empty. Blanks around a name are kept.
  std::vector<std::string> parts;
  const char *p = text;
  while (true) {
    const char *comma = strchr(p, ',');
    if (!comma) {
      parts.emplace_back(p);
      break;
    }
    parts.emplace_back(p, static_cast<size_t>(comma - p));
    p = comma + 1;
    if (!*p) break;  // a comma at the end opens no entry
  }
  // The extra zeroed slot leaves the array NULL-terminated. The new array is completed before the
  // old one is touched, so a failed allocation leaves the record unchanged.
  char **a = static_cast<char **>(calloc(parts.size() + 1, sizeof(char *)));
  if (!a) return -1;
  for (size_t i = 0; i < parts.size(); ++i) {
    a[i] = strdup(parts[i].c_str());
    if (!a[i]) {
      // Only the entries before i were made; they go together with the array.
      for (size_t j = 0; j < i; ++j) free(a[j]);
      free(a);
      return -1;
    }
  }
  // Whatever the record held before goes.
  if (record->xelo_servers) {
    // Relies on n_xelo_server matching the array it describes, which is why both are replaced
    // together below.
    for (int32_t i = 0; i < record->n_xelo_server; ++i) free(record->xelo_servers[i]);
    free(record->xelo_servers);
  }
  record->xelo_servers = a;
  record->n_xelo_server = static_cast<int32_t>(parts.size());
  return 0;
}

namespace {

// The proxy entry of `id` into `p`; 0 is no proxy. false on a failed copy.
bool LookupProxy(CAmGlobalConfig &doc, int id, zorq_proxy_config *p, bool zdm) {
  if (id == 0) return true;
  ZdaCore::CProxyConfiguration *e =
      static_cast<ZdaCore::CProxyConfiguration *>(find_idobject(doc.ProxyConfigurations, id));
  // An id that matches no entry is logged but is no failure: p stays as the caller passed it, so
  // the proxy remains off and the conversion goes on.
  if (!e) {
    if (zdm)
      ZORQ_LOG(ZORQ_LOG_ERR, "ERROR %s() invalid ZDM proxy setting", "convert_global_config");
    else
      ZORQ_LOG(ZORQ_LOG_ERR, "ERROR %s() invalid proxy setting", "convert_global_config");
    return true;
  }
  p->enabled = 1;
  p->port = e->port;
  p->type = e->type;
  // On false, p may already hold some of its texts; releasing them is left to the caller.
  if (!CopyUtf8(Utf8(e->host), &p->host)) return false;
  // The password is copied only along with a user name; a password without a user is ignored and
  // authentication stays off.
  if (!e->user.empty()) {
    p->auth = 1;
    if (!CopyUtf8(Utf8(e->user), &p->user) || !CopyUtf8(Utf8(e->password), &p->password)) return false;
  }
  return true;
}

// The match is exact and case-sensitive. An unknown name gives 0, which changes nothing when it is
// or-ed into the mask.
uint64_t FeatureMask(const std::string &name) {
  static const struct {
    const char *name;
    uint64_t mask;
  } kFeatures[] = {{"AC", ZORQ_FEATURE_AC},   {"AM", ZORQ_FEATURE_AM},        {"DPI", ZORQ_FEATURE_DPI},
                   {"FW", ZORQ_FEATURE_FW},   {"ICAP", ZORQ_FEATURE_ICAP},    {"IM", ZORQ_FEATURE_IM},
                   {"LI", ZORQ_FEATURE_LI},   {"RELAY", ZORQ_FEATURE_RELAY},  {"SAP", ZORQ_FEATURE_SAP},
                   {"DVQ", ZORQ_FEATURE_DVQ}, {"SENSOR", ZORQ_FEATURE_SENSOR}};
  for (const auto &f : kFeatures)
    if (name == f.name) return f.mask;
  return 0;
}

// Lets each early return below free the half-filled record; only release() at the end hands it
// over.
struct GlobalFree {
  void operator()(zorq_global_config *c) const { zorq_event_free_global_config(c); }
};

}  // namespace

// Returns a record the caller must free or send, or NULL when a copy fails or no scan server is
// given. The cache limits, the list files, the time-out and the CPU label are changed on the way,
// and a later failure does not undo them. lists_written may be NULL.
zorq_global_config *convert_global_config(CAmGlobalConfig &doc, int from_agent, int *changed, bool *lists_written) {
  std::unique_ptr<zorq_global_config, GlobalFree> g(zorq_event_new_global_config(0));
  if (!g) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "zorq_event_new_global_config() failed\n");
    return nullptr;
  }
  zorq_global_config *c = g.get();
  c->from_agent = from_agent;
  // After the first failed copy the && chain skips the remaining ones, so a single test further
  // down covers the whole group.
  bool ok = true;
  c->agent_hardening = doc.agentHardening;
  ok = ok && CopyText(doc, doc.agentHardenPassword, &c->agent_harden_password);
  ok = ok && CopyText(doc, doc.zdmGUID, &c->zdm_guid) && CopyText(doc, doc.agentGUID, &c->agent_guid);
  ok = ok && CopyText(doc, doc.databaseKey, &c->database_key) && CopyText(doc, doc.agentVersion, &c->agent_version);
  ok = ok && CopyText(doc, doc.hostGuid, &c->host_guid) && CopyText(doc, doc.hostName, &c->host_name);
  c->host_id = doc.hostId;
  ok = ok && CopyText(doc, doc.tenantGuid, &c->tenant_guid) && CopyText(doc, doc.tenantName, &c->tenant_name);
  c->tenant_id = doc.tenantId;
  ok = ok && CopyText(doc, doc.companyId, &c->company_id);
  if (!ok) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "strdup() failed\n");
    return nullptr;
  }

  CAmXELOSetting &x = doc.XeloSetting;
  c->global_server_enable = x.useGlobalScanServer;
  c->xelo_enable = x.feldmarkEnabled;
  if (x.useGlobalScanServer && !x.globalScanServer.empty()) {
    c->xelo_global_server = strdup(Utf8(x.globalScanServer).c_str());
    if (!c->xelo_global_server) {
      ZORQ_LOG(ZORQ_LOG_CRIT, "strdup() xelo_global_server failed\n");
      return nullptr;
    }
  }
  // Presence decides, not content: an empty attribute is accepted and gives no servers. Only a
  // missing one, without the global server switched on, refuses the document, and that happens
  // before the cache or the list files are touched.
  if (x.AttributeWasParsed(&x.feldmarkServers)) {
    int rc = parse_xelo_servers(c, Utf8(x.feldmarkServers).c_str());
    if (rc != 0) {
      ZORQ_LOG(ZORQ_LOG_CRIT, "convert_xelo_servers() failed: %d\n", rc);
      return nullptr;
    }
  } else if (c->global_server_enable != 1) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "invalid global_config: no feldmark servers\n");
    return nullptr;
  }
  {
    // Filled separately because the record has flat fields for this proxy. Until they are assigned
    // below, the record does not own the texts, so the failure path has to free p itself.
    zorq_proxy_config p = {};
    if (!LookupProxy(doc, x.feldmarkProxyIDForGlobal, &p, false)) {
      zorq_event_free_proxy_config(&p);
      ZORQ_LOG(ZORQ_LOG_CRIT, "strdup() failed\n");
      return nullptr;
    }
    c->proxy_enable = p.enabled;
    c->proxy_port = p.port;
    // The pointers move into the record without a copy. From here on p must not be freed, or the
    // record would hold dangling texts.
    c->proxy_addr = p.host;
    c->proxy_auth_enable = p.auth;
    c->proxy_auth_user = p.user;
    c->proxy_auth_pass = p.password;
  }

  CAmQuarantineSetting &q = doc.QuarantineSetting;
  c->max_quarantined_space_mb = q.maxQuarantinedSpaceMB;
  c->max_guest_quarantined_space_mb = q.maxGuestQuarantinedSpaceMB;
  c->max_quarantined_file_size_b = q.maxQuarantinedFileSizeBytes;
  c->enable_auto_purge_quarantined_folder = q.enableAutoPurgeQuarantinedFolder;
  CAmScanLimitationSetting &l = doc.ScanLimitationSetting;
  c->max_file_scan_size_mb = static_cast<uint32_t>(l.maxFileScanSize);
  c->multi_thread_scan = l.multiThreadScan;
  c->multi_thread_scan_count = l.multiThreadScanCount;
  CAmScanCacheSetting &sc = doc.ScanCacheSettings;
  scancache_config_s limits = {static_cast<uint32_t>(sc.maxEntriesIM), static_cast<uint32_t>(sc.maxEntriesAM),
                               static_cast<uint32_t>(sc.maxEntriesAMRT)};
  // Takes effect at once, even if a later step refuses the document.
  scancache_cfg(&limits);
  c->max_concurrent_scans = sc.maxConcurrentScans;
  c->disable_verify_peer = x.disableVerifyPeer;
  c->sap_feature_on = doc.sapFeatureOn;

  // A failure here does not stop the conversion. It is reported through lists_written, and
  // am_set_global_config then applies the rest but answers an agent's command with -1.
  bool written = convert_brisel_list_config(doc, changed);
  if (lists_written) *lists_written = written;

  // The record has no field for the core notification element's four flags:
  // the four words at 184 to 196 hold the engine-extension settings (below).
  c->wildcard_exclusion_enabled = doc.enableWildcardExclusion;
  // This proxy lives inside the record, so texts left by a failed copy stay with it and are
  // handled by the record's deleter.
  if (!LookupProxy(doc, doc.zdmProxyIDForGlobal, &c->zdm_proxy, true)) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "strdup() failed\n");
    return nullptr;
  }
  if (!CopyText(doc, doc.vantorServer, &c->vantor_server) ||
      !LookupProxy(doc, doc.vantorProxyIDForGlobal, &c->vantor_proxy, false)) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "strdup() failed\n");
    return nullptr;
  }
  std::vector<std::string> features;
  get_active_features(doc.Features, features);
  for (const std::string &f : features) c->enabled_features |= FeatureMask(f);

  // The engine-extension settings, in the order of their element.
  CAmNqapiXSetting &nx = doc.NqapiXSetting;
  c->nqapix_scan_enabled = nx.scanEnabled;
  c->nqapix_assessment_mode = nx.enableNqapixAssessmentMode;
  c->white_parent_process_enabled = nx.whiteParentProcessEnabled;
  c->fetch_pattern_with_new_xuid = nx.fetchPatternWithNewXuid;

  c->write_deferred_scan = doc.ScanOptionSetting.enableWriteDeferredScan;
  c->im_realtime = doc.enableImRealtime;
  c->container_file_on_access_scan = doc.enableContainerFileOnAccessScan;

  // A time-out below 1 would count every command thread as hung: keep the
  // one in force.
  int timeout = g_custom_ipc_conn_timeout != 0 ? g_custom_ipc_conn_timeout : doc.timeoutZdamCommandChannel;
  // Example: an override of 30 with 900 in the document gives 30. A negative override is still
  // chosen over the document, fails this test and leaves the old value in force.
  if (timeout >= 1)
    g_ipc_conn_timeout = timeout;
  else
    ZORQ_LOG(ZORQ_LOG_WARN, "Command channel time-out %d ignored, keeping %d", timeout, g_ipc_conn_timeout);

  // An unknown mode becomes 0, and it is this replaced value that am_set_global_config compares
  // with the running mode when it decides about a restart.
  c->thread_pool_mode = zorq_thread_pool_mode_valid(doc.threadPoolMode) ? doc.threadPoolMode : 0;
  c->driver_fallback = doc.enableDriverFallback;
  c->pattern_ring_paused = doc.patternRingPaused;
  // Here an unknown mode becomes -1, not 0, so it stays distinct from a mode of 0.
  c->event_source_mode = zorq_event_source_mode_valid(doc.eventSourceMode) ? doc.eventSourceMode : -1;
  // The chain can start afresh because any earlier failure has already returned.
  ok = CopyText(doc, doc.fyqHostGUID, &c->fyq_host_guid) && CopyText(doc, doc.fyqTenantGUID, &c->fyq_tenant_guid) &&
       CopyText(doc, doc.fyqInvUrl, &c->fyq_inv_url) &&
       CopyText(doc, doc.fyqHardcodeDeviceKey, &c->fyq_hardcode_device_key) &&
       CopyText(doc, doc.fyqDeviceKey, &c->fyq_device_key) && CopyText(doc, doc.fyqBackendUrl, &c->fyq_backend_url) &&
       CopyText(doc, doc.fyqDeviceID, &c->fyq_device_id) && CopyText(doc, doc.fyqServerKey, &c->fyq_server_key);
  CFastTrackSetting &ft = doc.FastTrackSetting;
  ok = ok && CopyText(ft, ft.status, &c->fast_track_status);
  c->fast_track_duration = ft.durationSecond;
  c->fast_track_upload_interval = ft.uploadIntervalSecond;
  c->fast_track_start_time = ft.startTime;
  if (!ok) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "strdup() failed\n");
    return nullptr;
  }

  // Only the presence of the attribute matters; the text itself is not checked against the known
  // labels.
  if (doc.AttributeWasParsed(&doc.cpuUsage)) {
    std::string label = Utf8(doc.cpuUsage);
    if (!CopyUtf8(label, &c->cpu_usage)) {
      ZORQ_LOG(ZORQ_LOG_CRIT, "strdup() failed\n");
      return nullptr;
    }
    // Set only after the copy succeeded, so the shared label does not change when that copy fails.
    g_cpu_label = label;
    // "EL" gives 3 and "L" gives 2; any other text gives 1, although the record and the shared
    // label keep the text as sent.
    c->cpu_label_code = label == "EL" ? 3 : label == "L" ? 2 : 1;
  } else {
    // Without the attribute the label goes back to its default instead of keeping the one from the
    // previous document.
    g_cpu_label = "UL";
    c->cpu_label_code = 1;
  }
  ZORQ_LOG(ZORQ_LOG_DEBUG, "copy global cpu usage to cpuLabel = %s ", g_cpu_label.c_str());

  CAmScanOptionSetting &so = doc.ScanOptionSetting;
  ok = CopyText(so, so.skipFileSystemTypeListForRTScan, &c->skip_fs_types_rt);
  c->fyq_is_spc = doc.fyqIsSPC;
  ok = ok && CopyText(doc, doc.sysRootCA, &c->sys_root_ca);
  if (!ok) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "strdup() failed\n");
    return nullptr;
  }
  c->hyper_sensitive_mode_enabled = doc.HyperSensitiveModeSetting.hyperSensitiveModeEnabled;
  c->suspicious_trigger_type = doc.HyperSensitiveModeSetting.suspiciousTriggerType;
  return g.release();
}

// ---- scan configurations ----

namespace {

struct AmFree {
  void operator()(zorq_am_config *c) const { zorq_event_free_am_config(c); }
};

// The items of the list element `id` into *field (left NULL for an unknown
// id). false on a failed copy.
bool ListItems(const ZdaCore::XMLObjectList &list, int id, char **field) {
  std::string items;
  // An id with no list is no error: the field keeps what it held and the conversion goes on.
  if (!find_items(list, id, &items)) return true;
  // Frees what the field already owns, so filling it a second time does not leak.
  free(*field);
  *field = strdup(items.c_str());
  return *field != nullptr;
}

// Selects which warning Level writes; kNoLog makes the fallback silent.
enum LevelLog { kNoLog, kOrlxLog, kDetectionLog, kPreventionLog };

// Both ends are inclusive, and a value outside falls to the default, not to the nearer end: with 1
// to 4 and default 2, a 9 gives 2.
int Level(int v, int lo, int hi, int def, LevelLog log) {
  if (v >= lo && v <= hi) return v;
  switch (log) {
    case kOrlxLog: ZORQ_LOG(ZORQ_LOG_WARN, "GetORLXDetectionLevel out of valid range, set to default %d", def); break;
    case kDetectionLog: ZORQ_LOG(ZORQ_LOG_WARN, "GetDetectionLevel out of valid range, set to default %d", def); break;
    case kPreventionLog:
      ZORQ_LOG(ZORQ_LOG_WARN, "GetPreventionLevel out of valid range, set to default %d", def);
      break;
    case kNoLog: break;
  }
  return def;
}

}  // namespace

// Takes the element's own settings from e and the lists and settings shared by the VM from doc. It
// also reads the CPU label left by the last global conversion. Returns NULL when an allocation
// fails; otherwise the caller owns the record.
zorq_am_config *convert_am_config(CAmVmConfig &doc, CAmConfig &e) {
  std::unique_ptr<zorq_am_config, AmFree> r(zorq_event_new_am_config());
  if (!r) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "zorq_event_new_am_config() failed\n");
    return nullptr;
  }
  zorq_am_config *c = r.get();
  c->config_id = e.id;

  // These two bits and SFLAG_PROCESS_ALL_FILE exclude each other. Each branch sets one side and
  // clears the other, whatever flags the new record came with.
  const uint32_t bits_0_17 = (1u << 0) | (1u << 17);
  bool ok = true;
  if (e.filesToScan == 1 || e.filesToScan == 3) {
    c->flags |= SFLAG_PROCESS_ALL_FILE;
    c->flags &= ~bits_0_17;
    // The extension list is read for mode 3 only, yet its flags are those of mode 1. With an
    // unknown list id the field stays as it was.
    if (e.filesToScan == 3) ok = ListItems(doc.ScanFileExtLists, e.scanFileExtList, &c->extlist_Process);
  } else {
    c->flags |= bits_0_17;
    c->flags &= ~SFLAG_PROCESS_ALL_FILE;
  }
  // Only 2 and 3 pass through; any other value counts as 1.
  c->scan_mode = (e.scanFilesActivity == 2 || e.scanFilesActivity == 3) ? e.scanFilesActivity : 1;
  if (e.scanCompressed)
    c->flags |= SFLAG_EXTRACT_ARCHIVE;
  else
    c->flags &= ~SFLAG_EXTRACT_ARCHIVE;

  // MB to bytes in 64 bits: from 2048 MB on, or below 0, the product does
  // not fit the 32-bit field, which then keeps its default.
  long long bytes = static_cast<long long>(e.scanCompressedSmaller) * 1048576LL;
  // Example: 2047 MB is 2146435072 bytes and fits, while 2048 MB is 2147483648, one more than
  // INT32_MAX, and is not stored.
  if (bytes >= 0 && bytes <= INT32_MAX) c->extract_file_size = static_cast<int32_t>(bytes);
  // Zero is replaced by 10 and a negative count by 0; only a positive count is taken as sent.
  c->extract_file_count = e.scanCompressedNumberOfFiles == 0  ? 10
                          : e.scanCompressedNumberOfFiles < 0 ? 0
                                                              : e.scanCompressedNumberOfFiles;
  c->scanlayer_decompress = e.scanCompressedLayer;

  // ok still carries the result of the extension list above, so the test below covers that copy as
  // well.
  ok = ok && ListItems(doc.ScanDirectoryLists, e.scanDirList, &c->scan_dir_list) &&
       ListItems(doc.ScanDirectoryLists, e.excludedScanDirList, &c->exception_dir_list) &&
       ListItems(doc.ScanFileLists, e.excludedScanFileList, &c->exception_file_list) &&
       ListItems(doc.ScanFileExtLists, e.excludedScanFileExtList, &c->extlist_ProcessExclude) &&
       ListItems(doc.ScanFileLists, e.excludedScanProcessFileList, &c->exception_proc_list);
  if (!ok) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "strdup() failed\n");
    return nullptr;
  }
  c->exception_proc_wildcard_enabled = e.processWildcardExclusionEnabled;

  auto T = zorq_agent_action_to_scan;
  // 2 selects the element's custom actions. Any other value takes the active-action branch, which
  // uses only the custom action for the generic type.
  if (e.scanAction == 2) {
    c->active_action_enable = 0;
    c->action_1st = static_cast<int16_t>(T(e.scanCustomAction1));
    // The second action is the agent's own choice here, unless the first one ends the file. The
    // per-type tables below derive theirs from the first action instead.
    c->action_2nd = static_cast<int16_t>(IsStop(c->action_1st) ? kNone : T(e.scanCustomAction2));
    // Puts 255 in every byte, so the types not assigned below, slots 8 to 15, hold kNone in both
    // tables.
    memset(c->action_1st_by_type, kNone, sizeof c->action_1st_by_type);
    memset(c->action_2nd_by_type, kNone, sizeof c->action_2nd_by_type);
    uint8_t *a = c->action_1st_by_type;
    a[0] = static_cast<uint8_t>(T(e.scanCustomActionForOtherThreat));
    a[1] = static_cast<uint8_t>(T(e.scanCustomActionForTrojan));
    // Both slots follow the one virus setting.
    a[2] = a[3] = static_cast<uint8_t>(T(e.scanCustomActionForVirus));
    a[4] = static_cast<uint8_t>(T(e.scanCustomActionForSpyware));
    a[5] = static_cast<uint8_t>(T(e.scanCustomActionForPacker));
    int generic = T(e.scanCustomActionForGeneric);
    // In this table "no action" for the generic type is stored as pass. action_generic below takes
    // the translated value without this change.
    a[6] = static_cast<uint8_t>(generic == kNone ? kPass : generic);
    a[7] = static_cast<uint8_t>(T(e.scanCustomActionForOtherThreat));
    a[16] = static_cast<uint8_t>(T(e.scanCustomActionForNqapixPattern));
    // Example: a first action of 3 (clean) gets 2 (quarantine) as its second, and a first action
    // of 2 gets 255. For pass and for unassigned slots the 255 from the memset stays.
    for (int i = 0; i < 17; ++i) c->action_2nd_by_type[i] = SecondFor(a[i], c->action_2nd_by_type[i]);
    const int orlx[4] = {e.scanCustomActionForOrlxLevel1, e.scanCustomActionForOrlxLevel2,
                         e.scanCustomActionForOrlxLevel3, e.scanCustomActionForOrlxLevel4};
    for (int i = 0; i < 4; ++i) {
      c->action_orlx_aggressive_level[i] = static_cast<uint8_t>(T(orlx[i]));
      // This table was not preset as the per-type one was, so the value kept for a pass is the one
      // the new record came with.
      c->action2_orlx_aggressive_level[i] =
          SecondFor(c->action_orlx_aggressive_level[i], c->action2_orlx_aggressive_level[i]);
    }
  } else {
    c->active_action_enable = 1;
    c->action_1st = kPass;
    c->action_2nd = kPass;
    c->action_1st_by_type[6] = static_cast<uint8_t>(T(e.scanCustomActionForGeneric));
    // Only slot 6 is written in this branch; the other types keep the values of the new record.
    c->action_2nd_by_type[6] = SecondFor(c->action_1st_by_type[6], c->action_2nd_by_type[6]);
    // Level 1 quarantines and levels 2 to 4 pass, with no second action for any of them.
    c->action_orlx_aggressive_level[0] = kQuarantine;
    for (int i = 1; i < 4; ++i) c->action_orlx_aggressive_level[i] = kPass;
    memset(c->action2_orlx_aggressive_level, kNone, sizeof c->action2_orlx_aggressive_level);
  }

  c->cpu_usage_level = (e.cpuUsage == 1 || e.cpuUsage == 2) ? e.cpuUsage : 3;
  int limit = e.cpuLimit & 0xFF;
  // Needs cpu_usage_level set first: levels 1, 2 and 3 give 20, 50 and 100. Since only the low
  // byte is looked at, a limit of 256 also counts as unset.
  if (limit == 0) limit = c->cpu_usage_level == 1 ? 20 : c->cpu_usage_level == 2 ? 50 : 100;
  c->cpu_limit = static_cast<int8_t>(limit);

  c->cfg_scanole = e.scanOle;
  c->cfg_scanole_exploit = e.scanOleExploit;
  c->scanlayer_ole = e.scanOleLayer;
  c->cfg_scan_network_directory = e.scanNetworkDirectory;
  c->action_other = static_cast<int16_t>(T(e.unScannableFileAction));
  c->action_generic = static_cast<int16_t>(T(e.scanCustomActionForGeneric));
  c->cfg_MailTrap = e.enableQuellnet;
  c->cfg_spyware = e.enableSpywareScan;
  // 0 means the detection is off, whatever level was sent; when it is on, the level lies between 1
  // and 4.
  c->cfg_orlx_aggressive_level = !e.enableOrlxDetection ? 0 : Level(e.orlxDetectionLevel, 1, 4, 2, kOrlxLog);

  c->soDetectionEnabled = doc.BrontelSetting.soDetectionEnabled;
  c->soSubmissionEnabled = doc.BrontelSetting.soSubmissionEnabled;
  CAmOrlxRuleSetting &orlx = doc.OrlxRuleSetting;
  c->cfg_orlx_rule_exclusion_enabled = orlx.ruleExclusionEnabled;
  if (!orlx.ruleExclusion.empty() && !CopyUtf8(Utf8(orlx.ruleExclusion), &c->cfg_orlx_rule_exclusion)) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "strdup() failed\n");
    return nullptr;
  }

  // Has to be settled before the prevention level, which uses it as its upper bound.
  c->cfg_orlx_detection_level = Level(e.detectionLevel, 1, 4, 2, kDetectionLog);
  c->cfg_orlx_prevention_level = Level(e.preventionLevel, 1, c->cfg_orlx_detection_level, 2, kPreventionLog);

  CAmFileHashSetting &h = doc.FileHashSetting;
  // The type bits are set even while the calculation is off, so a reader has to test
  // ZORQ_AM_HASH_ENABLED first.
  c->hash_flags = static_cast<uint8_t>(
      (h.fileHashCalculationEnabled ? ZORQ_AM_HASH_ENABLED : 0) | (h.fileHashTypeMD5Enabled ? ZORQ_AM_HASH_MD5 : 0) |
      (h.fileHashTypeSHA1Enabled ? ZORQ_AM_HASH_SHA1 : 0) | (h.fileHashTypeSHA256Enabled ? ZORQ_AM_HASH_SHA256 : 0));
  c->maxHashFileSizeMB = static_cast<uint32_t>(h.maxFileHashFileSizeMB);

  zorq_am_bm_config &bm = c->bmConfig;
  // The "EL" label switches behaviour monitoring off, whatever the element says. The label is read
  // at this moment: a later change of it reaches this record only when the VM document is
  // converted again.
  bm.enabled = g_cpu_label == "EL" ? 0 : e.quarveEnabled;
  ZORQ_LOG(ZORQ_LOG_DEBUG, "[BM] CpuLabel=%s, am_config->config_id=%d, am_config->bmConfig.enabled=%d",
           g_cpu_label.c_str(), c->config_id, bm.enabled);
  bm.report_enabled = e.quarveReportEnabled;
  bm.action = T(e.scanCustomActionForBehaviorMonitor);
  // Tells a real action apart from kNone, which bm.action holds as 255.
  bm.action_set = bm.action != kNone;
  bm.detection_level = Level(e.bmDetectionLevel, 1, 4, 2, kNoLog);
  // Never above the detection level. With detection 3, a prevention of 2 stays 2, while 0 or 4
  // becomes 3; no warning is written.
  bm.prevention_level =
      (e.bmPreventionLevel >= 1 && e.bmPreventionLevel < bm.detection_level) ? e.bmPreventionLevel : bm.detection_level;

  // The second field gets an allocation of its own, so each of the two can be freed without regard
  // to the other.
  if (c->cfg_orlx_rule_exclusion && !CopyUtf8(c->cfg_orlx_rule_exclusion, &c->cfg_orlx_rule_exclusion2)) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "strdup() failed\n");
    return nullptr;
  }
  CAmMolvaneSetting &ms = doc.BehaviorMonitoringSetting;
  bm.path_exclusion_enabled = ms.pathExclusionEnabled;
  if (!ms.pathExclusion.empty() && !CopyUtf8(Utf8(ms.pathExclusion), &bm.path_exclusion)) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "strdup() failed\n");
    return nullptr;
  }
  return r.release();
}

// Builds the key convert_vm_config gives to the scan cache. Two elements that differ only in the
// attributes listed below get the same text. An attribute added to CAmConfig becomes part of the
// key unless it is listed here too.
std::string normalise_am_config(CAmConfig &element) {
  CAmConfig copy;
  copy.CopyFrom(element);
  // An attribute is identified by its address, so these must be members of the copy; working on
  // the copy leaves the document's element untouched.
  const void *removed[] = {&copy.id,
                           &copy.name,
                           &copy.scanFileExtList,
                           &copy.scanNetworkDirectory,
                           &copy.scanFilesActivity,
                           &copy.scanDirList,
                           &copy.excludedScanDirList,
                           &copy.excludedScanFileList,
                           &copy.excludedScanFileExtList,
                           &copy.excludedScanProcessFileList,
                           &copy.scanAction,
                           &copy.scanCustomAction1,
                           &copy.scanCustomAction2,
                           &copy.unScannableFileAction,
                           &copy.scanCustomActionForVirus,
                           &copy.scanCustomActionForTrojan,
                           &copy.scanCustomActionForPacker,
                           &copy.scanCustomActionForSpyware,
                           &copy.scanCustomActionForGeneric,
                           &copy.scanCustomActionForCookie,
                           &copy.scanCustomActionForOtherThreat,
                           &copy.cpuUsage};
  for (const void *m : removed) copy.SetAttributeNull(m, true);
  return Utf8(copy.toString(false));
}

// ---- VM configuration ----

int convert_am_assignment(CAmVmConfig &doc, CAmAssignment &a, zorq_am_assignment *target, int8_t priorities[168]) {
  // -1 for an unknown id. It may be stored in the target below, but convert_vm_config checks the
  // same id right after and drops the whole record.
  int pos = get_idobject_index(doc.AntiMalwares, a.antiMalwareId);
  // The scheduled and manual scans have a single slot each, so the last such assignment in the
  // document wins. An unknown type changes nothing and is no failure.
  switch (a.antiMalwareType) {
    case 2: target->schedule_scan_index = static_cast<int8_t>(pos); return 0;
    case 1: target->manual_scan_index = static_cast<int8_t>(pos); return 0;
    case 0: break;
    default: return 0;
  }
  std::string hours;
  // Only a real-time assignment needs a schedule, and a missing one fails the whole VM document.
  if (!get_hour_of_week(doc.Schedules, a.antiMalwareRealTimeScheduleId, &hours)) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "get_hour_of_week() failed\n");
    return -1;
  }
  // Claims compare and store in the table's signed 8 bits; a short text
  // leaves the hours it lacks off.
  int prio = a.antiMalwareRealTimePriority < -128  ? -128
             : a.antiMalwareRealTimePriority > 127 ? 127
                                                   : a.antiMalwareRealTimePriority;
  size_t n = hours.size() < 168 ? hours.size() : 168;
  for (size_t h = 0; h < n; ++h) {
    // Any character other than '0' switches the hour on.
    if (hours[h] == '0') continue;
    // The lower number wins and a tie keeps the earlier claim. Example: an hour starts at 127,
    // priority 2 takes it, a later 1 takes it over, and a second 1 changes nothing. A priority of
    // 127 or more therefore never claims an hour.
    if (priorities[h] > prio) {
      target->realtime_scan_index[h] = static_cast<int8_t>(pos);
      priorities[h] = static_cast<int8_t>(prio);
    }
  }
  return 0;
}

// Frees the configurations no assignment refers to, closes the gaps and renumbers the indexes.
// Example: of three configurations with 0 and 2 in use, the moves are 0, -1 and 1, so an index of
// 2 becomes 1 and the count drops to 2.
int compact_vm_config(zorq_vm_config *r) {
  int n = r->n_am_config;
  std::vector<int> uses(static_cast<size_t>(n > 0 ? n : 0), 0);
  zorq_am_assignment &a = r->assignment;
  auto use = [&](int8_t ix) {
    // A negative index is a slot without a configuration and counts for nothing.
    if (ix >= 0 && ix < n) ++uses[static_cast<size_t>(ix)];
  };
  use(a.schedule_scan_index);
  use(a.manual_scan_index);
  for (int8_t ix : a.realtime_scan_index) use(ix);
  std::vector<int> moved(uses.size(), -1);
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    if (uses[static_cast<size_t>(i)] == 0) {
      zorq_event_free_am_config(r->am_configs[i]);
      r->am_configs[i] = nullptr;
      continue;
    }
    moved[static_cast<size_t>(i)] = kept;
    // kept never exceeds i, so the target slot has already been dealt with and nothing still
    // needed is overwritten.
    r->am_configs[kept] = r->am_configs[i];
    // Clears the old slot so that one configuration is not owned from two places.
    if (kept != i) r->am_configs[i] = nullptr;
    ++kept;
  }
  auto rewrite = [&](int8_t &ix) {
    // An index in range was counted as a use above, so its entry in moved is never -1. Negative
    // indexes stay as they are.
    if (ix >= 0 && ix < n) ix = static_cast<int8_t>(moved[static_cast<size_t>(ix)]);
  };
  rewrite(a.schedule_scan_index);
  rewrite(a.manual_scan_index);
  for (int8_t &ix : a.realtime_scan_index) rewrite(ix);
  r->n_am_config = kept;
  return 0;
}

namespace {
struct VmFree {
  void operator()(zorq_vm_config *c) const { zorq_event_free_vm_config(c); }
};
}  // namespace

// Returns a record the caller owns, or NULL. Configurations come first, then the assignments that
// point at them, and the compaction after that. Cache settings already made stay when a later step
// fails.
zorq_vm_config *convert_vm_config(const char *vm_id, CAmVmConfig &doc, int from_agent) {
  int count = count_idobject(doc.AntiMalwares);
  // Positions are signed 8-bit: more configurations would wrap negative.
  if (count > 127) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "Too many AntiMalware configurations: %d (at most 127)", count);
    return nullptr;
  }
  std::unique_ptr<zorq_vm_config, VmFree> r(zorq_event_new_vm_config(vm_id, static_cast<uint64_t>(count)));
  if (!r) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "zorq_event_new_vm_config() failed\n");
    return nullptr;
  }
  r->from_agent = from_agent;
  for (int i = 0; i < count; ++i) {
    // Until the compaction, slot i matches the document's i-th configuration; the assignment loop
    // depends on this.
    r->am_configs[i] = convert_am_config(doc, *doc.AntiMalwares.at(static_cast<size_t>(i)));
    if (!r->am_configs[i]) {
      ZORQ_LOG(ZORQ_LOG_CRIT, "convert_am_config() failed\n");
      return nullptr;
    }
  }
  int8_t priorities[168];
  // 127 marks an hour nobody has claimed yet, as convert_am_assignment gives it to any lower
  // priority.
  memset(priorities, 127, sizeof priorities);
  const char *vm = r->vm_id;
  const uint32_t tenant = static_cast<uint32_t>(doc.tenantId);
  CAmScanCachePolicyAssignment &pa = doc.ScanCachePolicyAssignment;
  for (size_t k = 0; k < doc.AntiMalwareAssignments.size(); ++k) {
    CAmAssignment &a = *doc.AntiMalwareAssignments.at(k);
    int rc = convert_am_assignment(doc, a, &r->assignment, priorities);
    if (rc != 0) {
      ZORQ_LOG(ZORQ_LOG_CRIT, "convert_am_assignment() failed: %d\n", rc);
      return nullptr;
    }
    int ix = get_idobject_index(doc.AntiMalwares, a.antiMalwareId);
    // An assignment to an unknown configuration refuses the whole document, which also discards
    // the -1 just stored for it.
    if (ix < 0 || ix >= count) {
      ZORQ_LOG(ZORQ_LOG_CRIT, "Get object index failed: GetAntiMalwareId=%d, ix=%d, count=%d\n", a.antiMalwareId, ix,
               count);
      return nullptr;
    }
    if (!r->am_configs[ix]) {
      ZORQ_LOG(ZORQ_LOG_CRIT, "Invalid AmConfig found, ix=%d, count=%d\n", ix, count);
      return nullptr;
    }
    scancache_type_t type;
    int policy;
    switch (a.antiMalwareType) {
      case 0: type = SCANCACHE_TYPE_AM_RT, policy = pa.amRealTime; break;
      case 1: type = SCANCACHE_TYPE_AM, policy = pa.amOnDemand; break;
      case 2: type = SCANCACHE_TYPE_AM_S, policy = pa.amScheduled; break;
      // A type convert_am_assignment ignored still gets a cache entry, under the catch-all type
      // with policy 0.
      default: type = SCANCACHE_TYPE_OTHER, policy = 0; break;
    }
    // Read from the document at its original position, so it does not matter that the record's
    // configurations are renumbered later.
    std::string key = normalise_am_config(*doc.AntiMalwares.at(static_cast<size_t>(ix)));
    scancache_vm_cfg_set(vm, type, static_cast<uint32_t>(policy), tenant, key.c_str());
  }
  for (size_t k = 0; k < doc.ScanCachePolicys.size(); ++k) {
    CAmScanCachePolicy &p = *doc.ScanCachePolicys.at(k);
    scancache_policy_set(tenant, static_cast<uint32_t>(p.id), static_cast<uint32_t>(p.expiryTimeSecs), p.useUSN,
                         Utf8(p.includes).c_str(), Utf8(p.excludes).c_str());
  }
  // Set once for each converted VM, whether or not it has any assignments.
  scancache_vm_cfg_set(vm, SCANCACHE_TYPE_IM, static_cast<uint32_t>(pa.im), tenant, "");
  // Must come after the assignment loop, which uses document positions to look into am_configs.
  compact_vm_config(r.get());

  CSensorDataSetting &s = doc.SensorDataSetting;
  zorq_sensor_config &sc = r->sensor;
  sc.sensor_indicator_enabled = s.sensorIndicatorEnabled;
  sc.sensor_activity_enabled = s.sensorActivityEnabled;
  sc.calculate_all_file_hashes_enabled = s.calculateAllFileHashesEnabled;
  sc.activity_data_format = s.activityDataFormat;
  sc.activity_debug_mode = s.activityDebugMode;
  sc.q7_udso_enabled = s.q7UdsoEnabled;
  sc.h4pr_ioc_enabled = s.h4prIocEnabled;
  sc.file_chmod_event_enabled = s.fileChmodEventEnabled;
  sc.file_delete_event_enabled = s.fileDeleteEventEnabled;
  sc.file_types_all_supported = s.fileTypesAllSupported;
  // Copied without a presence test: a missing attribute gives an empty text here, not NULL as in
  // the kernel exclusions below.
  if (!CopyUtf8(Utf8(s.filteringRulesOverride), &sc.filtering_rules_override)) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "strdup() failed\n");
    return nullptr;
  }

  CAmKernelExclusionHiddenSetting &k = doc.KernelExclusionHiddenSetting;
// Expands to a return from the enclosing function when a copy fails; the owning pointer then frees
// the record. text is used as a format and must take exactly one string. A missing attribute
// leaves the field NULL and logs nothing.
#define ZD_KERNEL_EXCLUSION(member, field, text)  \
  if (!CopyText(k, k.member, &r->field)) {        \
    ZORQ_LOG(ZORQ_LOG_CRIT, "strdup() failed\n"); \
    return nullptr;                               \
  }                                               \
  if (r->field) ZORQ_LOG(ZORQ_LOG_INFO, text, r->field);
  ZD_KERNEL_EXCLUSION(kenelExcludeFolder, kernel_exclude_folder, "folder kernel_exclusion: %s")
  ZD_KERNEL_EXCLUSION(kenelExcludeFile, kernel_exclude_file, "file kernel_exclusion: %s")
  ZD_KERNEL_EXCLUSION(excludeProcess, kernel_exclude_process, "process kernel_exclusion: %s")
  ZD_KERNEL_EXCLUSION(excludeFolderAll, kernel_exclude_folder_all, "folder kernel_exclusion for all: %s")
  ZD_KERNEL_EXCLUSION(excludeFileAll, kernel_exclude_file_all, "file kernel_exclusion for all: %s")
  ZD_KERNEL_EXCLUSION(excludeProcessAll, kernel_exclude_process_all, "process kernel_exclusion for all: %s")
#undef ZD_KERNEL_EXCLUSION
  r->xdrWaveFieldsEnabled = doc.xdrWaveFieldsEnabledLevel;
  r->processChainInfoSizeThresholdKB = static_cast<uint32_t>(doc.processChainInfoSizeThresholdInKb);
  return r.release();
}
