// The daemon's wx log target: every wx log line of the process reaches the
// daemon's log at level 2.
#ifndef ZD_AM_WXLOG_H
#define ZD_AM_WXLOG_H

#include <wx/log.h>

class CZorqLog : public wxLog {
 public:
  CZorqLog();
  ~CZorqLog() override;

 protected:
  // wx 3.2's hook for a finished line.
  void DoLogText(const wxString &msg) override;
};

#endif
