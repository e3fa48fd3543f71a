# What the daemon and zdc put in place of a file, with a user of the test's own.
add_dependencies(e2e_widen_serial zd_am zd_agent_cli zorq_dispatcher zorq_cmd_handler zorq_vmscan_probe zorq_scanctrl
  zorq_healthcheck zdc)
