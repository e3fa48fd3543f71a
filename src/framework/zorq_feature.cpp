/*
 * Builds the tables that say which libraries a set of features needs on one platform, and hands
 * out copies of their entries. Init comes first, as its platform picks the part of the mapping
 * that gets loaded. The load reads, deciphers and parses the file into two maps: feature name to
 * module IDs, and module ID to path and arguments. Argument lines come after that, since they
 * change modules already in the map. Lookups go from feature names to sorted IDs, then from an ID
 * to its module.
 */
#include "zorq_feature.h"
#include "zorq_feature_testing.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <unistd.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <tinyxml2.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <sstream>

#include "zorq_content.h"
#include "zorq_file.h"
#include "zorq_log.h"
#include "zorq_prefix.h"

const char *FeatureMgr::FeatureCfg = "feature_set_mapping.cfg";

namespace {

// The mapping decides which libraries a root daemon loads: a module name
// must stay inside the library directory.
bool module_name_is_safe(const char *name) {
  // An absolute name is refused, and so is an empty one, which would leave just the directory as
  // the path.
  if (!name[0] || name[0] == '/') return false;
  const char *p = name;
  while (*p) {
    const char *end = strchr(p, '/');
    size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    // Compares whole components, so "a/../b.so" is refused while "..a/b.so" passes.
    if (n == 2 && p[0] == '.' && p[1] == '.') return false;
    if (!end) break;
    p = end + 1;
  }
  return true;
}

// Empty unless set through zorq_feature_after_judge; runs between the judging of the open file and
// the reading of its text.
std::function<void()> g_after_judge;

// More than any mapping holds; a bigger file is refused, never read on.
const size_t kMappingMax = 16u << 20;

// Whoever can replace the mapping chooses what the daemon loads: its text
// is read from the very descriptor that was judged, so nobody can put
// another file at the name between the look and the read. 1 with the
// enciphered text, 0 when there is no file (the decipher step says so), -1
// refused with a line.
int read_trusted_mapping(const std::string &path, std::string *text) {
  struct stat st;
  std::string refused;
  int fd = zorq_open_for_read(path.c_str(), &st, &refused);
  if (fd < 0 && errno == ENOENT) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Open input file %s failed", path.c_str());
    return 0;
  }
  // Reworded so that a link at the name is reported like other files of the wrong kind.
  if (fd < 0 && errno == ELOOP && refused == "symbolic link") refused = "not a regular file";
  if (fd < 0) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "Refuse feature mapping file %s: %s", path.c_str(), refused.c_str());
    return -1;
  }
  std::string why;
  bool ok = zorq_settings_trusted(st, &why);
  // The size comes from the status filled in at the open, so an oversized file is refused before
  // its text is read.
  if (ok && static_cast<uint64_t>(st.st_size) > kMappingMax) {
    why = "larger than " + std::to_string(kMappingMax) + " bytes";
    ok = false;
  }
  if (ok && g_after_judge) g_after_judge();
  if (ok) ok = zorq_read_all(fd, st, kMappingMax, *text, &why);
  close(fd);
  if (!ok) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "Refuse feature mapping file %s: %s", path.c_str(), why.c_str());
    return -1;
  }
  return 1;
}

// The deciphered text of the enciphered one, in a buffer the caller frees.
bool decipher(const std::string &text, char **buffer, int *length) {
  // The cipher call takes an int length; the margin of 32 keeps the enlarged buffer size within
  // int's range too.
  if (text.size() > static_cast<size_t>(INT_MAX) - 32) return false;
  auto *out = static_cast<unsigned char *>(malloc(text.size() + 32));
  if (!out) return false;
  int n = 0;
  if (!ContentMgr::GetInstance()->DecryptContentAES256GCM(reinterpret_cast<const unsigned char *>(text.data()),
                                                          static_cast<int>(text.size()), out, &n)) {
    // On failure the buffer is freed here and the caller's pointer and length stay as they were,
    // so the caller has nothing to free.
    free(out);
    return false;
  }
  *buffer = reinterpret_cast<char *>(out);
  *length = n;
  return true;
}

}  // namespace

void zorq_feature_after_judge(std::function<void()> hook) { g_after_judge = std::move(hook); }

FeatureMgr::FeatureMgr() = default;

FeatureMgr::~FeatureMgr() { Clear(); }

FeatureMgr *FeatureMgr::GetInstance() {
  static FeatureMgr instance;
  return &instance;
}

// Must run before the mapping is loaded: the platform selects the elements read, and the flag
// decides whether hook arguments are added.
bool FeatureMgr::Init(ZDA_RUNNING_PLATFORM platform, bool rthookSupport) {
  platform_ = platform;
  rthook_support_ = rthookSupport;
  return true;
}

bool FeatureMgr::LoadFeatureSetMappingFile() { return LoadFeatureSetMappingFile(FeatureCfg); }

// Works in stages, and the maps are touched only after the whole text has parsed. A false return
// is preceded by a log line saying which stage failed.
bool FeatureMgr::LoadFeatureSetMappingFile(const std::string &path) {
  const char *file = path.c_str();
  std::string text;
  int got = read_trusted_mapping(path, &text);
  if (got < 0) return false;
  char *buffer = NULL;
  int length = 0;
  // No file (got is 0) skips the deciphering and ends in the same failure as text that does not
  // decipher.
  bool deciphered = got > 0 && decipher(text, &buffer, &length);
  // The enciphered text is no secret, but is not kept either.
  std::fill(text.begin(), text.end(), '\0');
  if (!deciphered) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Decrypt file %s failed", file);
    return false;
  }
  ZORQ_LOG(ZORQ_LOG_INFO, "Decrypt file %s successfully, xmlBufferLen=%d", file, length);
  if (!buffer) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Invalid XML buffer");
    return false;
  }
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  // The length is passed because nothing here ends the buffer with a zero byte. The document
  // parses its own copy, so the buffer can be wiped and freed before the elements are walked.
  tinyxml2::XMLError rc = doc.Parse(buffer, static_cast<size_t>(length));
  // The plain text lives in memory only, and briefly.
  memset(buffer, 0, static_cast<size_t>(length));
  free(buffer);
  if (rc != tinyxml2::XML_SUCCESS) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Parse XML buffer failed: rc=%d", static_cast<int>(rc));
    return false;
  }
  const std::string libdir = ZORQPrefix::GetInstance()->GetLibDir();
  const tinyxml2::XMLElement *root = doc.FirstChildElement();
  for (const tinyxml2::XMLElement *plat = root ? root->FirstChildElement() : NULL; plat;
       plat = plat->NextSiblingElement()) {
    // An element without a readable platform attribute keeps 0 and is compared as platform 0.
    int value = 0;
    plat->QueryIntAttribute("platform", &value);
    // The walk goes on after a match, so several elements for the same platform add up.
    if (value != platform_) continue;
    for (const tinyxml2::XMLElement *feat = plat->FirstChildElement(); feat; feat = feat->NextSiblingElement()) {
      const char *fname = feat->Attribute("name");
      if (!fname) {
        ZORQ_LOG(ZORQ_LOG_CRIT, "product platform %d, can not find feature name", value);
        return false;
      }
      for (const tinyxml2::XMLElement *mod = feat->FirstChildElement(); mod; mod = mod->NextSiblingElement()) {
        const char *id_text = mod->Attribute("id");
        const char *name = mod->Attribute("name");
        if (!id_text || !name) {
          ZORQ_LOG(ZORQ_LOG_CRIT, "Invalid feature attributes");
          return false;
        }
        if (!module_name_is_safe(name)) {
          ZORQ_LOG(ZORQ_LOG_CRIT, "Refuse module name \"%s\" of feature %s in %s: it leaves the library directory",
                   name, fname, file);
          return false;
        }
        const char *args = mod->Attribute("args");
        uint32_t id = CovertModuleID(id_text);
        // The first mention of an ID fixes its path and arguments. A later feature naming the same
        // ID shares that record and just adds the ID to its own list.
        if (m_ModuleInfoMap.find(id) == m_ModuleInfoMap.end()) {
          ZORQModuleInfo_t *info = new ZORQModuleInfo_t;
          info->id = id;
          // Joined without a separator, so the library directory must end in a slash for the file
          // to lie inside it.
          info->path = libdir + name;
          info->args = args ? args : "";
          m_ModuleInfoMap[id] = info;
        }
        m_featureSetMap[fname].push_back(id);
      }
    }
  }
  // Features without modules never enter the map, so a mapping that lists nothing for this
  // platform ends here.
  if (m_featureSetMap.empty()) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "No features found from the XML content");
    return false;
  }
  // Runs after the walk because it changes records already in the map; a library the mapping did
  // not name is passed over.
  if (platform_ == ZDA_RUNNING_PLATFORM_LINUX && rthook_support_) {
    UpdateModuleArgs(libdir + "libzorq_zda_rtscan.so", "rtscan_hook_enable=0");
    UpdateModuleArgs(libdir + "libzorq_bmadapter.so", "bm_hook_enable=1");
    UpdateModuleArgs(libdir + "libzorq_nhadapter.so",
                     ZORQPrefix::GetInstance()->GetProcessName() == "zd_am" ? "nh_hook_enable=-1" : "nh_hook_enable=1");
  }
  return true;
}

// A missing file is fine and leaves the arguments alone, a refused one is a failure, and a
// malformed line is skipped with a warning. Load the mapping first, or there are no modules for
// the lines to match.
bool FeatureMgr::ParseArgumentFile(const std::string &path) {
  // The daemon's ini file: what it says is loaded into a root process.
  struct stat st;
  std::string why, text;
  int fd = zorq_open_for_read(path.c_str(), &st, &why);
  if (fd < 0 && errno == ENOENT) return true;
  bool ok = fd >= 0 && zorq_settings_trusted(st, &why) && zorq_read_all(fd, st, 1 << 20, text, &why);
  if (fd >= 0) close(fd);
  if (!ok) {
    ZORQ_LOG(ZORQ_LOG_CRIT, "Refuse argument file %s: %s", path.c_str(), why.c_str());
    return false;
  }
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The line end is no part of the arguments.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // Splits at the first '=', so "/lib/a.so=x=1" gives the name "/lib/a.so" and the arguments
    // "x=1". A line with nothing after that '=' is malformed.
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq + 1 >= line.size()) {
      ZORQ_LOG(ZORQ_LOG_WARN, "Parse argument line failed: \"%s\"", line.c_str());
      continue;
    }
    std::string name = line.substr(0, eq), args = line.substr(eq + 1);
    ZORQ_LOG(ZORQ_LOG_DEBUG, "pluginName=%s, pluginArgs=%s", name.c_str(), args.c_str());
    // The name is compared with the module's full path, library directory included.
    UpdateModuleArgs(name, args);
  }
  return true;
}

// Adds the two built-in names to the caller's own list, then collects IDs without repeats. With
// lists {3, 1} and {1, 2}, ids becomes 3, 1, 2 and is sorted to 1, 2, 3. Unknown features are
// skipped, and IDs already in the vector stay and are sorted along.
bool FeatureMgr::GetModuleIDByActiveFeatures(std::vector<std::string> &features, std::vector<uint32_t> &ids) {
  features.push_back("CORE");
  features.push_back("TEST");
  for (const std::string &f : features) {
    auto it = m_featureSetMap.find(f);
    if (it == m_featureSetMap.end()) continue;
    for (uint32_t id : it->second)
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return true;
}

// Fills out with a copy, so later argument updates do not reach it; an unknown ID leaves out
// untouched.
bool FeatureMgr::GetModuleInfoByModuleID(uint32_t id, ZORQModuleInfo_t &out) {
  auto it = m_ModuleInfoMap.find(id);
  if (it == m_ModuleInfoMap.end()) return false;
  out = *it->second;
  return true;
}

// Appends to the list without emptying it first.
bool FeatureMgr::GetModuleInfoList(std::list<ZORQModuleInfo_t> &out) {
  for (const auto &kv : m_ModuleInfoMap) out.push_back(*kv.second);
  return true;
}

// Reads base 16 with or without a prefix: "1F" and "0x1F" both give 31.
uint32_t FeatureMgr::CovertModuleID(const std::string &text) {
  char *end = NULL;
  unsigned long v = strtoul(text.c_str(), &end, 16);
  uint32_t id = static_cast<uint32_t>(v);
  if (end && *end)
    ZORQ_LOG(ZORQ_LOG_ERR, "Covert plugin ID failed: moduleIDString=%s", text.c_str());
  else
    ZORQ_LOG(ZORQ_LOG_DEBUG, "Covert module ID from %s to %u", text.c_str(), id);
  return id;
}

// Appends rather than replaces: "a=1" updated with "b=2" becomes "a=1,b=2". It stops at the first
// module with that path, and an unknown path changes nothing.
void FeatureMgr::UpdateModuleArgs(const std::string &path, const std::string &args) {
  for (auto &kv : m_ModuleInfoMap) {
    ZORQModuleInfo_t *info = kv.second;
    if (info->path != path) continue;
    if (info->args.empty())
      info->args = args;
    else
      info->args += "," + args;
    return;
  }
}

void FeatureMgr::Dump() {
  DumpFeatureSetMap();
  DumpModuleInfoMap();
}

void FeatureMgr::DumpFeatureSetMap() {
  ZORQ_LOG(ZORQ_LOG_DEBUG, ">>> %s(), m_featureSetMap.size()=%lu", __func__,
           static_cast<unsigned long>(m_featureSetMap.size()));
  for (const auto &kv : m_featureSetMap) {
    ZORQ_LOG(ZORQ_LOG_DEBUG, "  Feature %s contains modules:", kv.first.c_str());
    for (uint32_t id : kv.second) ZORQ_LOG(ZORQ_LOG_DEBUG, "    Module ID: 0x%08x", id);
  }
  ZORQ_LOG(ZORQ_LOG_DEBUG, "<<< %s()", __func__);
}

void FeatureMgr::DumpModuleInfoMap() {
  ZORQ_LOG(ZORQ_LOG_DEBUG, ">>> %s(), m_ModuleInfoMap.size()=%lu", __func__,
           static_cast<unsigned long>(m_ModuleInfoMap.size()));
  for (const auto &kv : m_ModuleInfoMap)
    ZORQ_LOG(ZORQ_LOG_DEBUG, "  Module ID=0x%08x, Name=%s, Args=%s", kv.first, kv.second->path.c_str(),
             kv.second->args.c_str());
  ZORQ_LOG(ZORQ_LOG_DEBUG, "<<< %s()", __func__);
}

// The records are held by raw pointer, so they are deleted before the map drops them. The feature
// map holds plain IDs and needs no such step.
void FeatureMgr::Clear() {
  ZORQ_LOG(ZORQ_LOG_DEBUG, "m_featureSetMap.size()=%lu", static_cast<unsigned long>(m_featureSetMap.size()));
  for (const auto &kv : m_featureSetMap) ZORQ_LOG(ZORQ_LOG_DEBUG, "Erasing feature %s", kv.first.c_str());
  m_featureSetMap.clear();
  ZORQ_LOG(ZORQ_LOG_DEBUG, "m_moduleInfoMap.size()=%lu", static_cast<unsigned long>(m_ModuleInfoMap.size()));
  for (auto &kv : m_ModuleInfoMap) {
    ZORQ_LOG(ZORQ_LOG_DEBUG, "Erasing module info key=0x%08x", kv.first);
    delete kv.second;
  }
  m_ModuleInfoMap.clear();
}
