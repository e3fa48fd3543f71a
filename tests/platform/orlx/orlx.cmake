# The engine tests drive liborlx through the kit and run orlx_scan as a
# user would, with the shipped pattern file.
foreach(t platform_orlx_patterns platform_orlx_scan platform_orlx_files)
  target_link_libraries(${t} PRIVATE orlx_kit)
endforeach()
target_compile_definitions(platform_orlx_files PRIVATE
  ZD_ORLX_SCAN="$<TARGET_FILE:orlx_scan>"
  ZD_ORLX_PATTERNS="${CMAKE_SOURCE_DIR}/platform/orlx/patterns")
add_dependencies(platform_orlx_files orlx_scan)
