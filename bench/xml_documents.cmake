if(TARGET bench_xml_documents)
  target_link_libraries(bench_xml_documents PRIVATE zorq_cmd_model PkgConfig::TINYXML2)
  target_compile_definitions(bench_xml_documents PRIVATE
    ZD_MODEL_DATA="${CMAKE_SOURCE_DIR}/tests/Modules/zorq_cmd_handler/model/data")
endif()
