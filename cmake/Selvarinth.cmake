# Build helpers shared by every package folder.

# selvarinth_package(<name> SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...] [TEST_LABELS ...])
# Builds the static library selvarinth_<name> from SOURCES, linking DEPS
# publicly, and one test program selvarinth_<name>_test from TESTS registered
# with CTest. TEST_LABELS marks tests that need services ("integration").
function(selvarinth_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;TESTS;TEST_DEPS;TEST_LABELS" ${ARGN})
  set(lib selvarinth_${name})
  add_library(${lib} STATIC ${P_SOURCES})
  target_include_directories(${lib} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${lib} PUBLIC ${P_DEPS})
  if(P_TESTS AND BUILD_TESTING)
    set(test ${lib}_test)
    add_executable(${test} ${P_TESTS})
    set_target_properties(${test} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
    target_link_libraries(${test} PRIVATE ${lib} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${test})
    set(labels unit)
    if(P_TEST_LABELS)
      set(labels ${P_TEST_LABELS})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 600)
  endif()
endfunction()

# selvarinth_embed(<target> <function> <folder>)
# Compiles every file below <folder> into <target> as a read-only tree that
# `<function>()` (declared by the caller, returning const embed::Tree&) yields.
# A missing folder gives an empty tree.
function(selvarinth_embed target func folder)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${func}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DFUNC=${func} -DOUT=${out}
            -P "${PROJECT_SOURCE_DIR}/cmake/embed.cmake"
    DEPENDS ${files} "${PROJECT_SOURCE_DIR}/cmake/embed.cmake"
    COMMENT "Embedding ${folder} as ${func}()"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  target_link_libraries(${target} PRIVATE selvarinth_embed)
endfunction()

# selvarinth_benchmark(<name> SOURCES ... [DEPS ...])
# A Google Benchmark program at build/bench/<name>; built only with
# SELVARINTH_BENCH, never run by the tests (bench/ scripts run them).
function(selvarinth_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT SELVARINTH_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark_main)
endfunction()
