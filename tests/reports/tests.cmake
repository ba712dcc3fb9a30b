# Chart queries and series, report selection and the report writers.
file(GLOB ZORV_REPORTS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/reports/*.cpp)
if(ZORV_REPORTS_TEST_SOURCES AND TARGET zorv_reports)
  add_executable(zorv_reports_tests ${ZORV_REPORTS_TEST_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/test_main.cpp)
  target_link_libraries(zorv_reports_tests PRIVATE zorv_reports GTest::gtest GTest::gmock)
  gtest_discover_tests(zorv_reports_tests DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8;QT_QPA_PLATFORM=offscreen")
endif()
