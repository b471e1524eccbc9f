include(${CMAKE_CURRENT_LIST_DIR}/SuiteTests.cmake)

# One static library per src/<folder>; sources are picked up by glob so that
# parallel work on a folder never has to touch the build files.
set(QUILLMARSH_WARNINGS -Wall -Wextra)
# In a batch every source is an included file, and GCC takes a class that holds
# or derives from a type of the file's anonymous namespace for a header's slip.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QUILLMARSH_WARNINGS -Wno-subobject-linkage)
endif()

set(QUILLMARSH_PCH
  <QString> <QList> <QHash> <QMap> <QByteArray> <QObject> <QJsonObject> <QJsonArray>
  <QJsonValue> <QJsonDocument> <QImage> <QUrl> <QDir> <QFileInfo>
  <memory> <optional> <variant> <functional> <vector> <string> <mutex>)

# SOURCES names the files instead of the folder's glob; EXCLUDE leaves files
# of the glob to another library of the folder.
function(quillmarsh_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES;EXCLUDE" ${ARGN})
  if(ARG_SOURCES)
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
  else()
    file(GLOB sources CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h
      ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  endif()
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  add_library(quillmarsh_${name} STATIC ${sources})
  target_include_directories(quillmarsh_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(quillmarsh_${name} PRIVATE ${QUILLMARSH_WARNINGS})
  target_link_libraries(quillmarsh_${name} PUBLIC ${ARG_DEPS})
  target_precompile_headers(quillmarsh_${name} PRIVATE ${QUILLMARSH_PCH})
endfunction()

# A library with heavy dependencies that the application loads on first use
# (RuntimeModule) from the executable's folder: the objects of the static
# library OBJECTS, linked with DEPS only. Our other symbols resolve against the
# executable (quillmarsh_module_host), so no static object exists twice; the
# tests link OBJECTS statically instead.
function(quillmarsh_module name)
  cmake_parse_arguments(ARG "" "" "OBJECTS;DEPS" ${ARGN})
  set_target_properties(${ARG_OBJECTS} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  add_library(quillmarsh_${name} MODULE $<TARGET_OBJECTS:${ARG_OBJECTS}>)
  target_link_libraries(quillmarsh_${name} PRIVATE ${ARG_DEPS})
  set_target_properties(quillmarsh_${name} PROPERTIES
    LINKER_LANGUAGE CXX
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/src/app)
  set_property(GLOBAL APPEND PROPERTY QUILLMARSH_MODULES quillmarsh_${name})
endfunction()

# The executable the modules load into: it exports its symbols and holds the
# given static libraries whole, since a module may need any of their symbols
# that the executable itself does not.
function(quillmarsh_module_host target)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  set(archives)
  foreach(library ${ARGN})
    list(APPEND archives $<TARGET_FILE:${library}>)
  endforeach()
  list(JOIN archives " " archives)
  target_link_options(${target} PRIVATE "SHELL:-Wl,--whole-archive ${archives} -Wl,--no-whole-archive")
  get_property(modules GLOBAL PROPERTY QUILLMARSH_MODULES)
  if(modules)
    add_dependencies(${target} ${modules})
  endif()
endfunction()

# tests/<folder>/*.cpp become test_<folder>; tests/<folder>/concurrency/*.cpp
# become test_<folder>_concurrency, labelled "concurrency" (also run under TSan).
function(quillmarsh_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  file(GLOB csources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/concurrency/*.cpp)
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
    quillmarsh_suite_tests(test_${folder} ${env} LABELS ${folder})
  endif()
  if(csources)
    add_executable(test_${folder}_concurrency ${csources})
    target_link_libraries(test_${folder}_concurrency PRIVATE quillmarsh_test_support ${ARG_DEPS})
    target_compile_options(test_${folder}_concurrency PRIVATE ${QUILLMARSH_WARNINGS})
    if(TARGET quillmarsh_fixtures)
      add_dependencies(test_${folder}_concurrency quillmarsh_fixtures)
    endif()
    quillmarsh_suite_tests(test_${folder}_concurrency ${env} LABELS concurrency ${folder})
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
