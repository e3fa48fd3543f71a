# The manual-road benchmark runs the staged daemon, its client and the
# stand-ins of the installation root, and reads the demo's documents.
if(TARGET bench_manual_road)
  target_compile_definitions(bench_manual_road PRIVATE ZD_ROOT="${ZD_ROOT}" ZD_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(bench_manual_road zd_am zd_agent_cli zorq_dispatcher zorq_cmd_handler zorq_vmscan_probe
    zorq_exception zorq_rthook_probe zorq_kernelhook_probe zorq_vantor_probe zorq_metainv zorq_scanctrl zorq_amscan
    orlx)
endif()
