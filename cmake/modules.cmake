# Helpers shared by the module, test and benchmark CMakeLists.

# velmora_module(<name> [LINKS targets...]): static library velmora_<name> from
# src/<name>/*.cpp (and the listed sub-folders), with src/ as include root.
function(velmora_module name)
  cmake_parse_arguments(ARG "" "" "LINKS;SUBDIRS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  foreach(sub ${ARG_SUBDIRS})
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/${sub}/*.cpp)
    list(APPEND sources ${more})
  endforeach()
  add_library(velmora_${name} STATIC ${sources})
  target_include_directories(velmora_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(velmora_${name} PUBLIC ${ARG_LINKS})
endfunction()

# Test code is compiled for speed of building: what it tests is the libraries,
# built with the project's flags; full optimisation of a test file (gmock and
# json templates) costs about a third more compile time than -O1.
function(velmora_test_optimization target)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

# velmora_test(<name> [LINKS targets...] [LABELS labels...]): a GoogleTest binary
# test_<name> from the .cpp files of the calling folder, registered as one CTest test.
function(velmora_test name)
  cmake_parse_arguments(ARG "" "" "LINKS;LABELS;SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${sources} ${ARG_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${ARG_LINKS} velmora_testsupport GTest::gmock GTest::gtest_main)
  velmora_test_optimization(test_${name})
  add_test(NAME ${name} COMMAND test_${name})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# velmora_bench(<name> [LINKS targets...]): a Google Benchmark program bench_<name>
# from the .cpp files of the calling folder; scripts/bench runs every one.
function(velmora_bench name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(bench_${name} ${sources})
  target_link_libraries(bench_${name} PRIVATE ${ARG_LINKS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
