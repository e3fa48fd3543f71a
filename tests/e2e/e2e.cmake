# The end-to-end tests run the installed program and stand-ins of the build.
foreach(t e2e_daemon_serial e2e_hardening_serial e2e_agent_cli_serial e2e_vmscan_serial e2e_agent_events_serial
          e2e_scanroad_serial e2e_realtime_serial e2e_digests_serial e2e_quarantine_serial e2e_startup_dirs_serial
          e2e_leases_serial)
  add_dependencies(${t} zd_am zorq_cmd_probe zorq_cmd_handler zorq_dispatcher zorq_healthcheck zd_agent_cli)
endforeach()
foreach(t e2e_vmscan_serial e2e_agent_events_serial e2e_scanroad_serial e2e_digests_serial)
  add_dependencies(${t} zorq_vmscan_probe)
endforeach()
# A manual scan with the active-content check through to the listening agent.
add_dependencies(e2e_active_content_serial zd_am zd_agent_cli zorq_dispatcher zorq_cmd_handler zorq_vmscan_probe
  zorq_scanctrl zorq_healthcheck)
foreach(t e2e_realtime_serial e2e_leases_serial)
  add_dependencies(${t} zorq_kernelhook_probe zorq_amscan zorq_rthook_probe zorq_scanctrl)
endforeach()
add_dependencies(e2e_digests_serial zorq_metainv zorq_scanctrl zorq_rthook_probe zorq_cipher)
# The test enciphers a mapping of its own with the installation's settings.
target_compile_definitions(e2e_digests_serial PRIVATE ZD_CIPHER="$<TARGET_FILE:zorq_cipher>")
target_compile_definitions(e2e_vmscan_serial PRIVATE
  ZD_RECORD_DECODER="${CMAKE_SOURCE_DIR}/tests/platform/modules/decode_record.py")

# A full file system for the daemon, without mounting one: block allocation
# fails. Built without the sanitizers, which want to come first in a process.
add_library(zd_test_alloc SHARED ${CMAKE_CURRENT_LIST_DIR}/alloc_shim.cpp)
target_compile_options(zd_test_alloc PRIVATE -fno-sanitize=all)
target_link_options(zd_test_alloc PRIVATE -fno-sanitize=all)
add_dependencies(e2e_hardening_serial zd_test_alloc)
target_compile_definitions(e2e_hardening_serial PRIVATE ZD_ALLOC_SHIM="$<TARGET_FILE:zd_test_alloc>")

# Entries are made with the engine's own container, as quarantine makes them.
target_link_libraries(e2e_quarantine_serial PRIVATE orlx)
add_dependencies(e2e_quarantine_serial zorq_scanctrl zorq_exception zorq_metainv zorq_amscan)

# The demo's road runs every module of the shipped mapping.
add_dependencies(e2e_demo_road_serial zd_am zd_agent_cli zorq_dispatcher zorq_cmd_handler zorq_vmscan_probe
  zorq_exception zorq_rthook_probe zorq_kernelhook_probe zorq_vantor_probe zorq_metainv zorq_scanctrl zorq_amscan)
add_dependencies(e2e_suspicious_list_serial zd_am zd_agent_cli zorq_dispatcher zorq_cmd_handler zorq_vmscan_probe
  zorq_exception zorq_rthook_probe zorq_kernelhook_probe zorq_vantor_probe zorq_metainv zorq_scanctrl zorq_amscan)
# Agents that take nothing, or come back after a full queue, against a scan
# through scan control.
add_dependencies(e2e_agent_stall_serial zd_am zd_agent_cli zorq_dispatcher zorq_cmd_handler zorq_vmscan_probe
  zorq_scanctrl zorq_healthcheck)

# Outputs on a command and the engine's files, through scan control.
add_dependencies(e2e_outputs_serial zd_am zd_agent_cli zorq_dispatcher zorq_cmd_handler zorq_vmscan_probe
  zorq_scanctrl zorq_healthcheck)

# Start-up and signals of the worker, with the probe mapping and the shipped one.
foreach(t e2e_startup_serial e2e_signals_serial)
  add_dependencies(${t} zd_am zd_agent_cli zorq_cmd_probe zorq_healthcheck zorq_dispatcher zorq_cmd_handler
    zorq_vmscan_probe zorq_exception zorq_rthook_probe zorq_kernelhook_probe zorq_vantor_probe zorq_metainv
    zorq_scanctrl zorq_amscan)
endforeach()
add_dependencies(e2e_startup_serial zd_test_alloc)
target_compile_definitions(e2e_startup_serial PRIVATE ZD_ALLOC_SHIM="$<TARGET_FILE:zd_test_alloc>")
# A host that refuses thread creations for a while, at a chosen count.
add_library(zd_test_threads SHARED ${CMAKE_CURRENT_LIST_DIR}/thread_shim.cpp)
target_compile_options(zd_test_threads PRIVATE -fno-sanitize=all)
target_link_options(zd_test_threads PRIVATE -fno-sanitize=all)
target_link_libraries(zd_test_threads PRIVATE dl)
add_dependencies(e2e_startup_serial zd_test_threads)
target_compile_definitions(e2e_startup_serial PRIVATE ZD_THREAD_SHIM="$<TARGET_FILE:zd_test_threads>")
# Crossings on the way to root's files: the manual scan and zdc.
add_dependencies(e2e_crossings_serial zd_am zd_agent_cli zdc zorq_vmscan_probe zorq_dispatcher zorq_scanctrl
  zorq_cmd_handler)

# A manual scan of a tree holding a user's leased files, through scan control.
add_dependencies(e2e_manual_leases_serial zd_am zd_agent_cli zorq_dispatcher zorq_cmd_handler zorq_vmscan_probe
  zorq_scanctrl zorq_healthcheck orlx)
