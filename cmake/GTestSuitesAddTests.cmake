# Run by ctest (see GTestSuites.cmake): lists a test program's suites and
# writes one ctest entry per suite into a file that ctest then includes.

function(halv_gtest_write_suites target exe workdir results ctest_file discovery_timeout case_timeout)
  execute_process(COMMAND "${exe}" --gtest_list_tests --gtest_also_run_disabled_tests
                  WORKING_DIRECTORY "${workdir}"
                  TIMEOUT ${discovery_timeout}
                  OUTPUT_VARIABLE listing
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${exe} could not list its tests (${rc}):\n${listing}")
  endif()

  # The listing: "Suite." lines (a typed suite adds "  # TypeParam = ..."),
  # each followed by its cases indented by two spaces.
  # (brackets would join list items; the names hold none)
  string(REPLACE "[" "(" listing "${listing}")
  string(REPLACE "]" ")" listing "${listing}")
  string(REPLACE ";" "," listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites)
  set(suite)
  foreach(line IN LISTS lines)
    if(line MATCHES "^  [^ ]")
      if(suite)
        math(EXPR "cases_${suite_id}" "${cases_${suite_id}} + 1")
      endif()
    elseif(line MATCHES "^([^ #]+)\\.( |$)")
      set(suite "${CMAKE_MATCH_1}")
      string(MAKE_C_IDENTIFIER "${suite}" suite_id)
      list(APPEND suites "${suite}")
      set("cases_${suite_id}" 0)
    endif()
  endforeach()
  if(NOT suites)
    message(FATAL_ERROR "${exe} listed no tests:\n${listing}")
  endif()

  set(script "")
  foreach(suite IN LISTS suites)
    string(MAKE_C_IDENTIFIER "${suite}" suite_id)
    set(cases ${cases_${suite_id}})
    if(cases EQUAL 0)
      continue()
    endif()
    # a parameterised suite's name holds a slash
    string(REPLACE "/" "_" file_name "${suite}")
    math(EXPR timeout "${cases} * ${case_timeout}")
    set(name "${target}.${suite}")
    string(APPEND script
      "add_test([==[${name}]==] [==[${exe}]==] [==[--gtest_filter=${suite}.*]==] --gtest_also_run_disabled_tests"
      " [==[--gtest_output=json:${results}/${file_name}.json]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${workdir}]==]"
      " TIMEOUT ${timeout})\n")
  endforeach()
  file(WRITE "${ctest_file}" "${script}")
endfunction()
