# The prevalence client's tests link the library and, for its event
# functions, libzorqcommon (as the daemon provides them).
target_link_libraries(libs_zorq_utilVantor_vantor PRIVATE zorq_utilVantor)
target_include_directories(libs_zorq_utilVantor_vantor PRIVATE ${CMAKE_SOURCE_DIR}/tests/framework)
