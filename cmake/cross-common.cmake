# Shared part of the cross toolchain files: Debian's cross compiler for ZIPWRITER_CROSS_TRIPLET,
# the target's zlib and GoogleTest from a sysroot that scripts/cross.sh fills, static linking
# so that qemu-user runs the programs without a library path, and qemu as the emulator, so that
# ctest and test discovery run the test programs through it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ZIPWRITER_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZIPWRITER_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZIPWRITER_CROSS_TRIPLET})

# The sysroot holds only the target's zlib and GoogleTest; the C library comes with the
# compiler. Try-compile projects see the same cache variable.
set(ZIPWRITER_CROSS_SYSROOT "" CACHE PATH "Folder with the target's usr/include and usr/lib")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIPWRITER_CROSS_SYSROOT)
set(CMAKE_FIND_ROOT_PATH ${ZIPWRITER_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZIPWRITER_CROSS_QEMU})
