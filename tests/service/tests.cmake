# Contract tests of the cloud service: the server runs in-process on 127.0.0.1 on a
# free port; the script test drives the real binary (accounts, serve, SIGTERM).
add_executable(zorv_service_tests
  ${CMAKE_CURRENT_LIST_DIR}/service_test_support.h
  ${CMAKE_CURRENT_LIST_DIR}/contract_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_contract_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hostile_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/account_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/attachment_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scale_out_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frozen_store_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_pool_tests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../test_main.cpp)
target_link_libraries(zorv_service_tests PRIVATE zorv_service GTest::gtest)
target_compile_definitions(zorv_service_tests PRIVATE ZORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
gtest_discover_tests(zorv_service_tests DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8")

add_test(NAME service.binary COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/binary_test.sh $<TARGET_FILE:zorv-service>)
set_tests_properties(service.binary PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8" TIMEOUT 60)

# The same tests on PostgreSQL, in one process so that one throwaway server (started by the
# tests, on 127.0.0.1) serves them all; skipped when PostgreSQL is not installed.
add_test(NAME service.postgresql COMMAND zorv_service_tests --gtest_filter=*/postgresql)
set_tests_properties(service.postgresql PROPERTIES
  ENVIRONMENT "LC_ALL=C.UTF-8;ZORV_TEST_SERVICE_DATABASE=postgresql" TIMEOUT 300
  SKIP_REGULAR_EXPRESSION "PostgreSQL tests skipped")
