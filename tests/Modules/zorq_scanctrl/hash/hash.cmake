# Scan control's file hashes against the stand-in metadata module, loaded
# from the build's module directory.
zorq_add_test(scanctrl_hash SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_hash.cpp LIBS zorq_scanctrl_objs orlx_kit ${CMAKE_DL_LIBS})
target_include_directories(scanctrl_hash PRIVATE ${CMAKE_SOURCE_DIR}/tests/framework
  ${CMAKE_SOURCE_DIR}/tests/libs/zorq_utilMetaInv)
target_compile_definitions(scanctrl_hash PRIVATE ZD_TEST_MODULE_DIR="${CMAKE_BINARY_DIR}/modules")
add_dependencies(scanctrl_hash zorq_metainv_probe)
