# Cross-build for 32-bit ARM hard-float (armhf) on a Debian amd64 host with the
# armhf multiarch -dev packages installed (scripts/install-deps-armhf).
# Programs built here run on the host through qemu-user, so test discovery and
# CTest work without binfmt support.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# GCC notes the ABI change of std::pair/struct passing made in GCC 7 on every
# such call; it concerns only code mixed with objects built before GCC 7.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# 64-bit time_t and file offsets (glibc 2.34 and later): the 32-bit time_t
# that armhf has by default ends on 2038-01-19. Every library we pass a
# time_t, timeval, timespec or off_t to must agree; scripts/test-armhf checks
# that no 32-bit time or file call is imported.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
string(APPEND CMAKE_CXX_FLAGS_INIT " -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")

# Headers and libraries come from the multiarch directories; keep the amd64
# library directories out of every search so nothing of the host links in.
set(CMAKE_IGNORE_PATH
    /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu
    /usr/lib/x86_64-linux-gnu/cmake /usr/lib/x86_64-linux-gnu/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The emulator takes the dynamic loader and the C library from the armhf
# multiarch packages (/lib/ld-linux-armhf.so.3), the same ones the -dev
# packages brought. Not /usr/arm-linux-gnueabihf: the cross toolchain's
# loader there is of another glibc build than the multiarch libc, and that
# mix crashes the first thread a program starts.
find_program(DUZ_QEMU_ARM qemu-arm)
if(DUZ_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${DUZ_QEMU_ARM}")
endif()

# The Debian package architecture of what is built here.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
