if(TARGET bench_zdc_patterns)
  target_link_libraries(bench_zdc_patterns PRIVATE zdx zdc_host)
endif()
