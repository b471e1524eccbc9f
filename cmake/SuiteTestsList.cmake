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
  set(script "")
  set(suite "")
  set(count 0)
  foreach(line IN LISTS lines ITEMS "<end>.")
    if(line STREQUAL "")
      continue()
    elseif(line MATCHES "^ ")
      math(EXPR count "${count} + 1")
      continue()
    endif()
    if(NOT suite STREQUAL "" AND count GREATER 0)
      set(name "${suite_target}:${suite}")
      # A suite that needs most of the machine (its memory) runs alone.
      set(serial "")
      if(suite MATCHES "Serial$")
        set(serial " RUN_SERIAL TRUE")
      endif()
      string(APPEND script
        "add_test([==[${name}]==] [==[${suite_executable}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${suite_directory}]==]"
        " LABELS [==[${suite_labels}]==] ENVIRONMENT [==[${suite_environment}]==]"
        " ENVIRONMENT_MODIFICATION [==[${suite_environment_modification}]==] SKIP_RETURN_CODE 77 COST ${count}${serial})\n")
    endif()
    string(REGEX REPLACE "\\.$" "" suite "${line}")
    set(count 0)
  endforeach()
  file(WRITE "${suite_listing}" "${script}")
endif()
include("${suite_listing}")
