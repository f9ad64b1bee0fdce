# One ctest entry per GoogleTest suite of a test program, instead of one per
# test case: under the sanitizers a test program takes a noticeable part of a
# second to start, and most cases take less than that. Each entry runs its
# suite's cases in one process (disabled ones too); gtest's output names a
# failing case, and each run writes gtest's results as JSON to
# ${HALV_GTEST_RESULTS_DIR}/PROGRAM/SUITE.json, from which the test run counts
# the cases. The suites are listed when ctest starts (the program lists its
# own), so a rebuilt program's new suites need no new configure.
#
#   halv_gtest_suites(TARGET [DISCOVERY_TIMEOUT SECONDS] [CASE_TIMEOUT SECONDS])
#
# CASE_TIMEOUT bounds each case as before: an entry's timeout is that times its
# number of cases. The entries carry no cost of their own: a cost set here
# would override the times ctest measured (see tests/ctest-costs.txt).

set(HALV_GTEST_RESULTS_DIR ${CMAKE_BINARY_DIR}/gtest-results)
set(HALV_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/GTestSuitesAddTests.cmake)

function(halv_gtest_suites target)
  cmake_parse_arguments(arg "" "DISCOVERY_TIMEOUT;CASE_TIMEOUT" "" ${ARGN})
  if(NOT arg_DISCOVERY_TIMEOUT)
    set(arg_DISCOVERY_TIMEOUT 60)
  endif()
  if(NOT arg_CASE_TIMEOUT)
    set(arg_CASE_TIMEOUT 600)
  endif()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites)
  set(exe $<TARGET_FILE:${target}>)
  file(GENERATE OUTPUT ${base}_include.cmake CONTENT
"if(EXISTS [==[${exe}]==])
  if(NOT EXISTS [==[${base}_tests.cmake]==] OR
     NOT [==[${base}_tests.cmake]==] IS_NEWER_THAN [==[${exe}]==] OR
     NOT [==[${base}_tests.cmake]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR
     NOT [==[${base}_tests.cmake]==] IS_NEWER_THAN [==[${HALV_GTEST_SUITES_SCRIPT}]==])
    include([==[${HALV_GTEST_SUITES_SCRIPT}]==])
    halv_gtest_write_suites(
      [==[${target}]==] [==[${exe}]==] [==[${CMAKE_CURRENT_BINARY_DIR}]==]
      [==[${HALV_GTEST_RESULTS_DIR}/${target}]==] [==[${base}_tests.cmake]==]
      ${arg_DISCOVERY_TIMEOUT} ${arg_CASE_TIMEOUT})
  endif()
  include([==[${base}_tests.cmake]==])
else()
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()
