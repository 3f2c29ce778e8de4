# Cross-builds for 32-bit ARM with hardware floating point (armhf):
# cmake -B build-armhf --toolchain THIS_FILE
set(MIRVALE_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
