if(TARGET bench_metrics_report)
  target_link_libraries(bench_metrics_report PRIVATE zorq_cmd_model PkgConfig::TINYXML2)
  target_include_directories(bench_metrics_report PRIVATE ${CMAKE_SOURCE_DIR}/tests/Modules/zorq_cmd_handler/model)
endif()
