# kesto_add_test(<name> LABEL <unit|integration|gui> SOURCES <files...> LIBS <targets...>)
# Builds one GoogleTest program and registers each of its tests with ctest under the label.
#
# KESTO_TEST_FOLDERS (a list of folders relative to the source root, e.g. "core/kesto-support")
# limits the test programs to those declared in or below one of the folders; empty means all.
# The sanitizer builds use it to build and run only the tests they check. The target
# `kesto-tests` builds every test program declared.
set(KESTO_TEST_FOLDERS "" CACHE STRING "Build only the tests declared in or below these folders")
set(KESTO_TEST_UNITY_BATCH 8 CACHE STRING "Test files compiled together as one unit (1: each alone)")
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
  # Test files share most of their headers, whose parsing and instantiation is most of a test unit's
  # compile time: compiled in batches they cost a third. Helpers local to one test file therefore
  # carry names of their own.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KESTO_TEST_UNITY_BATCH})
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

# kesto_add_component(<target> [PUBLIC_LIBS <targets...>] [PRIVATE_LIBS <targets...>]
#                     [TEST_LIBS <targets...>])
# One library of the core from the sources of its folder and its subfolders (an interface library
# while it has none), with its tests found by place: tests/*.cpp are unit tests
# (<target>-tests), tests/integration/*.cpp integration tests (<target>-integration-tests), and
# tests/support/*.cpp a support library (<target>-test-support) that every later test may link.
function(kesto_add_component name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_LIBS;PRIVATE_LIBS;TEST_LIBS" ${ARGN})
  file(GLOB_RECURSE sources RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "^(tests|testing)/")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/core)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/core)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_LIBS})
  endif()
  if(NOT KESTO_BUILD_TESTS)
    return()
  endif()

  set(test_libs ${name} ${ARG_TEST_LIBS})
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  if(support)
    add_library(${name}-test-support STATIC ${support})
    target_include_directories(${name}-test-support PUBLIC ${PROJECT_SOURCE_DIR}/core)
    target_link_libraries(${name}-test-support PUBLIC ${name} ${ARG_TEST_LIBS} GTest::gtest)
    list(APPEND test_libs ${name}-test-support)
  endif()
  file(GLOB unit CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  kesto_add_test(${name}-tests LABEL unit SOURCES ${unit} LIBS ${test_libs})
  file(GLOB integration CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/integration/*.cpp)
  kesto_add_test(${name}-integration-tests LABEL integration SOURCES ${integration}
                 LIBS ${test_libs})
endfunction()
