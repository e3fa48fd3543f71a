// The engine's callbacks into scan control and the malware type table.
#ifndef ZORQ_SCANCTRL_CALLBACKS_H
#define ZORQ_SCANCTRL_CALLBACKS_H

#include "orlx_api.h"

#define SCTRL_MALWARE_TYPES 17
extern const char *const zorq_scan_malware_type_table[SCTRL_MALWARE_TYPES];
// The index of a type text (exact), or -1.
int sctrl_malware_type_index(const char *text);

int sctrl_process_file(NQHANDLE h, NQPFCB *pfcb, int time, int *action);
int sctrl_pre_exact_arch(NQHANDLE h, const char *path, const char *archive_name, void *context);
int sctrl_post_exact_arch(NQHANDLE h, RESOURCE *resource, void *context);
int sctrl_process_ole_embed(NQHANDLE h, NQOLEEMBEDINFO *info, void *context);

#endif
