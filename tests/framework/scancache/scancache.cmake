# The cache tests reach its private parts.
foreach(t framework_scancache_scancache framework_scancache_policy framework_scancache_rbtree)
  target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/src/framework/scancache)
endforeach()
