# Cross build for aarch64 routers with Debian's g++-aarch64-linux-gnu.
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
#
# Libraries come from the cross sysroot only; the header-only dependencies
# (fmt, nlohmann-json) are architecture independent and are taken from the
# host's /usr/include through cmake/aarch64-deps, which exposes just those
# headers so that the host's C library headers never shadow the sysroot's;
# cpp-httplib is used in its single-header form (scripts/build-router.sh
# passes VTRD_HTTPLIB_HEADER). GoogleTest is compiled from Debian's /usr/src/googletest.
# Test executables run through qemu-aarch64-static (they are static, so no
# QEMU_LD_PREFIX is needed).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The router build is one static executable: everything below links statically.
set(VTRD_STATIC ON CACHE BOOL "" FORCE)
set(VTRD_BUILD_BENCH OFF CACHE BOOL "" FORCE)
set(VTRD_FUZZ OFF CACHE BOOL "" FORCE)
set(VTRD_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources compiled into the cross build")
# Unused code and data are dropped: the binary has to fit small router flash.
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--gc-sections")

# Header-only dependencies, mapped from the host (see cmake/aarch64-deps).
get_filename_component(_vtrd_cross_deps "${CMAKE_CURRENT_LIST_DIR}/aarch64-deps" ABSOLUTE)
set(fmt_DIR "${_vtrd_cross_deps}" CACHE PATH "" FORCE)
set(nlohmann_json_DIR "${_vtrd_cross_deps}" CACHE PATH "" FORCE)

find_program(VTRD_QEMU_AARCH64 qemu-aarch64-static)
if(VTRD_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VTRD_QEMU_AARCH64}")
endif()
