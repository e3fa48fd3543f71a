# The module manager and dispatcher tests load the stand-in module libraries,
# so those are built first.
set(_zd_event_modules zorq_dispatcher zorq_fake_a zorq_fake_b zorq_fake_c zorq_fake_badid)
target_link_libraries(framework_dispatch_serial PRIVATE zorq_dispatcher_headers)
foreach(t framework_module_serial framework_dispatch_serial)
  add_dependencies(${t} ${_zd_event_modules})
  target_compile_definitions(${t} PRIVATE ZD_TEST_MODULE_DIR="${CMAKE_BINARY_DIR}/modules")
endforeach()
