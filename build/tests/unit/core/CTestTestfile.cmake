# CMake generated Testfile for 
# Source directory: /work/main/tests/unit/core
# Build directory: /work/main/build/tests/unit/core
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
add_test([=[core]=] "/work/main/build/tests/unit/core/test_core")
set_tests_properties([=[core]=] PROPERTIES  _BACKTRACE_TRIPLES "/work/main/cmake/modules.cmake;24;add_test;/work/main/tests/unit/core/CMakeLists.txt;1;velmora_test;/work/main/tests/unit/core/CMakeLists.txt;0;")
