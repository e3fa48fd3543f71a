// Client of the metadata inventory module (0x419000): file digests and
// types, user and group names, and process queries, each a synchronous
// event from the daemon's id. One object per query, used by one thread; the
// event's payload points into the object while the send runs.
#ifndef ZORQ_METAINVUTIL_H
#define ZORQ_METAINVUTIL_H

#include <stdint.h>

#include <list>
#include <string>
#include <vector>

#include "metainv_records.h"

class MetaInvUtil {
 public:
  MetaInvUtil();
  virtual ~MetaInvUtil();
  MetaInvUtil(const MetaInvUtil &) = delete;
  MetaInvUtil &operator=(const MetaInvUtil &) = delete;

  void SetQueryOption(MetaUtilQueryOption_t &option);
  void SetPrivateUserData(MetaUtilUserData_t &data);
  // 0 sent and answered with code 0, 3 no event, 4 send or query failed.
  // An answer may still lack wished results: test the getters.
  uint32_t QueryMeta();

  // 0 done, 1 result absent, 2 buffer missing or short.
  uint32_t GetFileSize(uint64_t &size);
  uint32_t GetFileSHA1(unsigned char *buf, int len);
  uint32_t GetFileSHA256(unsigned char *buf, int len);
  uint32_t GetFileMD5(unsigned char *buf, int len);
  uint32_t GetFilePathSHA1(unsigned char *buf, int len);
  // Upper-case hex digits and a NUL.
  uint32_t GetFileSHA1String(char *buf, int len);
  uint32_t GetFileSHA256String(char *buf, int len);
  uint32_t GetFileMD5String(char *buf, int len);
  uint32_t GetFilePathSHA1String(char *buf, int len);
  uint32_t GetFileSignerList(std::list<std::string> &signers);
  uint32_t GetFileType(int &type, int &subtype);
  // 5 when the answering module had the file in its cache, else 1.
  uint32_t GetCacheExistence();

  // Scan-side digest bits (1 MD5, 2 SHA-1, 4 SHA-256) as result bits.
  static uint32_t AMHashFlagToMetaInvHashFlag(uint32_t wanted);

  uint32_t QueryCredential(MetaUtilQueryCredentialOption_t &option);
  uint32_t IsProcessInfoTableEnable(bool &enabled);

  // 0 found (non-empty), 1 none, 3 no event, 4 failed.
  uint32_t GetProcessTree(const process_info_descriptor_t &desc, std::vector<MetaUtilProcessData_t> &processes,
                          METAINV_PROC_QUERY kind);
  uint32_t GetProcessMeta(const process_info_descriptor_t &desc, MetaUtilProcessData_t &process,
                          METAINV_PROC_QUERY kind);

  uint32_t GetActiveProcessMeta(int pid, MetaUtilProcessData_t &process);
  uint32_t GetPastMeta(const process_info_descriptor_t &desc, MetaUtilProcessData_t &process);
  uint32_t GetParentMeta(const process_info_descriptor_t &desc, MetaUtilProcessData_t &process);
  uint32_t GetPastTree(const process_info_descriptor_t &desc, std::vector<MetaUtilProcessData_t> &processes);
  uint32_t GetParentTree(const process_info_descriptor_t &desc, std::vector<MetaUtilProcessData_t> &processes);
  uint32_t GetActiveProcessParent(int pid, MetaUtilProcessData_t &process);
  uint32_t GetActiveProcessParentTree(int pid, std::vector<MetaUtilProcessData_t> &processes);
  uint32_t GetActiveProcessPast(int pid, MetaUtilProcessData_t &process);
  uint32_t GetActiveProcessPastTree(int pid, std::vector<MetaUtilProcessData_t> &processes);
  uint32_t GetProcess(int pid, uint64_t exec_id, uint64_t create_time, MetaUtilProcessData_t &process);

 private:
  uint32_t GetFileHash(uint32_t bit, const uint8_t *hash, size_t hash_len, unsigned char *buf, int len);
  uint32_t GetFileHashString(uint32_t bit, const uint8_t *hash, size_t hash_len, char *buf, int len);

  metadata_input_s input_;
  metadata_output_s output_;
  MetaUtilUserData_t user_data_;
  uint32_t control_;
};

#endif
