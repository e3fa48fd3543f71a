// Which modules the daemon loads: the enciphered feature mapping, completed
// by the daemon's ini file. The features "CORE" and "TEST" are always active.
#ifndef ZORQ_FEATURE_H
#define ZORQ_FEATURE_H

#include <stdint.h>

#include <list>
#include <map>
#include <string>
#include <vector>

typedef int ZDA_RUNNING_PLATFORM;
enum { ZDA_RUNNING_PLATFORM_LINUX = 1 };

struct ZORQModuleInfo_t {
  uint32_t id = 0;
  std::string path;  // library directory + mapped file name
  std::string args;  // "key=value,key=value"
};

class FeatureMgr {
 public:
  static FeatureMgr *GetInstance();
  virtual ~FeatureMgr();

  bool Init(ZDA_RUNNING_PLATFORM platform, bool rthookSupport);
  // Reads FeatureCfg of the current directory; the overload reads another
  // file (tests, tools).
  bool LoadFeatureSetMappingFile();
  bool LoadFeatureSetMappingFile(const std::string &path);
  bool ParseArgumentFile(const std::string &path);
  bool GetModuleIDByActiveFeatures(std::vector<std::string> &features, std::vector<uint32_t> &ids);
  bool GetModuleInfoByModuleID(uint32_t id, ZORQModuleInfo_t &out);
  bool GetModuleInfoList(std::list<ZORQModuleInfo_t> &out);
  uint32_t CovertModuleID(const std::string &text);
  void UpdateModuleArgs(const std::string &path, const std::string &args);
  void Dump();
  // Empties both maps (the destructor's clearing), so tests and a reload
  // start from nothing.
  void Clear();

  static const char *FeatureCfg;  // "feature_set_mapping.cfg"

 protected:
  FeatureMgr();

 private:
  void DumpFeatureSetMap();
  void DumpModuleInfoMap();

  ZDA_RUNNING_PLATFORM platform_ = 0;
  bool rthook_support_ = false;
  std::map<uint32_t, ZORQModuleInfo_t *> m_ModuleInfoMap;
  std::map<std::string, std::vector<uint32_t>> m_featureSetMap;
};

#endif
