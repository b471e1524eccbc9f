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

# Engines must stay usable by headless programs: configuration fails when one
# of the given targets reaches a widgets library through its link libraries,
# directly or through any target it links.
function(quillmarsh_assert_no_widgets)
  foreach(target ${ARGN})
    set(pending ${target})
    set(seen)
    while(pending)
      list(POP_FRONT pending current)
      if(current IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${current})
      # Also catches Widgets inside generator expressions and plain library paths.
      if(current MATCHES "Widgets")
        message(FATAL_ERROR "${target} links ${current}: engine libraries build without Qt Widgets; "
                            "move the widget code into a screen library (src/ui, src/sheets, ...)")
      endif()
      if(NOT TARGET ${current})
        continue()
      endif()
      get_target_property(aliased ${current} ALIASED_TARGET)
      if(aliased)
        list(APPEND pending ${aliased})
        continue()
      endif()
      set(links)
      get_target_property(imported ${current} IMPORTED)
      if(NOT imported)
        get_target_property(direct ${current} LINK_LIBRARIES)
        if(direct)
          list(APPEND links ${direct})
        endif()
      endif()
      get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
      if(interface)
        list(APPEND links ${interface})
      endif()
      foreach(link ${links})
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1" link "${link}")
        list(APPEND pending "${link}")
      endforeach()
    endwhile()
  endforeach()
endfunction()
