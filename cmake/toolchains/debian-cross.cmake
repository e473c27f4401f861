# SPDX-License-Identifier: BSD-3-Clause
# Shared by the device toolchain files: Debian's cross compiler for
# NT_TARGET_TRIPLE (crossbuild-essential-ARCH), the target's libraries from
# a sysroot of unpacked Debian packages (scripts/sysroot), and a way to run
# the target's programs on the build machine for the tests.
#
# The sysroot: -DNT_SYSROOT=DIR, else $NT_SYSROOT, else build/sysroot/ARCH
# of this checkout.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${NT_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${NT_TARGET_TRIPLE}-g++)

if(NOT NT_SYSROOT)
  if(DEFINED ENV{NT_SYSROOT})
    set(NT_SYSROOT $ENV{NT_SYSROOT})
  else()
    get_filename_component(NT_SYSROOT
      ${CMAKE_CURRENT_LIST_DIR}/../../build/sysroot/${NT_TARGET_ARCH} ABSOLUTE)
  endif()
endif()
set(NT_SYSROOT ${NT_SYSROOT} CACHE PATH "The target's libraries, unpacked (scripts/sysroot)")
# try_compile projects see only what is passed on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NT_SYSROOT)

# The C library and C++ runtime are the cross compiler's; headers, libraries,
# pkg-config files and CMake packages of everything else are the sysroot's.
# Its include folder goes after the compiler's own (-idirafter): it holds
# only what the compiler lacks.
set(CMAKE_FIND_ROOT_PATH ${NT_SYSROOT} /usr/${NT_CROSS_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${NT_TARGET_MULTIARCH})
set(nt_sysroot_libs ${NT_SYSROOT}/usr/lib/${NT_TARGET_MULTIARCH}:${NT_SYSROOT}/lib/${NT_TARGET_MULTIARCH})
set(CMAKE_C_FLAGS_INIT "-idirafter ${NT_SYSROOT}/usr/include")
set(CMAKE_CXX_FLAGS_INIT "-idirafter ${NT_SYSROOT}/usr/include")
# The libraries' own needed libraries are found there too at link time.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,-rpath-link,${nt_sysroot_libs}")
endforeach()

# The machine's PKG_CONFIG_PATH names the machine's libraries, never the
# target's: only NT_TARGET_PKG_CONFIG_PATH (-D or the environment) is
# searched before the sysroot's own folders, e.g. a pupnp built into the
# sysroot (scripts/deps --target).
if(NOT DEFINED NT_TARGET_PKG_CONFIG_PATH)
  set(NT_TARGET_PKG_CONFIG_PATH "$ENV{NT_TARGET_PKG_CONFIG_PATH}")
endif()
set(NT_TARGET_PKG_CONFIG_PATH "${NT_TARGET_PKG_CONFIG_PATH}" CACHE STRING
    "pkg-config folders of the target searched before the sysroot's")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NT_TARGET_PKG_CONFIG_PATH)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${NT_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    ${NT_SYSROOT}/usr/lib/${NT_TARGET_MULTIARCH}/pkgconfig:${NT_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "${NT_TARGET_PKG_CONFIG_PATH}")

# Tests run the target's programs through run-on-target (the target's own
# dynamic loader, or qemu-user for another instruction set), never through
# binfmt_misc, which a CI machine may not have.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/run-on-target;${NT_TARGET_ARCH};${NT_SYSROOT})
