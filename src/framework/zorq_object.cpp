// Allocation, release, cloning and dumps of the object and event records.
#include "zorq_object.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "zorq_log.h"
#include "zorq_record_alloc.h"
#include "zorq_time.h"

namespace {

const int D = ZORQ_LOG_DEBUG;
using ull = unsigned long long;

template <typename T>
T *alloc_versioned(uint32_t version) {
  auto *p = static_cast<T *>(zorq_record_zalloc(sizeof(T)));
  if (p) p->version = version;
  return p;
}

template <typename T>
T *alloc_event() {
  auto *p = static_cast<T *>(zorq_record_zalloc(sizeof(T)));
  if (p) ZORQObjectCommonInit(&p->header, ZORQ_OBJECT_VERSION);
  return p;
}

// Upper-case hexadecimal of an optional digest; empty when absent.
void digest_text(const uint8_t *d, int len, char *out) {
  out[0] = '\0';
  if (d) hash_binary_to_string(d, out, len, false);
}

void free_typed(uint32_t type, void *obj) {
  if (!obj) return;
  switch (type) {
    case ZORQ_OBJECT_TYPE_TEXT:
    case ZORQ_OBJECT_TYPE_TEXT8:
    case ZORQ_OBJECT_TYPE_TEXT9: free(obj); break;
    case ZORQ_OBJECT_TYPE_FILE: ZORQObjectFileFree(static_cast<zorq_object_file_t *>(obj)); break;
    case ZORQ_OBJECT_TYPE_PROCESS: ZORQObjectProcessFree(static_cast<zorq_object_process_t *>(obj)); break;
    case ZORQ_OBJECT_TYPE_NETCONN: ZORQObjectNetConnFree(static_cast<zorq_object_netconn_t *>(obj)); break;
    case ZORQ_OBJECT_TYPE_DNSQUERY: ZORQObjectDNSQueryFree(static_cast<zorq_object_dnsquery_t *>(obj)); break;
    case ZORQ_OBJECT_TYPE_MEMORY: ZORQObjectMemoryFree(static_cast<zorq_object_memory_t *>(obj)); break;
    case ZORQ_OBJECT_TYPE_APICALL: ZORQObjectAPICallFree(static_cast<zorq_object_apicall_t *>(obj)); break;
    case ZORQ_OBJECT_TYPE_TAG: ZORQObjectTagFree(static_cast<zorq_object_tag *>(obj)); break;
    default:
      // Of a type we do not know we cannot tell how to free it: leave it.
      ZORQ_LOG(D, "Unknown object type %d", (int)type);
      break;
  }
}

void dump_typed(uint32_t type, void *obj) {
  switch (type) {
    case ZORQ_OBJECT_TYPE_TEXT:
    case ZORQ_OBJECT_TYPE_TEXT8:
    case ZORQ_OBJECT_TYPE_TEXT9: ZORQ_LOG(D, "%s", zorq_record_str(static_cast<const char *>(obj))); break;
    case ZORQ_OBJECT_TYPE_FILE: ZORQObjectFileDump(static_cast<zorq_object_file_t *>(obj)); break;
    case ZORQ_OBJECT_TYPE_PROCESS: ZORQObjectProcessDump(static_cast<zorq_object_process_t *>(obj)); break;
    case ZORQ_OBJECT_TYPE_NETCONN: ZORQObjectNetConnDump(static_cast<zorq_object_netconn_t *>(obj)); break;
    case ZORQ_OBJECT_TYPE_DNSQUERY: ZORQObjectDNSQueryDump(static_cast<zorq_object_dnsquery_t *>(obj)); break;
    case ZORQ_OBJECT_TYPE_MEMORY: ZORQObjectMemoryDump(static_cast<zorq_object_memory_t *>(obj)); break;
    case ZORQ_OBJECT_TYPE_APICALL: ZORQObjectAPICallDump(static_cast<zorq_object_apicall_t *>(obj)); break;
    case ZORQ_OBJECT_TYPE_TAG: ZORQObjectTagDump(static_cast<zorq_object_tag *>(obj)); break;
    default: ZORQ_LOG(D, "Unknown object type %d", (int)type); break;
  }
}

void dump_header(const char *tag, const zorq_object_common &h) {
  ZORQ_LOG(D, "%s version=%d, uuid=%.48s, opType=0x%.08x, opTime=%llu", tag, (int)h.version, h.uuid, h.opType,
           (ull)h.opTime);
}

// "<tag> dump process <kind> event <member>:"
void announce(const char *tag, const char *kind, const char *member) {
  ZORQ_LOG(D, "%s dump %s event %s:", tag, kind, member);
}

template <typename E, typename S, typename O>
void dump_three(E *e, const char *start, const char *end, const char *tag, const char *kind, S *(*dump_subject)(S *),
                O *(*dump_object)(O *)) {
  ZORQ_LOG(D, "%s", start);
  dump_header(tag, e->header);
  announce(tag, kind, "subject");
  dump_subject(e->subject);
  announce(tag, kind, "object");
  dump_object(e->object);
  announce(tag, kind, "tag");
  ZORQObjectTagDump(e->tag);
  ZORQ_LOG(D, "%s", end);
}

}  // namespace

extern "C" {

zorq_object_file_t *ZORQObjectFileAlloc() { return alloc_versioned<zorq_object_file_t>(ZORQ_OBJECT_VERSION); }
zorq_object_process_t *ZORQObjectProcessAlloc() { return alloc_versioned<zorq_object_process_t>(ZORQ_OBJECT_VERSION); }
zorq_object_netconn_t *ZORQObjectNetConnAlloc() { return alloc_versioned<zorq_object_netconn_t>(ZORQ_OBJECT_VERSION); }
zorq_object_dnsquery_t *ZORQObjectDNSQueryAlloc() {
  return alloc_versioned<zorq_object_dnsquery_t>(ZORQ_OBJECT_VERSION);
}
zorq_object_memory_t *ZORQObjectMemoryAlloc() { return alloc_versioned<zorq_object_memory_t>(ZORQ_OBJECT_VERSION); }
zorq_object_apicall_t *ZORQObjectAPICallAlloc() { return alloc_versioned<zorq_object_apicall_t>(ZORQ_OBJECT_VERSION); }
zorq_object_tag *ZORQObjectTagAlloc() { return alloc_versioned<zorq_object_tag>(ZORQ_OBJECT_TAG_VERSION); }

void ZORQObjectFileFree(zorq_object_file_t *o) {
  if (!o) return;
  free(o->path);
  free(o->username);
  free(o->groupname);
  free(o->md5);
  free(o->sha1);
  free(o->sha256);
  free(o);
}

void ZORQObjectProcessFree(zorq_object_process_t *o) {
  if (!o) return;
  free(o->cid);
  free(o->cmdline);
  free(o->rusername);
  free(o->rgroupname);
  free(o->eusername);
  free(o->egroupname);
  ZORQObjectFileFree(o->image);
  free(o);
}

void ZORQObjectNetConnFree(zorq_object_netconn_t *o) {
  if (!o) return;
  free(o->localAddr);
  free(o->remoteAddr);
  free(o);
}

void ZORQObjectDNSQueryFree(zorq_object_dnsquery_t *o) {
  if (!o) return;
  free(o->queryPath);
  free(o);
}

void ZORQObjectMemoryFree(zorq_object_memory_t *o) {
  if (!o) return;
  ZORQObjectFileFree(o->file);
  free(o);
}

void ZORQObjectAPICallFree(zorq_object_apicall_t *o) {
  if (!o) return;
  free(o->apiName);
  free(o->rv);
  for (char *a : o->args) free(a);
  free(o);
}

void ZORQObjectTagFree(zorq_object_tag *t) {
  // Iterative: a long list must not deepen the stack.
  while (t) {
    zorq_object_tag *next = t->next;
    free(t->evtName);
    free(t->provider);
    free(t->cves);
    free(t->mitreTactics);
    free(t->mitreTechniques);
    free(t->extraData);
    free(t->behaviorType);
    free(t);
    t = next;
  }
}

zorq_object_tag *ZORQObjectTagClone(const zorq_object_tag *tag) {
  zorq_object_tag *head = nullptr, **tail = &head;
  for (const zorq_object_tag *t = tag; t; t = t->next) {
    zorq_object_tag *c = ZORQObjectTagAlloc();
    if (!c) {
      ZORQObjectTagFree(head);
      return nullptr;
    }
    *tail = c;
    tail = &c->next;
    c->evtID = t->evtID;
    c->action = t->action;
    c->rating = t->rating;
    bool failed = false;
    c->evtName = zorq_record_strdup(t->evtName, &failed);
    c->provider = zorq_record_strdup(t->provider, &failed);
    c->cves = zorq_record_strdup(t->cves, &failed);
    c->mitreTactics = zorq_record_strdup(t->mitreTactics, &failed);
    c->mitreTechniques = zorq_record_strdup(t->mitreTechniques, &failed);
    c->extraData = zorq_record_strdup(t->extraData, &failed);
    c->behaviorType = zorq_record_strdup(t->behaviorType, &failed);
    if (failed) {
      ZORQObjectTagFree(head);
      return nullptr;
    }
  }
  return head;
}

zorq_object_tag *ZORQObjectTagArrayClone(zorq_object_tag *const *tags, uint64_t n) {
  if (!tags) return nullptr;
  zorq_object_tag *head = nullptr, **tail = &head;
  for (uint64_t i = 0; i < n; ++i) {
    if (!tags[i]) continue;
    zorq_object_tag *c = ZORQObjectTagClone(tags[i]);
    if (!c) {
      ZORQObjectTagFree(head);
      return nullptr;
    }
    *tail = c;
    while (*tail) tail = &(*tail)->next;
  }
  return head;
}

bool ZORQObjectCommonInit(zorq_object_common *h, uint32_t version) {
  if (!h) return false;
  h->version = version;
  return true;
}

void ZORQObjectCommonUninit(zorq_object_common *h) {
  if (!h) return;
  if (h->buffer) {
    if (h->buffer_free)
      h->buffer_free(h->buffer);
    else
      free(h->buffer);
  }
  h->buffer = nullptr;
  if (h->ioplugin) {
    if (h->ioplugin->free)
      h->ioplugin->free(h->ioplugin);
    else
      free(h->ioplugin);
  }
  h->ioplugin = nullptr;
}

zorq_process_exec_pre_t *ZORQProcessExecPreAlloc() { return alloc_event<zorq_process_exec_pre_t>(); }
zorq_process_exec_post_t *ZORQProcessExecPostAlloc() { return alloc_event<zorq_process_exec_post_t>(); }
zorq_process_clone_t *ZORQProcessCloneAlloc() { return alloc_event<zorq_process_clone_t>(); }
zorq_process_mmap_t *ZORQProcessMmapAlloc() { return alloc_event<zorq_process_mmap_t>(); }
zorq_process_terminate_t *ZORQProcessTerminateAlloc() { return alloc_event<zorq_process_terminate_t>(); }
zorq_process_common_t *ZORQProcessCommonAlloc() { return alloc_event<zorq_process_common_t>(); }
zorq_process_suspicious_t *ZORQProcessSuspiciousAlloc() { return alloc_event<zorq_process_suspicious_t>(); }
zorq_network_event_t *ZORQNetworkEventAlloc() { return alloc_event<zorq_network_event_t>(); }
zorq_dnsquery_event_t *ZORQDNSQueryEventAlloc() { return alloc_event<zorq_dnsquery_event_t>(); }

zorq_file_common_t *ZORQFileCommonAlloc() {
  auto *e = alloc_event<zorq_file_common_t>();
  if (!e) return nullptr;
  e->request = zorq_event_new_scan_request();
  if (!e->request) {
    free(e);
    return nullptr;
  }
  return e;
}

void ZORQProcessExecPreFree(zorq_process_exec_pre_t *e) {
  if (!e) return;
  ZORQObjectCommonUninit(&e->header);
  ZORQObjectProcessFree(e->subject);
  ZORQObjectFileFree(e->object);
  ZORQObjectFileFree(e->targetFile);
  ZORQObjectTagFree(e->tag);
  free(e);
}

void ZORQProcessExecPostFree(zorq_process_exec_post_t *e) {
  if (!e) return;
  ZORQObjectCommonUninit(&e->header);
  ZORQObjectProcessFree(e->subject);
  ZORQObjectProcessFree(e->object);
  ZORQObjectFileFree(e->targetFile);
  ZORQObjectTagFree(e->tag);
  free(e);
}

void ZORQProcessCloneFree(zorq_process_clone_t *e) {
  if (!e) return;
  ZORQObjectCommonUninit(&e->header);
  ZORQObjectProcessFree(e->subject);
  ZORQObjectProcessFree(e->object);
  ZORQObjectTagFree(e->tag);
  free(e);
}

void ZORQProcessMmapFree(zorq_process_mmap_t *e) {
  if (!e) return;
  ZORQObjectCommonUninit(&e->header);
  ZORQObjectProcessFree(e->subject);
  ZORQObjectFileFree(e->object);
  ZORQObjectTagFree(e->tag);
  free(e);
}

void ZORQProcessTerminateFree(zorq_process_terminate_t *e) {
  if (!e) return;
  ZORQObjectCommonUninit(&e->header);
  ZORQObjectProcessFree(e->subject);
  ZORQObjectProcessFree(e->object);
  ZORQObjectTagFree(e->tag);
  free(e);
}

void ZORQProcessCommonFree(zorq_process_common_t *e) {
  if (!e) return;
  ZORQObjectCommonUninit(&e->header);
  ZORQObjectTagFree(e->tag);
  free(e);
}

void ZORQProcessSuspiciousFree(zorq_process_suspicious_t *e) {
  if (!e) return;
  ZORQObjectCommonUninit(&e->header);
  ZORQObjectProcessFree(e->owner);
  free_typed(e->srcType, e->source);
  free_typed(e->targetType, e->target);
  ZORQObjectTagFree(e->tag);
  free(e);
}

void ZORQNetworkEventFree(zorq_network_event_t *e) {
  if (!e) return;
  ZORQObjectCommonUninit(&e->header);
  ZORQObjectProcessFree(e->subject);
  ZORQObjectNetConnFree(e->object);
  ZORQObjectTagFree(e->tag);
  free(e);
}

void ZORQDNSQueryEventFree(zorq_dnsquery_event_t *e) {
  if (!e) return;
  ZORQObjectCommonUninit(&e->header);
  ZORQObjectProcessFree(e->subject);
  ZORQObjectDNSQueryFree(e->object);
  ZORQObjectTagFree(e->tag);
  free(e);
}

void ZORQFileCommonFree(zorq_file_common_t *e) {
  if (!e) return;
  ZORQObjectCommonUninit(&e->header);
  ZORQObjectProcessFree(e->subject);
  if (e->request) {
    // The request's file-access object is the event's, released above.
    e->request->ioplugin = nullptr;
    zorq_event_free_scan_request(e->request);
  }
  free(e);
}

zorq_object_file_t *ZORQObjectFileDump(zorq_object_file_t *o) {
  if (!o || !zorq_log_enabled(D)) return o;
  ZORQ_LOG(D,
           "[FILEOBJ] version=%d, size=%llu, flags=0x%.08x, uid=%d, gid=%d, username=%s, groupname=%s, "
           "ctime=%llu, mtime=%llu, path=%s",
           (int)o->version, (ull)o->size, o->flags, o->uid, o->gid, zorq_record_str(o->username),
           zorq_record_str(o->groupname), (ull)o->ctime, (ull)o->mtime, zorq_record_str(o->path));
  char md5[33], sha1[41], sha256[65];
  digest_text(o->md5, 16, md5);
  digest_text(o->sha1, 20, sha1);
  digest_text(o->sha256, 32, sha256);
  ZORQ_LOG(D, "[FILEOBJ] md5=%s, sha1=%s, sha256=%s", md5, sha1, sha256);
  return o;
}

zorq_object_process_t *ZORQObjectProcessDump(zorq_object_process_t *o) {
  if (!o || !zorq_log_enabled(D)) return o;
  ZORQ_LOG(D, "[PROCOBJ] version=%d, pid=%d, tid=%d, ppid=%d, sid=%d, name=%.16s, cmdline=\"%s\", cid=%s",
           (int)o->version, o->pid, o->tid, o->ppid, o->sid, o->name, zorq_record_str(o->cmdline),
           zorq_record_str(o->cid));
  ZORQ_LOG(D,
           "[PROCOBJ] ctime=%llu, mtime=%llu, ruid=%d, rgid=%d, rusername=%s, rgroupname=%s, euid=%d, egid=%d, "
           "eusername=%s, egroupname=%s",
           (ull)o->ctime, (ull)o->mtime, o->ruid, o->rgid, zorq_record_str(o->rusername),
           zorq_record_str(o->rgroupname), o->euid, o->egid, zorq_record_str(o->eusername),
           zorq_record_str(o->egroupname));
  ZORQ_LOG(D, "[PROCOBJ] Dump process image file start");
  ZORQObjectFileDump(o->image);
  ZORQ_LOG(D, "[PROCOBJ] Dump process image file end");
  return o;
}

zorq_object_netconn_t *ZORQObjectNetConnDump(zorq_object_netconn_t *o) {
  if (!o || !zorq_log_enabled(D)) return o;
  ZORQ_LOG(D,
           "[NetConnObj] version=%d, family=%d, protocol=%d, localPort=%d, remotePort=%d, localAddr=%s, "
           "remoteAddr=%s",
           (int)o->version, o->family, o->protocol, o->localPort, o->remotePort, zorq_record_str(o->localAddr),
           zorq_record_str(o->remoteAddr));
  return o;
}

zorq_object_dnsquery_t *ZORQObjectDNSQueryDump(zorq_object_dnsquery_t *o) {
  if (!o || !zorq_log_enabled(D)) return o;
  ZORQ_LOG(D, "[DNSQueryObj] version=%d, queryPath=%s", (int)o->version, zorq_record_str(o->queryPath));
  return o;
}

zorq_object_memory_t *ZORQObjectMemoryDump(zorq_object_memory_t *o) {
  if (!o || !zorq_log_enabled(D)) return o;
  // The three words are 64-bit: printed whole.
  ZORQ_LOG(D, "[MemObject] version=%d, start=0x%08llx, end=0x%08llx, flags=0x%08llx, type=%u, mode=%u", (int)o->version,
           (ull)o->start, (ull)o->end, (ull)o->flags, o->type, o->mode);
  ZORQ_LOG(D, "[MemObject] dump memory file object start");
  ZORQObjectFileDump(o->file);
  ZORQ_LOG(D, "[MemObject] dump memory file object end");
  return o;
}

zorq_object_apicall_t *ZORQObjectAPICallDump(zorq_object_apicall_t *o) {
  if (!o || !zorq_log_enabled(D)) return o;
  ZORQ_LOG(D, "[APICallObject] version=%d, apiType=%d, apiId=%d, hookNum=%d, apiName=%s, rv=%s", (int)o->version,
           o->apiType, o->apiId, o->hookNum, zorq_record_str(o->apiName), zorq_record_str(o->rv));
  for (int i = 0; i < ZORQ_APICALL_ARGS; ++i)
    if (o->args[i]) ZORQ_LOG(D, "[APICallObject] args[%d]=%s", i, o->args[i]);
  return o;
}

zorq_object_tag *ZORQObjectTagDump(zorq_object_tag *tag) {
  if (!tag || !zorq_log_enabled(D)) return tag;
  ZORQ_LOG(D, "[TagObject] Dump tag object start");
  int i = 0;
  for (zorq_object_tag *t = tag; t; t = t->next, ++i)
    ZORQ_LOG(D,
             "[TagObj-%d] version=%d, evtID=%u, evtName=%s, provider=%s, cves=%s, mitreTactics=%s, "
             "mitreTechniques=%s, extraData=%s, behaviorType=%s, action=%u, rating=%u",
             i, (int)t->version, t->evtID, zorq_record_str(t->evtName), zorq_record_str(t->provider),
             zorq_record_str(t->cves), zorq_record_str(t->mitreTactics), zorq_record_str(t->mitreTechniques),
             zorq_record_str(t->extraData), zorq_record_str(t->behaviorType), t->action, t->rating);
  ZORQ_LOG(D, "[TagObject] Dump tag object end");
  return tag;
}

zorq_process_exec_pre_t *ZORQProcessExecPreDump(zorq_process_exec_pre_t *e) {
  if (!e || !zorq_log_enabled(D)) return e;
  const char *tag = "[ProcessPreExecEvt]", *kind = "process pre exec";
  ZORQ_LOG(D, "Dump ZORQ process pre exec event start");
  dump_header(tag, e->header);
  announce(tag, kind, "subject");
  ZORQObjectProcessDump(e->subject);
  announce(tag, kind, "object");
  ZORQObjectFileDump(e->object);
  announce(tag, kind, "targetFile");
  ZORQObjectFileDump(e->targetFile);
  announce(tag, kind, "tag");
  ZORQObjectTagDump(e->tag);
  ZORQ_LOG(D, "Dump ZORQ process pre exec event end");
  return e;
}

zorq_process_exec_post_t *ZORQProcessExecPostDump(zorq_process_exec_post_t *e) {
  if (!e || !zorq_log_enabled(D)) return e;
  const char *tag = "[ProcessPostExecEvt]", *kind = "process post exec";
  ZORQ_LOG(D, "Dump ZORQ process post exec event start");
  dump_header(tag, e->header);
  announce(tag, kind, "subject");
  ZORQObjectProcessDump(e->subject);
  announce(tag, kind, "object");
  ZORQObjectProcessDump(e->object);
  announce(tag, kind, "targetFile");
  ZORQObjectFileDump(e->targetFile);
  announce(tag, kind, "tag");
  ZORQObjectTagDump(e->tag);
  ZORQ_LOG(D, "Dump ZORQ process post exec event end");
  return e;
}

zorq_process_clone_t *ZORQProcessCloneDump(zorq_process_clone_t *e) {
  if (e && zorq_log_enabled(D))
    dump_three(e, "Dump ZORQ process clone event start", "Dump ZORQ process clone event end", "[ProcessCloneEvt]",
               "process clone", ZORQObjectProcessDump, ZORQObjectProcessDump);
  return e;
}

zorq_process_mmap_t *ZORQProcessMmapDump(zorq_process_mmap_t *e) {
  if (e && zorq_log_enabled(D))
    dump_three(e, "Dump ZORQ process mmap event start", "Dump ZORQ process mmap event end", "[ProcessMmapEvt]",
               "process mmap", ZORQObjectProcessDump, ZORQObjectFileDump);
  return e;
}

zorq_process_terminate_t *ZORQProcessTerminateDump(zorq_process_terminate_t *e) {
  if (e && zorq_log_enabled(D))
    dump_three(e, "Dump ZORQ process terminate event start", "Dump ZORQ process terminate event end",
               "[ProcessTerminateEvt]", "process terminate", ZORQObjectProcessDump, ZORQObjectProcessDump);
  return e;
}

zorq_process_suspicious_t *ZORQProcessSuspiciousDump(zorq_process_suspicious_t *e) {
  if (!e || !zorq_log_enabled(D)) return e;
  const char *tag = "[ProcessSuspiciousEvt]", *kind = "process suspicious";
  ZORQ_LOG(D, "Dump ZORQ process suspicious event start");
  ZORQ_LOG(D,
           "[ProcessSuspiciousEvt] version=%d, uuid=%.48s, opType=0x%.08x, opTime=%llu, evtType=%d, "
           "accessType=%d, srcType=%d, targetType=%d",
           (int)e->header.version, e->header.uuid, e->header.opType, (ull)e->header.opTime, (int)e->evtType,
           (int)e->accessType, (int)e->srcType, (int)e->targetType);
  announce(tag, kind, "owner");
  ZORQObjectProcessDump(e->owner);
  announce(tag, kind, "sourceObject");
  if (e->source) dump_typed(e->srcType, e->source);
  announce(tag, kind, "targetObject");
  if (e->target) dump_typed(e->targetType, e->target);
  announce(tag, kind, "tag");
  ZORQObjectTagDump(e->tag);
  ZORQ_LOG(D, "Dump ZORQ process suspicious event end");
  return e;
}

zorq_network_event_t *ZORQNetworkEventDump(zorq_network_event_t *e) {
  if (e && zorq_log_enabled(D))
    dump_three(e, "Dump ZORQ network event start", "Dump ZORQ network event end", "[NetworkEvt]", "network",
               ZORQObjectProcessDump, ZORQObjectNetConnDump);
  return e;
}

zorq_dnsquery_event_t *ZORQDNSQueryEventDump(zorq_dnsquery_event_t *e) {
  if (e && zorq_log_enabled(D))
    dump_three(e, "Dump ZORQ DNS query event start", "Dump ZORQ DNS query event end", "[NetworkEvt]", "DNS query",
               ZORQObjectProcessDump, ZORQObjectDNSQueryDump);
  return e;
}

zorq_file_common_t *ZORQFileCommonDump(zorq_file_common_t *e) {
  if (!e || !zorq_log_enabled(D)) return e;
  ZORQ_LOG(D, "Dump ZORQ file common event start");
  ZORQ_LOG(D, "[FileCommonEvt] version=%d, uuid=%.48s, opType=0x%.08x, opTime=%llu, flags=0x%.08x",
           (int)e->header.version, e->header.uuid, e->header.opType, (ull)e->header.opTime, e->header.flags);
  if (e->request)
    ZORQ_LOG(D, "[FileCommonEvt] dump scan_request: size=%ju, option=0x%.08x, path=%s", (uintmax_t)e->request->size,
             e->request->option, zorq_record_str(e->request->path));
  ZORQ_LOG(D, "Dump ZORQ file common event end");
  return e;
}

zorq_bm_report_event_t *zorq_event_bm_report_new() {
  return static_cast<zorq_bm_report_event_t *>(zorq_record_zalloc(sizeof(zorq_bm_report_event_t)));
}

void zorq_event_bm_report_free(zorq_bm_report_event_t *r) {
  if (!r) return;
  char *texts[] = {r->policy_id,        r->section_id,        r->infected_path, r->command_line,
                   r->target,           r->user_name,         r->group_name,    r->file_md5,
                   r->file_sha1,        r->file_sha256,       r->cve,           r->mitre,
                   r->malware_name,     r->text240,           r->text248,       r->text256,
                   r->obj_command_line, r->obj_user_name,     r->target_md5,    r->target_sha1,
                   r->target_sha256,    r->process_chain_info};
  for (char *t : texts) free(t);
  free(r);
}
}

bool zorq_bm_config_init(zorq_bmengine_config *c) {
  if (!c) return false;
  c->enabled = c->report_enabled = c->path_exclusion_enabled = 0;
  c->detection_level = c->prevention_level = 0;
  c->path_exclusions.clear();
  return true;
}

bool zorq_bm_config_copy(const zorq_bmengine_config *src, zorq_bmengine_config *dst) {
  if (!src || !dst) return false;
  dst->enabled = src->enabled;
  dst->report_enabled = src->report_enabled;
  dst->path_exclusion_enabled = src->path_exclusion_enabled;
  dst->detection_level = src->detection_level;
  dst->prevention_level = src->prevention_level;
  if (src != dst) dst->path_exclusions = src->path_exclusions;
  return true;
}
