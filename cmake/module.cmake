# orv_module(name dir DEPS ... [FAKES fake...] [WIN_TESTS] [EXCLUDE file...] [PARTS sub...])
# Sources: dir/*.cpp plus dir/posix/*.cpp or dir/win32/*.cpp by target platform;
# with PARTS the same in each sub-folder dir/<sub> (one folder per subsystem,
# its tests beside it) instead of dir itself.
# Unit tests: every *_test.cpp there (and in the platform folder) forms one test
# program, <name>_tests, registered with CTest; the files named together in
# cmake/test_units.cmake compile as one unit (a new test file compiles alone
# until it is named there). dir/fake/*.cpp (test doubles)
# become <name>_fake; a test program links its own module's fake and the
# fakes of other modules named in FAKES, no others, so a fake cannot stand in
# for real code unasked.
# Product code (the module's library) is built with -Werror when ORVIK_WERROR
# is on; tests and fakes only warn.
# On the Windows build tests are built only for modules marked WIN_TESTS; CTest
# runs them through the Wine wrapper.
function(orv_module name dir)
  cmake_parse_arguments(M "WIN_TESTS" "" "DEPS;EXCLUDE;FAKES;PARTS" ${ARGN})
  if(WIN32)
    set(plat win32)
  else()
    set(plat posix)
  endif()
  set(folders ${dir})
  if(M_PARTS)
    list(TRANSFORM M_PARTS PREPEND ${dir}/ OUTPUT_VARIABLE folders)
  endif()
  set(srcs)
  foreach(d ${folders})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp ${CMAKE_SOURCE_DIR}/${d}/${plat}/*.cpp)
    list(APPEND srcs ${found})
  endforeach()
  set(tests ${srcs})
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  foreach(ex ${M_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_SOURCE_DIR}/${dir}/${ex})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${M_DEPS} orv_ext)
    orv_product_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${M_DEPS} orv_ext)
  endif()

  if(NOT ORVIK_BUILD_TESTS)
    return()
  endif()
  if(WIN32 AND NOT M_WIN_TESTS)
    return()
  endif()
  file(GLOB fakes CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/fake/*.cpp)
  set(ownfake)
  if(fakes)
    add_library(${name}_fake STATIC ${fakes})
    target_link_libraries(${name}_fake PUBLIC ${name})
    orv_test_objects(${name}_fake)
    set(ownfake ${name}_fake)
  endif()
  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ownfake} ${M_FAKES} orv_gtest)
    target_compile_definitions(${name}_tests PRIVATE ORV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    orv_test_objects(${name}_tests)
    if(WIN32)
      orv_static_exe(${name}_tests)
      target_link_options(${name}_tests PRIVATE -mconsole)
    endif()
    add_test(NAME ${name} COMMAND ${name}_tests)
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# -Werror on product code only: a new compiler's warning in a test must not
# keep the agent from building.
function(orv_product_warnings target)
  if(ORVIK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # GCC 12 at -O3 (a Release build) reports every "text" + std::string as an
    # overlapping copy; the warning stays, it just does not stop the build.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-error=restrict)
    endif()
  endif()
endfunction()

# Test programs and fakes: most of a test file's compile time goes to parsing
# GoogleTest and our headers, so the test files listed together in
# cmake/test_units.cmake share one translation unit (a file not listed there
# compiles alone). On the host they are also optimised and described less
# than product code: line tables are enough for a backtrace. Product code
# keeps the build type's flags.
set(ORVIK_TEST_UNITY ON CACHE BOOL "compile the test files grouped in cmake/test_units.cmake together")
function(orv_test_objects target)
  if(ORVIK_TEST_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  endif()
  if(NOT WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${target} PRIVATE -O1 -g1)
  endif()
endfunction()

# Names the test files that compile together in one unit called name.
function(orv_test_unit name)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTIES UNITY_GROUP ${name})
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/test_units.cmake)
