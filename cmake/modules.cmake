# Module helpers. A module is one directory below lib/ or src/; its target is named after its
# path: lib/mpegts -> vexa_mpegts, src/transport/mpegts -> vexa_transport_mpegts,
# src/base -> vexa_base.

function(vexa_target_name out dir)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  string(REGEX REPLACE "^(src|lib)/" "" rel "${rel}")
  string(REPLACE "/" "_" rel "${rel}")
  set(${out} vexa_${rel} PARENT_SCOPE)
endfunction()

# vexa_module([DEPS targets...] [TEST_DEPS targets...] [TEST_LABELS labels...])
# Builds every *.cpp of the directory, except *_test.cpp, into the module's static library,
# and every *_test.cpp into one GoogleTest executable registered with ctest.
function(vexa_module)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  vexa_target_name(name ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
  if(tests AND VEXA_TESTS)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${M_TEST_DEPS} GTest::gmock_main)
    target_compile_definitions(${name}_test PRIVATE "VEXA_SOURCE_DIR=vexa_test_paths::SourceDir()")
    target_compile_options(${name}_test PRIVATE -include ${PROJECT_SOURCE_DIR}/cmake/test_paths.h)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "VEXA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# vexa_fuzzer(name source LIBS targets...): a libFuzzer harness (only in the VEXA_FUZZ build).
function(vexa_fuzzer name source)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# vexa_benchmark(name sources... LIBS targets...): a Google Benchmark executable.
function(vexa_benchmark name)
  cmake_parse_arguments(B "" "" "LIBS" ${ARGN})
  add_executable(${name} ${B_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE VEXA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()
