# Derived values of the records and the validators.
file(GLOB ZORV_MODEL_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/model/*.cpp)
if(ZORV_MODEL_TEST_SOURCES)
  add_executable(zorv_model_tests ${ZORV_MODEL_TEST_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/test_main.cpp)
  target_link_libraries(zorv_model_tests PRIVATE zorv_store GTest::gtest GTest::gmock)
  gtest_discover_tests(zorv_model_tests DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8")
endif()
