# The kernel of the image built from a tree the user gives (-DROVER_KERNEL_SOURCE=DIR),
# laid out as the V6.1.1 release's Source folder:
#   DIR/tasks.c, DIR/queue.c, DIR/list.c       the kernel
#   DIR/include/                               FreeRTOS.h, task.h, queue.h, semphr.h, ...
#   DIR/portable/GCC/ARM_CM3/                  port.c and portmacro.h of the Cortex-M3
#   DIR/portable/MemMang/heap_2.c              the heap
# Our FreeRTOSConfig.h (rtos_support/include) configures it; nothing else is needed. The
# library keeps our kernel's name, rover_kernel, so the image, its budgets and the target
# tests link it unchanged.

function(rover_kernel_from_tree tree language)
  if(NOT IS_ABSOLUTE "${tree}")
    get_filename_component(tree "${tree}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
  endif()
  if(NOT language STREQUAL "C" AND NOT language STREQUAL "CXX")
    message(FATAL_ERROR "ROVER_KERNEL_SOURCE_LANGUAGE is '${language}': C or CXX")
  endif()

  set(port ${tree}/portable/GCC/ARM_CM3)
  set(sources ${tree}/tasks.c ${tree}/queue.c ${tree}/list.c ${port}/port.c ${tree}/portable/MemMang/heap_2.c)
  set(required ${sources} ${port}/portmacro.h)
  foreach(header FreeRTOS.h projdefs.h portable.h list.h task.h queue.h semphr.h)
    list(APPEND required ${tree}/include/${header})
  endforeach()
  set(missing)
  foreach(file IN LISTS required)
    if(NOT EXISTS ${file})
      list(APPEND missing ${file})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " missing_text)
    message(FATAL_ERROR "ROVER_KERNEL_SOURCE=${tree} is not laid out as the V6.1.1 release's Source folder; "
      "missing:\n  ${missing_text}")
  endif()

  add_library(rover_kernel STATIC ${sources})
  set_source_files_properties(${sources} TARGET_DIRECTORY rover_kernel PROPERTIES LANGUAGE ${language})
  target_include_directories(rover_kernel PUBLIC
    ${tree}/include
    ${port}
    ${PROJECT_SOURCE_DIR}/rtos_support/include)
  target_link_libraries(rover_kernel PRIVATE firmware_options)
  # Warnings in a tree of someone else's are reported, not fatal: ours stay errors.
  target_compile_options(rover_kernel PRIVATE -Wno-error)
  message(STATUS "kernel: built from ${tree} (${language}), configured by rtos_support/include/FreeRTOSConfig.h")
endfunction()
