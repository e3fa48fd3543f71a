# The engine's file objects of the modules' shared code.
zorq_add_test(modules_common_ioplugin_read_ahead SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_read_ahead.cpp
              LIBS zorq_ioplugin)
