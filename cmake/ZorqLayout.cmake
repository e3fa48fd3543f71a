# The installation layout under ZD_ROOT: the program and its library
# directory, and the working directory.
set(ZD_BIN_DIR  "${ZD_ROOT}/opt/zd_agent")
set(ZD_LIB_DIR  "${ZD_ROOT}/opt/zd_agent/lib")
set(ZD_BASE_DIR "${ZD_ROOT}/var/opt/zd_agent")
set(ZD_WORK_DIR "${ZD_ROOT}/var/opt/zd_agent/am")

# Programs find the framework in lib/ beside them; libraries and modules find
# each other in their own directory.
set(ZD_PROGRAM_RPATH "$ORIGIN/lib;$ORIGIN")
set(ZD_LIBRARY_RPATH "$ORIGIN")
set(CMAKE_BUILD_WITH_INSTALL_RPATH OFF)

install(DIRECTORY DESTINATION "${ZD_WORK_DIR}")
install(DIRECTORY DESTINATION "${ZD_BASE_DIR}/diag")
install(DIRECTORY DESTINATION "${ZD_BASE_DIR}/patterns")

# The host's quarantine directory beside the working directory and the
# engine's temporary directory in it, owner only, as the agent's installer
# leaves them.
install(CODE "
  foreach(d \"${ZD_BASE_DIR}/guests\" \"${ZD_BASE_DIR}/guests/0000-0000-0000\"
            \"${ZD_BASE_DIR}/guests/0000-0000-0000/quarantined\" \"${ZD_WORK_DIR}/nqapi\" \"${ZD_WORK_DIR}/nqapi/tmp\")
    file(MAKE_DIRECTORY \"\${d}\")
    file(CHMOD \"\${d}\" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  endforeach()
")
