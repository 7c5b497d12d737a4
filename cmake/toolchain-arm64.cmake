# 64-bit ARM boards (Orange Pi Zero 3, Raspberry Pi 3/4/5 on a 64-bit image):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
set(QV_TRIPLET aarch64-linux-gnu)
set(QV_PROCESSOR aarch64)
set(QV_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
