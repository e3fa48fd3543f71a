# The markup benchmark: content inspection beside libxml2's HTML parser and
# memchr loops, through the tests' memory file-access object.
if(TARGET bench_sapscan)
  find_package(LibXml2 REQUIRED)
  target_link_libraries(bench_sapscan PRIVATE zorq_sapscan LibXml2::LibXml2)
  target_include_directories(bench_sapscan PRIVATE ${CMAKE_SOURCE_DIR}/tests/Modules/zorq_scanctrl/sapscan)
endif()
