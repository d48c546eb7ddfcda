# Test helpers for every directory's CMakeLists.txt, included once from the
# top level before any subdirectory, so that no directory depends on the
# order in which the others are added.

# The test sandbox every end-to-end test runs in.
set(VREX_SANDBOX_SCRIPT ${PROJECT_SOURCE_DIR}/testing/sandbox/vrex-sandbox)

# vrex_add_test(NAME name SOURCES ... [LIBS ...])
#   A unit test binary (GoogleTest), run once by ctest.
function(vrex_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} vrex_testutil GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS unit)
endfunction()

# vrex_add_sandbox_test(NAME name SOURCES ... [LIBS ...] [FIFO_STATUS] [ENV ...])
#   An end-to-end test binary, run by ctest inside the test sandbox. When the
#   sandbox cannot be made, the test is reported as skipped (exit 77), or as
#   failed when VREX_REQUIRE_SANDBOX=1.
function(vrex_add_sandbox_test)
  cmake_parse_arguments(T "FIFO_STATUS" "NAME" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} vrex_testutil GTest::gtest_main)
  set(_opts)
  if(T_FIFO_STATUS)
    set(_opts --fifo-status)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${VREX_SANDBOX_SCRIPT} ${_opts} -- $<TARGET_FILE:${T_NAME}>)
  set_tests_properties(${T_NAME} PROPERTIES LABELS sandbox SKIP_RETURN_CODE 77
                       ENVIRONMENT "VREX_BUILD_DIR=${PROJECT_BINARY_DIR};VREX_SOURCE_DIR=${PROJECT_SOURCE_DIR};${T_ENV}")
endfunction()

# vrex_add_fuzzer(name SOURCES ... [LIBS ...] [CORPUS dir])
#   One libFuzzer target per parser. With VREX_FUZZ (clang) the target links
#   libFuzzer; otherwise it is built with a small driver that replays its
#   seed corpus, so every build exercises it.
function(vrex_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(VREX_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  endif()
  if(F_CORPUS)
    # The replay (or libFuzzer with -runs=0) runs every seed once.
    if(VREX_FUZZ)
      add_test(NAME fuzz_replay_${name} COMMAND ${name} -runs=0 ${F_CORPUS})
    else()
      add_test(NAME fuzz_replay_${name} COMMAND ${name} ${F_CORPUS})
    endif()
    set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS fuzz)
  endif()
endfunction()
