// The process chain a scan result carries to the command handler.
#ifndef SCANCTRL_PROCESS_CHAIN_H
#define SCANCTRL_PROCESS_CHAIN_H

#include "zorq_scan.h"

// With the XDR switch on and a process id in the result: the chain's
// "process_chain_info" as unformatted text into the result, unless it is
// longer than the configured threshold. The result stays sendable either way.
void sctrl_attach_process_chain(zorq_scan_result *result);

#endif
