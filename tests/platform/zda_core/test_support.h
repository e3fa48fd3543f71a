// Helpers of the agent core and object model tests, beside the shared test
// support: running a checker, documents to and from text, wx log lines.
#ifndef ZDA_CORE_TEST_SUPPORT_H
#define ZDA_CORE_TEST_SUPPORT_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <wx/log.h>
#include <wx/mstream.h>

#include "zda_core/xml_object.h"
#include "zorq_test_support.h"

namespace zdtest {

// Exit status of a shell command (-1 when it did not exit).
inline int Run(const std::string &cmd) {
  int rc = system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline int Xmllint(const std::string &file) { return Run("xmllint --noout '" + file + "' 2>/dev/null"); }

inline std::string ToXml(ZdaCore::XMLObject &o, bool decl = false, int *rc = nullptr) {
  wxMemoryOutputStream m;
  int r = o.ToXML(m, 0, decl);
  if (rc) *rc = r;
  std::string s(m.GetLength(), '\0');
  if (!s.empty()) m.CopyTo(&s[0], s.size());
  return s;
}

inline int FromXml(ZdaCore::XMLObject &o, const std::string &s) {
  wxMemoryInputStream m(s.data(), s.size());
  return o.FromXML(m, nullptr);
}

// Collects wx log lines while it lives.
class LogCatcher : public wxLog {
 public:
  LogCatcher() : old_(wxLog::SetActiveTarget(this)) { wxLog::EnableLogging(true); }
  ~LogCatcher() override { wxLog::SetActiveTarget(old_); }
  std::vector<std::string> lines;
  bool Has(const char *part) const {
    for (const std::string &l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 protected:
  void DoLogTextAtLevel(wxLogLevel, const wxString &msg) override { lines.push_back(msg.ToStdString()); }

 private:
  wxLog *old_;
};

}  // namespace zdtest

#endif
