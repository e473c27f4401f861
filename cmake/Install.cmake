# SPDX-License-Identifier: BSD-3-Clause
# Versioning and install rules. Components:
#   runtime   the plug-in (libnat_traversal.so.1 and the real file)
#   tool      the device-side programs of NT_RUNTIME_PROGRAMS (nat-traversal),
#             a package of their own beside the library's
#   dev       the header, the .so link, nat_traversal.pc, the CMake package
#             NatTraversal (imported target NatTraversal::nat_traversal)
#   store     our stand-in of the device's parameter store (libmeltor.so,
#             meltor-param, its tmpfiles entry); only with --component store,
#             since our libmeltor.so would shadow a device's own
#   standins  our stand-ins of the bus services and the host daemon with their
#             units and bus policy; only with --component standins
# Included once, at the end of the top-level CMakeLists.txt (after every
# target); the folders and the version header come from InstallDirs.cmake.
include(CMakePackageConfigHelpers)

# ---------------------------------------------------------------- versions
set_target_properties(nat_traversal PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME nat_traversal)
# What links the plug-in in the tree gets its header as an installed
# consumer does (the version header is generated into the build folder).
target_include_directories(nat_traversal INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
  $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/include>)

# A device build has no build RUNPATH: what links the plug-in here (the
# device-side programs) finds the plug-in's libmeltor.so this way instead.
if(NT_DEVICE_BUILD)
  if(NT_MELTOR_LIBRARY)
    get_filename_component(nt_meltor_dir "${NT_MELTOR_LIBRARY}" DIRECTORY)
  else()
    set(nt_meltor_dir "$<TARGET_FILE_DIR:meltor>")
  endif()
  target_link_options(nat_traversal INTERFACE "$<BUILD_INTERFACE:-Wl,-rpath-link,${nt_meltor_dir}>")
endif()

# ---------------------------------------------------------------- runtime, dev
install(TARGETS nat_traversal EXPORT NatTraversalTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/nat_traversal.h
              ${CMAKE_BINARY_DIR}/include/nat_traversal_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# Programs for a person or a script on the device (NT_RUNTIME_PROGRAMS).
foreach(program IN LISTS NT_RUNTIME_PROGRAMS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  endif()
endforeach()

# pkg-config: prefix-relative like Debian's own .pc files.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(nt_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(nt_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/nat_traversal.pc.in
               ${CMAKE_BINARY_DIR}/nat_traversal.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/nat_traversal.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# CMake package: find_package(NatTraversal 1) -> NatTraversal::nat_traversal.
set(nt_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/NatTraversal)
install(EXPORT NatTraversalTargets NAMESPACE NatTraversal::
  DESTINATION ${nt_cmake_dir} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/NatTraversalConfig.cmake.in
  ${CMAKE_BINARY_DIR}/NatTraversalConfig.cmake INSTALL_DESTINATION ${nt_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/NatTraversalConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
# CMake's template names no licence: the file installed says ours.
file(READ ${CMAKE_BINARY_DIR}/NatTraversalConfigVersion.cmake nt_version_file)
if(NOT nt_version_file MATCHES "^# SPDX-License-Identifier")
  file(WRITE ${CMAKE_BINARY_DIR}/NatTraversalConfigVersion.cmake
       "# SPDX-License-Identifier: BSD-3-Clause\n${nt_version_file}")
endif()
install(FILES ${CMAKE_BINARY_DIR}/NatTraversalConfig.cmake
              ${CMAKE_BINARY_DIR}/NatTraversalConfigVersion.cmake
  DESTINATION ${nt_cmake_dir} COMPONENT dev)

# ---------------------------------------------------------------- standins
# EXCLUDE_FROM_ALL: a plain "cmake --install" leaves them out.
if(TARGET meltor)
  install(TARGETS meltor LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT store EXCLUDE_FROM_ALL)
endif()
if(TARGET meltor-param)
  install(TARGETS meltor-param RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT store EXCLUDE_FROM_ALL)
  # The store's folder, made at boot (the file itself by the first sync).
  get_filename_component(NT_MELTOR_STORE_DIR "${NT_MELTOR_DEFAULT_STORE}" DIRECTORY)
  configure_file(${CMAKE_SOURCE_DIR}/meltor/meltor.tmpfiles.in
                 ${CMAKE_BINARY_DIR}/standins/meltor.conf @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/standins/meltor.conf DESTINATION ${NT_TMPFILES_DIR}
          COMPONENT store EXCLUDE_FROM_ALL)
endif()
# A unit's Documentation=: its program's man page (not the home page, which
# a packager may leave at its placeholder).
foreach(program device-services upnp-host)
  string(TOUPPER "${program}" var)
  string(REPLACE "-" "_" var "NT_${var}_DOCS")
  set(${var} "man:${program}(8)")
endforeach()
if(TARGET device-services)
  install(TARGETS device-services RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
          COMPONENT standins EXCLUDE_FROM_ALL)
  configure_file(${CMAKE_SOURCE_DIR}/devicebus/device-services.service.in
                 ${CMAKE_BINARY_DIR}/standins/device-services.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/standins/device-services.service
          DESTINATION ${NT_SYSTEMD_UNIT_DIR} COMPONENT standins EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_SOURCE_DIR}/devicebus/com.zarn.DeviceServices.conf
          DESTINATION ${NT_DBUS_POLICY_DIR} COMPONENT standins EXCLUDE_FROM_ALL)
endif()
if(TARGET upnp-host)
  install(TARGETS upnp-host RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
          COMPONENT standins EXCLUDE_FROM_ALL)
  configure_file(${CMAKE_SOURCE_DIR}/host/upnp-host@.service.in
                 ${CMAKE_BINARY_DIR}/standins/upnp-host@.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/standins/upnp-host@.service
          DESTINATION ${NT_SYSTEMD_UNIT_DIR} COMPONENT standins EXCLUDE_FROM_ALL)
endif()
