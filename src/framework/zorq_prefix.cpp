#include "zorq_prefix.h"

#include "zorq_log.h"

#ifndef ZD_ROOT
#define ZD_ROOT ""
#endif

ZORQPrefix *ZORQPrefix::GetInstance() {
  static ZORQPrefix instance(ZD_ROOT);
  return &instance;
}

ZORQPrefix::ZORQPrefix(const std::string &root) : mode_(ZORQ_ZDA_MODE), root_(root) {
  agent_name_ = "zd_agent";
  process_name_ = "zd_am";
  query_name_ = "zda_query";
  base_dir_ = root + "/var/opt/zd_agent/";
  bin_dir_ = root + "/opt/zd_agent/";
  lib_dir_ = bin_dir_ + "lib/";
  work_dir_ = base_dir_ + "am/";
  diag_dir_ = base_dir_ + "diag/";
  pattern_dir_ = base_dir_ + "patterns/";
  agent_version_file_ = work_dir_ + agent_name_ + ".version";
  agent_service_dir_ = root + "/etc/systemd/system/zd_agent.service.d/";
  agent_service_file_ = root + "/usr/lib/systemd/system/zd_agent.service";
  agent_pid_file_ = root + "/var/run/zd_agent.pid";
  linux_shm_ = root + "/dev/shm/zdam";
  // Fixed, not derived from the work dir: the monitor and the worker must
  // agree on it whatever working directory the worker was given.
  unix_shm_ = root + "/var/opt/zd_agent/am/zd_am.shm";
  config_ini_ = work_dir_ + "zd_am.ini";
  pid_file_ = work_dir_ + "zd_am.pid";
  init_file_ = bin_dir_ + process_name_ + ".init";
  bmhook_ = "bmhook.ko";
  kvhook_ = "kvhook.ko";
  am_cmdline_ = root + "/opt/zd_agent/zd_am";
  proc_except_wildcard_ini_ = work_dir_ + "proc_exception_wildcard.ini";
  exclude_proc_img_ini_ = work_dir_ + process_name_ + "-exclude-process_img_path.ini";
  proc_exception_ini_ = work_dir_ + "procexcept.ini";
  // The kernel's own view, not part of the installation.
  ipv6_config_dir_ = "/proc/sys/net/ipv6/conf/";
  sys_livepatch_dir_ = "";
  drv_livepatch_dir_ = "";
  ZORQ_LOG(ZORQ_LOG_CRIT, "[ZORQPrefix] Mode -> ZORQ_ZDA_MODE");
}

ZORQPrefix::~ZORQPrefix() = default;

std::string ZORQPrefix::GetLogFile(const char *dir) const {
  if (dir) return std::string(dir) + "/" + process_name_ + ".log";
  return work_dir_ + process_name_ + ".log";
}
