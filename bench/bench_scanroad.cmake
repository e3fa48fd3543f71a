# The scan-road benchmark links scan control's code and the engine stand-in's kit.
if(TARGET bench_scanroad)
  target_link_libraries(bench_scanroad PRIVATE zorq_scanctrl_objs orlx_kit)
endif()
