# Scan control's exclusion test, linked from the module's objects.
if(TARGET bench_exclusions)
  target_link_libraries(bench_exclusions PRIVATE zorq_scanctrl_objs)
endif()
