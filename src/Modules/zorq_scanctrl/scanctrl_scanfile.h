// The engine scan of one file: content checks, the engine, the hashes and
// the advanced file information.
#ifndef ZORQ_SCANCTRL_SCANFILE_H
#define ZORQ_SCANCTRL_SCANFILE_H

#include "orlx_api.h"
#include "scanctrl.h"
#include "scanctrl_road.h"
#include "zorq_scan.h"

// Scanning one file.
int am_engine_scanfile_local(NQIOPlugIn *file, am_engine *engine, const char *target, zorq_scan_result *result);
int am_engine_scan_content(NQHANDLE handle, NQIOPlugIn *file, zorq_scan_result *result);
zorq_scan_object_info *sctrl_scan_add_object_info(zorq_scan_result *result, const char *name, const char *extension,
                                                 int type, int subtype, int *mismatch);
int sctrl_extension_in_list(const char *list, const char *extension);
int scanctrl_mime_type_matching(const char *mime_type, char **patterns);
int am_engine_metainv_filetype_query(void *engine_handle, NQIOPlugIn *file, zorq_scan_result *result,
                                     const char *name, int option, int *type, int *subtype);
void sctrl_engine_hash_file(NQIOPlugIn *file, zorq_scan_result *result);
// Exported with the engine's advanced-file-information handler form.
extern "C" __attribute__((visibility("default"))) int sctrl_adv_file_info_callback(NQHANDLE h, _NQAFIH *first,
                                                                                   void *context);
// Fills content inspection's table of outward calls; before am_engine_sap_init.
void sctrl_sapscan_bind(void);

#endif
