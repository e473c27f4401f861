# SPDX-License-Identifier: BSD-3-Clause
# Debian packages of the install components, made by CPack (scripts/package;
# docs/PACKAGING.md):
#   libnat-traversal1             runtime   the plug-in (.so.1)
#   nat-traversal                 tool      the nat-traversal tool
#   libnat-traversal-dev          dev       header, .so link, .pc, CMake package, nat_traversal(3)
#   nat-traversal-store-standin   store     our parameter store (provides libmeltor)
#   nat-traversal-standins        standins  our bus services and host daemon, their units
# The store is a package of its own so that the library's dependency on
# libmeltor never brings the other stand-ins (nor a C++ runtime), and a
# device's own store package can provide that name instead.
# CPack rather than a debian/ folder: the components already say what goes
# where, and a debian/ folder would list every file a second time for
# dh_install. Dependencies come from dpkg-shlibdeps; each package carries
# /usr/share/doc/PACKAGE/copyright (from LICENSE) and changelog.gz (from
# CHANGELOG.md), installed only with NT_DEBIAN_DOCS, so that a plain
# install stays as it is. Included at the end of the top-level file.
option(NT_DEBIAN_DOCS "Install each Debian package's copyright and changelog (scripts/package)" OFF)
# A placeholder until the packager gives one (scripts/package --maintainer).
set(NT_PACKAGE_MAINTAINER "libnat_traversal authors <maintainers@libnat-traversal.example>"
    CACHE STRING "Maintainer: of the Debian packages")
# The parameter store the plug-in links (libmeltor.so): a device's own, or
# our stand-in, which provides this name.
set(NT_DEBIAN_STORE_PACKAGE "libmeltor" CACHE STRING
    "Package (or virtual package) that provides libmeltor.so to the Debian runtime package")

set(nt_deb_runtime libnat-traversal${PROJECT_VERSION_MAJOR})
set(nt_deb_tool nat-traversal)
set(nt_deb_dev libnat-traversal-dev)
set(nt_deb_store nat-traversal-store-standin)
set(nt_deb_standins nat-traversal-standins)
set(nt_deb_components runtime tool dev store standins)

if(NT_DEBIAN_DOCS)
  # The changelog in Debian's format, newest first, from CHANGELOG.md, each
  # entry dated by the commit that added its section (else
  # SOURCE_DATE_EPOCH), so a rebuild of the same tree makes the same file.
  set(nt_deb_docs ${CMAKE_BINARY_DIR}/debian-docs)
  add_custom_command(OUTPUT ${nt_deb_docs}/changelog.gz ${nt_deb_docs}/copyright
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/debian-docs.sh ${CMAKE_SOURCE_DIR} ${nt_deb_docs}
            nat-traversal "${NT_PACKAGE_MAINTAINER}" "${NT_HOMEPAGE_URL}"
    DEPENDS ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${CMAKE_SOURCE_DIR}/LICENSE
            ${CMAKE_SOURCE_DIR}/cmake/debian-docs.sh
    COMMENT "Debian copyright and changelog" VERBATIM)
  add_custom_target(nt_debian_docs ALL DEPENDS ${nt_deb_docs}/changelog.gz ${nt_deb_docs}/copyright)
  foreach(c IN LISTS nt_deb_components)
    install(FILES ${nt_deb_docs}/copyright ${nt_deb_docs}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${nt_deb_${c}} COMPONENT ${c})
  endforeach()
  # Lintian's verdicts we keep, each with its reason.
  set(nt_ovr ${nt_deb_docs}/overrides)
  foreach(c IN LISTS nt_deb_components)
    file(WRITE ${nt_ovr}/${c} "")
  endforeach()
  file(WRITE ${nt_ovr}/runtime
"# The plug-in's init (and a reload that turns traversal on) ends the host
# daemon with status 1 when its control point cannot be registered: the
# host's contract (docs/HOST.md), which its unit restarts.
${nt_deb_runtime}: exit-in-shared-library [usr/lib/*/libnat_traversal.so.*]
")
  file(WRITE ${nt_ovr}/store
"# The stand-in of the device's parameter store keeps the device's name for
# its library, libmeltor.so, without a version: the plug-in links that name
# on every device, and this package stands in for the device's own.
${nt_deb_store}: package-name-doesnt-match-sonames libmeltor
${nt_deb_store}: shared-library-lacks-version *libmeltor.so*
${nt_deb_store}: no-symbols-control-file *libmeltor.so*
")
  file(WRITE ${nt_ovr}/standins
"# The stand-ins are for machines that run systemd: device-services is a
# D-Bus service (Type=dbus), upnp-host a unit per network interface.
${nt_deb_standins}: package-supports-alternative-init-but-no-init.d-script *
")
  # Programs without a man page in the tree: the stand-ins of the device's
  # own programs, whose --help and docs/ describe them.
  foreach(entry "tool:bin:nat-traversal:1" "standins:sbin:upnp-host:8"
                "standins:sbin:device-services:8" "store:bin:meltor-param:1")
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 c)
    list(GET entry 1 d)
    list(GET entry 2 prog)
    list(GET entry 3 section)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/man/${prog}.${section})
      file(APPEND ${nt_ovr}/${c} "# ${prog} has no man page in this tree; its --help says how to use it.
${nt_deb_${c}}: no-manual-page [usr/${d}/${prog}]
")
    endif()
  endforeach()
  foreach(c IN LISTS nt_deb_components)
    file(SIZE ${nt_ovr}/${c} nt_ovr_size)
    if(nt_ovr_size GREATER 0)
      install(FILES ${nt_ovr}/${c} RENAME ${nt_deb_${c}}
              DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${c})
    endif()
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nat-traversal)
set(CPACK_PACKAGE_VENDOR "the libnat_traversal authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${NT_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Every component that installs something, the stand-ins too (they are
# EXCLUDE_FROM_ALL only for a plain cmake --install).
set(CPACK_COMPONENTS_ALL ${nt_deb_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds libmeltor.so and the plug-in here and no package for
# them: the packages that link them name theirs below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/meltor ${CMAKE_BINARY_DIR})
# Our own shlibs, symbols and triggers files (below) rather than CPack's
# shlibs. CPack still adds a postinst and postrm that only call ldconfig,
# which dpkg's trigger does: scripts/package drops them.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_SOURCE nat-traversal)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${NT_HOMEPAGE_URL}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${nt_deb_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${NT_DEBIAN_STORE_PACKAGE}")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "NAT-traversal plug-in for a UPnP host daemon
A plug-in for a UPnP host daemon on a networked device: when traversal is
enabled it finds the Internet Gateway Device that is the device's router,
maps a TCP port on it to the device, keeps the mapping and the external
address current, and publishes them over the system bus and the parameter
store.
.
This package holds the plug-in, libnat_traversal.so.1.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${nt_deb_tool})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${nt_deb_runtime} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "command-line tool of the NAT-traversal plug-in
nat-traversal shows the NAT-traversal plug-in's configuration and status,
and lists the port mappings of the device's router (UPnP IGD, PCP or
NAT-PMP).")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${nt_deb_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The header includes only pthread.h and stdint.h: nothing beyond the library.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${nt_deb_runtime} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "NAT-traversal plug-in for a UPnP host daemon (development files)
The header of the plug-in's C interface, its manual page nat_traversal(3),
its pkg-config file (nat_traversal) and its CMake package
(find_package(NatTraversal)), for programs that call the plug-in's
functions.")

set(CPACK_DEBIAN_STORE_PACKAGE_NAME ${nt_deb_store})
set(CPACK_DEBIAN_STORE_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_STORE_PACKAGE_PROVIDES "libmeltor")
set(CPACK_COMPONENT_STORE_DESCRIPTION "NAT-traversal plug-in: stand-in of the parameter store
A stand-in of the device's parameter store, for a machine that is not such
a device: libmeltor.so, which the NAT-traversal plug-in links, and
meltor-param, which reads and writes the store (/var/lib/meltor).")

set(CPACK_DEBIAN_STANDINS_PACKAGE_NAME ${nt_deb_standins})
set(CPACK_DEBIAN_STANDINS_PACKAGE_SECTION net)
# dbus: the system bus daemon that device-services (Type=dbus) is on;
# procps: /bin/kill, which the units' ExecReload= runs.
set(CPACK_DEBIAN_STANDINS_PACKAGE_DEPENDS
    "${nt_deb_runtime} (= ${PROJECT_VERSION}), ${nt_deb_store} (= ${PROJECT_VERSION}), dbus, procps")
set(CPACK_COMPONENT_STANDINS_DESCRIPTION "NAT-traversal plug-in: stand-ins of the device platform
Stand-ins of what a device provides to the NAT-traversal plug-in, for a
machine that is not such a device: the device bus services
(device-services, with its systemd unit and system-bus policy) and a UPnP
host daemon that loads the plug-in (upnp-host, with a systemd unit per
network interface).")

# Control files: the library's shlibs and symbols (every symbol of a
# version node NAT_TRAVERSAL_X[.Y] came in release X.Y.0), and the
# ldconfig trigger for the two packages that hold a shared library.
set(nt_deb_control ${CMAKE_BINARY_DIR}/debian-control)
file(WRITE ${nt_deb_control}/triggers "activate-noawait ldconfig\n")
file(WRITE ${nt_deb_control}/runtime/shlibs
     "libnat_traversal ${PROJECT_VERSION_MAJOR} ${nt_deb_runtime} (>= ${PROJECT_VERSION})\n")
file(STRINGS ${CMAKE_SOURCE_DIR}/include/nat_traversal.exports nt_exports_lines)
set(nt_symbols "libnat_traversal.so.${PROJECT_VERSION_MAJOR} ${nt_deb_runtime} #MINVER#
* Build-Depends-Package: ${nt_deb_dev}\n")
foreach(line IN LISTS nt_exports_lines)
  if(line MATCHES "^(NAT_TRAVERSAL_[0-9.]+) *{")
    set(nt_node ${CMAKE_MATCH_1})
    string(REGEX MATCH "[0-9]+(\\.[0-9]+)?" nt_node_version ${nt_node})
    if(NOT nt_node_version MATCHES "\\.")
      string(APPEND nt_node_version ".0")
    endif()
    string(APPEND nt_node_version ".0")
    string(APPEND nt_symbols " ${nt_node}@${nt_node} ${nt_node_version}\n")
  elseif(line MATCHES "^ +([A-Za-z_][A-Za-z0-9_]*);$" AND nt_node)
    string(APPEND nt_symbols " ${CMAKE_MATCH_1}@${nt_node} ${nt_node_version}\n")
  endif()
endforeach()
file(WRITE ${nt_deb_control}/runtime/symbols "${nt_symbols}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${nt_deb_control}/runtime/shlibs ${nt_deb_control}/runtime/symbols ${nt_deb_control}/triggers)
# The store's folder at install, not only at the next boot (as
# dh_installtmpfiles writes it), and gone at purge.
file(WRITE ${nt_deb_control}/store/postinst "#!/bin/sh
set -e
if [ \"$1\" = configure ] || [ \"$1\" = abort-upgrade ] || [ \"$1\" = abort-deconfigure ] || [ \"$1\" = abort-remove ]; then
	if [ -x \"$(command -v systemd-tmpfiles)\" ]; then
		systemd-tmpfiles \${DPKG_ROOT:+--root=\"$DPKG_ROOT\"} --create meltor.conf || true
	fi
fi
")
get_filename_component(nt_store_dir "${NT_MELTOR_DEFAULT_STORE}" DIRECTORY)
file(WRITE ${nt_deb_control}/store/postrm "#!/bin/sh
set -e
if [ \"$1\" = purge ]; then
	rm -f '${NT_MELTOR_DEFAULT_STORE}'
	rmdir --ignore-fail-on-non-empty '${nt_store_dir}' 2>/dev/null || true
fi
")
file(CHMOD ${nt_deb_control}/store/postinst ${nt_deb_control}/store/postrm
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_STORE_PACKAGE_CONTROL_EXTRA
    ${nt_deb_control}/triggers ${nt_deb_control}/store/postinst ${nt_deb_control}/store/postrm)
# Multi-Arch (CPack has no field for it; scripts/package adds it): the
# library and its development files install side by side for several
# architectures, the tool serves any of them.
file(WRITE ${nt_deb_control}/multi-arch
"${nt_deb_runtime} same
${nt_deb_dev} same
${nt_deb_tool} foreign
")

include(CPack)
