# zorq_add_module(<name> SOURCES ... [LIBS ...] [VERSION_SCRIPT <file>])
# A daemon module: a MODULE library loaded by the module manager; it
# resolves the framework from the process. It exports get_zorq_operations
# and, with a version script of its own, the other names that script lists
# (the names the module's other users look up); everything else is local.
set(ZORQ_MODULE_VERSION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/zorq_module.map)

function(zorq_add_module name)
  cmake_parse_arguments(M "" "VERSION_SCRIPT" "SOURCES;LIBS" ${ARGN})
  if(NOT M_VERSION_SCRIPT)
    set(M_VERSION_SCRIPT ${ZORQ_MODULE_VERSION_SCRIPT})
  endif()
  add_library(${name} MODULE ${M_SOURCES})
  target_link_libraries(${name} PRIVATE zorqcommon ${M_LIBS})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    INSTALL_RPATH "${ZD_LIBRARY_RPATH}"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules
    LINK_DEPENDS ${M_VERSION_SCRIPT})
  target_link_options(${name} PRIVATE "LINKER:--version-script=${M_VERSION_SCRIPT}")
  install(TARGETS ${name} LIBRARY DESTINATION "${ZD_LIB_DIR}")
endfunction()
