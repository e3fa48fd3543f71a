// The process chain of a scan result, from the metadata query client.
#include "scanctrl_process_chain.h"

#include <stdlib.h>
#include <string.h>

#include "processChain.h"
#include "scanctrl.h"
#include "zorq_log.h"

// Builds the text completely before touching the result, so a failed query or an oversized chain
// leaves any earlier text in place. The limit is in units of 1024 bytes and inclusive: with a
// threshold of 64, 65536 bytes are kept and 65537 dropped.
void sctrl_attach_process_chain(zorq_scan_result *r) {
  if (!r || !sctrl_final_xdr_wave_fields() || r->process_pid == 0) return;
  cJSON *chain = GetProcessChain(r->process_pid, static_cast<unsigned long>(r->proc_chain_attr1),
                                 static_cast<unsigned long>(r->proc_chain_attr2));
  cJSON *item = chain ? cJSON_GetObjectItemCaseSensitive(chain, "process_chain_info") : nullptr;
  char *text = item ? cJSON_PrintUnformatted(item) : nullptr;
  if (!text) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[CmdHdlr] Failed to get process chain");
  } else if (strlen(text) > static_cast<size_t>(sctrl_final_process_chain_threshold_kb()) * 1024) {
    ZORQ_LOG(ZORQ_LOG_WARN, "[CmdHdlr] Process chain size exceeds threshold, dropping it");
    free(text);
  } else {
    free(r->process_chain_info);
    r->process_chain_info = text;  // cJSON allocates with malloc; freed with the result
  }
  // Frees item too, which belongs to the chain; the printed text is a separate allocation. A null
  // chain is accepted.
  cJSON_Delete(chain);
}
