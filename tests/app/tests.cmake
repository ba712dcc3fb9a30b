# The application's models (GoogleTest, QAbstractItemModelTester) and its screens (Qt Quick Test,
# offscreen; a QML warning fails the run).
if(TARGET zorv_ui)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Test QuickTest)

  add_executable(zorv_app_tests ${CMAKE_CURRENT_LIST_DIR}/models_test.cpp ${CMAKE_CURRENT_LIST_DIR}/detail_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../test_main.cpp)
  target_sources(zorv_app_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/calendar_test.cpp)
  target_link_libraries(zorv_app_tests PRIVATE zorv_app Qt6::Test GTest::gtest GTest::gmock)
  target_sources(zorv_app_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/editor_pickers_test.cpp)
  gtest_discover_tests(zorv_app_tests DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8;TZ=UTC")

  add_executable(zorv_screen_tests ${CMAKE_CURRENT_LIST_DIR}/screen_tests.cpp)
  target_link_libraries(zorv_screen_tests PRIVATE zorv_ui Qt6::QuickTest)
  set_target_properties(zorv_screen_tests PROPERTIES AUTOMOC ON)
  target_compile_definitions(zorv_screen_tests PRIVATE ZORV_QML_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}/qml")
  add_test(NAME app.screens COMMAND zorv_screen_tests)
  set_tests_properties(app.screens PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8;TZ=UTC;QT_QPA_PLATFORM=offscreen")

  # qmllint over every QML module, through the targets qt_add_qml_module makes: any warning fails.
  add_test(NAME app.qmllint COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target all_qmllint)
  set_tests_properties(app.qmllint PROPERTIES FAIL_REGULAR_EXPRESSION "(Warning|Info): ")

  add_test(NAME app.screenshots COMMAND zorv --screenshots ${CMAKE_BINARY_DIR}/screenshots --size 390x844,1180x820)
  set_tests_properties(app.screenshots PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8;QT_QPA_PLATFORM=offscreen")
endif()

if(TARGET zorv_app_tests)
  target_sources(zorv_app_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/timer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/shell_test.cpp)
  target_sources(zorv_app_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/editor_save_test.cpp)
  target_sources(zorv_app_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/detail_editing_test.cpp)
endif()

# The desktop entry installed with the program, where the validator is at hand.
find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
if(DESKTOP_FILE_VALIDATE AND TARGET zorv)
  add_test(NAME app.desktop_entry COMMAND ${DESKTOP_FILE_VALIDATE} ${CMAKE_SOURCE_DIR}/src/app/data/zorv.desktop)
endif()
