# The controller, migration and demo data tests live beside the settings tests and need the store.
if(TARGET zorv_shell_tests)
  target_link_libraries(zorv_shell_tests PRIVATE zorv_app_shell)
endif()
