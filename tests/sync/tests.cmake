# The sync tests run the project's own service in-process on 127.0.0.1.
if(TARGET zorv_sync_tests AND EXISTS ${PROJECT_SOURCE_DIR}/src/service/CMakeLists.txt)
  target_link_libraries(zorv_sync_tests PRIVATE zorv_service Qt6::Network ZLIB::ZLIB)
endif()
