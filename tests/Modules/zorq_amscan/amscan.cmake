# The real-time scan module's tests link its code directly.
set(_zd_amscan_tests ${CMAKE_CURRENT_LIST_DIR})
zorq_add_test(modules_zorq_amscan_requests SOURCES ${_zd_amscan_tests}/test_requests.cpp LIBS zorq_amscan_core)
zorq_add_test(modules_zorq_amscan_deferred SOURCES ${_zd_amscan_tests}/test_deferred.cpp LIBS zorq_amscan_core)
zorq_add_test(modules_zorq_amscan_ioplugin SOURCES ${_zd_amscan_tests}/test_ioplugin.cpp LIBS zorq_amscan_core)
target_compile_definitions(modules_zorq_amscan_ioplugin PRIVATE
  AMSCAN_TEST_DIR="${_zd_amscan_tests}")
