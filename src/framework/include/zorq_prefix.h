// The installation's names, directories and file paths. Every fixed path is
// built under the build-time root ZD_ROOT (empty for the real installation).
#ifndef ZORQ_PREFIX_H
#define ZORQ_PREFIX_H

#include <string>

// Keeps names, directories and file paths as strings in one object and hands them out through
// read-only getters. Callers reach the process's shared table with GetInstance(), while a tool
// constructs its own for another root. Init() does no work and returns the same object, so it can
// be chained or left out. The fields are private and no setter is declared, so callers cannot
// change a table once it is built.
enum { ZORQ_ZDA_MODE = 0 };

class ZORQPrefix {
 public:
  static ZORQPrefix *GetInstance();
  ZORQPrefix *Init() { return this; }

  // A table under another root, for tools and tests; the process's own table
  // is GetInstance().
  explicit ZORQPrefix(const std::string &root);
  virtual ~ZORQPrefix();

  // The text getters below return copies, so a pointer taken with c_str() is valid only while that
  // copy lives. Hold the std::string in a variable before giving the pointer to code that keeps
  // it.
  int GetRunningMode() const { return mode_; }
  std::string GetRoot() const { return root_; }
  std::string GetAgentName() const { return agent_name_; }
  std::string GetProcessName() const { return process_name_; }
  std::string GetQueryName() const { return query_name_; }
  std::string GetBaseDir() const { return base_dir_; }
  std::string GetBinDir() const { return bin_dir_; }
  std::string GetLibDir() const { return lib_dir_; }
  std::string GetWorkDir() const { return work_dir_; }
  std::string GetDiagDir() const { return diag_dir_; }
  std::string GetPatternDir() const { return pattern_dir_; }
  std::string GetAgentVersionFilePath() const { return agent_version_file_; }
  std::string GetAgentServiceDir() const { return agent_service_dir_; }
  std::string GetAgentServiceFilePath() const { return agent_service_file_; }
  std::string GetAgentPidFilePath() const { return agent_pid_file_; }
  std::string GetLinuxSHMPath() const { return linux_shm_; }
  std::string GetUnixSHMPath() const { return unix_shm_; }
  std::string GetConfigIni() const { return config_ini_; }
  std::string GetPidFile() const { return pid_file_; }
  std::string GetInitFile() const { return init_file_; }
  std::string GetBmhookFilename() const { return bmhook_; }
  std::string GetKvhookFilename() const { return kvhook_; }
  std::string GetAMCmdLine() const { return am_cmdline_; }
  std::string GetProcExceptWildcardIni() const { return proc_except_wildcard_ini_; }
  std::string GetExcludeProcImgIni() const { return exclude_proc_img_ini_; }
  std::string GetProcExceptionIni() const { return proc_exception_ini_; }
  std::string GetIpv6ConfigDir() const { return ipv6_config_dir_; }
  std::string GetSysLivepatchConfigDir() const { return sys_livepatch_dir_; }
  std::string GetDrvLivepatchConfigDir() const { return drv_livepatch_dir_; }

  // dir + "/" + process name + ".log"; without a directory, in the work dir.
  std::string GetLogFile(const char *dir) const;

  // Deleting the copy pair also suppresses the implicit moves, so a table has to be passed by
  // pointer or reference.
  ZORQPrefix(const ZORQPrefix &) = delete;
  ZORQPrefix &operator=(const ZORQPrefix &) = delete;

 private:
  int mode_;
  std::string root_;
  std::string agent_name_, process_name_, query_name_, base_dir_, bin_dir_, lib_dir_, work_dir_, diag_dir_,
      pattern_dir_, agent_version_file_, agent_service_dir_, agent_service_file_, agent_pid_file_, linux_shm_,
      unix_shm_, config_ini_, pid_file_, init_file_, bmhook_, kvhook_, am_cmdline_, proc_except_wildcard_ini_,
      exclude_proc_img_ini_, proc_exception_ini_, ipv6_config_dir_, sys_livepatch_dir_, drv_livepatch_dir_;
};

#endif
