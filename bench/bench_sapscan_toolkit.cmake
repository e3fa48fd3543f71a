# The toolkit benchmark links content inspection and, for its baselines,
# OpenSSL's and GLib's base64 decoders.
if(TARGET bench_sapscan_toolkit)
  target_link_libraries(bench_sapscan_toolkit PRIVATE zorq_sapscan OpenSSL::Crypto PkgConfig::GLIB)
endif()
