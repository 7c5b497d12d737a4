# 32-bit ARM boards with hardware floating point (Orange Pi One, Raspberry Pi
# 2/3 on a 32-bit image). Debian's armhf baseline is ARMv7-A with VFPv3-D16
# and Thumb-2; the Cortex-A7 of the H3 runs it.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(QV_TRIPLET arm-linux-gnueabihf)
set(QV_PROCESSOR armv7l)
set(QV_QEMU qemu-arm-static)
# GCC notes that the ARM calling convention for some standard-library types
# changed in GCC 7.1; everything here is built by one compiler, so the note
# is noise.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
