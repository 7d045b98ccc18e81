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

# zorvik_static_archives(<var> NAMES <library names...> FALLBACK <link items...>)
# Sets <var> to the static archives lib<name>.a of every named library when
# all of them exist, else to the FALLBACK items. A plugin program links its
# codecs this way: each library it does not map and bind is start-up time
# saved on every request that starts a plugin.
function(zorvik_static_archives var)
  cmake_parse_arguments(ARG "" "" "NAMES;FALLBACK" ${ARGN})
  set(archives "")
  foreach(name IN LISTS ARG_NAMES)
    find_library(ZORVIK_STATIC_ARCHIVE_${name} NAMES lib${name}.a)
    if(NOT ZORVIK_STATIC_ARCHIVE_${name})
      set(${var} ${ARG_FALLBACK} PARENT_SCOPE)
      return()
    endif()
    list(APPEND archives ${ZORVIK_STATIC_ARCHIVE_${name}})
  endforeach()
  set(${var} ${archives} PARENT_SCOPE)
endfunction()

# zorvik_link_allocator(<target>): every program uses mimalloc unless turned off.
function(zorvik_link_allocator target)
  if(ZORVIK_MIMALLOC)
    target_link_libraries(${target} PRIVATE mimalloc)
  endif()
endfunction()

# zorvik_lean_program(<target>): a program started for each request (a
# plugin, or a driver that stands in for the window in a benchmark) maps as
# few shared libraries as it can: the C++ runtime linked in (the GCC runtime
# library exception allows it), fmt compiled into it, and no allocator of
# its own (a process that lives for a few requests gains less from mimalloc
# than mapping and starting it costs). FULLY_STATIC links the C library in
# too, for a program that never opens a library at run time.
# Only for programs that load no C++ shared library: those would bring a
# second C++ runtime.
set(ZORVIK_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
# zorvik_fmt_compiled_into(<target>): fmt compiled into the program. As
# objects, they are in the link before any archive asks for fmt, so that
# libfmt.so is left out where the program links with --as-needed (the linker
# then links only the libraries it needs).
function(zorvik_fmt_compiled_into target)
  if(NOT TARGET zorvik_fmt_compiled)
    add_library(zorvik_fmt_compiled OBJECT ${ZORVIK_CMAKE_DIR}/fmt_compiled.cpp)
    target_link_libraries(zorvik_fmt_compiled PRIVATE fmt::fmt)
    target_compile_features(zorvik_fmt_compiled PRIVATE cxx_std_23)
    zorvik_target_defaults(zorvik_fmt_compiled)
  endif()
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:zorvik_fmt_compiled>)
endfunction()

function(zorvik_lean_program target)
  cmake_parse_arguments(ARG "FULLY_STATIC" "" "" ${ARGN})
  zorvik_fmt_compiled_into(${target})
  if(ZORVIK_SANITIZE)
    return()  # the sanitizers' run-time libraries want the C++ runtime shared
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)
  if(ARG_FULLY_STATIC)
    target_link_options(${target} PRIVATE -static)
    set_property(TARGET ${target} PROPERTY RULE_LAUNCH_LINK ${ZORVIK_CMAKE_DIR}/link-without-shared-libraries.sh)
  endif()
endfunction()

# zorvik_plugin_manifests(<target> <manifest files...>)
# A plugin program's manifests: after each link they are copied into plugins/
# of the application folder (one manifest as "<target>.toml", several under
# their own file names), and the program gets the header plugin_manifests.hpp
# with the same texts, which it writes beside itself when started bare.
function(zorvik_plugin_manifests target)
  list(LENGTH ARGN count)
  set(entries "")
  foreach(file IN LISTS ARGN)
    get_filename_component(path ${file} ABSOLUTE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    file(READ ${path} text)
    if(text MATCHES "\\)zorvik_manifest")
      message(FATAL_ERROR "${path} holds the raw-string delimiter")
    endif()
    if(count EQUAL 1)
      set(name "${target}.toml")
    else()
      get_filename_component(name ${file} NAME)
    endif()
    string(APPEND entries "    {\"${name}\", R\"zorvik_manifest(${text})zorvik_manifest\"},\n")
    set_property(GLOBAL APPEND PROPERTY ZORVIK_PLUGIN_MANIFESTS_${target} "${name}=${path}")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${path} ${ZORVIK_PLUGIN_DIR}/${name}
      VERBATIM)
  endforeach()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_manifests)
  file(CONFIGURE OUTPUT ${dir}/plugin_manifests.hpp CONTENT
"// Generated by the build from the plugin's manifest files.
#pragma once

#include <array>
#include <span>

#include \"zorvik/plugin_protocol/manifest.hpp\"

namespace zorvik::plugin_manifests {

inline constexpr std::array<plugin_protocol::ManifestFile, ${count}> kFiles = {{
${entries}}};

inline std::span<const plugin_protocol::ManifestFile> files() { return kFiles; }

}  // namespace zorvik::plugin_manifests
" @ONLY)
  target_include_directories(${target} PRIVATE ${dir})
endfunction()

# zorvik_add_program(NAME <target> SOURCES ... [LIBS ...] [PLUGIN] [LEAN] [MANIFESTS ...])
# A program of the application folder; PLUGIN puts it into plugins/, with the
# MANIFESTS files beside it (see zorvik_plugin_manifests); LEAN links it as
# zorvik_lean_program does.
function(zorvik_add_program)
  cmake_parse_arguments(ARG "PLUGIN;LEAN" "NAME" "SOURCES;LIBS;MANIFESTS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS})
  zorvik_target_defaults(${ARG_NAME})
  if(ARG_LEAN)
    zorvik_lean_program(${ARG_NAME})
  else()
    zorvik_link_allocator(${ARG_NAME})
  endif()
  if(ARG_PLUGIN)
    set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZORVIK_PLUGIN_DIR})
    # Every plugin program, for the tests that run each one.
    set_property(GLOBAL APPEND PROPERTY ZORVIK_PLUGIN_PROGRAMS ${ARG_NAME})
  else()
    set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZORVIK_APP_DIR})
  endif()
  if(ARG_MANIFESTS)
    zorvik_plugin_manifests(${ARG_NAME} ${ARG_MANIFESTS})
  endif()
endfunction()

# zorvik_add_test_program(NAME <target> SOURCES ... [LIBS ...])
# A program that only tests and benchmarks start (fake plugins and helpers):
# built with the tests, into test-programs/ of the build folder, never into
# the application folder.
function(zorvik_add_test_program)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS})
  zorvik_target_defaults(${ARG_NAME})
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZORVIK_TEST_PROGRAM_DIR})
  if(NOT ZORVIK_BUILD_TESTS)
    set_target_properties(${ARG_NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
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
