# Helpers that give every target of the project the same flags and layout.

# Designated initializers that leave members at their defaults are idiomatic here.
set(ZORVIK_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# g++ 12 reports moved-from std::string and std::optional members inside
# aggregates as "maybe uninitialized" at -O2, and std::string concatenation
# as overlapping copies at -O3; those reports are false.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND ZORVIK_WARNINGS -Wno-maybe-uninitialized -Wno-restrict)
endif()

function(zorvik_target_defaults target)
  target_compile_options(${target} PRIVATE ${ZORVIK_WARNINGS})
  if(ZORVIK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# zorvik_add_library(NAME <target> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A library under libs/<name>: public headers in include/, sources in src/.
function(zorvik_add_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  zorvik_target_defaults(${ARG_NAME})
endfunction()

# zorvik_link_allocator(<target>): every program uses mimalloc unless turned off.
function(zorvik_link_allocator target)
  if(ZORVIK_MIMALLOC)
    target_link_libraries(${target} PRIVATE mimalloc)
  endif()
endfunction()

# zorvik_add_program(NAME <target> SOURCES ... [LIBS ...] [PLUGIN])
# A program of the application folder; PLUGIN puts it into plugins/.
function(zorvik_add_program)
  cmake_parse_arguments(ARG "PLUGIN" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS})
  zorvik_target_defaults(${ARG_NAME})
  zorvik_link_allocator(${ARG_NAME})
  if(ARG_PLUGIN)
    set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZORVIK_PLUGIN_DIR})
  else()
    set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZORVIK_APP_DIR})
  endif()
endfunction()

# zorvik_add_test(NAME <target> SOURCES ... [LIBS ...] [ENV ...] [LABELS ...] [TIMEOUT s])
# A GoogleTest executable registered with ctest; the test binary may read
# ZORVIK_APP_DIR to find the built programs.
function(zorvik_add_test)
  if(NOT ZORVIK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} zorvik_test_main)
  zorvik_target_defaults(${ARG_NAME})
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${ARG_NAME} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "ZORVIK_APP_DIR=${ZORVIK_APP_DIR};ZORVIK_SOURCE_DIR=${CMAKE_SOURCE_DIR};${ARG_ENV}")
  if(ARG_LABELS)
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# zorvik_add_qt_test(NAME <target> SOURCES ... [LIBS ...]): a QtTest executable
# run under the offscreen platform.
function(zorvik_add_qt_test)
  if(NOT ZORVIK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  find_package(Qt6 REQUIRED COMPONENTS Test Widgets)
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  set_target_properties(${ARG_NAME} PROPERTIES AUTOMOC ON)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} Qt6::Test Qt6::Widgets)
  zorvik_target_defaults(${ARG_NAME})
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${ARG_NAME} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ZORVIK_APP_DIR=${ZORVIK_APP_DIR};ZORVIK_SOURCE_DIR=${CMAKE_SOURCE_DIR};${ARG_ENV}")
endfunction()
