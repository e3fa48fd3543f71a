# The exception module's code, driven through its operations table.
if(TARGET bench_exception)
  target_link_libraries(bench_exception PRIVATE zorq_exception_obj)
endif()
