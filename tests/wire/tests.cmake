# Wire records and the list import, against a scratch store per test.
file(GLOB ZORV_WIRE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp ${CMAKE_CURRENT_LIST_DIR}/*.h)
add_executable(zorv_wire_tests ${ZORV_WIRE_TEST_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/test_main.cpp)
target_link_libraries(zorv_wire_tests PRIVATE zorv_store GTest::gtest GTest::gmock SQLite::SQLite3)
gtest_discover_tests(zorv_wire_tests DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8")
