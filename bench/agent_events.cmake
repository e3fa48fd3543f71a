if(TARGET bench_agent_events)
  target_link_libraries(bench_agent_events PRIVATE zorq_cmd_handler_obj PkgConfig::TINYXML2)
endif()
