# Cross-builds for 64-bit ARM (arm64): cmake -B build-arm64 --toolchain THIS_FILE
set(MIRVALE_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
