# One static library per src/<folder>; sources are picked up by glob so that
# parallel work on a folder never has to touch the build files.
set(QUILLMARSH_WARNINGS -Wall -Wextra)

set(QUILLMARSH_PCH
  <QString> <QList> <QHash> <QMap> <QByteArray> <QObject> <QJsonObject> <QJsonArray>
  <QJsonValue> <QJsonDocument> <QImage> <QUrl> <QDir> <QFileInfo>
  <memory> <optional> <variant> <functional> <vector> <string> <mutex>)

function(quillmarsh_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h
    ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  add_library(quillmarsh_${name} STATIC ${sources})
  target_include_directories(quillmarsh_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(quillmarsh_${name} PRIVATE ${QUILLMARSH_WARNINGS})
  target_link_libraries(quillmarsh_${name} PUBLIC ${ARG_DEPS})
  target_precompile_headers(quillmarsh_${name} PRIVATE ${QUILLMARSH_PCH})
endfunction()

# tests/<folder>/*.cpp become test_<folder>; tests/<folder>/concurrency/*.cpp
# become test_<folder>_concurrency, labelled "concurrency" (also run under TSan).
function(quillmarsh_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  file(GLOB csources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/concurrency/*.cpp)
  # One variable per property: gtest_discover_tests splits a list-valued
  # ENVIRONMENT into separate (bogus) properties.
  set(env ENVIRONMENT "QUILLMARSH_FIXTURES=${CMAKE_BINARY_DIR}/fixtures"
      ENVIRONMENT_MODIFICATION "QUILLMARSH_TEST_DATA=set:${CMAKE_CURRENT_SOURCE_DIR}/data")
  if(sources AND NOT QUILLMARSH_TSAN)
    add_executable(test_${folder} ${sources})
    target_link_libraries(test_${folder} PRIVATE quillmarsh_test_support ${ARG_DEPS})
    target_compile_options(test_${folder} PRIVATE ${QUILLMARSH_WARNINGS})
    target_precompile_headers(test_${folder} PRIVATE ${QUILLMARSH_PCH} <gtest/gtest.h>)
    if(TARGET quillmarsh_fixtures)
      add_dependencies(test_${folder} quillmarsh_fixtures)
    endif()
    gtest_discover_tests(test_${folder} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ${env} LABELS ${folder})
  endif()
  if(csources)
    add_executable(test_${folder}_concurrency ${csources})
    target_link_libraries(test_${folder}_concurrency PRIVATE quillmarsh_test_support ${ARG_DEPS})
    target_compile_options(test_${folder}_concurrency PRIVATE ${QUILLMARSH_WARNINGS})
    if(TARGET quillmarsh_fixtures)
      add_dependencies(test_${folder}_concurrency quillmarsh_fixtures)
    endif()
    gtest_discover_tests(test_${folder}_concurrency DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ${env} LABELS "concurrency;${folder}")
  endif()
endfunction()
