// What a configuration dump reads back from a handle beyond the settings'
// own getters: the stand-in's fixed switches and paths, and its tables.
#include <string.h>

#include "engine.h"

namespace orlx {
namespace {

// Fixed in the stand-in: it walks no directories, opens no mail or RTF
// containers and never acts on an object by itself.
const int kProcessAllSubDir = 1;
const int kMsgScanLayer = 3;
const int kRtfScanLayer = 3;
const char kDefaultPatternFile[] = "mzq$sig.";  // the main family
const char kDefaultPatternPath[] = ".";
const char kDefaultTempPath[] = "/tmp";

int fixed_int(const char *call, NQHANDLE h, int value) {
  ORLX_CALL(call, "%lu", h);
  if (!handle_exists(h)) return call_.Ret(NQ_ERR_INVALID_HANDLE);
  return call_.Ret(value);
}

std::shared_ptr<const Settings> settings_of(NQHANDLE h) {
  HandleLock p(h);
  return p ? p->settings : nullptr;
}

int copy_text(const std::string &s, char *out, uint32_t size) {
  if (!out) return NQ_ERR_INVALID_PARAM;
  if (s.size() + 1 > size) return NQ_ERR_BAD_SIZE;
  memcpy(out, s.c_str(), s.size() + 1);
  return 0;
}

// The text a path getter answers from the handle's settings.
typedef std::string (*PathOf)(const Settings &);

int path(const char *call, NQHANDLE h, char *out, uint32_t size, PathOf of) {
  ORLX_CALL(call, "%lu, %u", h, size);
  auto s = settings_of(h);
  if (!s) return call_.Ret(NQ_ERR_INVALID_HANDLE);
  return call_.Ret(copy_text(of(*s), out, size));
}

// Tables the stand-in has no setter for are empty.
const std::set<std::string> kNone;

int names(const char *call, NQHANDLE h, char *out, uint32_t *size, std::set<std::string> Settings::*table) {
  ORLX_CALL(call, "%lu, %u", h, size ? *size : 0);
  auto s = settings_of(h);
  if (!s) return call_.Ret(NQ_ERR_INVALID_HANDLE);
  if (!size || (!out && *size)) return call_.Ret(NQ_ERR_INVALID_PARAM);
  const std::set<std::string> &t = table ? (*s).*table : kNone;
  uint32_t need = 0;
  for (const std::string &n : t) need += static_cast<uint32_t>(n.size() + 1);
  const uint32_t room = *size;
  *size = need;
  if (need > room) return call_.Ret(NQ_ERR_BAD_SIZE);
  for (const std::string &n : t) {
    memcpy(out, n.c_str(), n.size() + 1);
    out += n.size() + 1;
  }
  return call_.Ret(static_cast<long>(t.size()));
}

}  // namespace
}  // namespace orlx

using namespace orlx;

int NQGetProcessAllSubDirFlag(NQHANDLE h) { return fixed_int("NQGetProcessAllSubDirFlag", h, kProcessAllSubDir); }
int NQGetMsgScanLayer(NQHANDLE h) { return fixed_int("NQGetMsgScanLayer", h, kMsgScanLayer); }
int NQGetRTFScanLayer(NQHANDLE h) { return fixed_int("NQGetRTFScanLayer", h, kRtfScanLayer); }
int NQGetVirusAction(NQHANDLE h) { return fixed_int("NQGetVirusAction", h, NQ_VIRUS_ACTION_UNCHANGE); }

int NQGetVirusCount(NQHANDLE h) {
  ORLX_CALL("NQGetVirusCount", "%lu", h);
  std::shared_ptr<const PatternSet> ps;
  {
    HandleLock p(h);
    if (!p) return call_.Ret(NQ_ERR_INVALID_HANDLE);
    ps = p->patterns;
  }
  long n = 0;
  if (ps)
    for (const Signature &sig : ps->sigs)
      if (!sig.white) ++n;
  return call_.Ret(n);
}

int NQGetArchProcessExtNameList(NQHANDLE h, char *out, uint32_t *size) {
  return names("NQGetArchProcessExtNameList", h, out, size, &Settings::arch_process);
}
int NQGetProcessExtNameList(NQHANDLE h, char *out, uint32_t *size) {
  return names("NQGetProcessExtNameList", h, out, size, nullptr);
}
int NQGetSpywareExcludeExtNameList(NQHANDLE h, char *out, uint32_t *size) {
  return names("NQGetSpywareExcludeExtNameList", h, out, size, nullptr);
}

int NQGetDefaultHospitalPath(NQHANDLE h, char *out, uint32_t size) {
  return path("NQGetDefaultHospitalPath", h, out, size, [](const Settings &) { return std::string(); });
}
int NQGetDefaultPatternFile(NQHANDLE h, char *out, uint32_t size) {
  return path("NQGetDefaultPatternFile", h, out, size,
              [](const Settings &) { return std::string(kDefaultPatternFile); });
}
int NQGetDefaultPatternPath(NQHANDLE h, char *out, uint32_t size) {
  return path("NQGetDefaultPatternPath", h, out, size,
              [](const Settings &) { return std::string(kDefaultPatternPath); });
}
int NQGetDefaultTempPath(NQHANDLE h, char *out, uint32_t size) {
  return path("NQGetDefaultTempPath", h, out, size, [](const Settings &) { return std::string(kDefaultTempPath); });
}
// Members are read in place, never written out: where they would go is the
// temporary directory.
int NQGetExtractPath(NQHANDLE h, char *out, uint32_t size) {
  return path("NQGetExtractPath", h, out, size,
              [](const Settings &s) { return s.temp.empty() ? std::string(kDefaultTempPath) : s.temp; });
}
// The stand-in keeps no log file of its own.
int NQGetLogPath(NQHANDLE h, char *out, uint32_t size) {
  return path("NQGetLogPath", h, out, size, [](const Settings &) { return std::string(); });
}
int NQGetPatternPath(NQHANDLE h, char *out, uint32_t size) {
  return path("NQGetPatternPath", h, out, size, [](const Settings &s) { return s.pattern_path; });
}
