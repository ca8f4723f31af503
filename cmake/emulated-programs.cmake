# In a cross-build whose programs run through an emulator (qemu-user without
# binfmt support), a test cannot start a built program directly: the host
# kernel does not know its format. The tests therefore find built programs in
# <build>/emulated, where each executable of the build tree has a small shell
# launcher at the same relative path that runs it in the emulator.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  return()
endif()

function(_duz_collect_executables dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _duz_collect_executables(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

set(_duz_emulator_words)
foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
  string(REPLACE "'" "'\\''" word "${word}")
  string(APPEND _duz_emulator_words "'${word}' ")
endforeach()

_duz_collect_executables(${PROJECT_SOURCE_DIR} _duz_programs)
foreach(t IN LISTS _duz_programs)
  get_target_property(dir ${t} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT dir)
    get_target_property(dir ${t} BINARY_DIR)
  endif()
  get_target_property(name ${t} OUTPUT_NAME)
  if(NOT name)
    set(name ${t})
  endif()
  file(RELATIVE_PATH rel ${PROJECT_BINARY_DIR} ${dir}/${name})
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/emulated/${rel}
       CONTENT "#!/bin/sh\nexec ${_duz_emulator_words}'$<TARGET_FILE:${t}>' \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
