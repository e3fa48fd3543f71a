// The prevalence service's query client: three synchronous events.
#include "vantorUtil.h"

#include <stdlib.h>
#include <string.h>

#include "zorq_event.h"
#include "zorq_log.h"

VantorUtil::VantorUtil() { ZORQ_LOG(6, "[VANTORUTIL] Initialize() done"); }

// The instance is built on the first call, which C++ makes safe between threads, and lives to the
// end of the process. It holds no data, so callers share nothing through it.
VantorUtil *VantorUtil::GetInstance() {
  static VantorUtil instance;
  return &instance;
}

namespace {
// The caller owns the event and must release it on each path; null means the allocation failed.
_zorq_event *new_event(uint32_t id, size_t payload) {
  _zorq_event *ev = zorq_event_alloc(payload);
  if (!ev) return nullptr;
  ev->dest_id = ZORQ_VANTOR_MODULE_ID;
  ev->src_id = ZORQ_VANTOR_SOURCE_ID;
  ev->event_id = id;
  return ev;
}

// The result as a text within its size, or none.
bool result_text(const _zorq_event *ev, std::string &out) {
  if (!ev->result || ev->result_size == 0) return false;
  const char *p = static_cast<const char *>(ev->result);
  // The answer need not end in a NUL: the copy stops at the first NUL or at result_size. Five
  // bytes holding "1.2", a NUL and one more byte give "1.2". A leading NUL gives an empty text and
  // still counts as a result.
  out.assign(p, strnlen(p, ev->result_size));
  return true;
}
}  // namespace

bool VantorUtil::GetVersion(std::string &version) {
  _zorq_event *ev = new_event(ZORQ_EVENT_VANTOR_GET_VERSION, 0);
  if (!ev) {
    ZORQ_LOG(3, "[VANTORUTIL] GetVersion: zorq_event_alloc() failed");
    return false;
  }
  int rc = send_zorq_event_sync(ev);
  // The answer goes into a local first, so the caller's version changes only on success, and it is
  // copied before the event is released.
  std::string text;
  bool ok = rc == 0 && result_text(ev, text);
  if (ok) {
    version = text;
    ZORQ_LOG(6, "[VANTORUTIL] vantor version: %s", version.c_str());
  } else {
    // Also reached when the send worked but brought no result; the log then shows rc=0.
    ZORQ_LOG(3, "[VANTORUTIL] GetVersion: send_zorq_event_sync() failed, rc=%d", rc);
  }
  zorq_event_release(ev);
  return ok;
}

bool VantorUtil::GetFileRating(VantorXMLResult &result, const char *id, const unsigned char *sha1,
                               const unsigned char *md5) {
  _zorq_event *ev = new_event(ZORQ_EVENT_VANTOR_GET_FILE_RATING, sizeof(zorq_vantor_rating_request_s));
  if (!ev) {
    ZORQ_LOG(3, "[VANTORUTIL] GetFileRating: zorq_event_alloc() failed");
    return false;
  }
  auto *req = static_cast<zorq_vantor_rating_request_s *>(ev->data);
  // Copies at most 48 bytes and never the NUL. An identifier of 48 characters or more fills the
  // field without a terminator, so a reader must bound it by the field's size.
  if (id) memcpy(req->id, id, strnlen(id, sizeof req->id));
  if (sha1) memcpy(req->sha1, sha1, sizeof req->sha1);
  if (md5) memcpy(req->md5, md5, sizeof req->md5);
  int rc = send_zorq_event_sync(ev);
  std::string xml;
  bool ok = false;
  if (rc == 0 && result_text(ev, xml)) {
    // Success needs both an answer and a parse that accepts it; on a rejected text the caller's
    // result keeps its old values.
    ok = result.ParseResult(xml.c_str());
    if (ok)
      ZORQ_LOG(6, "[VANTORUTIL] GetFileRating: done");
    else
      ZORQ_LOG(3, "[VANTORUTIL] GetFileRating: ParseResult failed");
  } else {
    ZORQ_LOG(3, "[VANTORUTIL] GetFileRating: send_zorq_event_sync() failed, rc=%d", rc);
  }
  zorq_event_release(ev);
  return ok;
}

// Matches the event's data_free hook. It frees the copied path before the block that holds it, and
// leaves the lent plug-in alone.
void VantorUtil::FreeVantorFeedbackRequest(void *request) {
  auto *req = static_cast<zorq_vantor_feedback_request_s *>(request);
  if (!req) return;
  free(req->path);
  free(req);
}

bool VantorUtil::SendVantorFeedbackRequest(const char *path, const NQIOPlugIn *plugin) {
  _zorq_event *ev = new_event(ZORQ_EVENT_VANTOR_FEEDBACK, sizeof(zorq_vantor_feedback_request_s));
  if (!ev) {
    ZORQ_LOG(3, "[VANTORUTIL] SendVantorFeedbackRequest: zorq_event_alloc() failed");
    return false;
  }
  // Set before the path is copied, so that releasing the event can free the copy even when nothing
  // is sent.
  ev->data_free = VantorUtil::FreeVantorFeedbackRequest;
  auto *req = static_cast<zorq_vantor_feedback_request_s *>(ev->data);
  if (path) req->path = strdup(path);
  bool sent = false;
  // Without a path copy or a plug-in the send is skipped and the method returns false.
  if (req->path && plugin) {
    req->plugin = plugin;
    int rc = send_zorq_event_sync(ev);
    if (rc != 0) ZORQ_LOG(3, "[VANTORUTIL] SendVantorFeedbackRequest: send_zorq_event_sync() failed, rc=%d", rc);
    sent = true;
  }
  ZORQ_LOG(6, "[VANTORUTIL] SendVantorFeedbackRequest: done");
  zorq_event_release(ev);
  return sent;
}
