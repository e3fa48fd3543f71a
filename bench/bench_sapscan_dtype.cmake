# The re-classification benchmark: content inspection beside libmagic, with
# the tests' memory file-access object.
if(TARGET bench_sapscan_dtype)
  find_library(ZD_LIBMAGIC magic REQUIRED)
  target_link_libraries(bench_sapscan_dtype PRIVATE zorq_sapscan ${ZD_LIBMAGIC})
  target_include_directories(bench_sapscan_dtype PRIVATE ${CMAKE_SOURCE_DIR}/tests/Modules/zorq_scanctrl/sapscan)
endif()
