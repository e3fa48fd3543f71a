# The real-time scan benchmark links the module's code and loads the module
# libraries beside the stand-ins.
if(TARGET bench_amscan)
  target_link_libraries(bench_amscan PRIVATE zorq_amscan_core zorq_kernelhook_probe_headers)
  target_compile_definitions(bench_amscan PRIVATE ZD_BENCH_MODULE_DIR="${CMAKE_BINARY_DIR}/modules")
  add_dependencies(bench_amscan zorq_amscan zorq_dispatcher zorq_kernelhook_probe zorq_rthook_probe)
endif()
