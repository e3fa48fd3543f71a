# The real-time scan module's tests link its code directly.
set(_zd_amscan_tests ${CMAKE_CURRENT_LIST_DIR})
zorq_add_test(modules_zorq_amscan_requests SOURCES ${_zd_amscan_tests}/test_requests.cpp LIBS zorq_amscan_core)
zorq_add_test(modules_zorq_amscan_deferred SOURCES ${_zd_amscan_tests}/test_deferred.cpp LIBS zorq_amscan_core)
zorq_add_test(modules_zorq_amscan_ioplugin SOURCES ${_zd_amscan_tests}/test_ioplugin.cpp LIBS zorq_amscan_core)
target_compile_definitions(modules_zorq_amscan_ioplugin PRIVATE
  AMSCAN_TEST_DIR="${_zd_amscan_tests}")
# The libraries as the module manager loads them.
zorq_add_test(modules_zorq_amscan_module_serial SOURCES ${_zd_amscan_tests}/test_module_serial.cpp SERIAL
              LIBS zorq_dispatcher_headers zorq_kernelhook_probe_headers)
target_include_directories(modules_zorq_amscan_module_serial PRIVATE ${CMAKE_SOURCE_DIR}/tests/framework
                           ${CMAKE_SOURCE_DIR}/src/Modules/zorq_amscan/include)
target_compile_definitions(modules_zorq_amscan_module_serial PRIVATE ZD_TEST_MODULE_DIR="${CMAKE_BINARY_DIR}/modules")
add_dependencies(modules_zorq_amscan_module_serial zorq_amscan zorq_dispatcher zorq_kernelhook_probe zorq_rthook_probe)
