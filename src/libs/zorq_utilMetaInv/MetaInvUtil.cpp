// The metadata query client: every question is one synchronous event to the
// metadata inventory module; its answer lands in records the caller owns.
#include "MetaInvUtil.h"

#include <stdio.h>
#include <string.h>

#include "zorq_event.h"
#include "zorq_log.h"

namespace {

constexpr uint32_t kSourceId = ZORQ_MODULE_ID_MAIN;

// Returns an event addressed to the inventory module with payload bytes of data, or null after
// logging. The caller owns it and must release it on each path.
_zorq_event *new_event(uint32_t event_id, size_t payload) {
  _zorq_event *ev = zorq_event_alloc(payload);
  if (!ev) {
    ZORQ_LOG(ZORQ_LOG_ERR, "MetaInvUtilUnable to allocate memory for zorq event");
    return nullptr;
  }
  ev->dest_id = ZORQ_MODULE_ID_METAINV;
  ev->src_id = kSourceId;
  ev->event_id = event_id;
  return ev;
}

// One process query into processes; 0 sent and answered with code 0, 3 no
// event, 4 failed.
uint32_t send_process_query(const process_info_descriptor_t &desc, std::vector<MetaUtilProcessData_t> &processes,
                            METAINV_PROC_QUERY kind) {
  _zorq_event *ev = new_event(ZORQ_EVENT_METAINV_QUERY_PROCESS, sizeof(zorq_metainv_process_query));
  // Returns before the clear, so on 3 the caller's vector still has its former contents.
  if (!ev) return 3;
  processes.clear();
  auto *q = static_cast<zorq_metainv_process_query *>(ev->data);
  q->kind = static_cast<uint32_t>(kind);
  // The event carries addresses of the caller's objects, not copies. That works because the send
  // is synchronous and both outlive it.
  q->descriptor = &desc;
  q->processes = &processes;
  int rc = send_zorq_event_sync(ev);
  // q points into the event's data, so its code has to be read before the release. A failed send
  // and a failed query both become 4.
  uint32_t result = rc == 0 && q->rc == 0 ? 0 : 4;
  zorq_event_release(ev);
  return result;
}

process_info_descriptor_t pid_descriptor(int pid) {
  // Value-initialization zeroes the other fields, so a descriptor built from a pid carries no
  // leftover identifiers.
  process_info_descriptor_t d{};
  d.pid = pid;
  return d;
}

}  // namespace

MetaInvUtil::MetaInvUtil() {
  // Zeroing gives the getters empty resultFlags, so before a query they report their items as
  // absent, and gives the destructor a null signers pointer that delete[] accepts.
  memset(&input_, 0, sizeof input_);
  memset(&output_, 0, sizeof output_);
  memset(&user_data_, 0, sizeof user_data_);
  control_ = 0;
  input_.version = 1;
  input_.body_size = sizeof(metadata_input_s) - 8;
  output_.version = 1;
  output_.body_size = sizeof(metadata_output_s) - 8;
}

// The object owns the signer array that a query leaves in output_, so whoever fills it must
// allocate it with new[].
MetaInvUtil::~MetaInvUtil() { delete[] output_.signers; }

// Call this before QueryMeta, which sends whatever input_ holds. Fields are assigned with no deep
// copy, so anything a pointer among them refers to must stay valid until the query returns.
void MetaInvUtil::SetQueryOption(MetaUtilQueryOption_t &o) {
  input_.context = o.context;
  input_.path = o.path;
  input_.zero = 0;
  input_.file_size = o.file_size;
  input_.mtime_ns = o.mtime_ns;
  input_.spare1 = o.spare1;
  input_.spare2 = o.spare2;
  input_.seven = 7;
  input_.object_kind = o.object_kind;
  // These bits say what is asked for; the getters go by output_.resultFlags, which says what was
  // delivered.
  input_.queryFlags = o.wanted;
  control_ = o.control;
}

// A bytewise copy: pointers inside data are shared with the caller, not duplicated.
void MetaInvUtil::SetPrivateUserData(MetaUtilUserData_t &data) { memcpy(&user_data_, &data, sizeof user_data_); }

// Lends the module the addresses of this object's own members, so the answer lands in output_ for
// the getters to read. Returns 0 on success, 3 without an event and 4 on failure. A 0 does not
// promise each requested item; every flagged item is checked by its own getter.
uint32_t MetaInvUtil::QueryMeta() {
  _zorq_event *ev = new_event(ZORQ_EVENT_METAINV_QUERY, sizeof(zorq_metainv_query));
  if (!ev) return 3;
  auto *q = static_cast<zorq_metainv_query *>(ev->data);
  q->input = &input_;
  q->output = &output_;
  q->user_data = &user_data_;
  q->control = &control_;
  int rc = send_zorq_event_sync(ev);
  uint32_t result = 0;
  // Two separate codes must both be good: rc tells whether the event was delivered, q->rc how the
  // query itself ended.
  if (rc != 0 || q->rc != ZDINV_STATUS_OK) {
    ZORQ_LOG(ZORQ_LOG_ERR, "MetaInvUtil%s: send_zorq_event_sync() failed, rc=%d, query_rc=%d, ZDINV_STATUS_OK=%d",
             "QueryMeta", rc, q->rc, ZDINV_STATUS_OK);
    result = 4;
  }
  zorq_event_release(ev);
  return result;
}

uint32_t MetaInvUtil::GetFileSize(uint64_t &size) {
  // On 1 the item was not delivered and size keeps its old value.
  if (!(output_.resultFlags & METAINV_FLAG_FILE_SIZE)) return 1;
  size = output_.file_size;
  return 0;
}

uint32_t MetaInvUtil::GetFileHash(uint32_t bit, const uint8_t *hash, size_t hash_len, unsigned char *buf, int len) {
  // The flag is tested before the buffer, so an absent hash yields 1 even with a null buf; 2 means
  // the hash is there but does not fit.
  if (!(output_.resultFlags & bit)) return 1;
  // hash_len is cast to int so that a negative len compares as too small; compared as size_t, -1
  // would pass as a huge length.
  if (!buf || len < static_cast<int>(hash_len)) return 2;
  memcpy(buf, hash, hash_len);
  return 0;
}

uint32_t MetaInvUtil::GetFileHashString(uint32_t bit, const uint8_t *hash, size_t hash_len, char *buf, int len) {
  if (!(output_.resultFlags & bit)) return 1;
  // Two digits per byte plus the NUL: a 20-byte hash needs 41 characters.
  if (!buf || len < static_cast<int>(2 * hash_len + 1)) return 2;
  for (size_t i = 0; i < hash_len; ++i) snprintf(buf + 2 * i, 3, "%02X", hash[i]);
  buf[2 * hash_len] = 0;
  return 0;
}

uint32_t MetaInvUtil::GetFileSHA1(unsigned char *buf, int len) {
  // sizeof supplies the hash length here and in the sibling getters, so these members must remain
  // arrays; a pointer would give the pointer's size.
  return GetFileHash(METAINV_FLAG_SHA1, output_.sha1, sizeof output_.sha1, buf, len);
}

uint32_t MetaInvUtil::GetFileSHA256(unsigned char *buf, int len) {
  return GetFileHash(METAINV_FLAG_SHA256, output_.sha256, sizeof output_.sha256, buf, len);
}

uint32_t MetaInvUtil::GetFileMD5(unsigned char *buf, int len) {
  // MD5 is not a FIPS-approved algorithm. In that mode the buffer is zeroed and 0 returned without
  // looking at resultFlags or the length, so success here does not imply a real hash.
  if (zorq_fips_mode_on) {
    if (buf && len > 0) memset(buf, 0, static_cast<size_t>(len));
    return 0;
  }
  return GetFileHash(METAINV_FLAG_MD5, output_.md5, sizeof output_.md5, buf, len);
}

uint32_t MetaInvUtil::GetFilePathSHA1(unsigned char *buf, int len) {
  return GetFileHash(METAINV_FLAG_PATH_SHA1, output_.path_sha1, sizeof output_.path_sha1, buf, len);
}

uint32_t MetaInvUtil::GetFileSHA1String(char *buf, int len) {
  return GetFileHashString(METAINV_FLAG_SHA1, output_.sha1, sizeof output_.sha1, buf, len);
}

uint32_t MetaInvUtil::GetFileSHA256String(char *buf, int len) {
  return GetFileHashString(METAINV_FLAG_SHA256, output_.sha256, sizeof output_.sha256, buf, len);
}

uint32_t MetaInvUtil::GetFileMD5String(char *buf, int len) {
  // The text form yields an empty string in FIPS mode, again with 0, so callers should expect
  // empty text on success.
  if (zorq_fips_mode_on) {
    if (buf && len > 0) buf[0] = 0;
    return 0;
  }
  return GetFileHashString(METAINV_FLAG_MD5, output_.md5, sizeof output_.md5, buf, len);
}

uint32_t MetaInvUtil::GetFilePathSHA1String(char *buf, int len) {
  return GetFileHashString(METAINV_FLAG_PATH_SHA1, output_.path_sha1, sizeof output_.path_sha1, buf, len);
}

// Appends to the list without clearing it; entries the caller already had stay in front.
uint32_t MetaInvUtil::GetFileSignerList(std::list<std::string> &signers) {
  if (!(output_.resultFlags & METAINV_FLAG_SIGNERS)) return 1;
  // The flag with no array counts as a successful answer with no signers, unlike the 1 for an item
  // not delivered.
  if (!output_.signers) return 0;
  constexpr size_t kEntry = 257;
  for (uint32_t i = 0; i < output_.signer_count; ++i) {
    // Entries sit at a fixed stride whatever their text length: entry 2 starts at byte 514.
    const char *e = output_.signers + i * kEntry;
    // An entry without its NUL ends at its own 257 bytes.
    signers.push_back(std::string(e, strnlen(e, kEntry)));
  }
  return 0;
}

uint32_t MetaInvUtil::GetFileType(int &type, int &subtype) {
  if (!(output_.resultFlags & METAINV_FLAG_FILE_TYPE)) return 1;
  type = output_.file_type;
  subtype = output_.file_subtype;
  return 0;
}

// Answers 5 when the field is exactly 1, otherwise 1; it never returns 0, so the usual success
// test does not apply.
uint32_t MetaInvUtil::GetCacheExistence() { return output_.cache_existence == 1 ? 5 : 1; }

// Maps bit 1 to MD5, 2 to SHA-1 and 4 to SHA-256, and drops other bits. Bit 2 also requests the
// path's SHA-1. For example, 5 gives MD5 and SHA-256.
uint32_t MetaInvUtil::AMHashFlagToMetaInvHashFlag(uint32_t wanted) {
  return (wanted & 1 ? METAINV_FLAG_MD5 : 0) | (wanted & 2 ? METAINV_FLAG_SHA1 | METAINV_FLAG_PATH_SHA1 : 0) |
         (wanted & 4 ? METAINV_FLAG_SHA256 : 0);
}

uint32_t MetaInvUtil::QueryCredential(MetaUtilQueryCredentialOption_t &option) {
  // Asks for no payload, since the caller's option serves as the event's data.
  _zorq_event *ev = new_event(ZORQ_EVENT_METAINV_QUERY_CREDENTIAL, 0);
  if (!ev) return 3;
  // Lent for the send: taken off again so the release leaves it alone.
  ev->data = &option;
  ev->data_size = sizeof option;
  int rc = send_zorq_event_sync(ev);
  ev->data = nullptr;
  ev->data_size = 0;
  zorq_event_release(ev);
  if (rc != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "MetaInvUtil%s: send_zorq_event_sync() failed, rc=%d", "QueryCredential", rc);
    return 4;
  }
  return 0;
}

uint32_t MetaInvUtil::IsProcessInfoTableEnable(bool &enabled) {
  // Set before anything can fail, so a caller that ignores the return code sees the table as
  // enabled.
  enabled = true;
  _zorq_event *ev = new_event(ZORQ_EVENT_METAINV_QUERY_PROCESS_TABLE, 0);
  if (!ev) return 3;
  int rc = send_zorq_event_sync(ev);
  uint32_t result = 4;
  // The result must exist and hold at least one 32-bit word before it is read; a shorter answer
  // returns 4.
  if (rc == 0 && ev->result && ev->result_size >= sizeof(uint32_t)) {
    uint32_t word;
    // Copying the word avoids relying on the result's alignment.
    memcpy(&word, ev->result, sizeof word);
    // Only 1 means enabled; 0 or 2 both give false.
    enabled = word == 1;
    result = 0;
  }
  zorq_event_release(ev);
  return result;
}

uint32_t MetaInvUtil::GetProcessTree(const process_info_descriptor_t &desc,
                                     std::vector<MetaUtilProcessData_t> &processes, METAINV_PROC_QUERY kind) {
  uint32_t rc = send_process_query(desc, processes, kind);
  if (rc != 0) return rc;
  // Separates an answered query that found nothing, 1, from the failures 3 and 4.
  return processes.empty() ? 1 : 0;
}

uint32_t MetaInvUtil::GetProcessMeta(const process_info_descriptor_t &desc, MetaUtilProcessData_t &process,
                                     METAINV_PROC_QUERY kind) {
  // Collects into a local vector, so process is left untouched unless an entry was found.
  std::vector<MetaUtilProcessData_t> found;
  uint32_t rc = send_process_query(desc, found, kind);
  if (rc != 0) return rc;
  if (found.empty()) return 1;
  // Takes the first entry and discards the rest; the tree calls return them all.
  process = found.front();
  return 0;
}

uint32_t MetaInvUtil::GetActiveProcessMeta(int pid, MetaUtilProcessData_t &process) {
  // The temporary descriptor lives until the full call ends, which covers the synchronous send
  // that uses its address.
  return GetProcessMeta(pid_descriptor(pid), process, METAINV_PROC_ACTIVE_META);
}
uint32_t MetaInvUtil::GetPastMeta(const process_info_descriptor_t &desc, MetaUtilProcessData_t &process) {
  return GetProcessMeta(desc, process, METAINV_PROC_PAST_META);
}
uint32_t MetaInvUtil::GetParentMeta(const process_info_descriptor_t &desc, MetaUtilProcessData_t &process) {
  return GetProcessMeta(desc, process, METAINV_PROC_PARENT_META);
}
uint32_t MetaInvUtil::GetPastTree(const process_info_descriptor_t &desc, std::vector<MetaUtilProcessData_t> &v) {
  return GetProcessTree(desc, v, METAINV_PROC_PAST_TREE);
}
uint32_t MetaInvUtil::GetParentTree(const process_info_descriptor_t &desc, std::vector<MetaUtilProcessData_t> &v) {
  return GetProcessTree(desc, v, METAINV_PROC_PARENT_TREE);
}
uint32_t MetaInvUtil::GetActiveProcessParent(int pid, MetaUtilProcessData_t &process) {
  return GetProcessMeta(pid_descriptor(pid), process, METAINV_PROC_ACTIVE_PARENT);
}
uint32_t MetaInvUtil::GetActiveProcessParentTree(int pid, std::vector<MetaUtilProcessData_t> &v) {
  return GetProcessTree(pid_descriptor(pid), v, METAINV_PROC_ACTIVE_PARENT_TREE);
}
uint32_t MetaInvUtil::GetActiveProcessPast(int pid, MetaUtilProcessData_t &process) {
  return GetProcessMeta(pid_descriptor(pid), process, METAINV_PROC_ACTIVE_PAST);
}
uint32_t MetaInvUtil::GetActiveProcessPastTree(int pid, std::vector<MetaUtilProcessData_t> &v) {
  return GetProcessTree(pid_descriptor(pid), v, METAINV_PROC_ACTIVE_PAST_TREE);
}
uint32_t MetaInvUtil::GetProcess(int pid, uint64_t exec_id, uint64_t create_time, MetaUtilProcessData_t &process) {
  // The kernel reuses pids, so exec_id and create_time are sent along with the pid; the other
  // pid-based calls leave both zero.
  process_info_descriptor_t d = pid_descriptor(pid);
  d.exec_id = exec_id;
  d.create_time = create_time;
  return GetProcessMeta(d, process, METAINV_PROC_BY_ID);
}
