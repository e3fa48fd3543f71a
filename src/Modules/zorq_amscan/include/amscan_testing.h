// Test seams of the real-time scan module.
#ifndef AMSCAN_TESTING_H
#define AMSCAN_TESTING_H

#include <stdint.h>
#include <time.h>

#include <string>

struct _zorq_event;

class AmscanTesting {
 public:
  // The local time whose weekday and hour pick the schedule cell; none
  // restores the clock.
  typedef bool (*LocalTimeFunc)(struct tm *out);
  static void SetLocalTimeSource(LocalTimeFunc f);
  // Overrides the running platform (0 restores the daemon's).
  static void SetPlatform(int platform);
  // Forgets that the appliance table was registered.
  static void ResetApplianceRegistration();

  struct State {
    bool am_seen_on, am_enabled, deferred_running, has_deferred, has_rtconfig;
    uint32_t cpu_level;
  };
  static State GetState(void *ctx);
  static unsigned CacheSize();
  static void FlushCache();
  // Counters of the deferred object (false without one): full, memory,
  // duplicate drops, queued now, sent.
  static bool DeferredMetrics(void *ctx, uint64_t out[5]);
  // The queue operations themselves, bypassing the request path; the event
  // passes to the queue on 0 only.
  static int Enqueue(void *ctx, _zorq_event *event);
  static _zorq_event *Dequeue(void *ctx);
  static bool KeyLess(const std::string &pa, uint64_t sa, uint64_t ta, const std::string &pb, uint64_t sb, uint64_t tb);
  static bool MatchContainerStorage(void *ctx, const char *path);
  static bool MatchContainerImage(void *ctx, const char *path);
};

#endif
