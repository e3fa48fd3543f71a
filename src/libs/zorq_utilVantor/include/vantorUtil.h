// Client of the prevalence service module (0x44B000): its version, a file's
// rating and feedback, as synchronous events from the daemon's id.
#ifndef ZORQ_VANTOR_UTIL_H
#define ZORQ_VANTOR_UTIL_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "nqio_plugin.h"

#define ZORQ_VANTOR_MODULE_ID 0x44B000u
#define ZORQ_VANTOR_SOURCE_ID 0x100400u
#define ZORQ_EVENT_VANTOR_GET_VERSION 0x44B001u
#define ZORQ_EVENT_VANTOR_GET_FILE_RATING 0x44B002u
#define ZORQ_EVENT_VANTOR_FEEDBACK 0x44B003u

extern "C" {
typedef struct zorq_vantor_rating_request_s {
  char id[48];
  unsigned char sha1[20];
  unsigned char md5[16];
} zorq_vantor_rating_request_s;

static_assert(sizeof(zorq_vantor_rating_request_s) == 84, "rating request is 84 bytes");
static_assert(offsetof(zorq_vantor_rating_request_s, sha1) == 48, "sha1");
static_assert(offsetof(zorq_vantor_rating_request_s, md5) == 68, "md5");

typedef struct zorq_vantor_feedback_request_s {
  const NQIOPlugIn *plugin;  // lent by the caller for the send
  char *path;                // owned
} zorq_vantor_feedback_request_s;

static_assert(sizeof(zorq_vantor_feedback_request_s) == 16, "feedback request is 16 bytes");
static_assert(offsetof(zorq_vantor_feedback_request_s, path) == 8, "path");
}

class VantorXMLResult {
 public:
  uint32_t rating = 0;
  uint32_t prevalence = 0;
  uint32_t maturity = 0;
  uint32_t feedback = 0;
  uint32_t rca = 0;
  uint32_t ttl = 0;
  uint64_t debut = 0;
  uint64_t lastseen = 0;
  std::string signer;
  std::string filename;

  // True when the root element is "Result"; otherwise nothing changes.
  bool ParseResult(const char *xml);
  void DumpResult() const;
};

class VantorUtil {
 public:
  static VantorUtil *GetInstance();
  bool GetVersion(std::string &version);
  // Any of the three may be null; the identifier is copied within 48 bytes.
  bool GetFileRating(VantorXMLResult &result, const char *id, const unsigned char *sha1, const unsigned char *md5);
  // plugin is lent for the send.
  bool SendVantorFeedbackRequest(const char *path, const NQIOPlugIn *plugin);
  static void FreeVantorFeedbackRequest(void *request);

 private:
  VantorUtil();
};

#endif
