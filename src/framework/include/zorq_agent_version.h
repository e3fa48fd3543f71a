// The version of the agent that the daemon serves: the full text of four
// dot-separated numbers and the numbers themselves, changed together.
#ifndef ZORQ_AGENT_VERSION_H
#define ZORQ_AGENT_VERSION_H

#include <stdint.h>

#include <string>

#include "zorq_lock.h"

class AgentVersion {
 public:
  static AgentVersion *GetInstance();
  virtual ~AgentVersion();

  // The path table's version file.
  bool ReadAgentVersionFromFile();
  // Another file; for tools and tests.
  bool ReadAgentVersionFromFile(const std::string &path);
  bool SetAgentVersion(const char *text);
  bool GetAgentFullVersionString(std::string &out);
  bool GetAgentVersionIntegers(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d);
  static bool TearDownVersionString(const char *text, uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d);
  void DumpAgentVersion();

  AgentVersion(const AgentVersion &) = delete;
  AgentVersion &operator=(const AgentVersion &) = delete;

 private:
  AgentVersion();
  void Store(const char *text, const uint32_t n[4]);

  std::string full_;
  uint32_t num_[4];
  LockMutex lock_;
};

#endif
