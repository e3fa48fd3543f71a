# The record tests parse the JSON they produce.
target_link_libraries(framework_records_cleanup PRIVATE PkgConfig::CJSON)
