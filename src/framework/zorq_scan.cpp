// Allocation, release and duplication of the scan records and their family.
#include "zorq_scan.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "zorq_log.h"
#include "zorq_record_alloc.h"

namespace {

void release_ioplugin(NQIOPlugIn *io) {
  if (!io) return;
  if (io->free)
    io->free(io);
  else
    free(io);
}

// Most of a record's texts are unset: a look before the call to free.
inline void drop(void *p) {
  if (p) free(p);
}

// What a request owns.
void free_request_fields(zorq_scan_request *r) {
  drop(r->path);
  drop(r->path_extra);
  drop(r->alt_path);
  release_ioplugin(r->ioplugin);
  drop(r->process_image_path);
  drop(r->container_id);
  drop(r->text304);
  drop(r->text312);
}

template <typename T>
T *zalloc() {
  return static_cast<T *>(zorq_record_zalloc(sizeof(T)));
}

// A 20-byte copy of a binary digest; NULL stays NULL.
uint8_t *dup_digest(const uint8_t *d, bool *failed) {
  if (!d) return nullptr;
  auto *copy = static_cast<uint8_t *>(zorq_record_zalloc(ZORQ_SHA1_LEN));
  if (!copy) {
    *failed = true;
    return nullptr;
  }
  memcpy(copy, d, ZORQ_SHA1_LEN);
  return copy;
}

void free_list(zorq_rtscan_list *l) {
  if (l->items) {
    for (int32_t i = 0; i < l->count; ++i) free(l->items[i]);
    free(l->items);
  }
  l->items = nullptr;
  l->count = 0;
}

bool copy_list(zorq_rtscan_list *dst, const zorq_rtscan_list *src) {
  if (!src->items || src->count <= 0) return true;
  dst->items = static_cast<char **>(zorq_record_calloc(static_cast<size_t>(src->count), sizeof(char *)));
  if (!dst->items) return false;
  dst->count = src->count;
  bool failed = false;
  for (int32_t i = 0; i < src->count; ++i) dst->items[i] = zorq_record_strdup(src->items[i], &failed);
  return !failed;
}

zorq_rtscan_list zorq_rtscan_filter::*const kFilterLists[] = {
    &zorq_rtscan_filter::include_ext, &zorq_rtscan_filter::include_dir,  &zorq_rtscan_filter::exclude_ext,
    &zorq_rtscan_filter::exclude_dir, &zorq_rtscan_filter::exclude_proc,
};

// The owned texts of a result that the duplicate copies.
char *zorq_scan_result::*const kResultTexts[] = {
    &zorq_scan_result::path,
    &zorq_scan_result::text1016,
    &zorq_scan_result::alt_path,
    &zorq_scan_result::text560,
    &zorq_scan_result::quarantine_id,
    &zorq_scan_result::text568,
    &zorq_scan_result::process_image_path,
    &zorq_scan_result::container_id,
    &zorq_scan_result::file_md5,
    &zorq_scan_result::file_sha1,
    &zorq_scan_result::file_sha256,
    &zorq_scan_result::path_sha1,
    &zorq_scan_result::process_chain_info,
};

uint8_t *zorq_scan_result::*const kResultDigests[] = {&zorq_scan_result::digest, &zorq_scan_result::file_sha1_bin,
                                                      &zorq_scan_result::path_sha1_bin};

bool dup_virus_list(zorq_scan_result *dst, const zorq_scan_result *src) {
  for (const zorq_scan_virus_info *v = src->virus_list; v; v = v->next) {
    auto *n = zalloc<zorq_scan_virus_info>();
    if (!n) return false;
    memcpy(n, v, sizeof(*n));
    n->next = nullptr;
    n->inner_name = nullptr;
    n->detected_sha1 = nullptr;
    // Linked before its texts, so a failure frees it with the list.
    if (dst->virus_last)
      dst->virus_last->next = n;
    else
      dst->virus_list = n;
    dst->virus_last = n;
    dst->n_virus_info++;
    bool failed = false;
    n->inner_name = zorq_record_strdup(v->inner_name, &failed);
    n->detected_sha1 = zorq_record_strdup(v->detected_sha1, &failed);
    if (failed) return false;
  }
  return true;
}

bool dup_obj_list(zorq_scan_result *dst, const zorq_scan_result *src) {
  for (const zorq_scan_object_info *o = src->obj_info_list; o; o = o->next) {
    auto *n = zalloc<zorq_scan_object_info>();
    if (!n) return false;
    memcpy(n, o, sizeof(*n));
    n->next = nullptr;
    n->name = n->type_name = n->file_name = nullptr;
    if (dst->obj_info_last)
      dst->obj_info_last->next = n;
    else
      dst->obj_info_list = n;
    dst->obj_info_last = n;
    dst->n_obj_info++;
    bool failed = false;
    n->name = zorq_record_strdup(o->name, &failed);
    n->type_name = zorq_record_strdup(o->type_name, &failed);
    n->file_name = zorq_record_strdup(o->file_name, &failed);
    if (failed) return false;
  }
  return true;
}

bool dup_error_list(zorq_scan_result *dst, const zorq_scan_result *src) {
  for (const zorq_scan_error_info *e = src->error_list; e; e = e->next) {
    auto *n = zalloc<zorq_scan_error_info>();
    if (!n) return false;
    memcpy(n, e, sizeof(*n));
    n->next = nullptr;
    n->text = nullptr;
    if (dst->error_last)
      dst->error_last->next = n;
    else
      dst->error_list = n;
    dst->error_last = n;
    dst->n_error_info++;
    bool failed = false;
    n->text = zorq_record_strdup(e->text, &failed);
    if (failed) return false;
  }
  return true;
}

// Where the source's borrowed SHA-1 points, the copy points at its own
// counterpart; anything else would dangle once the source is freed.
const char *rebase_detected_sha1(const zorq_scan_result *src, const zorq_scan_result *dst) {
  const char *p = src->detected_sha1;
  if (!p) return nullptr;
  for (int i = 0; i < ZORQ_SCAN_DETECTION_EVENTS; ++i)
    if (src->detections[i].sha1 == p) return dst->detections[i].sha1;
  const zorq_scan_virus_info *d = dst->virus_list;
  for (const zorq_scan_virus_info *v = src->virus_list; v && d; v = v->next, d = d->next)
    if (v->detected_sha1 == p) return d->detected_sha1;
  return nullptr;
}

}  // namespace

extern "C" {

zorq_scan_request *zorq_event_new_scan_request() { return zalloc<zorq_scan_request>(); }

void zorq_event_free_scan_request(zorq_scan_request *r) {
  if (!r) return;
  free_request_fields(r);
  free(r);
}

void zorq_event_clear_scan_request(zorq_scan_request *r) {
  if (!r) return;
  free_request_fields(r);
  memset(r, 0, sizeof(*r));
}

zorq_scan_result *zorq_event_new_scan_result() { return zalloc<zorq_scan_result>(); }

zorq_scan_result *zorq_event_free_top_virus_info(zorq_scan_result *r) {
  if (!r || !r->virus_list) return r;
  zorq_scan_virus_info *v = r->virus_list;
  r->virus_list = v->next;
  if (!r->virus_list) r->virus_last = nullptr;
  r->n_virus_info--;
  drop(v->inner_name);
  drop(v->detected_sha1);
  free(v);
  return r;
}

void zorq_event_free_virus_info(zorq_scan_result *r) {
  if (!r) return;
  while (r->virus_list) zorq_event_free_top_virus_info(r);
  r->n_virus_info = 0;
}

void zorq_event_free_scan_result(zorq_scan_result *r) {
  if (!r) return;
  zorq_event_free_virus_info(r);
  for (zorq_scan_object_info *o = r->obj_info_list; o;) {
    zorq_scan_object_info *next = o->next;
    drop(o->name);
    drop(o->type_name);
    drop(o->file_name);
    free(o);
    o = next;
  }
  for (zorq_scan_error_info *e = r->error_list; e;) {
    zorq_scan_error_info *next = e->next;
    drop(e->text);
    free(e);
    e = next;
  }
  drop(r->path);
  drop(r->alt_path);
  drop(r->text560);
  drop(r->quarantine_id);
  drop(r->text568);
  if (r->am_config_ref) {
    if (r->am_config_release)
      r->am_config_release(r->am_config_ref);
    else
      free(r->am_config_ref);
  }
  drop(r->process_image_path);
  drop(r->digest);
  drop(r->container_id);
  for (auto &d : r->detections) {
    drop(d.name);
    drop(d.long_name);
    drop(d.type_name);
    drop(d.sha1);
  }
  drop(r->file_md5);
  drop(r->file_sha1);
  drop(r->file_sha256);
  drop(r->path_sha1);
  drop(r->file_sha1_bin);
  drop(r->path_sha1_bin);
  drop(r->text1016);
  drop(r->process_chain_info);
  free(r);
}

zorq_scan_result *zorq_event_duplicate_scan_result(const zorq_scan_result *src) {
  if (!src) return nullptr;
  zorq_scan_result *c = zorq_event_new_scan_result();
  if (!c) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AM_Event] Scan result failed to allocate.");
    return nullptr;
  }
  memcpy(c, src, sizeof(*c));
  // Clear every pointer the copy must not share before filling its own, so
  // a failure part-way frees only what the copy made.
  for (auto m : kResultTexts) c->*m = nullptr;
  for (auto m : kResultDigests) c->*m = nullptr;
  for (auto &d : c->detections) d.name = d.long_name = d.type_name = d.sha1 = nullptr;
  c->virus_list = c->virus_last = nullptr;
  c->n_virus_info = 0;
  c->obj_info_list = c->obj_info_last = nullptr;
  c->n_obj_info = 0;
  c->error_list = c->error_last = nullptr;
  c->n_error_info = 0;
  c->am_config_ref = nullptr;
  c->am_config_release = nullptr;
  c->time_info = nullptr;  // scan control's, freed with the scan
  c->detected_sha1 = nullptr;

  bool failed = false;
  for (auto m : kResultTexts) c->*m = zorq_record_strdup(src->*m, &failed);
  for (int i = 0; i < ZORQ_SCAN_DETECTION_EVENTS; ++i) {
    c->detections[i].name = zorq_record_strdup(src->detections[i].name, &failed);
    c->detections[i].long_name = zorq_record_strdup(src->detections[i].long_name, &failed);
    c->detections[i].type_name = zorq_record_strdup(src->detections[i].type_name, &failed);
    c->detections[i].sha1 = zorq_record_strdup(src->detections[i].sha1, &failed);
  }
  for (auto m : kResultDigests) c->*m = dup_digest(src->*m, &failed);
  if (failed) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[AM_Event] Scan result failed to allocate.");
    zorq_event_free_scan_result(c);
    return nullptr;
  }
  // A shortened list would read as fewer detections: no copy rather than a
  // wrong one.
  if (!dup_virus_list(c, src) || !dup_obj_list(c, src) || !dup_error_list(c, src)) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Failed to allocate memory");
    zorq_event_free_scan_result(c);
    return nullptr;
  }
  c->detected_sha1 = rebase_detected_sha1(src, c);
  return c;
}

zorq_ods_sync_request *zorq_event_new_ods_sync_request() { return zalloc<zorq_ods_sync_request>(); }

void zorq_event_free_ods_sync_request(zorq_ods_sync_request *r) {
  if (!r) return;
  free(r->batch_id);
  if (r->files) {
    for (uint32_t i = 0; i < r->file_count; ++i) {
      free(r->files[i]);
      r->files[i] = nullptr;
    }
    free(r->files);
  }
  free(r);
}

zorq_ods_sync_infected_file *zorq_event_new_ods_sync_infected_file() { return zalloc<zorq_ods_sync_infected_file>(); }

zorq_ods_sync_infected_file *zorq_event_free_ods_sync_infected_files(zorq_ods_sync_infected_file *f) {
  while (f) {
    zorq_ods_sync_infected_file *next = f->next;
    free(f->path);
    free(f->virus_name);
    free(f->quarantine_id);
    free(f);
    f = next;
  }
  return nullptr;
}

zorq_ods_sync_response *zorq_event_new_ods_sync_response() { return zalloc<zorq_ods_sync_response>(); }

void zorq_event_free_ods_sync_response(zorq_ods_sync_response *r) {
  if (!r) return;
  free(r->text);
  zorq_event_free_ods_sync_infected_files(r->infected);
  free(r);
}

zorq_convert_ods_sync_result *zorq_event_new_convert_ods_sync_result() {
  return zalloc<zorq_convert_ods_sync_result>();
}

void zorq_event_free_convert_ods_sync_result(zorq_convert_ods_sync_result *r) {
  if (!r) return;
  zorq_event_free_ods_sync_request(r->request);
  zorq_event_free_ods_sync_response(r->response);
  free(r);
}

void zorq_event_free_ods_cmd(zorq_ods_cmd *cmd) {
  if (!cmd) return;
  zorq_event_free_rtscan_filter(cmd->filter);
  free(cmd->text);
  free(cmd);
}

void zorq_event_free_ods_cmd_result(zorq_event_ods_cmd_result *r) {
  if (!r) return;
  zorq_event_free_rtscan_filter(r->filter);
  free(r);
}

void zorq_event_free_patterns_version(zorq_pattern_version *p) {
  while (p) {
    zorq_pattern_version *next = p->next;
    free(p);
    p = next;
  }
}

void zorq_event_free_rtscan_filter(zorq_rtscan_filter *f) {
  if (!f) return;
  for (auto m : kFilterLists) free_list(&(f->*m));
  free(f);
}

zorq_rtscan_filter *zorq_event_copy_rtscan_filter(const zorq_rtscan_filter *src) {
  if (!src) return nullptr;
  auto *f = zalloc<zorq_rtscan_filter>();
  if (!f) return nullptr;
  for (auto m : kFilterLists) {
    if (!copy_list(&(f->*m), &(src->*m))) {
      zorq_event_free_rtscan_filter(f);
      return nullptr;
    }
  }
  f->cfg_not_scan_network_directory = src->cfg_not_scan_network_directory;
  return f;
}

void zorq_event_free_rtscan_filters(zorq_rtscan_filter **filters, uint64_t count) {
  if (!filters) return;
  for (uint64_t i = 0; i < count; ++i) zorq_event_free_rtscan_filter(filters[i]);
  free(filters);
}

zorq_rtscan_filter **zorq_event_copy_rtscan_filters(zorq_rtscan_filter *const *filters, uint64_t count) {
  if (!filters || !count) return nullptr;
  auto **a = static_cast<zorq_rtscan_filter **>(zorq_record_calloc(count, sizeof(zorq_rtscan_filter *)));
  if (!a) return nullptr;
  for (uint64_t i = 0; i < count; ++i) {
    if (!filters[i]) continue;
    a[i] = zorq_event_copy_rtscan_filter(filters[i]);
    if (!a[i]) {
      zorq_event_free_rtscan_filters(a, count);
      return nullptr;
    }
  }
  return a;
}

void zorq_event_free_rtscan_config(zorq_rtscan_config *c) {
  if (!c) return;
  zorq_event_free_rtscan_filters(c->filters, c->n_filters > 0 ? static_cast<uint64_t>(c->n_filters) : 0);
  free(c);
}

void zorq_event_free_hc_cat_common(zorq_hc_cat_common *n) {
  if (!n) return;
  free(n->text);
  free(n);
}

void zorq_event_free_get_notifications(zorq_get_notifications *n) {
  if (!n) return;
  free(n->text1);
  free(n->text2);
  free(n);
}

void zorq_event_free_xelo_connection(zorq_xelo_connection *n) {
  if (!n) return;
  free(n->url);
  free(n->message);
  free(n);
}
}
