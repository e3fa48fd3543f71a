# The metadata client's tests link the library; the stand-in metadata
# module is loaded from the build's module directory.
foreach(t libs_zorq_utilMetaInv_getters libs_zorq_utilMetaInv_chain libs_zorq_utilMetaInv_digests)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE zorq_utilMetaInv ${CMAKE_DL_LIBS})
    target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/tests/framework)
    target_compile_definitions(${t} PRIVATE ZD_TEST_MODULE_DIR="${CMAKE_BINARY_DIR}/modules")
    add_dependencies(${t} zorq_metainv_probe)
  endif()
endforeach()
if(TARGET libs_zorq_utilMetaInv_digests)
  target_link_libraries(libs_zorq_utilMetaInv_digests PRIVATE orlx_kit)
endif()
