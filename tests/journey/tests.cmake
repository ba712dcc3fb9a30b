# Journeys through the real application window (Xvfb started by the program, events sent to the
# window), each test in a process of its own on a fresh data folder.
find_program(XVFB_PROGRAM Xvfb)
if(TARGET zorv_ui AND XVFB_PROGRAM)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
  add_executable(zorv_journey_tests
    ${CMAKE_CURRENT_LIST_DIR}/journey_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/journey.cpp ${CMAKE_CURRENT_LIST_DIR}/journey.h
    ${CMAKE_CURRENT_LIST_DIR}/first_start_journey.cpp
    ${CMAKE_CURRENT_LIST_DIR}/entry_journey.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_journey.cpp
    ${CMAKE_CURRENT_LIST_DIR}/timer_journey.cpp
    ${CMAKE_CURRENT_LIST_DIR}/amount_journey.cpp
    ${CMAKE_CURRENT_LIST_DIR}/navigation_journey.cpp
  )
  target_link_libraries(zorv_journey_tests PRIVATE zorv_ui Qt6::Test GTest::gtest)
  target_compile_definitions(zorv_journey_tests PRIVATE ZORV_CLI_PATH="$<TARGET_FILE:zorv-cli>")
  add_dependencies(zorv_journey_tests zorv-cli)
  gtest_discover_tests(zorv_journey_tests TEST_PREFIX journey. DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180)
elseif(TARGET zorv_ui)
  message(WARNING "Xvfb not found: the journeys through the real window are not built (scripts/setup.sh installs it)")
endif()
