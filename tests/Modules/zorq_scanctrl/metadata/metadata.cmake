# Scan control's file hashes and process chain against the stand-in metadata
# module, loaded from the build's module directory.
foreach(t hash process_chain)
  zorq_add_test(scanctrl_${t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_${t}.cpp
    LIBS zorq_scanctrl_objs orlx_kit ${CMAKE_DL_LIBS})
  target_include_directories(scanctrl_${t} PRIVATE ${CMAKE_SOURCE_DIR}/tests/framework
    ${CMAKE_SOURCE_DIR}/tests/libs/zorq_utilMetaInv)
  target_compile_definitions(scanctrl_${t} PRIVATE ZD_TEST_MODULE_DIR="${CMAKE_BINARY_DIR}/modules")
  add_dependencies(scanctrl_${t} zorq_metainv_probe)
endforeach()
