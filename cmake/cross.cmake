# SPDX-License-Identifier: BSD-3-Clause
# Every program of the build, run by path: NT_RUN, a property of each
# executable target, is the path to start it by (tests, scripts and the
# fixtures use it, not $<TARGET_FILE:...>). Natively that is the program.
# In a cross build with an emulator (cmake/toolchains/) the program moves
# to .target/ beside that path, and the path holds a launcher that runs it
# through the emulator, so that scripts which start a program by its place
# in the build, and programs that start themselves again, need no
# binfmt_misc.
function(nt_collect_executables dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    nt_collect_executables(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(nt_program_launchers)
  nt_collect_executables(${CMAKE_SOURCE_DIR} programs)
  set(emulate FALSE)
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    set(emulate TRUE)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "' '" emulator)
  endif()
  foreach(t ${programs})
    get_target_property(bindir ${t} BINARY_DIR)
    set(path ${bindir}/${t})
    set_target_properties(${t} PROPERTIES NT_RUN ${path})
    if(emulate)
      set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${bindir}/.target)
      file(GENERATE OUTPUT ${path}
        CONTENT "#!/bin/sh\nexec '${emulator}' '${bindir}/.target/${t}' \"$@\"\n"
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
endfunction()
