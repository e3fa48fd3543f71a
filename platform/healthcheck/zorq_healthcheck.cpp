// Stand-in of the health-check engine.
//
// Test controls, read from the environment at each call:
//   ZD_HC_RECORD=<file>  append one line per call ("InitHCEngine", ...)
//   ZD_HC_FAIL=<names>   calls that fail, separated by ",": init, check
#include "zorq_healthcheck.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include "zorq_file.h"
#include "zorq_stub_record.h"

namespace {

// Keeps a started flag and a fail-open state per service and answers from them, with failures
// forced and calls recorded through the environment. InitHCEngine must succeed before
// DoHealthCheck can return 0, and FiniHCEngine ends that again. This mutex guards both the flag
// and the map.
std::mutex g_mutex;
std::map<int, bool> g_fail_open;
bool g_started = false;

void note(const char *line) {
  const char *path = getenv("ZD_HC_RECORD");
  if (!path || !*path) return;
  zorq_stub_append_line(path, line);
}

bool asked_to_fail(const char *name) {
  const char *v = getenv("ZD_HC_FAIL");
  if (!v) return false;
  // The added commas make only whole names match: "init,check" becomes ",init,check," and holds
  // ",check,", while "precheck" does not.
  std::string s = std::string(",") + v + ",";
  return s.find(std::string(",") + name + ",") != std::string::npos;
}

}  // namespace

extern "C" int InitHCEngine(void) {
  if (asked_to_fail("init")) {
    note("InitHCEngine failed");
    return -1;
  }
  std::lock_guard<std::mutex> l(g_mutex);
  g_started = true;
  note("InitHCEngine");
  return 0;
}

extern "C" void FiniHCEngine(void) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_started = false;
  note("FiniHCEngine");
}

extern "C" int DoHealthCheck(void) {
  bool fail = asked_to_fail("check");
  // The line shows only whether a failure was asked for: before a start it reads "DoHealthCheck"
  // although -1 is returned.
  note(fail ? "DoHealthCheck failed" : "DoHealthCheck");
  std::lock_guard<std::mutex> l(g_mutex);
  return g_started && !fail ? 0 : -1;
}

void HCEngine::UpdateServiceFailOpenState(int service, bool fail_open) {
  char line[64];
  snprintf(line, sizeof line, "UpdateServiceFailOpenState %d %d", service, fail_open ? 1 : 0);
  note(line);
  std::lock_guard<std::mutex> l(g_mutex);
  g_fail_open[service] = fail_open;
}

bool HCEngine::GetServiceFailOpenState(int service) {
  std::lock_guard<std::mutex> l(g_mutex);
  // find adds no entry, and an unknown service reads as false.
  auto it = g_fail_open.find(service);
  return it != g_fail_open.end() && it->second;
}
