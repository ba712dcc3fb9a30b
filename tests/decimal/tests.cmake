# Cross-check of the exact decimal against Python's decimal module over generated cases.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_executable(zorv_decimal_crosscheck ${CMAKE_CURRENT_LIST_DIR}/crosscheck.cpp)
  target_link_libraries(zorv_decimal_crosscheck PRIVATE zorv_format)
  add_test(NAME decimal.python_crosscheck
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/generate_cases.py
                   $<TARGET_FILE:zorv_decimal_crosscheck>)
endif()
