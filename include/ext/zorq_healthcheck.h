// The outside health-check engine. The daemon starts it after the
// state-ready event and ends it at shutdown; the cloud client reports its
// fail-open state to it.
#ifndef ZORQ_HEALTHCHECK_H
#define ZORQ_HEALTHCHECK_H

extern "C" {
// 0 on success.
int InitHCEngine(void);
void FiniHCEngine(void);
// 0 when every watched service is healthy.
int DoHealthCheck(void);
}

class HCEngine {
 public:
  static void UpdateServiceFailOpenState(int service, bool fail_open);
  // The last state reported for a service (false when none was).
  static bool GetServiceFailOpenState(int service);
};

#endif
