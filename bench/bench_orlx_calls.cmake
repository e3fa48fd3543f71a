# The engine-calls benchmark calls the engine stand-in's interface.
if(TARGET bench_orlx_calls)
  target_link_libraries(bench_orlx_calls PRIVATE orlx)
endif()
