if(TARGET bench_cmd_socket)
  target_link_libraries(bench_cmd_socket PRIVATE zorq_cmd_handler_obj)
endif()
