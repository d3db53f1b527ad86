# IBM Z, 64-bit big-endian: the host where every little-endian field is byte-swapped.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(ZIPWRITER_CROSS_TRIPLET s390x-linux-gnu)
set(ZIPWRITER_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
