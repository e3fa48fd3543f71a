# The SHA-256 baseline calls OpenSSL directly.
if(TARGET bench_scancache)
  target_link_libraries(bench_scancache PRIVATE OpenSSL::Crypto)
endif()
