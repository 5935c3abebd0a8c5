# Shared helpers for the project's libraries and test binaries.

# Headers that nearly every file includes: precompiled once per target.
set(TAMSELL_PCH
  <nlohmann/json.hpp>
  <fmt/format.h>
  <string>
  <vector>
  <map>
  <expected>
  <filesystem>)

# tamsell_library(name SOURCES ... DEPS ...)
function(tamsell_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_precompile_headers(${name} PRIVATE ${TAMSELL_PCH})
endfunction()

# tamsell_tests(name SOURCES ... DEPS ...): one GoogleTest binary registered with CTest.
function(tamsell_tests name)
  if(NOT TAMSELL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tamsell_testing_main tamsell_base GTest::gtest GTest::gmock)
  target_precompile_headers(${name} PRIVATE ${TAMSELL_PCH} <gtest/gtest.h> <gmock/gmock.h>)
  target_compile_definitions(${name} PRIVATE
    TAMSELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TAMSELL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# What `make install` (and so the package) installs has fixed modes whatever
# the installer's umask: folders 0755 here, files 0644 and programs 0755 by
# install()'s own defaults. Files written by install(CODE) go through
# file(INSTALL) too (see tamsell_install_text in cmake/install_text.cmake).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The code to put before an install(CODE) block that uses tamsell_install_text.
set(TAMSELL_INSTALL_HELPERS
    "include(\"${PROJECT_SOURCE_DIR}/cmake/install_text.cmake\")
     set(TAMSELL_INSTALL_STAGING \"${PROJECT_BINARY_DIR}/install-staging\")")
