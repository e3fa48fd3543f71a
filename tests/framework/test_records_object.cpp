/*
 * Checks the lifetime and the debug output of event records and the objects they point to. The
 * helpers build tag lists and process objects on the heap; a test attaches them to an event, frees
 * the event and leaves it to the sanitizers to notice a leak or a double free. Where a release
 * must happen exactly once, counters in the fake plugin and in the buffer callback record it, so
 * tests reset them first. The dump tests compare captured log messages with exact texts, and the
 * last test covers the engine configuration, a C++ type that is copied by value.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "records_support.h"
#include "zorq_object.h"

namespace {

// Builds a list of n tags in order, or null for n = 0. Tag 1, for example, gets evtID 101, action
// 1 and rating 8, the values expected by the dump test. The mitre texts stay null so that cloning
// and dumping meet missing texts too.
zorq_object_tag *TagList(int n) {
  zorq_object_tag *head = nullptr, **tail = &head;
  for (int i = 0; i < n; ++i) {
    zorq_object_tag *t = ZORQObjectTagAlloc();
    t->evtID = 100 + i;
    t->action = i;
    t->rating = 9 - i;
    t->evtName = Dup(("evt" + std::to_string(i)).c_str());
    t->provider = Dup("prov");
    t->cves = Dup("CVE-1");
    t->behaviorType = Dup("bt");
    *tail = t;
    // tail holds the address of the next link to fill, first head itself and then each new tag's
    // next, so an empty list needs no special case.
    tail = &t->next;
  }
  return head;
}

// Gives a process that owns two texts and an image file with its own path, so freeing it has to go
// two levels deep.
zorq_object_process_t *Process(int pid) {
  zorq_object_process_t *p = ZORQObjectProcessAlloc();
  p->pid = pid;
  snprintf(p->name, sizeof(p->name), "sh");
  p->cmdline = Dup("sh -c x");
  p->rusername = Dup("root");
  p->image = ZORQObjectFileAlloc();
  p->image->path = Dup("/bin/sh");
  return p;
}

int g_buffer_frees = 0;
// Stands in for free() as a buffer's release function, so it must release the memory itself as
// well as count the call.
void CountBufferFree(void *p) {
  ++g_buffer_frees;
  free(p);
}

}  // namespace

TEST(RecordsObject, VersionsAtAllocation) {
  zorq_object_file_t *f = ZORQObjectFileAlloc();
  zorq_object_tag *t = ZORQObjectTagAlloc();
  zorq_process_clone_t *c = ZORQProcessCloneAlloc();
  EXPECT_EQ(f->version, 1u);
  EXPECT_EQ(t->version, 2u);
  EXPECT_EQ(c->header.version, 1u);
  ZORQObjectFileFree(f);
  ZORQObjectTagFree(t);
  ZORQProcessCloneFree(c);
}

TEST(RecordsObject, TagListFreeAndClone) {
  zorq_object_tag *list = TagList(3);
  zorq_object_tag *clone = ZORQObjectTagClone(list);
  ASSERT_TRUE(clone);
  // The original list goes first, so the loop below would read freed memory if the clone shared a
  // tag or a text with it.
  ZORQObjectTagFree(list);  // the whole list behind the head
  int i = 0;
  for (zorq_object_tag *t = clone; t; t = t->next, ++i) {
    EXPECT_EQ(t->version, 2u);
    EXPECT_EQ(t->evtID, 100u + i);
    EXPECT_EQ(t->rating, 9u - i);
    EXPECT_EQ(std::string(t->evtName), "evt" + std::to_string(i));
    // A text that was null in the source has to stay null in the clone.
    EXPECT_EQ(t->mitreTactics, nullptr);
  }
  EXPECT_EQ(i, 3);

  zorq_object_tag *a = TagList(1), *b = TagList(2);
  // One tag, a hole and a list of two: the array clone skips the hole and joins the rest into a
  // single list, 1 + 2 = 3 tags.
  zorq_object_tag *arr[] = {a, nullptr, b};
  zorq_object_tag *chained = ZORQObjectTagArrayClone(arr, 3);
  ASSERT_TRUE(chained);
  int n = 0;
  for (zorq_object_tag *t = chained; t; t = t->next) ++n;
  EXPECT_EQ(n, 3);
  // A tag with its four texts takes five allocations when each is copied separately. Limits 0 to 4
  // then fail within the first tag and 5 to 9 within the second, where the finished first tag has
  // to be released as well.
  for (int allow = 0; allow < 10; ++allow) {
    FailingAlloc fail(allow);
    EXPECT_EQ(ZORQObjectTagArrayClone(arr, 3), nullptr) << allow;
  }
  EXPECT_EQ(ZORQObjectTagClone(nullptr), nullptr);
  // The clones and the originals are freed separately, which works only if none of them share
  // memory.
  ZORQObjectTagFree(chained);
  ZORQObjectTagFree(a);
  ZORQObjectTagFree(b);
  ZORQObjectTagFree(clone);
}

TEST(RecordsObject, SuspiciousEventFreesTypedObjects) {
  zorq_process_suspicious_t *e = ZORQProcessSuspiciousAlloc();
  e->owner = Process(1);
  // source and target carry no type of their own; the type fields next to them select the release
  // function. The tag type frees the whole list of two, not just its head.
  e->srcType = ZORQ_OBJECT_TYPE_PROCESS;
  e->source = Process(2);
  e->targetType = ZORQ_OBJECT_TYPE_TAG;
  e->target = TagList(2);
  e->tag = TagList(1);
  ZORQProcessSuspiciousFree(e);

  // An unknown type is logged and left alone: the caller still owns it.
  LogCapture log;
  // Static storage makes a mistake visible: passing this array to free() would be an invalid
  // release.
  static char unknown_object[8];
  e = ZORQProcessSuspiciousAlloc();
  e->srcType = 12;
  e->source = unknown_object;
  e->targetType = ZORQ_OBJECT_TYPE_TEXT9;
  e->target = Dup("text");
  ZORQProcessSuspiciousFree(e);
  EXPECT_TRUE(log.HasMessage("Unknown object type 12"));
}

TEST(RecordsObject, HeaderReleasesBufferAndFileAccessObjectOnce) {
  FakeIoPlugin::frees = 0;
  g_buffer_frees = 0;
  zorq_file_common_t *e = ZORQFileCommonAlloc();
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->request);
  NQIOPlugIn *io = FakeIoPlugin::Make();
  e->header.ioplugin = io;
  // Both the header and the request now point at one plugin object. Freeing the event has to
  // release it once, hence the count of 1 below, though the request is freed too.
  e->request->ioplugin = io;  // the same object, lent to the request
  e->request->path = Dup("/srv/a");
  e->header.buffer = malloc(8);
  // With a release function set, the buffer goes to it and not to free(), since the callback
  // already frees the memory.
  e->header.buffer_free = CountBufferFree;
  e->subject = Process(3);
  ZORQFileCommonFree(e);
  EXPECT_EQ(FakeIoPlugin::frees, 1);
  EXPECT_EQ(g_buffer_frees, 1);

  zorq_process_common_t *pc = ZORQProcessCommonAlloc();
  pc->header.buffer = malloc(4);  // no release function: plain free
  pc->header.ioplugin = FakeIoPlugin::Make();
  // Clearing the pointers is what makes the later ZORQProcessCommonFree harmless: it finds nothing
  // left in the header, and the count stays at 2.
  ZORQObjectCommonUninit(&pc->header);
  EXPECT_EQ(pc->header.buffer, nullptr);
  EXPECT_EQ(pc->header.ioplugin, nullptr);
  EXPECT_EQ(FakeIoPlugin::frees, 2);
  ZORQProcessCommonFree(pc);
  EXPECT_EQ(FakeIoPlugin::frees, 2);

  // A limit of 1 lets the first allocation through and fails the second, so the event already made
  // has to be given back before null is returned.
  FailingAlloc fail(1);  // the event, not its request
  EXPECT_EQ(ZORQFileCommonAlloc(), nullptr);
}

// There are no expectations here: the sanitizers judge the result. Several members are left null
// on purpose, such as the subject of the mmap event, so each release function also meets gaps.
TEST(RecordsObject, EveryEventKindFreesItsMembers) {
  zorq_process_exec_pre_t *pre = ZORQProcessExecPreAlloc();
  pre->subject = Process(1);
  pre->object = ZORQObjectFileAlloc();
  pre->targetFile = ZORQObjectFileAlloc();
  pre->targetFile->sha256 = static_cast<uint8_t *>(calloc(1, 32));
  pre->tag = TagList(2);
  ZORQProcessExecPreFree(pre);
  zorq_process_exec_post_t *post = ZORQProcessExecPostAlloc();
  post->subject = Process(1);
  post->object = Process(2);
  post->targetFile = ZORQObjectFileAlloc();
  ZORQProcessExecPostFree(post);
  zorq_process_mmap_t *mm = ZORQProcessMmapAlloc();
  mm->object = ZORQObjectFileAlloc();
  ZORQProcessMmapFree(mm);
  zorq_process_terminate_t *term = ZORQProcessTerminateAlloc();
  term->object = Process(5);
  ZORQProcessTerminateFree(term);
  zorq_network_event_t *net = ZORQNetworkEventAlloc();
  net->object = ZORQObjectNetConnAlloc();
  net->object->localAddr = Dup("10.0.0.1");
  net->object->remoteAddr = Dup("10.0.0.2");
  ZORQNetworkEventFree(net);
  zorq_dnsquery_event_t *dns = ZORQDNSQueryEventAlloc();
  dns->object = ZORQObjectDNSQueryAlloc();
  dns->object->queryPath = Dup("example.test");
  ZORQDNSQueryEventFree(dns);
  zorq_object_memory_t *mem = ZORQObjectMemoryAlloc();
  mem->file = ZORQObjectFileAlloc();
  ZORQObjectMemoryFree(mem);
  zorq_object_apicall_t *api = ZORQObjectAPICallAlloc();
  api->apiName = Dup("open");
  // Arguments 0 to 4 stay null, so the release has to walk the whole array and not stop at the
  // first empty entry.
  api->args[5] = Dup("O_RDONLY");
  api->rv = Dup("3");
  ZORQObjectAPICallFree(api);

  zorq_bm_report_event_t *bm = zorq_event_bm_report_new();
  bm->policy_id = Dup("p");
  bm->malware_name = Dup("m");
  bm->text256 = Dup("t");
  bm->obj_user_name = Dup("u");
  bm->process_chain_info = Dup("{}");
  zorq_event_bm_report_free(bm);
  zorq_event_bm_report_free(nullptr);
}

TEST(RecordsObject, DumpLines) {
  zorq_process_exec_pre_t *pre = ZORQProcessExecPreAlloc();
  snprintf(pre->header.uuid, sizeof(pre->header.uuid), "vm-9");
  pre->header.opType = 0x12;
  // Larger than 32 bits can hold; printed through a 32-bit value it would come out as 705032704.
  pre->header.opTime = 5000000000ULL;
  pre->subject = Process(42);
  pre->targetFile = ZORQObjectFileAlloc();
  pre->targetFile->size = 1ULL << 40;
  pre->targetFile->sha1 = static_cast<uint8_t *>(calloc(1, 20));
  // The digest prints as uppercase hex, AB followed by 19 zero bytes. The md5 and sha256 pointers
  // stay null and print as empty text, unlike missing strings, which print as (null).
  pre->targetFile->sha1[0] = 0xab;
  pre->tag = TagList(2);
  {
    LogCapture quiet(0x7f);
    // The dump returns its argument even when nothing is logged.
    EXPECT_EQ(ZORQProcessExecPreDump(pre), pre);
    EXPECT_TRUE(quiet.Lines().empty());
  }
  LogCapture log;
  ZORQProcessExecPreDump(pre);
  auto m = log.Messages();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.front(), "Dump ZORQ process pre exec event start");
  EXPECT_EQ(m.back(), "Dump ZORQ process pre exec event end");
  EXPECT_EQ(m[1], "[ProcessPreExecEvt] version=1, uuid=vm-9, opType=0x00000012, opTime=5000000000");
  // Tags are numbered from 0, so TagObj-1 is the second one. The heading for the object is
  // expected although no object was set.
  for (const char *line : {
           "[ProcessPreExecEvt] dump process pre exec event subject:",
           "[ProcessPreExecEvt] dump process pre exec event object:",
           "[ProcessPreExecEvt] dump process pre exec event targetFile:",
           "[ProcessPreExecEvt] dump process pre exec event tag:",
           "[PROCOBJ] version=1, pid=42, tid=0, ppid=0, sid=0, name=sh, cmdline=\"sh -c x\", cid=(null)",
           "[PROCOBJ] Dump process image file start",
           "[FILEOBJ] version=1, size=1099511627776, flags=0x00000000, uid=0, gid=0, username=(null), "
           "groupname=(null), ctime=0, mtime=0, path=(null)",
           "[FILEOBJ] md5=, sha1=AB00000000000000000000000000000000000000, sha256=",
           "[TagObject] Dump tag object start",
           "[TagObj-1] version=2, evtID=101, evtName=evt1, provider=prov, cves=CVE-1, mitreTactics=(null), "
           "mitreTechniques=(null), extraData=(null), behaviorType=bt, action=1, rating=8",
       })
    EXPECT_TRUE(log.HasMessage(line)) << line;
  ZORQProcessExecPreFree(pre);

  // 64-bit memory words print whole.
  zorq_object_memory_t *mem = ZORQObjectMemoryAlloc();
  mem->start = 0x7f0000001000ULL;
  mem->end = 0x7f0000002000ULL;
  ZORQObjectMemoryDump(mem);
  EXPECT_TRUE(log.HasMessage("[MemObject] version=1, start=0x7f0000001000, end=0x7f0000002000, flags=0x00000000, "
                      "type=0, mode=0"));
  ZORQObjectMemoryFree(mem);

  zorq_process_suspicious_t *s = ZORQProcessSuspiciousAlloc();
  s->srcType = ZORQ_OBJECT_TYPE_TEXT;
  s->source = Dup("cmd text");
  s->targetType = 12;
  s->target = s;  // never touched: unknown type
  ZORQProcessSuspiciousDump(s);
  EXPECT_TRUE(log.HasMessage("[ProcessSuspiciousEvt] dump process suspicious event sourceObject:"));
  EXPECT_TRUE(log.HasMessage("cmd text"));
  EXPECT_TRUE(log.HasMessage("Unknown object type 12"));
  // Cleared before the free so that the event no longer refers to itself.
  s->target = nullptr;
  ZORQProcessSuspiciousFree(s);

  zorq_dnsquery_event_t *dns = ZORQDNSQueryEventAlloc();
  // No query object is attached, so the dump has to print its headings and go on to the end line.
  ZORQDNSQueryEventDump(dns);
  EXPECT_TRUE(log.HasMessage("[NetworkEvt] dump DNS query event object:"));
  EXPECT_TRUE(log.HasMessage("Dump ZORQ DNS query event end"));
  ZORQDNSQueryEventFree(dns);

  zorq_file_common_t *fc = ZORQFileCommonAlloc();
  // 1 << 33 is 8589934592; cut to 32 bits it would print as 0. The request was allocated together
  // with the event.
  fc->request->size = 1ULL << 33;
  fc->request->option = 0x8000;
  ZORQFileCommonDump(fc);
  EXPECT_TRUE(log.HasMessage("[FileCommonEvt] dump scan_request: size=8589934592, option=0x00008000, path=(null)"));
  ZORQFileCommonFree(fc);
}

TEST(RecordsObject, BmEngineConfig) {
  zorq_bmengine_config a, b;
  EXPECT_FALSE(zorq_bm_config_init(nullptr));
  ASSERT_TRUE(zorq_bm_config_init(&a));
  a.enabled = 1;
  a.detection_level = 3;
  a.path_exclusions = {"/b", "/a"};
  // b was not initialised through zorq_bm_config_init; the copy has to set it up completely.
  EXPECT_TRUE(zorq_bm_config_copy(&a, &b));
  EXPECT_EQ(b.detection_level, 3);
  EXPECT_EQ(b.path_exclusions, a.path_exclusions);
  // Copying onto itself must keep both entries; clearing the target before reading the source
  // would lose them.
  EXPECT_TRUE(zorq_bm_config_copy(&a, &a));
  EXPECT_EQ(a.path_exclusions.size(), 2u);
  EXPECT_FALSE(zorq_bm_config_copy(nullptr, &a));
  EXPECT_FALSE(zorq_bm_config_copy(&a, nullptr));
  // Initialising a used configuration again drops its old exclusions.
  ASSERT_TRUE(zorq_bm_config_init(&a));
  EXPECT_TRUE(a.path_exclusions.empty());
}
