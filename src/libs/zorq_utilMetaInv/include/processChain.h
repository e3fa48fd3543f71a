// The chain of processes behind a file access as JSON: the accessing
// process first, then its parents, each with its image's digests.
#ifndef ZORQ_PROCESS_CHAIN_H
#define ZORQ_PROCESS_CHAIN_H

#include <cjson/cJSON.h>

#include "metainv_records.h"

// {"process_chain_info":[...]}, or none for a pid below 1 or when the root
// cannot be made. The caller deletes it.
cJSON *GetProcessChain(int pid, unsigned long exec_id, unsigned long create_time);
// One process object; level 0 leaves "level" out.
cJSON *ProcessDataToJSON(MetaUtilProcessData_t &process, int level);

#endif
