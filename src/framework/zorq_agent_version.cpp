#include "zorq_agent_version.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zorq_file.h"
#include "zorq_log.h"
#include "zorq_prefix.h"

namespace {
// The first word is all that is read; the file holds one line.
const size_t kVersionFileMax = 4096;
}  // namespace

AgentVersion *AgentVersion::GetInstance() {
  static AgentVersion instance;
  return &instance;
}

AgentVersion::AgentVersion() : full_("0.0.0.0"), num_{0, 0, 0, 0} {}

AgentVersion::~AgentVersion() = default;

bool AgentVersion::TearDownVersionString(const char *text, uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d) {
  if (!text) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Invalid agent version string format: empty string");
    return false;
  }
  int n[4];
  // Anything after the fourth number is left alone (1.2.3.4-beta is valid).
  if (sscanf(text, "%d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3]) != 4) {
    ZORQ_LOG(ZORQ_LOG_ERR, "Inavlid agent version string format: %s", text);
    a = b = c = d = 0;
    return false;
  }
  a = (uint32_t)n[0];
  b = (uint32_t)n[1];
  c = (uint32_t)n[2];
  d = (uint32_t)n[3];
  return true;
}

void AgentVersion::Store(const char *text, const uint32_t n[4]) {
  ScopeLock hold(&lock_);
  full_ = text;
  for (int i = 0; i < 4; ++i) num_[i] = n[i];
}

bool AgentVersion::SetAgentVersion(const char *text) {
  uint32_t n[4];
  if (!TearDownVersionString(text, n[0], n[1], n[2], n[3])) return false;
  Store(text, n);
  return true;
}

bool AgentVersion::ReadAgentVersionFromFile() {
  return ReadAgentVersionFromFile(ZORQPrefix::GetInstance()->GetAgentVersionFilePath());
}

bool AgentVersion::ReadAgentVersionFromFile(const std::string &path) {
  // Read by the start-up's main thread: a FIFO or a device in its place
  // must not keep it waiting. Root's own link in the working directory is
  // followed; a user's is not.
  std::string why, text;
  if (!zorq_read_file_root_links(path.c_str(), kVersionFileMax, text, &why)) {
    // A file that is missing or cannot be opened or read is no news; one
    // refused for what it is, is.
    if (errno == EINVAL || errno == ELOOP)
      ZORQ_LOG(ZORQ_LOG_ERR, "Refuse agent version file %s: %s", path.c_str(), why.c_str());
    return false;
  }
  char word[256] = {0};
  if (sscanf(text.c_str(), "%255s", word) != 1 || word[0] == '\0') return false;
  return SetAgentVersion(word);
}

bool AgentVersion::GetAgentFullVersionString(std::string &out) {
  ScopeLock hold(&lock_);
  out = full_;
  return true;
}

bool AgentVersion::GetAgentVersionIntegers(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d) {
  ScopeLock hold(&lock_);
  a = num_[0];
  b = num_[1];
  c = num_[2];
  d = num_[3];
  return true;
}

void AgentVersion::DumpAgentVersion() {
  std::string v;
  GetAgentFullVersionString(v);
  ZORQ_LOG(ZORQ_LOG_NOTICE, "Agent Version is %s", v.c_str());
}
