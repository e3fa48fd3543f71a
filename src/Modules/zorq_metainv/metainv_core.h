// The metadata inventory module's core, its credential cache and the engine
// callbacks.
// Lock order: core lock, then nothing. The credential cache's cache lock,
// pending lock and signal lock are never held together.
#ifndef METAINV_CORE_H
#define METAINV_CORE_H

#include <stdint.h>

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "metainv_records.h"
#include "nqio_plugin.h"
#include "zorq_event_record.h"
#include "zorq_lock.h"

struct credential_node_t {
  std::string name;
  int64_t expire;  // seconds since the epoch
};

class CredentialCache {
 public:
  virtual ~CredentialCache();
  static int64_t CacheExpireTimePeriodInSecond;
  bool Init();
  void Deinit();
  bool QueryCredential(MetaUtilQueryCredentialOption_t *option);
  std::string QueryCredentialByType(int type, int id);
  void QueryPendingNamesByType(int type);
  void FlushCache();
  void Dump();

 private:
  std::map<int, credential_node_t> &GetCredentailMapByType(int type) { return type == 0 ? users_ : groups_; }
  std::list<int> &GetPendingListByType(int type) { return type == 0 ? pending_users_ : pending_groups_; }
  std::set<int> &GetPendingSetByType(int type) { return type == 0 ? pending_user_set_ : pending_group_set_; }
  static void QueryThreadFunction(CredentialCache *cache);
  void QueryThreadWaitSignal();

  bool initialised_ = false;
  std::map<int, credential_node_t> users_, groups_;
  std::mutex cache_lock_;
  std::thread thread_;
  std::mutex signal_lock_;
  std::condition_variable signal_;
  bool signalled_ = false;  // under signal_lock_
  bool running_ = false;    // under signal_lock_
  std::mutex pending_lock_;
  std::list<int> pending_users_, pending_groups_;
  std::set<int> pending_user_set_, pending_group_set_;  // an id waits at most once per type
};

class MetaInvCore {
 public:
  int Init(const char *args);
  int Start() { return 0; }
  int Stop();
  int ReceiveEvent(_zorq_event *event, void **out_result, size_t *out_size);

  // Handlers; the event is lent.
  int OnQuery(_zorq_event *event);
  int OnCredential(_zorq_event *event);
  int OnVmConfig(_zorq_event *event);
  int OnMetrics(_zorq_event *event);

 private:
  uint32_t state_ = 0;
  LockMutex lock_;
  CredentialCache cache_;
  volatile int active_calls_ = 0;
  uint64_t hash_limit_ = 134217728;  // guarded by lock_
};

// The engine's callbacks; records and user data are lent for the call.
extern "C" int HashHelper(metadata_input_s *input, metadata_output_s *output, void *user_data);
extern "C" int FileTypeHelper(metadata_input_s *input, metadata_output_s *output, void *user_data);


#endif
