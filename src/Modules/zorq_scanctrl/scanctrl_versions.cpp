// "engines.xml": the versions of the engines scan control works with,
// written into the agent's file.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include <tinyxml2.h>

#include "scanctrl.h"
#include "vantorUtil.h"
#include "zorq_file.h"
#include "zorq_file_output.h"
#include "zorq_fileat.h"
#include "zorq_log.h"

namespace {
// Shared-object name to version text; filled while objects are built, under
// sctrl_mutex.
std::map<std::string, std::string> g_engine_versions;
const char kEnginesFile[] = "engines.xml";
// A document of a handful of elements; more is none of the agent's.
const size_t kEnginesMax = 1 << 20;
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
  // Read without blocking and only when regular: a FIFO in its place never
  // holds the making of the engine.
  std::string text, why;
  struct stat st;
  int fd = zorq_open_for_read(kEnginesFile, &st, &why);
  bool read = fd >= 0 && zorq_read_all(fd, st, kEnginesMax, text, &why);
  int err = errno;
  if (fd >= 0) close(fd);
  if (!read) {
    if (err != ENOENT) ZORQ_LOG(3, "Refuse %s: %s", kEnginesFile, why.c_str());
    ZORQ_LOG(3, "Parse engines.xml failed, rc=%d",
             static_cast<int>(err == ENOENT ? tinyxml2::XML_ERROR_FILE_NOT_FOUND
                                            : tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED));
    return;
  }
  tinyxml2::XMLError rc = doc.Parse(text.data(), text.size());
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
  // A new file beside it, renamed over: a failed save never cuts the
  // agent's file, and what stands at the name is never written into.
  tinyxml2::XMLPrinter printer(nullptr, false);
  doc.Print(&printer);
  int wrc = zorq_write_output(kEnginesFile, std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1)),
                              st.st_mode & 0777);
  if (wrc != 0) ZORQ_LOG(3, "Save engines.xml failed: %s", zorq_fileat_why(wrc));
}
