// "engines.xml": the versions of the engines scan control works with,
// written into the agent's file.
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <string>

#include <tinyxml2.h>

#include "scanctrl.h"
#include "vantorUtil.h"
#include "zorq_log.h"

namespace {
// Shared-object name to version text; filled while objects are built, under
// sctrl_mutex.
std::map<std::string, std::string> g_engine_versions;
const char kEnginesFile[] = "engines.xml";
}  // namespace

const char *SetScanEngineVersion(const char *version) {
  if (version) g_engine_versions["liborlx.so"] = version;
  return version;
}

void SetPrevalenceVersion(const char *version) {
  if (version) g_engine_versions["libkvufe.so"] = version;
}

void WriteEngineVersions(const char *) {
  std::string prevalence;
  if (VantorUtil::GetInstance()->GetVersion(prevalence)) SetPrevalenceVersion(prevalence.c_str());
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  tinyxml2::XMLError rc = doc.LoadFile(kEnginesFile);
  if (rc != tinyxml2::XML_SUCCESS) {
    ZORQ_LOG(3, "Parse engines.xml failed, rc=%d", static_cast<int>(rc));
    return;
  }
  tinyxml2::XMLElement *root = doc.FirstChildElement();
  if (!root || std::string(root->Name()) != "Engines") {
    ZORQ_LOG(3, "Invalid root element");
    return;
  }
  for (tinyxml2::XMLElement *e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    for (const tinyxml2::XMLAttribute *a = e->FirstAttribute(); a; a = a->Next()) {
      if (std::string(a->Name()) != "soname") continue;
      auto it = g_engine_versions.find(a->Value());
      if (it != g_engine_versions.end()) e->SetAttribute("version", it->second.c_str());
      break;
    }
  }
  // A temporary file beside it, renamed over: a failed save never cuts the
  // agent's file.
  std::string tmp = std::string(kEnginesFile) + ".tmp";
  if (doc.SaveFile(tmp.c_str(), false) != tinyxml2::XML_SUCCESS || rename(tmp.c_str(), kEnginesFile) != 0) {
    ZORQ_LOG(3, "Save engines.xml failed");
    unlink(tmp.c_str());
  }
}
