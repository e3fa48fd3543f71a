// How the stand-ins that ask for scans read the verdict they got back: a
// file counts as scanned only when scan control said how its scan ended.
#ifndef ZORQ_STUB_VERDICT_H
#define ZORQ_STUB_VERDICT_H

#include "zorq_dispatch.h"

// Scan status of a scan that failed.
const int kZorqStubStatusFailed = 3;

// Whether the type-1 result holds the verdict of a file that was scanned.
// Every verdict scan control writes has an action of 1 or more; a result
// left as the requester made it (action 0, status 0) was refused: scan
// control stopping skips the request, stopped it refuses it (code 3), and
// neither says so in the result. A failed scan (status 3) is no verdict on
// the file either. Neither kind is clean.
inline bool zorq_stub_verdict_scanned(const EventDispatchResult *res) {
  if (!res || res->action == 0) return false;
  const auto *scan = static_cast<const EventDispatchResultScan *>(res->data);
  return !scan || scan->status != kZorqStubStatusFailed;
}

#endif
