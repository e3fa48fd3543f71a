/*
 * Checks ownership in the scan requests, scan results, real-time filters and on-demand records.
 * FullResult, FullRequest and FullFilter build records that hold many heap members; the tests
 * duplicate, clear or free them and read the copy after its source has gone. Duplicating has to be
 * complete or give null, so allocation limits are used to stop it at different points. Releases
 * through callbacks and plugins are counted in globals that a test sets to zero before it relies
 * on them. Leaks and dangling pointers are left to the sanitizers.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "records_support.h"
#include "zorq_scan.h"

namespace {

int g_config_releases = 0;
// Frees the configuration itself because the result hands its reference over to this callback
// instead of calling free().
void CountingRelease(void *p) {
  ++g_config_releases;
  free(p);
}

// Returns raw bytes, not text. FullResult uses the fills 1, 2 and 3 for its three digests, so a
// copy that mixed them up would show.
uint8_t *Digest(uint8_t fill) {
  auto *d = static_cast<uint8_t *>(malloc(ZORQ_SHA1_LEN));
  memset(d, fill, ZORQ_SHA1_LEN);
  return d;
}

// Appends an entry and keeps three things in step: the head, the last entry and the count. inner
// may be null, as for a hit that has no inner name.
void AddVirus(zorq_scan_result *r, const char *name, const char *inner) {
  auto *v = static_cast<zorq_scan_virus_info *>(calloc(1, sizeof(zorq_scan_virus_info)));
  snprintf(v->name, sizeof(v->name), "%s", name);
  v->inner_name = Dup(inner);
  v->detected_sha1 = Dup("ab12");
  // Emptiness is judged by virus_last, so whatever empties the list must reset that pointer too,
  // or the next append would write into a freed entry.
  if (r->virus_last)
    r->virus_last->next = v;
  else
    r->virus_list = v;
  r->virus_last = v;
  r->n_virus_info++;
}

// A result that owns one of everything it can own.
zorq_scan_result *FullResult() {
  zorq_scan_result *r = zorq_event_new_scan_result();
  snprintf(r->vm_id, sizeof(r->vm_id), "vm-1");
  r->path = Dup("/srv/a.exe");
  r->alt_path = Dup("/proc/1/fd/3");
  r->quarantine_id = Dup("q1");
  r->text560 = Dup("t560");
  r->text568 = Dup("t568");
  r->text1016 = Dup("t1016");
  r->process_image_path = Dup("/bin/sh");
  r->container_id = Dup("c1");
  r->file_md5 = Dup("md5");
  r->file_sha1 = Dup("sha1");
  r->file_sha256 = Dup("sha256");
  r->path_sha1 = Dup("psha1");
  r->process_chain_info = Dup("{\"chain\":[]}");
  r->digest = Digest(1);
  r->file_sha1_bin = Digest(2);
  r->path_sha1_bin = Digest(3);
  // Each detection event gets four texts of its own, so a copy sharing even one of them leads to a
  // double free.
  for (int i = 0; i < ZORQ_SCAN_DETECTION_EVENTS; ++i) {
    r->detections[i].name = Dup("n");
    r->detections[i].long_name = Dup("ln");
    r->detections[i].type_name = Dup("tn");
    r->detections[i].sha1 = Dup("0123456789012345678901234567890123456789");
  }
  // Borrowed, not owned: it points into the second detection event. Index 1 rather than 0 exposes
  // a duplicate that simply takes the first event.
  r->detected_sha1 = r->detections[1].sha1;
  AddVirus(r, "EICAR", nullptr);
  AddVirus(r, "TROJ_A", "inner/a.bin");
  AddVirus(r, "TROJ_B", "inner/b.bin");
  for (int i = 0; i < 2; ++i) {
    auto *o = static_cast<zorq_scan_object_info *>(calloc(1, sizeof(zorq_scan_object_info)));
    o->name = Dup("(obj)");
    o->type_name = Dup("ZIP");
    o->file_name = Dup("a.zip");
    // Numbers the entries 0 and 1 so that the test can tell the last one by its value.
    o->data_type = i;
    if (r->obj_info_last)
      r->obj_info_last->next = o;
    else
      r->obj_info_list = o;
    r->obj_info_last = o;
    r->n_obj_info++;
  }
  auto *e = static_cast<zorq_scan_error_info *>(calloc(1, sizeof(zorq_scan_error_info)));
  e->text = Dup("unscannable");
  e->code = -5;
  r->error_list = r->error_last = e;
  r->n_error_info = 1;
  // Static, so the result must not free it; the pointer is only lent.
  static int timing;
  r->time_info = &timing;
  r->am_config_ref = malloc(16);
  r->am_config_release = CountingRelease;
  // The same number the three AddVirus calls have already counted.
  r->n_virus_info = 3;
  r->scan_status = 2;
  return r;
}

// A request owning every text it can and a file-access object.
zorq_scan_request *FullRequest() {
  zorq_scan_request *r = zorq_event_new_scan_request();
  // Callers check for null with ASSERT_TRUE; without this return the assignments below would crash
  // first.
  if (!r) return nullptr;
  r->path = Dup("/srv/a");
  r->path_extra = Dup("/srv/b");
  r->alt_path = Dup("/srv/c");
  r->process_image_path = Dup("/bin/sh");
  r->container_id = Dup("cid");
  r->text304 = Dup("x");
  r->text312 = Dup("y");
  r->ioplugin = FakeIoPlugin::Make();
  return r;
}

}  // namespace

TEST(RecordsScan, RequestReleasesItsFileAccessObjectOnce) {
  // The count is shared by all tests in the program, so it has to start from zero here.
  FakeIoPlugin::frees = 0;
  zorq_scan_request *r = FullRequest();
  ASSERT_TRUE(r);
  zorq_event_free_scan_request(r);
  EXPECT_EQ(FakeIoPlugin::frees, 1);

  // Without a free slot the object is plain memory (LSan would report it).
  r = zorq_event_new_scan_request();
  r->ioplugin = static_cast<NQIOPlugIn *>(calloc(1, sizeof(NQIOPlugIn)));
  zorq_event_free_scan_request(r);
  // Still 1: the second object came from calloc without a free function, so the fake's counting
  // release was not involved.
  EXPECT_EQ(FakeIoPlugin::frees, 1);
  zorq_event_free_scan_request(nullptr);
}

// Cleared for the next file, a request frees what it owns (LSan reports a
// text left) and is every byte a new one.
TEST(RecordsScan, ClearedRequestIsAsNew) {
  FakeIoPlugin::frees = 0;
  zorq_scan_request *r = FullRequest();
  ASSERT_TRUE(r);
  r->size = 7;
  r->tag = 9;
  snprintf(r->vm_id, sizeof(r->vm_id), "vm-1");
  // Unlike a free, this keeps the request itself for reuse and releases only what it holds,
  // including the plugin object.
  zorq_event_clear_scan_request(r);
  EXPECT_EQ(FakeIoPlugin::frees, 1);
  const unsigned char zero[sizeof(zorq_scan_request)] = {};
  // Compares the raw bytes, padding included, so resetting the fields one by one might not be
  // enough. A newly made request is expected to be all zero as well.
  EXPECT_EQ(memcmp(r, &zero, sizeof zero), 0);
  zorq_event_free_scan_request(r);
  // The cleared plugin pointer keeps this free from releasing the object a second time.
  EXPECT_EQ(FakeIoPlugin::frees, 1);
  zorq_event_clear_scan_request(nullptr);
}

TEST(RecordsScan, DuplicateOwnsItsOwnCopyOfEverything) {
  g_config_releases = 0;
  zorq_scan_result *src = FullResult();
  zorq_scan_result *dup = zorq_event_duplicate_scan_result(src);
  ASSERT_TRUE(dup);

  // The configuration reference stays with the source. Had the duplicate taken the pointer and its
  // callback, freeing both would release the same configuration twice.
  EXPECT_EQ(dup->am_config_ref, nullptr);
  EXPECT_EQ(dup->am_config_release, nullptr);
  EXPECT_EQ(dup->time_info, nullptr);
  // The borrowed SHA-1 follows the copy's own detection event.
  EXPECT_EQ(dup->detected_sha1, dup->detections[1].sha1);
  EXPECT_NE(dup->detected_sha1, src->detected_sha1);

  ASSERT_EQ(dup->n_virus_info, 3);
  const char *names[] = {"EICAR", "TROJ_A", "TROJ_B"};
  int i = 0;
  for (zorq_scan_virus_info *v = dup->virus_list; v; v = v->next, ++i) {
    // Keeps the index within names and ends the test if the copied list is too long or loops back
    // on itself.
    ASSERT_LT(i, 3);
    EXPECT_STREQ(v->name, names[i]);
    // The last entry reached by walking must be the one virus_last names; copying the struct alone
    // would leave that pointer in the source's list.
    if (!v->next) {
      EXPECT_EQ(v, dup->virus_last);
    }
  }
  EXPECT_EQ(i, 3);
  EXPECT_NE(dup->virus_last, src->virus_last);
  EXPECT_EQ(dup->n_obj_info, 2);
  EXPECT_EQ(dup->obj_info_last->data_type, 1);
  EXPECT_NE(dup->obj_info_last, src->obj_info_last);
  EXPECT_EQ(dup->n_error_info, 1);
  EXPECT_EQ(dup->error_last, dup->error_list);

  zorq_event_free_scan_result(src);
  EXPECT_EQ(g_config_releases, 1);
  // Everything the copy reads is still its own (ASan would catch a dangle).
  EXPECT_STREQ(dup->path, "/srv/a.exe");
  EXPECT_STREQ(dup->process_chain_info, "{\"chain\":[]}");
  EXPECT_STREQ(dup->detected_sha1, "0123456789012345678901234567890123456789");
  EXPECT_STREQ(dup->virus_list->next->inner_name, "inner/a.bin");
  EXPECT_STREQ(dup->obj_info_list->file_name, "a.zip");
  EXPECT_STREQ(dup->error_list->text, "unscannable");
  EXPECT_EQ(dup->path_sha1_bin[19], 3);
  zorq_event_free_scan_result(dup);
  // Freeing the duplicate does not call the release function again.
  EXPECT_EQ(g_config_releases, 1);
}

TEST(RecordsScan, DuplicateNeverKeepsAForeignSha1Pointer) {
  zorq_scan_result *src = FullResult();
  static const char elsewhere[] = "ffff";
  // Overwritten without a free, which is fine because the field never owns its text. The new text
  // belongs to no part of the result, so the duplicate cannot map it to something of its own and
  // gets null.
  src->detected_sha1 = elsewhere;
  zorq_scan_result *dup = zorq_event_duplicate_scan_result(src);
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->detected_sha1, nullptr);
  zorq_event_free_scan_result(dup);

  // Now it points at the SHA-1 of the second virus entry; the duplicate has to point at the same
  // position in its own list.
  src->detected_sha1 = src->virus_list->next->detected_sha1;
  dup = zorq_event_duplicate_scan_result(src);
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->detected_sha1, dup->virus_list->next->detected_sha1);
  zorq_event_free_scan_result(dup);
  zorq_event_free_scan_result(src);
}

TEST(RecordsScan, DuplicateFailsWholeNeverShortened) {
  zorq_scan_result *src = FullResult();
  LogCapture log;
  bool made = false;
  // Raises the limit by one until a duplicate succeeds, so each earlier allocation fails once. The
  // bound of 200 only keeps the loop from running forever; made then shows that success was
  // reached.
  for (int allow = 0; allow < 200 && !made; ++allow) {
    FailingAlloc fail(allow);
    zorq_scan_result *dup = zorq_event_duplicate_scan_result(src);
    if (!dup) continue;
    made = true;
    // The first duplicate to come back must already be complete. One that dropped a list entry
    // after a failed allocation would arrive here with a lower count.
    EXPECT_EQ(dup->n_virus_info, 3) << allow;
    EXPECT_EQ(dup->n_obj_info, 2) << allow;
    EXPECT_EQ(dup->n_error_info, 1) << allow;
    zorq_event_free_scan_result(dup);
  }
  EXPECT_TRUE(made);
  EXPECT_TRUE(log.HasMessage("[AM_Event] Scan result failed to allocate."));
  EXPECT_TRUE(log.HasMessage("Failed to allocate memory"));
  zorq_event_free_scan_result(src);
}

TEST(RecordsScan, FreeTopVirusInfo) {
  zorq_scan_result *r = zorq_event_new_scan_result();
  AddVirus(r, "ONE", "member");
  // Removing the only entry has to clear the last pointer as well as the head, because AddVirus
  // tests that pointer for the appends below.
  EXPECT_EQ(zorq_event_free_top_virus_info(r), r);
  EXPECT_EQ(r->virus_list, nullptr);
  EXPECT_EQ(r->virus_last, nullptr);
  EXPECT_EQ(r->n_virus_info, 0);

  AddVirus(r, "A", nullptr);
  AddVirus(r, "B", nullptr);
  // Remembered before the head is freed. B then becomes the head and remains the last entry, with
  // a count of 1.
  zorq_scan_virus_info *second = r->virus_list->next;
  zorq_event_free_top_virus_info(r);
  EXPECT_EQ(r->virus_list, second);
  EXPECT_EQ(r->virus_last, second);
  EXPECT_EQ(r->n_virus_info, 1);
  // Frees the rest of the list and clears the head, so the full release that follows finds no
  // entry to free again.
  zorq_event_free_virus_info(r);
  EXPECT_EQ(r->virus_list, nullptr);
  zorq_event_free_scan_result(r);
}

namespace {

// The count includes null items: {"exe", nullptr, "dll"} gives 3. Code reading a list therefore
// goes by the count and cannot take a null as its end.
void FillList(zorq_rtscan_list *l, std::initializer_list<const char *> items) {
  l->count = static_cast<int32_t>(items.size());
  l->items = static_cast<char **>(calloc(items.size(), sizeof(char *)));
  int i = 0;
  for (const char *s : items) l->items[i++] = Dup(s);
}

// Lists not filled here, such as include_dir, stay at count 0 with a null array because of calloc.
zorq_rtscan_filter *FullFilter() {
  auto *f = static_cast<zorq_rtscan_filter *>(calloc(1, sizeof(zorq_rtscan_filter)));
  FillList(&f->include_ext, {"exe", nullptr, "dll"});
  FillList(&f->exclude_dir, {"/tmp"});
  FillList(&f->exclude_proc, {"/bin/a", "/bin/b"});
  f->cfg_not_scan_network_directory = 1;
  return f;
}

}  // namespace

TEST(RecordsScan, RealTimeFilterCopyAndFree) {
  zorq_rtscan_filter *src = FullFilter();
  zorq_rtscan_filter *copy = zorq_event_copy_rtscan_filter(src);
  ASSERT_TRUE(copy);
  // Released before the copy is read, so shared items would be caught as freed memory.
  zorq_event_free_rtscan_filter(src);
  ASSERT_EQ(copy->include_ext.count, 3);
  EXPECT_STREQ(copy->include_ext.items[0], "exe");
  EXPECT_EQ(copy->include_ext.items[1], nullptr);
  EXPECT_STREQ(copy->include_ext.items[2], "dll");
  EXPECT_EQ(copy->include_dir.count, 0);
  EXPECT_EQ(copy->include_dir.items, nullptr);
  EXPECT_STREQ(copy->exclude_proc.items[1], "/bin/b");
  EXPECT_EQ(copy->cfg_not_scan_network_directory, 1);

  // A copy that cannot be finished gives nothing and leaks nothing.
  for (int allow = 0; allow < 6; ++allow) {
    FailingAlloc fail(allow);
    EXPECT_EQ(zorq_event_copy_rtscan_filter(copy), nullptr) << allow;
  }

  // The same filter is listed twice and has to give two separate copies; the empty slot in between
  // stays empty.
  zorq_rtscan_filter *arr[3] = {copy, nullptr, copy};
  zorq_rtscan_filter **copies = zorq_event_copy_rtscan_filters(arr, 3);
  ASSERT_TRUE(copies);
  EXPECT_EQ(copies[1], nullptr);
  EXPECT_NE(copies[2], copy);
  EXPECT_STREQ(copies[2]->exclude_dir.items[0], "/tmp");
  {
    // Counted the same way, the pointer array and the first filter use 10 allocations, leaving 2
    // for the next one. The failure therefore has to undo a finished filter as well as a begun
    // one.
    FailingAlloc fail(12);  // out of memory part-way through the second filter
    EXPECT_EQ(zorq_event_copy_rtscan_filters(arr, 3), nullptr);
  }

  auto *cfg = static_cast<zorq_rtscan_config *>(calloc(1, sizeof(zorq_rtscan_config)));
  cfg->n_filters = 3;
  // The configuration takes over the array and its filters, so copies must not be freed
  // separately.
  cfg->filters = copies;
  zorq_event_free_rtscan_config(cfg);
  // The count of 2 must not lead to reading the null array.
  zorq_event_free_rtscan_filters(nullptr, 2);
  zorq_event_free_rtscan_filter(copy);
}

TEST(RecordsScan, OnDemandAndNoticeRecordsFreeWhatTheyOwn) {
  zorq_convert_ods_sync_result *conv = zorq_event_new_convert_ods_sync_result();
  conv->request = zorq_event_new_ods_sync_request();
  conv->request->batch_id = Dup("batch");
  // Says two files although only the first slot is filled, so the release meets a null name within
  // the count.
  conv->request->file_count = 2;
  conv->request->files = static_cast<char **>(calloc(2, sizeof(char *)));
  conv->request->files[0] = Dup("/a");
  conv->response = zorq_event_new_ods_sync_response();
  conv->response->text = Dup("done");
  for (int i = 0; i < 2; ++i) {
    zorq_ods_sync_infected_file *f = zorq_event_new_ods_sync_infected_file();
    f->path = Dup("/a");
    f->virus_name = Dup("EICAR");
    f->quarantine_id = Dup("q");
    // Each new file goes in front of the list. Freeing the outer record has to reach these through
    // the response, three levels down.
    f->next = conv->response->infected;
    conv->response->infected = f;
  }
  zorq_event_free_convert_ods_sync_result(conv);

  auto *cmd = static_cast<zorq_ods_cmd *>(calloc(1, sizeof(zorq_ods_cmd)));
  // The command owns its filter; both commands build a new one since sharing it would free it
  // twice.
  cmd->filter = FullFilter();
  cmd->text = Dup("scan");
  zorq_event_free_ods_cmd(cmd);
  auto *cres = static_cast<zorq_event_ods_cmd_result *>(calloc(1, sizeof(zorq_event_ods_cmd_result)));
  cres->filter = FullFilter();
  zorq_event_free_ods_cmd_result(cres);

  auto *p = static_cast<zorq_pattern_version *>(calloc(1, sizeof(zorq_pattern_version)));
  // Two chained versions: freeing the first has to follow next and free the second too.
  p->next = static_cast<zorq_pattern_version *>(calloc(1, sizeof(zorq_pattern_version)));
  zorq_event_free_patterns_version(p);

  auto *hc = static_cast<zorq_hc_cat_common *>(calloc(1, sizeof(zorq_hc_cat_common)));
  hc->text = Dup("hc");
  zorq_event_free_hc_cat_common(hc);
  auto *gn = static_cast<zorq_get_notifications *>(calloc(1, sizeof(zorq_get_notifications)));
  gn->text1 = Dup("1");
  gn->text2 = Dup("2");
  zorq_event_free_get_notifications(gn);
  auto *xc = static_cast<zorq_xelo_connection *>(calloc(1, sizeof(zorq_xelo_connection)));
  xc->url = Dup("https://x");
  xc->message = Dup("down");
  zorq_event_free_xelo_connection(xc);

  // For an empty list the function returns null; the calls after it must accept null and do
  // nothing.
  EXPECT_EQ(zorq_event_free_ods_sync_infected_files(nullptr), nullptr);
  zorq_event_free_ods_sync_request(nullptr);
  zorq_event_free_ods_sync_response(nullptr);
  zorq_event_free_convert_ods_sync_result(nullptr);
  zorq_event_free_ods_cmd(nullptr);
  zorq_event_free_ods_cmd_result(nullptr);
  zorq_event_free_rtscan_config(nullptr);
  zorq_event_free_hc_cat_common(nullptr);
  zorq_event_free_get_notifications(nullptr);
  zorq_event_free_xelo_connection(nullptr);
}
