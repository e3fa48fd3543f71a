# The metadata inventory benchmark: the started module beside OpenSSL
# digests over read(2) and libmagic's magic_buffer.
if(TARGET bench_metainv)
  find_library(ZD_MAGIC_LIB magic REQUIRED)
  target_link_libraries(bench_metainv PRIVATE zorq_metainv_obj orlx_kit ${ZD_MAGIC_LIB})
endif()
