# The sync tests run the project's own service in-process on 127.0.0.1.
if(TARGET zorv_sync_tests AND EXISTS ${PROJECT_SOURCE_DIR}/src/service/CMakeLists.txt)
  target_link_libraries(zorv_sync_tests PRIVATE zorv_service Qt6::Network ZLIB::ZLIB)
  # The end-to-end suites again with the service's store on PostgreSQL: one process, so that one
  # throwaway server (started by the tests, on 127.0.0.1) serves them all; skipped without PostgreSQL.
  add_test(NAME sync.postgresql COMMAND zorv_sync_tests
    --gtest_filter=AccountTest.*:AttachmentsTest.*:CookieScopeTest.*:FirstSyncTest.*:HttpClientTest.*:ResendTest.*:SyncTest.*)
  set_tests_properties(sync.postgresql PROPERTIES
    ENVIRONMENT "LC_ALL=C.UTF-8;QT_QPA_PLATFORM=offscreen;ZORV_TEST_SERVICE_DATABASE=postgresql" TIMEOUT 300
    SKIP_REGULAR_EXPRESSION "PostgreSQL tests skipped")
endif()
