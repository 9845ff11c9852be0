# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake: 64-bit ARM (Debian arm64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(SP_CROSS_TRIPLET aarch64-linux-gnu)
set(SP_CROSS_QEMU qemu-aarch64)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/cross_debian.cmake)
