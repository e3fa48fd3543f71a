// The exception module (0x24B000): is a process image path excluded from
// scanning by a wildcard exception? Patterns come from two ini files, the
// agent's policy, the kernel exclusion lists and built-in SAP defaults;
// answers are cached per path and concurrent queries of one path coalesce.
//
// Lock order: the configuration's read-write lock, then the wait-set mutex;
// the cache's own mutex is taken separately, never inside the wait-set
// mutex.
#ifndef ZORQ_EXCEPTION_H
#define ZORQ_EXCEPTION_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "exception_cache_set.h"
#include "zorq_config.h"
#include "zorq_dispatch.h"
#include "zorq_event_record.h"
#include "zorq_exception_records.h"
#include "zorq_exclusion_records.h"
#include "zorq_lrucache.h"
#include "zorq_module_ops.h"
#include "zorq_scanctrl_records.h"

enum {
  ZORQ_MODULE_ID_EXCEPTION = 0x24B000,
  ZORQ_EVENT_EXCEPTION_WILDCARD_MATCH = 0x24B001,
  ZORQ_EVENT_EXCEPTION_WILDCARD_FLUSH_CACHE = 0x24B002,
};

enum EXCEPTION_MATCH_STATUS {
  EXCEPTION_MATCH_EXCLUDED = 0,
  EXCEPTION_MATCH_NOT_EXCLUDED = 1,
  EXCEPTION_MATCH_ATTACHED = 2,
  EXCEPTION_MATCH_ALLOC_FAILED = 3,
  EXCEPTION_MATCH_NOT_EVALUATED = 4,
};

enum { EXCEPTION_TYPE_PROC = 0, EXCEPTION_TYPE_COUNT = 1 };

// The modules' list rule (am_config_strsplit) into a vector: false when it
// yields nothing, an item over 1023 characters included.
bool zorq_exception_strsplit(const char *text, bool allow_blank, const char *tag, std::vector<std::string> &out);

class ExceptionCacheKey {
 public:
  bool GenerateCacheKey(const char *path);
  bool operator<(const ExceptionCacheKey &other) const;
  ExceptionCacheKey &operator=(const ExceptionCacheKey &other) = default;
  bool operator==(const ExceptionCacheKey &other) const { return m_path == other.m_path; }
  static void Dump(ExceptionCacheKey &key, bool &value, std::string &text);
  std::string m_path;
};

struct ExceptionCacheKeyHash {
  size_t operator()(const ExceptionCacheKey &key) const { return std::hash<std::string>()(key.m_path); }
};

// A hash index: a hit is one hash and one compare instead of a walk of
// string compares down an ordered tree.
typedef ZORQLruCache<
    ExceptionCacheKey, bool,
    std::unordered_map<ExceptionCacheKey, ZORQCacheNode<ExceptionCacheKey, bool> *, ExceptionCacheKeyHash>>
    ExceptionLruCache;

// The LRU cache with a hit on its newest entry answered without the mutex:
// every process that opens files asks about the same image path, and
// refreshing the newest entry changes nothing. Each change of the order or
// of a value under the mutex gives the cache a new order stamp (unique in
// the process); a thread remembers the newest key, its value and the stamp
// it saw, and while the stamp stands that key is still the newest with that
// value, so the locked look-up would return the same and move nothing.
class ExceptionResultCache : public ExceptionLruCache {
 public:
  ExceptionResultCache(unsigned int capacity, unsigned int cache_type);
  bool IsCacheExist(const ExceptionCacheKey &key) override;
  bool AddCacheNode(const ExceptionCacheKey &key, const bool &value, DumpFunc dump, FreeFunc free_cb,
                    unsigned long extra) override;
  bool GetCacheValue(const ExceptionCacheKey &key, bool &out) override;
  void FlushCache() override;
  void Resize(unsigned int capacity) override;

 private:
  // Under m_lock, after the order or a value changed.
  void Changed();
  std::atomic<uint64_t> m_order;
};

// The configuration's read-write lock, one POSIX lock per reader slot: a
// query takes the read lock of its thread's slot only, so queries do not
// meet on one lock word; a writer takes every slot's lock, in slot order.
// Writers are preferred on each slot: a stream of queries must not starve
// a configuration update. No thread takes the read lock twice.
class ExceptionRwLock {
 public:
  ExceptionRwLock();
  ~ExceptionRwLock();
  ExceptionRwLock(const ExceptionRwLock &) = delete;
  ExceptionRwLock &operator=(const ExceptionRwLock &) = delete;
  // The slot to hand back to ReadUnlock.
  unsigned ReadLock();
  void ReadUnlock(unsigned slot);
  void WriteLock();
  void WriteUnlock();

 private:
  enum { kSlots = 32 };
  struct alignas(64) Slot {
    pthread_rwlock_t lock;
  };
  Slot m_slots[kSlots];
};

// What a pattern demands of a path before the matcher is asked: its bytes
// before the first wildcard start the path and its bytes after the last
// end it ('*' and '?' are the matcher's only wildcards, every other byte
// stands for itself).
struct ExceptionPatternHint {
  uint32_t prefix;   // bytes before the first '*' or '?'
  uint32_t suffix;   // bytes after the last '*' or '?'
  uint32_t min_len;  // literal bytes: the shortest path that can match
};

class ExceptionInfoBase {
 public:
  virtual ~ExceptionInfoBase() = default;
  virtual bool IsFeatureOn() = 0;
  virtual bool IsWildcardExceptEnabledAll() = 0;
  virtual int IsWildcardExceptEnabledIni() = 0;
  virtual bool IsWildcardExceptEnabledPolicy() = 0;
  virtual bool IsWildcardExceptEnabledGlobalPolicy() = 0;
  virtual bool IsSapOn() = 0;
  virtual void LoadExceptionIni() = 0;
  virtual void LoadKernelExceptionAll(const std::string &list) = 0;
  virtual void LoadSapDefaultExcept() = 0;

  // Module-wide: bit 31 anti-malware, bit 30 SAP, bit 29 sensor.
  static uint32_t enabled_features;
  static int32_t wildcard_exception_ini_enabled;        // 0 off, 1 on, -1 the policy decides
  static int32_t wildcard_exception_policy_enabled[2];  // global, machine; on when > 0

  uint32_t m_capacity = 1024;
  std::vector<std::string> m_policyList;
  std::vector<std::string> m_mergedList;
  std::vector<std::string> m_iniList;
  // One hint per merged pattern, rebuilt with the list.
  std::vector<ExceptionPatternHint> m_mergedHints;
  void IndexMergedList();
};

enum : uint32_t {
  EXCEPT_FEATURE_AM = 0x80000000u,
  EXCEPT_FEATURE_SAP = 0x40000000u,
  EXCEPT_FEATURE_SENSOR = 0x20000000u,
};

class ExceptionInfoProc : public ExceptionInfoBase {
 public:
  static ExceptionInfoProc *GetInstance();
  bool IsFeatureOn() override;
  bool IsWildcardExceptEnabledAll() override;
  int IsWildcardExceptEnabledIni() override;
  bool IsWildcardExceptEnabledPolicy() override;
  bool IsWildcardExceptEnabledGlobalPolicy() override;
  bool IsSapOn() override;
  void LoadExceptionIni() override;
  void LoadKernelExceptionAll(const std::string &list) override;
  void LoadSapDefaultExcept() override;
  // Appends the '*' lines of one ini file; a file that cannot be used whole
  // adds nothing.
  void LoadExceptionIni(const std::string &path);

 private:
  ExceptionInfoProc() = default;
};

class ExceptionConfigHandler {
 public:
  ExceptionConfigHandler();
  void ParseArg(const char *args);
  // 0 when the configuration changed something and was taken, else 1.
  int UpdateGlobalConfig(const zorq_global_config *config);
  int UpdateVMConfig(const zorq_vm_config *config);
  bool IsConfigChanged(const zorq_global_config *config);
  bool IsConfigChanged(const zorq_vm_config *config);
  void ParseGlobalConfig(const zorq_global_config *config);
  void ParseVMConfig(const zorq_vm_config *config);
  void ParseVMConfigLists(const zorq_vm_config *config);
  // Rebuilds the merged list from what is kept; with_vm: a VM
  // configuration was given.
  void MergeLists(bool with_vm);
  void AssignConfigForCompare();
  // The configuration the real-time assignment designates last, or none.
  static const zorq_am_config *MachineConfig(const zorq_vm_config *config);

  std::vector<ExceptionInfoBase *> m_infos;
  bool m_reparse = false;
  std::vector<std::string> m_kernelLists;
  // The two kernel lists of the last VM configuration, kept also while
  // wildcard exceptions are off, for a rebuild when they come on.
  std::vector<std::string> m_vmKernelLists;
  std::string m_procList;
  int8_t m_allowBlank = -1;
  int32_t m_enableValue = -1;
};

class ExceptionUtil {
 public:
  // hints (one per pattern, or none) spare the matcher the patterns that
  // cannot match.
  int WildcardExceptMatch(const std::vector<std::string> &patterns, const char *path,
                          const std::vector<ExceptionPatternHint> *hints = nullptr);
  void SetExclPathToKernel(const char *path, int status, int type);
};

class ExceptionCore {
 public:
  ExceptionCore();
  ~ExceptionCore();
  void ParseArg(const char *args);
  int RecvEvent(_zorq_event *event);
  int DoWildcardExcept(const char *path, int type);
  void FillRecvData(_zorq_event *event, int &status);
  int SendEventToFlushCache();
  void FlushCache();
  int Stop();

  ExceptionConfigHandler m_config;
  ExceptionUtil m_util;
  std::vector<ExceptionResultCache *> m_caches;
  std::vector<ExceptCacheSet *> m_cacheWaitVector;
  ExceptionRwLock m_rwlock;
};

extern "C" zorq_module_operations exception_module_ope;

#endif
