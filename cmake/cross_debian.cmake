# Shared part of the cross toolchain files: Debian's cross compilers
# (crossbuild-essential-<arch>) and the multiarch -dev packages of the target
# (dpkg --add-architecture <arch>; libssl-dev:<arch> ...), no separate sysroot.
# Expects SP_CROSS_TRIPLET, SP_CROSS_QEMU and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${SP_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SP_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${SP_CROSS_TRIPLET})

# Libraries and packages from the target's multiarch directories only; the
# programs (pkg-config, ffmpeg, nginx the tests start) are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${SP_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# ctest runs the target's test programs through qemu-user with the loader and
# libc of the multiarch libc6:<arch> that the libraries came with. Not the cross
# toolchain's copy in /usr/<triplet> (-L /usr/<triplet>): it is often of
# another Debian revision, and that mix hangs or crashes at the first thread.
set(CMAKE_CROSSCOMPILING_EMULATOR ${SP_CROSS_QEMU} -L /)
