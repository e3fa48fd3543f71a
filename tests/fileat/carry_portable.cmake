# What replaces a file, built once more as where the system has no open
# that refuses links by itself and no getrandom: the walk name by name and
# the random names from the device. Its own copies stand before the shared
# library's.
add_executable(fileat_carry_portable ${CMAKE_CURRENT_LIST_DIR}/test_carry.cpp
                                     ${CMAKE_SOURCE_DIR}/src/fileat/zorq_fileat.cpp
                                     ${CMAKE_SOURCE_DIR}/src/fileat/zorq_fileat_replace.cpp
                                     ${CMAKE_SOURCE_DIR}/src/fileat/zorq_file_output.cpp)
target_compile_definitions(fileat_carry_portable PRIVATE ZORQ_FILEAT_PORTABLE=1)
target_link_libraries(fileat_carry_portable PRIVATE zorq_test_support zorqcommon GTest::gtest GTest::gtest_main)
gtest_discover_tests(fileat_carry_portable TEST_PREFIX portable. DISCOVERY_TIMEOUT 60)
