# kesto_add_test(<name> LABEL <unit|integration|gui> SOURCES <files...> LIBS <targets...>)
# Builds one GoogleTest program and registers each of its tests with ctest under the label.
#
# KESTO_TEST_FOLDERS (a list of folders relative to the source root, e.g. "core/kesto-support")
# limits the test programs to those declared in or below one of the folders; empty means all.
# The sanitizer builds use it to build and run only the tests they check. The target
# `kesto-tests` builds every test program declared.
set(KESTO_TEST_FOLDERS "" CACHE STRING "Build only the tests declared in or below these folders")
if(KESTO_BUILD_TESTS AND NOT TARGET kesto-tests)
  add_custom_target(kesto-tests)
endif()

function(kesto_add_test name)
  if(NOT KESTO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  if(KESTO_TEST_FOLDERS)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    set(wanted FALSE)
    foreach(prefix ${KESTO_TEST_FOLDERS})
      string(REGEX REPLACE "/+$" "" prefix "${prefix}")
      string(FIND "${folder}/" "${prefix}/" at)
      if(at EQUAL 0)
        set(wanted TRUE)
      endif()
    endforeach()
    if(NOT wanted)
      return()
    endif()
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # Test programs are compiled for a quick build: unoptimised, with line tables only (enough for a
  # failure's stack). The code under test keeps the build's flags in its own libraries.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${name} PRIVATE -O0 -g1)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(kesto-tests ${name})
  # Sanitized programs run several times slower.
  set(timeout 120)
  if(KESTO_SANITIZER_FLAGS)
    set(timeout 600)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${timeout}
    DISCOVERY_TIMEOUT 60)
endfunction()
