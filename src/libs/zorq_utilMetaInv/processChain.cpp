// The process chain of a detection: the accessing process and its parents
// from the metadata inventory module, each with its image's digests.
#include "processChain.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <vector>

#include "MetaInvUtil.h"
#include "zorq_event.h"
#include "zorq_fileat.h"
#include "zorq_log.h"

namespace {

// The image's digests as hex members; empty texts for what cannot be had.
void add_digests(cJSON *obj, MetaUtilProcessData_t &p) {
  // Read once, so the query's wanted bits and the MD5 member below follow the same answer.
  const bool fips = zorq_fips_mode_on != 0;
  // Zeroed first, so the fields not set here go out as 0. A control word of 0 leaves its
  // ignore-size-limit bit clear, so the hash size limit still applies.
  MetaUtilQueryOption_t o{};
  // The mask is 2 | 4 | 8 = 0xE normally and 2 | 4 = 6 in FIPS mode, where MD5 is not asked for.
  o.wanted = METAINV_FLAG_SHA1 | METAINV_FLAG_SHA256 | (fips ? 0 : METAINV_FLAG_MD5);
  o.object_kind = 3;
  // Lent, not copied here: p's path string must stay unchanged until the query has returned. The
  // cast only fits the record's char pointer.
  o.path = const_cast<char *>(p.image_file_path.c_str());
  // Size and time come from the process record, not from the lstat that ProcessDataToJSON makes.
  o.file_size = p.image_file_size;
  o.mtime_ns = p.image_mtime_ns;
  MetaUtilUserData_t ud{};  // no plug-in: the answering module reads the file itself
  MetaInvUtil q;
  q.SetQueryOption(o);
  q.SetPrivateUserData(ud);
  if (q.QueryMeta() != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[SuspEvt] QueryMeta() failed");
    cJSON_AddStringToObject(obj, "process_file_hash_md5", "");
    cJSON_AddStringToObject(obj, "process_file_hash_sha1", "");
    cJSON_AddStringToObject(obj, "process_file_hash_sha256", "");
    return;
  }
  if (!fips) {
    // Two hex digits for each of 16 bytes plus the NUL make 33; the same sum gives 41 for SHA-1
    // and 65 for SHA-256.
    char md5[33] = "";
    if (q.GetFileMD5String(md5, sizeof md5) != 0) {
      ZORQ_LOG(ZORQ_LOG_ERR, "[SuspEvt] GetFileMD5String() failed");
      // A query that returned 0 may still lack a digest. Cutting the buffer back to an empty text
      // keeps the member present and free of partial digits.
      md5[0] = 0;
    }
    cJSON_AddStringToObject(obj, "process_file_hash_md5", md5);
  }
  char sha1[41] = "";
  if (q.GetFileSHA1String(sha1, sizeof sha1) != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[SuspEvt] GetFileSHA1String() failed");
    sha1[0] = 0;
  }
  cJSON_AddStringToObject(obj, "process_file_hash_sha1", sha1);
  char sha256[65] = "";
  if (q.GetFileSHA256String(sha256, sizeof sha256) != 0) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[SuspEvt] GetFileSHA256String() failed");
    sha256[0] = 0;
  }
  cJSON_AddStringToObject(obj, "process_file_hash_sha256", sha256);
}

}  // namespace

// The caller owns the returned object. Null comes back only when the object itself cannot be made;
// a file that cannot be read or hashed costs just its size or digests.
cJSON *ProcessDataToJSON(MetaUtilProcessData_t &p, int level) {
  cJSON *obj = cJSON_CreateObject();
  if (!obj) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[SuspEvt] Failed to create JSON object");
    return nullptr;
  }
  if (level != 0) cJSON_AddNumberToObject(obj, "level", level);
  cJSON_AddStringToObject(obj, "process_file_path", p.image_file_path.c_str());
  cJSON_AddStringToObject(obj, "process_name", p.process_name.c_str());
  cJSON_AddStringToObject(obj, "process_cmd", p.command_line.c_str());
  if (p.process_id != 0) cJSON_AddNumberToObject(obj, "process_pid", p.process_id);
  // Nanoseconds become milliseconds by integer division: 1700000000123456789 gives 1700000000123.
  // That fits a double exactly, which the nanosecond count would not.
  if (p.launch_time_ns != 0)
    cJSON_AddNumberToObject(obj, "process_launch_time", static_cast<double>(p.launch_time_ns / 1000000));
  // The file at the name only: a link a user put there never tells the
  // size of what it leads to.
  struct stat st;
  // A failed lookup and a non-regular file are logged and leave the size out; an empty regular
  // file leaves it out silently.
  if (zorq_fileat_lstat(p.image_file_path, &st) != 0 || !S_ISREG(st.st_mode)) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[SuspEvt] Failed to get file size for process file %s", p.image_file_path.c_str());
  } else if (st.st_size != 0) {
    cJSON_AddNumberToObject(obj, "process_file_size", static_cast<double>(st.st_size));
  }
  add_digests(obj, p);
  // From here on the members are constants, the same for each process; neither the record nor the
  // digest query feeds them.
  cJSON_AddNumberToObject(obj, "process_true_type", 0);
  cJSON_AddNumberToObject(obj, "process_sub_true_type", 0);
  cJSON_AddNumberToObject(obj, "integrity_level", 0);
  cJSON_AddStringToObject(obj, "process_user", "");
  cJSON_AddStringToObject(obj, "process_user_domain", "");
  cJSON_AddItemToObject(obj, "process_signer", cJSON_CreateArray());
  cJSON_AddItemToObject(obj, "process_signer_valid", cJSON_CreateArray());
  return obj;
}

// A process that cannot be found still yields a root with an empty array, so a caller must look at
// the array's length and not only for null.
cJSON *GetProcessChain(int pid, unsigned long exec_id, unsigned long create_time) {
  if (pid < 1) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[SuspEvt] Invalid process ID");
    return nullptr;
  }
  cJSON *root = cJSON_CreateObject();
  if (!root) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[SuspEvt] Failed to create root object");
    return nullptr;
  }
  cJSON *chain = cJSON_CreateArray();
  if (!chain) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[SuspEvt] Failed to create process chain array");
    cJSON_Delete(root);
    return nullptr;
  }
  MetaInvUtil util;
  MetaUtilProcessData_t self;
  // The lookup by pid alone comes first; exec_id and create_time matter only when it fails and
  // GetProcess searches by all three.
  bool found = util.GetActiveProcessMeta(pid, self) == 0 || util.GetProcess(pid, exec_id, create_time, self) == 0;
  if (!found) {
    ZORQ_LOG(ZORQ_LOG_ERR, "[SuspEvt] Failed to get active process meta for process %d", pid);
    ZORQ_LOG(ZORQ_LOG_DEBUG, "[SuspEvt] pid=%d, exec_id=%llu, createTime=%llu", pid, (unsigned long long)exec_id,
             (unsigned long long)create_time);
  } else if (cJSON *node = ProcessDataToJSON(self, 1)) {
    // The array takes ownership of the node, so deleting the root later frees it as well.
    cJSON_AddItemToArray(chain, node);
    std::vector<MetaUtilProcessData_t> parents;
    // The parents are looked up with the descriptor that the answer put into self, not with the
    // caller's arguments. If this fails, the chain keeps its first entry.
    if (util.GetParentTree(self.descriptor, parents) == 0) {
      // The accessing process took level 1, so two parents get 2 and 3, in the order the module
      // returned them.
      int level = 2;
      for (MetaUtilProcessData_t &parent : parents) {
        cJSON *p = ProcessDataToJSON(parent, level++);
        if (!p) {
          ZORQ_LOG(ZORQ_LOG_ERR, "[SuspEvt] Failed to create process data node");
          // Stopping here rather than skipping keeps the levels in the array without a gap.
          break;
        }
        cJSON_AddItemToArray(chain, p);
      }
    } else {
      ZORQ_LOG(ZORQ_LOG_ERR, "[SuspEvt] Failed to get parent tree for process %d", pid);
    }
  } else {
    ZORQ_LOG(ZORQ_LOG_ERR, "[SuspEvt] Failed to create process data node");
  }
  // Until this line the array belongs to no one, so each path after its creation has to arrive
  // here or delete it.
  cJSON_AddItemToObject(root, "process_chain_info", chain);
  // The text is built only when it will be logged; cJSON allocates it and it must be freed here.
  if (zorq_log_enabled(ZORQ_LOG_DEBUG)) {
    if (char *text = cJSON_PrintUnformatted(root)) {
      ZORQ_LOG(ZORQ_LOG_DEBUG, "Generated JSON string: %s", text);
      free(text);
    }
  }
  return root;
}
