# 32-bit ARM, hard float: the host where size_t, long, uLong and (without _TIME_BITS=64)
# time_t are 32 bits wide.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ZIPWRITER_CROSS_TRIPLET arm-linux-gnueabihf)
set(ZIPWRITER_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
