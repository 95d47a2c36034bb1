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

# Test binaries kept as one CTest entry each, as if registered with WHOLE: each of their
# processes pays a start-up (the service's tables, a js-libp2p peer, a thousand hosts'
# worth of set-up) that, per case, would cost more than most of their cases. Measured in
# a Debug+sanitize build on 2 cores: the shortest case of each took at least 1.8 s alone
# against 2-16 s for the whole binary.
set(ND_WHOLE_TESTS api_test networkdiagnostic_test p2p_host_test p2p_interop_test p2p_noise_interop_test
    p2p_mux_js_interop_test)

# nd_unit_test(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS l] [TIMEOUT s] [WHOLE])
# A GoogleTest executable registered with CTest, labelled "unit" unless told otherwise.
# Every test case is an entry of its own, NAME.Suite.Case, so one case runs by name
# (ctest -R '^dnsaddr_resolver_test\.Chain\.'); `ctest -R NAME` still runs them all. The
# cases are listed when ctest runs (DISCOVERY_MODE PRE_TEST), not at build time, so a
# build never runs a test binary. WHOLE keeps the binary as the one entry NAME, for a
# binary whose start-up would be paid once per case. TIMEOUT applies to each entry.
function(nd_unit_test name)
  cmake_parse_arguments(T "WHOLE" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ND_TESTS)
    return()
  endif()
  # Our own main (tests/support/gtest_main.cpp): a run with skipped cases exits 77, which
  # CTest shows as skipped, not passed.
  if(NOT TARGET nd_gtest_main)
    add_library(nd_gtest_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/gtest_main.cpp)
    target_link_libraries(nd_gtest_main PUBLIC GTest::gtest)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest nd_gtest_main Threads::Threads)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_WHOLE OR name IN_LIST ND_WHOLE_TESTS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77)
    nd_test_environment(${name})
    return()
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} TEST_PREFIX "${name}." TEST_LIST ${name}_CASES DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 60)
  # The cases' properties are set by a file that ctest reads after the list: a property
  # that holds a list (the sanitizer settings) does not pass through the discovery
  # module's PROPERTIES intact.
  set(props "LABELS [==[${T_LABELS}]==] TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77")
  if(ND_SANITIZER_ENV)
    string(APPEND props " ENVIRONMENT [==[${ND_SANITIZER_ENV}]==]")
  endif()
  set(inc ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${inc} "if(${name}_CASES)\n  set_tests_properties(\${${name}_CASES} PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${inc})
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
  # The run count is what every tree replays; the time bound only stops a target that has
  # gone astray. Unoptimised (the test command's AddressSanitizer tree builds the targets at
  # -O0) the slowest target needs about 40 s of one core for its runs, so that tree gets a
  # wider bound than the optimised fuzz tree.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(max_time 180)
  else()
    set(max_time 60)
  endif()
  set(args -runs=20000 -max_total_time=${max_time} -max_len=4096)
  if(EXISTS ${corpus})
    add_test(NAME ${name} COMMAND ${name} ${args} ${scratch} ${corpus})
  else()
    add_test(NAME ${name} COMMAND ${name} ${args} ${scratch})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  nd_test_environment(${name})
  # Where tools/fuzz.py merges a campaign's finds (the folder may not exist yet).
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ND_SEED_CORPUS=${corpus})
endfunction()
