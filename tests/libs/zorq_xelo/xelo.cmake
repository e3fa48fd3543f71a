# The client's tests link it with the handler stand-in's controls and the
# health-check stand-in it reports to.
foreach(t libs_zorq_xelo_config libs_zorq_xelo_check libs_zorq_xelo_failopen)
  target_link_libraries(${t} PRIVATE zorq_xelo xelo_handler_testing zorq_healthcheck)
endforeach()
# The loading test takes the library by name, as scan control does without
# the link: only the library's directory is on its search path.
target_link_libraries(libs_zorq_xelo_load PRIVATE xelo_handler_testing zorq_healthcheck ${CMAKE_DL_LIBS})
target_include_directories(libs_zorq_xelo_load PRIVATE $<TARGET_PROPERTY:zorq_xelo,INTERFACE_INCLUDE_DIRECTORIES>)
# DT_RPATH, not RUNPATH: a sanitizer's dlopen interceptor is the caller, and a
# RUNPATH serves only the object that calls.
set_target_properties(libs_zorq_xelo_load PROPERTIES BUILD_RPATH "$<TARGET_FILE_DIR:zorq_xelo>")
target_link_options(libs_zorq_xelo_load PRIVATE -Wl,--disable-new-dtags)
add_dependencies(libs_zorq_xelo_load zorq_xelo)
