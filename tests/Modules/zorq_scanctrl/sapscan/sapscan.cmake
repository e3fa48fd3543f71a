# Tests of content inspection. They link only zorq_sapscan and GoogleTest,
# so the big-endian lane (cmake/be) builds them too; tests that call outside
# programs (python3, iconv, base64) run only natively.
set(_zd_sapscan_tests ${CMAKE_CURRENT_LIST_DIR})
function(zd_sapscan_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE zorq_sapscan GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${_zd_sapscan_tests})
  if(T_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120)
  endif()
endfunction()

zd_sapscan_test(sapscan_toolkit SOURCES ${_zd_sapscan_tests}/test_toolkit.cpp)
zd_sapscan_test(sapscan_scan_ctx SOURCES ${_zd_sapscan_tests}/test_scan_ctx.cpp)
zd_sapscan_test(sapscan_dt_table SOURCES ${_zd_sapscan_tests}/test_dt_table.cpp)
if(NOT CMAKE_CROSSCOMPILING)
  zd_sapscan_test(sapscan_toolkit_oracles SOURCES ${_zd_sapscan_tests}/test_toolkit_oracles.cpp)
endif()
