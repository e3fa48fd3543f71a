// Temporary stand-in of the feature manager so that the module manager links
// until the real one lands; it reads no mapping.
#include <stdlib.h>

#include <algorithm>

#include "zorq_feature.h"

const char *FeatureMgr::FeatureCfg = "feature_set_mapping.cfg";

FeatureMgr::FeatureMgr() = default;
FeatureMgr::~FeatureMgr() { Clear(); }

FeatureMgr *FeatureMgr::GetInstance() {
  static FeatureMgr instance;
  return &instance;
}

// Stores both values, though no method here reads them back.
bool FeatureMgr::Init(ZDA_RUNNING_PLATFORM platform, bool rthookSupport) {
  platform_ = platform;
  rthook_support_ = rthookSupport;
  return true;
}

// Reports failure, so a caller that checks the result sees that no mapping was loaded.
bool FeatureMgr::LoadFeatureSetMappingFile() { return false; }
// Succeeds without looking at the path, which leaves module arguments unchanged.
bool FeatureMgr::ParseArgumentFile(const std::string &) { return true; }

// Nothing here fills the feature map, so no IDs are added; the caller's list still gains the two
// names, and IDs it passed in are sorted.
bool FeatureMgr::GetModuleIDByActiveFeatures(std::vector<std::string> &features, std::vector<uint32_t> &ids) {
  features.push_back("CORE");
  features.push_back("TEST");
  for (const auto &f : features) {
    auto it = m_featureSetMap.find(f);
    if (it == m_featureSetMap.end()) continue;
    for (uint32_t id : it->second)
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return true;
}

// With no records loaded this returns false and leaves out untouched.
bool FeatureMgr::GetModuleInfoByModuleID(uint32_t id, ZORQModuleInfo_t &out) {
  auto it = m_ModuleInfoMap.find(id);
  if (it == m_ModuleInfoMap.end()) return false;
  out = *it->second;
  return true;
}

bool FeatureMgr::GetModuleInfoList(std::list<ZORQModuleInfo_t> &out) {
  for (auto &kv : m_ModuleInfoMap) out.push_back(*kv.second);
  return true;
}

// Base 16 with an optional prefix, so "0x10" gives 16; text without digits gives 0.
uint32_t FeatureMgr::CovertModuleID(const std::string &text) {
  return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 16));
}

void FeatureMgr::UpdateModuleArgs(const std::string &path, const std::string &args) {
  for (auto &kv : m_ModuleInfoMap) {
    if (kv.second->path != path) continue;
    // A comma joins new arguments to old ones; the first arguments go in without one.
    kv.second->args = kv.second->args.empty() ? args : kv.second->args + "," + args;
    return;
  }
}

void FeatureMgr::Dump() {}
void FeatureMgr::DumpFeatureSetMap() {}
void FeatureMgr::DumpModuleInfoMap() {}

// Deletes the records before dropping the pointers to them, as the map does not own what they
// point to.
void FeatureMgr::Clear() {
  for (auto &kv : m_ModuleInfoMap) delete kv.second;
  m_ModuleInfoMap.clear();
  m_featureSetMap.clear();
}
