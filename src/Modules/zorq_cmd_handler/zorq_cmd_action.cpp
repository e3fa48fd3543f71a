// The agent's action codes in scan control's terms.
#include "zorq_cmd_action.h"

namespace {

// Agent code -> scan-control code.
const struct {
  int agent, scan;
} kActions[] = {{1, 25}, {2, 4}, {3, 2}, {4, 3}, {5, 0}};
const int kNone = 255;

}  // namespace

int zorq_agent_action_to_scan(int agent_code) {
  for (const auto &a : kActions)
    if (a.agent == agent_code) return a.scan;
  return kNone;
}
