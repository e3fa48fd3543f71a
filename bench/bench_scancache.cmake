# The SHA-256 baseline calls OpenSSL directly.
if(TARGET bench_scancache)
  target_link_libraries(bench_scancache PRIVATE OpenSSL::Crypto)
endif()
# The benchmark reaches the cache's private parts.
if(TARGET bench_scancache)
  target_include_directories(bench_scancache PRIVATE ${CMAKE_SOURCE_DIR}/src/framework/scancache)
endif()
