# CMake generated Testfile for 
# Source directory: /work/main/src/logging
# Build directory: /work/main/build/src/logging
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
