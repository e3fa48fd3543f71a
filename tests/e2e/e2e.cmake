# The end-to-end tests run the installed program and stand-ins of the build.
add_dependencies(e2e_daemon_serial zd_am zorq_cmd_probe zorq_dispatcher zorq_healthcheck)
