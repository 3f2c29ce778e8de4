# What a cross build with one of Debian's cross compilers needs, for the target triple
# MIRVALE_TRIPLE: the compilers of g++-TRIPLE (its gcc for GoogleTest, built from its
# sources), the target's libraries and headers from /usr/TRIPLE, and qemu-user (package
# qemu-user-static) to run the tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${MIRVALE_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MIRVALE_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${MIRVALE_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(MIRVALE_QEMU NAMES qemu-${CMAKE_SYSTEM_PROCESSOR}-static
    qemu-${CMAKE_SYSTEM_PROCESSOR} REQUIRED)
# The loader comes from /usr/TRIPLE, and so must the libraries: its search path would find
# first those that the target's own packages (libc6:arm64 and so on) install beside it, another
# build of the C library that disagrees with the loader, and the child of a fork() would never
# get out of it.
set(CMAKE_CROSSCOMPILING_EMULATOR ${MIRVALE_QEMU} -L /usr/${MIRVALE_TRIPLE}
    -E LD_LIBRARY_PATH=/usr/${MIRVALE_TRIPLE}/lib)
# pkg-config looks in the target's folder alone, not in the build machine's: Debian's cross
# compilers bring no libsystemd there, and the network server is left out, as configure says.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${MIRVALE_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
