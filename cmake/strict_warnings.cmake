# Warnings beyond -Wall -Wextra for the project's own code, on both machines, errors as all
# warnings are: a narrowing or sign change must be written out, and no name may hide
# another. Each folder turns them on (web/ and sim/cpu name their own; the top-level
# CMakeLists.txt the firmware's folders and the tests).
set(ROVER_STRICT_WARNINGS -Wshadow -Wconversion -Wsign-conversion)

# Every target built in each of `dirs` (relative to the calling folder) gets them.
function(rover_strict_warnings)
  foreach(dir IN LISTS ARGN)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT type STREQUAL "UTILITY")
        target_compile_options(${t} PRIVATE ${ROVER_STRICT_WARNINGS})
      endif()
    endforeach()
  endforeach()
endfunction()

# The same for every folder of `dirs` and every folder added below them.
function(rover_strict_warnings_below)
  foreach(dir IN LISTS ARGN)
    rover_strict_warnings(${dir})
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    if(subdirs)
      rover_strict_warnings_below(${subdirs})
    endif()
  endforeach()
endfunction()
