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

# One precompiled header of the suites' common heavy headers, reused by every suite. A suite whose
# flags made it unusable would still build, from the headers themselves.
function(velora_test_pch)
  if(TARGET velora_test_pch)
    return()
  endif()
  set(src ${PROJECT_BINARY_DIR}/velora_test_pch.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "")
  endif()
  add_library(velora_test_pch OBJECT ${src})
  target_link_libraries(velora_test_pch PRIVATE GTest::gmock GTest::gtest nlohmann_json::nlohmann_json Threads::Threads)
  target_compile_options(velora_test_pch PRIVATE ${VELORA_TEST_OPT})
  target_precompile_headers(velora_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <chrono> <filesystem> <fstream> <map> <memory> <optional> <set> <sstream> <string> <thread> <vector>)
endfunction()

# Suites are compiled a batch of files at a time, each file inside a namespace of its own so that
# one file's helpers, fixtures and using-directives never meet another's; the headers the files
# include come first, at file scope, so a file's own includes inside its namespace find them done.
# A suite program's compile is mostly its headers' templates, instantiated once per batch this way
# in place of once per file: about a third of the CPU time for the same suites.
option(VELORA_SUITE_BATCHES "Compile the suites' files in batches, one program per folder" ON)
set(VELORA_SUITE_BATCH_SIZE 10 CACHE STRING "Suite files per compiled batch")
set(VELORA_SUITE_BATCH_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/velora_suite_batch.cmake)

# velora_suite_needs(SUITES <suite>... [LINK <libs>...] [DEFINE <defs>...] [NEEDS <targets>...]):
# what some suites need beyond the common settings, given to the programs holding them. A suite is
# named <library>_<name>_test after its tests/<name>_test.cpp; a name that is a program of its own
# (a benchmark, a suite built alone) is taken as it is, and one the build lacks is passed over.
function(velora_suite_needs)
  cmake_parse_arguments(ARG "" "" "SUITES;LINK;DEFINE;NEEDS" ${ARGN})
  set(done)
  foreach(suite IN LISTS ARG_SUITES)
    get_property(t GLOBAL PROPERTY VELORA_SUITE_${suite})
    if(NOT t AND TARGET ${suite})
      set(t ${suite})
    endif()
    if(NOT t OR t IN_LIST done)
      continue()
    endif()
    list(APPEND done ${t})
    if(ARG_LINK)
      target_link_libraries(${t} PRIVATE ${ARG_LINK})
    endif()
    if(ARG_DEFINE)
      target_compile_definitions(${t} PRIVATE ${ARG_DEFINE})
    endif()
    if(ARG_NEEDS)
      add_dependencies(${t} ${ARG_NEEDS})
    endif()
  endforeach()
endfunction()

# The process locale every suite program sets up as the program does (testing/suite_locale).
function(velora_suite_locale)
  if(TARGET velora_suite_locale)
    return()
  endif()
  add_library(velora_suite_locale OBJECT ${PROJECT_SOURCE_DIR}/testing/suite_locale/suite_locale.cpp)
  target_link_libraries(velora_suite_locale PUBLIC velora_base GTest::gtest)
endfunction()

# The settings every suite program shares.
function(velora_suite_setup exe library deps)
  velora_suite_locale()
  # A suite's own code is built unoptimised: what it tests comes optimised from its library, and
  # the suites' files are most of the build. Their common headers are parsed once for all.
  target_compile_options(${exe} PRIVATE ${VELORA_TEST_OPT})
  target_precompile_headers(${exe} REUSE_FROM velora_test_pch)
  target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src
                                             ${PROJECT_SOURCE_DIR}/testing/include)
  target_link_libraries(${exe} PRIVATE ${library} ${deps} velora_suite_locale GTest::gmock GTest::gtest_main
                                       Threads::Threads)
  target_compile_definitions(${exe} PRIVATE VELORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                            VELORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # The tools library reads files from outside in its worker program (tools/CMakeLists.txt).
  if(TARGET velora_reader)
    add_dependencies(${exe} velora_reader)
  endif()
endfunction()

# velora_tests(<library> [DEPS ...] [EXCLUDE <regex>])
# Every tests/**/*_test.cpp is a suite. Suites of one folder (the whole-program *_e2e_test.cpp of
# the library together) make one program, compiled in batches; each test still runs in a process of
# its own. A suite that starts LibreOffice, has its own main or sets up the whole process
# (a global test environment) stays a program of its own, <library>_<name>_test.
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
  set(groups)
  foreach(src IN LISTS test_srcs)
    get_filename_component(name ${src} NAME_WE)
    set(suite ${library}_${name})
    # Suites that start LibreOffice share one profile lock: never run them side by side. They start
    # it once for the whole suite, so they run as one test: a test per process would start it again
    # for every case.
    file(STRINGS ${src} uses_office REGEX "soffice|libreoffice|LibreOffice")
    file(STRINGS ${src} owns_process REGEX "int main\\(|AddGlobalTestEnvironment")
    if(uses_office OR owns_process OR NOT VELORA_SUITE_BATCHES)
      add_executable(${suite} ${src} ${support_srcs})
      velora_suite_setup(${suite} ${library} "${ARG_DEPS}")
      set_property(GLOBAL PROPERTY VELORA_SUITE_${suite} ${suite})
      if(uses_office)
        add_test(NAME ${suite} COMMAND ${suite})
        # One at a time under the lock, and long: started first, they run beside everything else
        # instead of one after another at the end of the run with the other processors idle (a
        # fresh build has no times of an earlier run to order by).
        set_tests_properties(${suite} PROPERTIES TIMEOUT 600 ENVIRONMENT "VELORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                                                 RESOURCE_LOCK libreoffice COST 1000)
      else()
        gtest_discover_tests(${suite} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                             PROPERTIES TIMEOUT 600 ENVIRONMENT "VELORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
      endif()
      continue()
    endif()
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR}/tests ${src})
    if(name MATCHES "_e2e_test$")
      set(group e2e)
    elseif(rel MATCHES "^([^/]+)/")
      set(group ${CMAKE_MATCH_1})
    else()
      set(group top)
    endif()
    if(NOT group IN_LIST groups)
      list(APPEND groups ${group})
      set(members_${group})
      set(alone_${group})
      set(suites_${group})
    endif()
    # Xlib's macros (Bool, Status, None...) would rename what the other files of a batch say: a file
    # that includes it is a batch of its own.
    file(STRINGS ${src} uses_xlib REGEX "#include <X11/")
    if(uses_xlib)
      list(APPEND alone_${group} ${src})
    else()
      list(APPEND members_${group} ${src})
    endif()
    list(APPEND suites_${group} ${suite})
  endforeach()
  foreach(group IN LISTS groups)
    if(group STREQUAL "top")
      set(exe ${library}_suites)
    else()
      set(exe ${library}_${group}_suites)
    endif()
    # Each batch as its files joined by "|": the members in runs of the batch size, then every file
    # that is a batch of its own.
    set(chunks)
    set(batch)
    foreach(src IN LISTS members_${group})
      list(APPEND batch ${src})
      list(LENGTH batch size)
      if(size EQUAL VELORA_SUITE_BATCH_SIZE)
        string(JOIN "|" chunk ${batch})
        list(APPEND chunks ${chunk})
        set(batch)
      endif()
    endforeach()
    if(batch)
      string(JOIN "|" chunk ${batch})
      list(APPEND chunks ${chunk})
    endif()
    list(APPEND chunks ${alone_${group}})
    set(batches)
    foreach(files IN LISTS chunks)
      list(LENGTH batches index)
      set(out ${CMAKE_CURRENT_BINARY_DIR}/suites/${exe}_${index}.cpp)
      string(REPLACE "|" ";" batch "${files}")
      add_custom_command(OUTPUT ${out}
                         COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DFILES=${files} -P ${VELORA_SUITE_BATCH_SCRIPT}
                         DEPENDS ${batch} ${VELORA_SUITE_BATCH_SCRIPT}
                         COMMENT "Batching the suites of ${exe} (${index})"
                         VERBATIM)
      list(APPEND batches ${out})
    endforeach()
    add_executable(${exe} ${batches} ${support_srcs})
    velora_suite_setup(${exe} ${library} "${ARG_DEPS}")
    foreach(suite IN LISTS suites_${group})
      set_property(GLOBAL PROPERTY VELORA_SUITE_${suite} ${exe})
    endforeach()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600 ENVIRONMENT "VELORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endforeach()
endfunction()

# velora_bench(<name> <source> [DEPS ...])
function(velora_bench name src)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/testing/include)
  if(TARGET velora_reader)
    add_dependencies(${name} velora_reader)
  endif()
endfunction()
