# The stop while agents ask and while reloads are queued, with the shipped
# mapping and an agent listener that never reads.
add_dependencies(e2e_stop_order_serial zd_am zd_agent_cli zorq_dispatcher zorq_cmd_handler zorq_vmscan_probe
  zorq_scanctrl zorq_healthcheck)
