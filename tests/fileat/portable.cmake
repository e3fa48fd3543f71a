# The walk's table once more, built as where the system has no open that
# refuses links by itself: every name opened from the one before. Its own
# copy of the walk in the binary stands before the shared library's.
add_executable(fileat_walk_portable ${CMAKE_CURRENT_LIST_DIR}/test_walk.cpp
                                    ${CMAKE_SOURCE_DIR}/src/fileat/zorq_fileat.cpp
                                    ${CMAKE_SOURCE_DIR}/src/fileat/zorq_fileat_target.cpp)
target_compile_definitions(fileat_walk_portable PRIVATE ZORQ_FILEAT_PORTABLE=1)
target_link_libraries(fileat_walk_portable PRIVATE zorq_test_support zorqcommon GTest::gtest GTest::gtest_main)
gtest_discover_tests(fileat_walk_portable TEST_PREFIX portable. DISCOVERY_TIMEOUT 60)
