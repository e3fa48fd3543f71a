# The cache template is a header of the modules' shared folder.
if(TARGET bench_lrucache)
  target_link_libraries(bench_lrucache PRIVATE zorq_modules_common)
endif()
