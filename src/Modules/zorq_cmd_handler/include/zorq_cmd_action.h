// The agent's action codes in scan control's terms, shared by the
// conversion, the suspicious-object lists and the on-demand scan request.
#ifndef ZORQ_CMD_ACTION_H
#define ZORQ_CMD_ACTION_H

// Agent action code (1 pass ... 5 deny access) to scan control's (255 none).
int zorq_agent_action_to_scan(int agent_code);

#endif
