# Read by ctest (see SuiteTests.cmake): lists the suites of suite_executable
# into suite_listing, then declares them.
if(NOT EXISTS "${suite_executable}")
  add_test("${suite_target}:NOT_BUILT" "${suite_target}_NOT_BUILT")
  return()
endif()
# Listed again when the executable, its properties (the including file) or this script changed.
if(NOT EXISTS "${suite_listing}" OR "${suite_executable}" IS_NEWER_THAN "${suite_listing}"
   OR "${CMAKE_PARENT_LIST_FILE}" IS_NEWER_THAN "${suite_listing}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${suite_listing}")
  set(ENV{QT_QPA_PLATFORM} offscreen)
  execute_process(COMMAND "${suite_executable}" --gtest_list_tests
                  WORKING_DIRECTORY "${suite_directory}"
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${suite_executable} failed (${result}):\n${output}${errors}")
  endif()
  # Parameter comments ("  # GetParam() = ...") may hold anything, brackets and
  # semicolons too, which a CMake list would not keep apart.
  string(REGEX REPLACE "  #[^\n]*" "" output "${output}")
  string(REPLACE ";" "" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  # A suite instantiated once per named parameter (the store's suites, once per
  # engine) becomes one entry per parameter: its halves are the longest runs
  # there are, and apart they share the processors instead of following each
  # other. Numbered parameters (tables of cases) stay in one process.
  set(script "")
  set(suite "")
  set(count 0)
  set(params "")
  foreach(line IN LISTS lines ITEMS "<end>.")
    if(line STREQUAL "")
      continue()
    elseif(line MATCHES "^ ")
      math(EXPR count "${count} + 1")
      string(STRIP "${line}" test)
      if(test MATCHES "/([A-Za-z][A-Za-z0-9_]*)$")
        list(APPEND params "${CMAKE_MATCH_1}")
      else()
        list(APPEND params "<none>")
      endif()
      continue()
    endif()
    if(NOT suite STREQUAL "" AND count GREATER 0)
      list(REMOVE_DUPLICATES params)
      list(LENGTH params kinds)
      list(FIND params "<none>" unnamed)
      if(kinds GREATER 1 AND kinds LESS_EQUAL 4 AND unnamed EQUAL -1)
        math(EXPR count "(${count} + ${kinds} - 1) / ${kinds}")
        set(parts "")
        foreach(param IN LISTS params)
          list(APPEND parts "${suite}/${param}|${suite}.*/${param}")
        endforeach()
      else()
        set(parts "${suite}|${suite}.*")
      endif()
      foreach(part IN LISTS parts)
        string(REPLACE "|" ";" part "${part}")
        list(GET part 0 entry)
        list(GET part 1 filter)
        set(name "${suite_target}:${entry}")
        # A suite that needs most of the machine (its memory) runs alone.
        set(serial "")
        if(suite MATCHES "Serial$")
          set(serial " RUN_SERIAL TRUE")
        endif()
        string(APPEND script
          "add_test([==[${name}]==] [==[${suite_executable}]==] [==[--gtest_filter=${filter}]==])\n"
          "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${suite_directory}]==]"
          " LABELS [==[${suite_labels}]==] ENVIRONMENT [==[${suite_environment}]==]"
          " ENVIRONMENT_MODIFICATION [==[${suite_environment_modification}]==] SKIP_RETURN_CODE 77${serial})\n"
          "list(APPEND suite_counts [==[${name}]==] ${count})\n")
      endforeach()
    endif()
    string(REGEX REPLACE "\\.$" "" suite "${line}")
    set(count 0)
    set(params "")
  endforeach()
  file(WRITE "${suite_listing}" "${script}")
endif()
set(suite_counts "")
include("${suite_listing}")
# ctest starts the costliest tests first. It knows a test's cost from the times
# of earlier runs in this tree's cost data (make test gives a sanitizer tree
# the plain tree's), which an explicit COST would override: the number of tests
# stands in only for a suite no run has timed yet.
set(timed "")
if(EXISTS "${suite_cost_data}")
  file(STRINGS "${suite_cost_data}" timed REGEX "^[^ ]+ [0-9]+ [0-9.e+-]+$")
  list(TRANSFORM timed REPLACE " .*" "")
endif()
while(suite_counts)
  list(POP_FRONT suite_counts name count)
  list(FIND timed "${name}" at)
  if(at EQUAL -1)
    set_tests_properties("${name}" PROPERTIES COST ${count})
  endif()
endwhile()
