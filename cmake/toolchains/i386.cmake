# SPDX-License-Identifier: BSD-3-Clause
# 32-bit x86 devices: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i386.cmake
# (Debian: crossbuild-essential-i386; the sysroot: scripts/sysroot i386).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(NT_TARGET_ARCH i386)
set(NT_TARGET_TRIPLE i686-linux-gnu)
set(NT_CROSS_DIR i686-linux-gnu)
set(NT_TARGET_MULTIARCH i386-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
