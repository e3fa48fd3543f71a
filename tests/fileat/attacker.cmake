# The randomized attacker drives the real actions (the real-time file
# object, scan control's quarantine and restore, the output), so it links
# scan control's objects; it runs once on the walk as built here and once
# on the portable walk (every name opened from the one before), whose own
# copies in the binary stand before the shared library's.
set(_zd_attacker_src ${CMAKE_CURRENT_LIST_DIR}/test_attacker_serial.cpp)
add_executable(fileat_attacker_portable_serial ${_zd_attacker_src}
               ${CMAKE_SOURCE_DIR}/src/fileat/zorq_fileat.cpp
               ${CMAKE_SOURCE_DIR}/src/fileat/zorq_fileat_target.cpp
               ${CMAKE_SOURCE_DIR}/src/fileat/zorq_fileat_replace.cpp
               ${CMAKE_SOURCE_DIR}/src/fileat/zorq_file_output.cpp)
target_compile_definitions(fileat_attacker_portable_serial PRIVATE ZORQ_FILEAT_PORTABLE=1)
target_link_libraries(fileat_attacker_portable_serial PRIVATE zorq_test_support zorqcommon GTest::gtest
                      GTest::gtest_main)
gtest_discover_tests(fileat_attacker_portable_serial TEST_PREFIX portable. DISCOVERY_TIMEOUT 60
                     PROPERTIES RUN_SERIAL TRUE)
foreach(tn fileat_attacker_serial fileat_attacker_portable_serial)
  target_link_libraries(${tn} PRIVATE zorq_scanctrl_objs orlx_kit vostral_testing zorq_dispatcher_headers
                        ${CMAKE_DL_LIBS})
  target_include_directories(${tn} PRIVATE ${CMAKE_SOURCE_DIR}/tests/Modules/zorq_scanctrl
                             ${CMAKE_SOURCE_DIR}/tests/framework ${CMAKE_SOURCE_DIR}/platform/orlx/include)
  target_compile_definitions(${tn} PRIVATE ZD_TEST_MODULE_DIR="${CMAKE_BINARY_DIR}/modules")
  add_dependencies(${tn} zorq_scanctrl zorq_dispatcher zorq_fake_a zorq_metainv_probe)
endforeach()
