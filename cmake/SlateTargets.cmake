# The heavy headers almost every file of a target reads, precompiled. Asio
# stays out: only the few network sources include it.
set(SLATE_PCH_HEADERS <nlohmann/json.hpp> <expected> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <string> <string_view> <vector>)

# With clang every library shares one precompiled header and every test
# program another (the libraries carry the fuzzer's instrumentation, which a
# precompiled header records, the test programs do not): about fifty
# compilations of the same headers become two. A clang precompiled header
# serves any target whose language options match; the macros a target adds
# on its command line (-DINET, its source folder) are allowed beside it.
# Threads are on for every file (-pthread), so that option matches too.
# GCC keeps one per target: it takes a precompiled header only when the
# options match exactly. In a unity build, where most targets compile as one
# or two batches that read the heavy headers once each, such a header costs
# more to make (about 15 s with -O2 -g) than it saves, so there GCC builds
# without (SLATE_TARGET_PCH).
set(SLATE_SHARED_PCH OFF)
set(SLATE_TARGET_PCH ON)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND SLATE_UNITY)
  set(SLATE_TARGET_PCH OFF)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(SLATE_SHARED_PCH ON)
  add_compile_options(-pthread)
  set(slate_pch_anchor ${CMAKE_BINARY_DIR}/slate_pch_anchor.cpp)
  file(WRITE ${slate_pch_anchor} "// Compiled only for its precompiled header.\n")
  add_library(slate_library_pch OBJECT ${slate_pch_anchor})
  target_link_libraries(slate_library_pch PRIVATE nlohmann_json::nlohmann_json slate_asio)
  target_precompile_headers(slate_library_pch PRIVATE ${SLATE_PCH_HEADERS})
  if(SLATE_LIBRARY_OPTIONS)
    target_compile_options(slate_library_pch PRIVATE ${SLATE_LIBRARY_OPTIONS})
  endif()
  add_library(slate_test_pch OBJECT ${slate_pch_anchor})
  target_link_libraries(slate_test_pch PRIVATE nlohmann_json::nlohmann_json slate_asio GTest::gtest GTest::gmock)
  target_precompile_headers(slate_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${SLATE_PCH_HEADERS})
  # And the programs (the receiver, the test tools): neither instrumented
  # for the fuzzer nor test code.
  add_library(slate_program_pch OBJECT ${slate_pch_anchor})
  target_link_libraries(slate_program_pch PRIVATE nlohmann_json::nlohmann_json slate_asio)
  target_precompile_headers(slate_program_pch PRIVATE ${SLATE_PCH_HEADERS})
endif()

# A program's own files take the programs' shared precompiled header (clang
# only; with GCC they compile without one).
function(slate_program_pch name)
  if(SLATE_SHARED_PCH)
    target_precompile_headers(${name} REUSE_FROM slate_program_pch)
  endif()
endfunction()

# Sources whose loops run over every pixel of every picture, compiled with
# optimisation in the Debug build too (paths relative to the calling
# folder). At -O0, and more so with the sanitizers, they took most of a
# receiver's processor time, and the window's drawing fell behind the
# pictures on a loaded machine. They keep every sanitizer check. Such a file
# leaves its unity batch and the shared precompiled header, whose options
# include the optimisation level.
function(slate_optimised_sources)
  foreach(file IN LISTS ARGN)
    set_source_files_properties(${file} PROPERTIES
      COMPILE_OPTIONS "$<$<CONFIG:Debug>:-O2>"
      SKIP_UNITY_BUILD_INCLUSION ON
      SKIP_PRECOMPILE_HEADERS ON)
  endforeach()
endfunction()

# One library per source folder: every .cpp directly inside the folder belongs
# to it. New files are picked up on the next build without editing this file.
function(slate_library name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    list(LENGTH sources count)
    if(SLATE_SHARED_PCH)
      target_precompile_headers(${name} REUSE_FROM slate_library_pch)
    elseif(count GREATER 3 AND SLATE_TARGET_PCH)
      target_precompile_headers(${name} PRIVATE ${SLATE_PCH_HEADERS})
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARGN})
    if(SLATE_LIBRARY_OPTIONS)
      target_compile_options(${name} PRIVATE ${SLATE_LIBRARY_OPTIONS})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# One GoogleTest program per test folder, every .cpp directly inside it.
#
# ctest runs each test of the program in a process of its own, or, for the
# programs named in SLATE_SUITE_PROGRAMS, each test suite (its tests one
# after the other, "Suite.*"): a sanitized program spends about half a
# second of processor time starting, checking for leaks at exit and naming
# the allocations of the libraries' deliberate leaks, more than most of
# those programs' tests take themselves.
function(slate_test name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    SLATE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    SLATE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(${name} PRIVATE ${ARGN} test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(SLATE_SHARED_PCH)
    target_precompile_headers(${name} REUSE_FROM slate_test_pch)
  elseif(SLATE_TARGET_PCH)
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${SLATE_PCH_HEADERS})
  endif()
  if(SLATE_ASAN)
    # The test programs' own code skips UBSan's per-access null and alignment
    # checks and the dynamic-type check: they double the compile time of
    # GoogleTest-heavy files, and the code under test (src/, tools/) keeps
    # every check. ASan covers the test code in full.
    target_compile_options(${name} PRIVATE -fno-sanitize=alignment,null,vptr)
  endif()
  if(name IN_LIST SLATE_SUITE_PROGRAMS)
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake)
    file(GENERATE OUTPUT ${include_file} CONTENT
"set(slate_suite_program [==[$<TARGET_FILE:${name}>]==])
set(slate_suite_name ${name})
set(slate_suite_file [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake]==])
set(slate_suite_dir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/SuiteDiscovery.cmake]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300)
  endif()
  slate_test_resources(${name})
endfunction()

# The processor slots and locks of the tests of GoogleTest program `name`,
# from the table in tests/TestResources.cmake. ctest reads it right after the
# program's discovered tests, so the properties reach every test of it.
function(slate_test_resources name)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_resources.cmake)
  file(WRITE ${script} "set(slate_program ${name})\ninclude(\"${PROJECT_SOURCE_DIR}/tests/TestResources.cmake\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
include(GoogleTest)
