# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake: 32-bit ARM, hard float (Debian armhf).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(SP_CROSS_TRIPLET arm-linux-gnueabihf)
set(SP_CROSS_QEMU qemu-arm)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/cross_debian.cmake)
