# Helpers shared by every directory of the project.

# Sanitizer settings every test runs with, so that a plain `ctest` in a sanitizer build
# behaves as the test command does: leaks fail a test, except the global caches of the
# system's TLS and HTTP libraries (tools/lsan.supp); undefined behaviour stops it.
set(ND_SANITIZER_ENV "")
if(ND_SANITIZE OR ND_FUZZ)
  set(ND_SANITIZER_ENV
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1"
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tools/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endif()

# nd_test_environment(TEST) adds the sanitizer settings to a registered test.
function(nd_test_environment name)
  if(ND_SANITIZER_ENV)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${ND_SANITIZER_ENV})
  endif()
endfunction()

# nd_unit_test(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS l] [TIMEOUT s])
# A GoogleTest executable registered with CTest, labelled "unit" unless told otherwise.
function(nd_unit_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ND_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  nd_test_environment(${name})
endfunction()

# nd_fuzz_target(NAME SOURCES a.cpp LIBS x y)
# A libFuzzer executable, built only with ND_FUZZ=ON under clang. The CTest entry runs
# it for a bounded number of inputs over its seed corpus (the folder NAME.corpus beside
# the source, when it exists).
function(nd_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ND_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  set_property(GLOBAL APPEND PROPERTY ND_FUZZ_TARGETS ${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${name}.corpus)
  # New inputs go to a scratch folder in the build tree (listed first); the seed corpus
  # in the source tree is only read.
  set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${name}.new)
  file(MAKE_DIRECTORY ${scratch})
  set(args -runs=20000 -max_total_time=60 -max_len=4096)
  if(EXISTS ${corpus})
    add_test(NAME ${name} COMMAND ${name} ${args} ${scratch} ${corpus})
  else()
    add_test(NAME ${name} COMMAND ${name} ${args} ${scratch})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  nd_test_environment(${name})
endfunction()
