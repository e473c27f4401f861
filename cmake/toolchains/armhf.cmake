# SPDX-License-Identifier: BSD-3-Clause
# 32-bit ARM devices, hard-float EABI (ARMv7):
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
# (Debian: crossbuild-essential-armhf; the sysroot: scripts/sysroot armhf).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(NT_TARGET_ARCH armhf)
set(NT_TARGET_TRIPLE arm-linux-gnueabihf)
set(NT_CROSS_DIR arm-linux-gnueabihf)
set(NT_TARGET_MULTIARCH arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
