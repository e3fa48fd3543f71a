# zorq_add_module(<name> SOURCES ... [LIBS ...])
# A daemon module: a MODULE library loaded by the module manager, exporting
# only get_zorq_operations; it resolves the framework from the process.
set(ZORQ_MODULE_VERSION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/zorq_module.map)

function(zorq_add_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${M_SOURCES})
  target_link_libraries(${name} PRIVATE zorqcommon ${M_LIBS})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    INSTALL_RPATH "${ZD_LIBRARY_RPATH}"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
  target_link_options(${name} PRIVATE "LINKER:--version-script=${ZORQ_MODULE_VERSION_SCRIPT}")
  install(TARGETS ${name} LIBRARY DESTINATION "${ZD_LIB_DIR}")
endfunction()
