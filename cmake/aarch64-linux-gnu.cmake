# Cross build for 64-bit ARM Linux (arm64) with Debian's cross compilers (crossbuild-essential-arm64)
# and the target's libraries installed through multiarch (libgtest-dev:arm64, libsndfile1-dev:arm64,
# ...): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake. Test programs run under qemu-user
# (qemu-aarch64 from Debian's qemu-user), which ctest and gtest_discover_tests use as the emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Multiarch: headers in /usr/include, libraries and their CMake and pkg-config files in
# /usr/lib/aarch64-linux-gnu; the cross compiler's own runtime in /usr/aarch64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
