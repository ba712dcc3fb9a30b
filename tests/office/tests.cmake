# The Excel and PDF reports, read back by independent programs (Perl's Spreadsheet::ParseExcel,
# poppler's pdftotext and pdfinfo).
file(GLOB ZORV_OFFICE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/office/*.cpp)
if(ZORV_OFFICE_TEST_SOURCES AND TARGET zorv_reports)
  add_executable(zorv_office_tests ${ZORV_OFFICE_TEST_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/test_main.cpp)
  target_include_directories(zorv_office_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/reports)
  target_link_libraries(zorv_office_tests PRIVATE zorv_reports GTest::gtest GTest::gmock)
  target_compile_definitions(zorv_office_tests PRIVATE ZORV_OFFICE_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/office")
  gtest_discover_tests(zorv_office_tests DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8;QT_QPA_PLATFORM=offscreen")
endif()
