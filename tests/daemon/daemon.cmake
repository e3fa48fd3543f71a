# The daemon's tests link the program's own objects (all but main()).
foreach(t daemon_options daemon_restart daemon_runloop)
  target_link_libraries(${t} PRIVATE zd_am_objs)
endforeach()
