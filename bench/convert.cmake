if(TARGET bench_convert)
  target_link_libraries(bench_convert PRIVATE zorq_cmd_handler_obj PkgConfig::TINYXML2)
endif()
