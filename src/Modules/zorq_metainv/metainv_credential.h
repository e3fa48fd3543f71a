// The metadata inventory module's credential cache: user and group names by
// id, filled by a resolver thread of its own so no caller waits for the name
// service. It knows nothing of the module core, which owns one.
// Locks: the cache lock guards the names and the pending ids both, so an id
// is stored and leaves the pending set in one step; it and the signal lock
// are never held together.
#ifndef METAINV_CREDENTIAL_H
#define METAINV_CREDENTIAL_H

#include <stdint.h>

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "metainv_records.h"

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
  // Fills the option's maps in place; the option is lent.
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
  // Under cache_lock_: an id waits at most once per type.
  std::list<int> pending_users_, pending_groups_;
  std::set<int> pending_user_set_, pending_group_set_;
};

#endif
