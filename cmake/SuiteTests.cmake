# One ctest entry per GoogleTest suite of a test executable, named
# "<executable>:<suite>". A process per test cost more than most tests
# themselves (loading the libraries, the platform plugin and its fonts,
# sanitizer start-up and the leak check at exit); one per suite keeps the
# runs parallel while paying that once per suite.
#
# The suites are listed when ctest reads the tests, and again only after the
# executable changed. A suite whose every test skipped exits 77 (see
# TestMain.cpp) and shows as skipped. A suite whose name ends in "Serial" runs
# alone (RUN_SERIAL): one that takes gigabytes of memory.
set(QUILLMARSH_SUITE_LISTER "${CMAKE_CURRENT_LIST_DIR}/SuiteTestsList.cmake")

function(quillmarsh_suite_tests target)
  cmake_parse_arguments(ARG "" "" "LABELS;ENVIRONMENT;ENVIRONMENT_MODIFICATION" ${ARGN})
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(suite_target [==[${target}]==])
set(suite_executable [==[$<TARGET_FILE:${target}>]==])
set(suite_listing [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake]==])
set(suite_directory [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(suite_labels [==[${ARG_LABELS}]==])
set(suite_environment [==[${ARG_ENVIRONMENT}]==])
set(suite_environment_modification [==[${ARG_ENVIRONMENT_MODIFICATION}]==])
set(suite_cost_data [==[${CMAKE_BINARY_DIR}/Testing/Temporary/CTestCostData.txt]==])
include([==[${QUILLMARSH_SUITE_LISTER}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
