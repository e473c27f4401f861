# SPDX-License-Identifier: BSD-3-Clause
# Where things install (GNUInstallDirs, plus the system services' folders)
# and the version header. Included once, right after project(); the install
# rules themselves are in Install.cmake, at the end of the top-level file.
include(GNUInstallDirs)

# Relative to the prefix, as a package would ship them. The stock D-Bus
# system configuration reads package policies from /usr/share/dbus-1/system.d
# only, so the stand-ins work as services with CMAKE_INSTALL_PREFIX=/usr.
set(NT_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Folder of the stand-ins' systemd units (relative: under the prefix)")
set(NT_TMPFILES_DIR "lib/tmpfiles.d" CACHE STRING
    "Folder of the stand-ins' tmpfiles.d entries (relative: under the prefix)")
set(NT_DBUS_POLICY_DIR "${CMAKE_INSTALL_DATAROOTDIR}/dbus-1/system.d" CACHE STRING
    "Folder of the stand-ins' D-Bus system-bus policy (relative: under the prefix)")
foreach(dir SYSTEMD_UNIT_DIR TMPFILES_DIR DBUS_POLICY_DIR)
  if(IS_ABSOLUTE "${NT_${dir}}")
    set(NT_FULL_${dir} "${NT_${dir}}")
  else()
    set(NT_FULL_${dir} "${CMAKE_INSTALL_PREFIX}/${NT_${dir}}")
  endif()
endforeach()

# Where people read about the project and get it: the .pc's URL and the
# packages' Homepage.
set(NT_HOMEPAGE_URL "https://libnat-traversal.example/" CACHE STRING
    "The project's home page, for the .pc (URL:) and the Debian packages (Homepage:)")

# Device-side programs, installed to bindir in the tool component when
# the target exists: add a program's target name here.
set(NT_RUNTIME_PROGRAMS nat-traversal)

# Where a device finds the plug-in: the SONAME link of the runtime component.
set(NT_INSTALLED_PLUGIN
    "${CMAKE_INSTALL_FULL_LIBDIR}/libnat_traversal.so.${PROJECT_VERSION_MAJOR}")

# project()'s version is the one version: SONAME, .pc, package config and
# this header, which nat_traversal.h includes.
configure_file(${CMAKE_CURRENT_LIST_DIR}/nat_traversal_version.h.in
               ${CMAKE_BINARY_DIR}/include/nat_traversal_version.h @ONLY)
