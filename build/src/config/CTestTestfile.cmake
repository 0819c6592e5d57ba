# CMake generated Testfile for 
# Source directory: /work/main/src/config
# Build directory: /work/main/build/src/config
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
