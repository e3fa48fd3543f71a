if(TARGET bench_zdc_packet)
  target_link_libraries(bench_zdc_packet PRIVATE zdx zdc_host PkgConfig::TINYXML2)
endif()
