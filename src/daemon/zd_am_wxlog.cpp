// The daemon's wx log target.
#include "zd_am_wxlog.h"

#include "zorq_log.h"

// Forwards finished wx text as UTF-8 at one fixed level.
CZorqLog::CZorqLog() = default;
CZorqLog::~CZorqLog() = default;

void CZorqLog::DoLogText(const wxString &msg) {
  wxScopedCharBuffer utf8 = msg.utf8_str();
  // Passed through "%s", so percent signs in msg stay literal.
  ZORQ_LOG_AS(ZORQ_LOG_CRIT, "DoLogString", "%s", utf8.data() ? utf8.data() : "");
}
