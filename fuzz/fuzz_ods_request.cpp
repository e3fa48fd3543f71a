// Fuzz target: an on-demand scan request, then the report of what it filled.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <cjson/cJSON.h>

#include "zorq_cmd_convert.h"
#include "zorq_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zorq_log_mask = 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  zorq_ods_sync_request *req = zorq_event_new_ods_sync_request();
  if (!req) return 0;
  int rc = convert_ods_sync_request(req, text.c_str());
  // Every stored path comes back as an infected file of the report.
  zorq_ods_sync_response *resp = zorq_event_new_ods_sync_response();
  zorq_ods_sync_infected_file **tail = &resp->infected;
  for (uint32_t i = 0; req->files && i < req->file_count && i < 16; ++i) {
    if (!req->files[i]) continue;
    zorq_ods_sync_infected_file *f = zorq_event_new_ods_sync_infected_file();
    f->path = strdup(req->files[i]);
    f->virus_name = strdup(req->batch_id ? req->batch_id : "");
    f->action = req->action;
    f->quarantine_id = strdup(req->trace_id);
    f->event_code = static_cast<int32_t>(i);
    *tail = f;
    tail = &f->next;
    ++resp->files_infected;
  }
  char *report = convert_ods_sync_report(rc, req, resp);
  // The report is always one JSON object.
  cJSON *back = cJSON_Parse(report);
  if (!back || !cJSON_IsObject(back)) abort();
  cJSON_Delete(back);
  free(report);
  zorq_event_free_ods_sync_response(resp);
  zorq_event_free_ods_sync_request(req);
  return 0;
}
