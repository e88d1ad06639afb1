# Shared helpers for the project's libraries, tests and benchmarks.
include_guard(GLOBAL)

# Libraries are compiled a batch of sources at a time: their files share most of their headers, and
# parsing those once per batch in place of once per file takes a large part off a clean build.
option(VELORA_UNITY_BUILD "Compile the libraries' sources in batches (unity build)" ON)
set(VELORA_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of a unity build")

# velora_unity(<target>): the target's sources are compiled in batches when VELORA_UNITY_BUILD is on.
function(velora_unity target)
  if(VELORA_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELORA_UNITY_BATCH_SIZE})
  endif()
endfunction()

# velora_library(<target> [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Sources are every .cpp/.c under src/ of the calling folder; headers live in include/.
function(velora_library target)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(NOT srcs)
    # A library whose modules have not landed yet still has to be a linkable target.
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    file(WRITE ${empty} "")
    set(srcs ${empty})
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  velora_unity(${target})
endfunction()

# The optimisation of the suites' own files (the last -O wins over the build type's). -pthread on
# every suite: the window-system libraries add it to some, and GCC refuses a precompiled header
# made without it (_REENTRANT) in those, compiling the headers again.
set(VELORA_TEST_OPT -O0 -pthread)

# The suites' common heavy headers, precompiled once for all of them.
set(VELORA_TEST_PCH_HEADERS
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <chrono> <filesystem> <fstream> <map> <memory> <optional> <set> <sstream> <string> <thread> <vector>)

# velora_pch_library(<name>): an empty object library whose only work is a precompiled header that
# suites reuse; the caller gives it its headers and compile settings.
function(velora_pch_library name)
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "")
  endif()
  add_library(${name} OBJECT ${src})
endfunction()

# One precompiled header of the suites' common heavy headers, reused by every suite. A suite whose
# flags made it unusable would still build, from the headers themselves.
function(velora_test_pch)
  if(TARGET velora_test_pch)
    return()
  endif()
  velora_pch_library(velora_test_pch)
  target_link_libraries(velora_test_pch PRIVATE GTest::gmock GTest::gtest nlohmann_json::nlohmann_json Threads::Threads)
  target_compile_options(velora_test_pch PRIVATE ${VELORA_TEST_OPT})
  target_precompile_headers(velora_test_pch PRIVATE ${VELORA_TEST_PCH_HEADERS})
endfunction()

# velora_tests(<library> [DEPS ...] [EXCLUDE <regex>])
# Every tests/*_test.cpp becomes its own executable, so one suite's compile error or crash
# never hides another's results.
function(velora_tests library)
  if(NOT VELORA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS" ${ARGN})
  file(GLOB_RECURSE test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(ARG_EXCLUDE)
    # Suites of a family built as a library of its own (app/mail.cmake).
    list(FILTER test_srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  file(GLOB support_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  velora_test_pch()
  foreach(src IN LISTS test_srcs)
    get_filename_component(name ${src} NAME_WE)
    set(exe ${library}_${name})
    add_executable(${exe} ${src} ${support_srcs})
    # A suite's own code is built unoptimised: what it tests comes optimised from its library, and
    # the suites' files are most of the build. Their common headers are parsed once for all.
    target_compile_options(${exe} PRIVATE ${VELORA_TEST_OPT})
    target_precompile_headers(${exe} REUSE_FROM velora_test_pch)
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src
                                               ${PROJECT_SOURCE_DIR}/testing/include)
    target_link_libraries(${exe} PRIVATE ${library} ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${exe} PRIVATE VELORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                              VELORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
    # Suites that start LibreOffice share one profile lock: never run them side by side. They start
    # it once for the whole suite, so they run as one test: a test per process would start it again
    # for every case.
    file(STRINGS ${src} uses_office REGEX "soffice|libreoffice|LibreOffice")
    if(uses_office)
      add_test(NAME ${exe} COMMAND ${exe})
      set_tests_properties(${exe} PROPERTIES TIMEOUT 600 ENVIRONMENT "VELORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                                             RESOURCE_LOCK libreoffice)
    else()
      gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 600 ENVIRONMENT "VELORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
  endforeach()
endfunction()

# velora_bench(<name> <source> [DEPS ...])
function(velora_bench name src)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/testing/include)
endfunction()
