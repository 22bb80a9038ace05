# The firmware image, defined once every folder has been read (the device library and the
# application come after the platform): the ELF with its debugging references to dropped
# code marked, the flashable binary with its boot checksum, the flash, RAM and stack
# budgets, and the object modules delivered beside it.

set(ROVER_MAIN_STACK_BUDGET 2048 CACHE STRING "Bytes of local SRAM kept for the main stack")
set(ROVER_TASK_STACK_BYTES 960 CACHE STRING "Stack of each application task (240 words)")
set(ROVER_IDLE_STACK_BYTES 400 CACHE STRING "Stack of the kernel's idle task (100 words)")
set(ROVER_STACK_MARGIN 64 CACHE STRING "Bytes of every stack kept in reserve by the budget check")

# An object module delivered on its own, compiled as its library compiles it; defined
# here unless its folder already does.
function(rover_object_module name source usage_target)
  if(TARGET ${name} OR NOT EXISTS ${CMAKE_SOURCE_DIR}/${source})
    return()
  endif()
  add_library(${name} OBJECT ${CMAKE_SOURCE_DIR}/${source})
  target_link_libraries(${name} PRIVATE firmware_options)
  if(TARGET ${usage_target})
    foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
      set_property(TARGET ${name} APPEND PROPERTY ${property} "$<TARGET_PROPERTY:${usage_target},${property}>")
    endforeach()
  endif()
endfunction()

# Every target linked into `roots`, directly or through others (object libraries
# included), in `out`: their objects' call-graph files are what the stack budget reads.
function(rover_linked_targets out)
  set(seen)
  set(pending ${ARGN})
  while(pending)
    list(POP_FRONT pending current)
    if(NOT TARGET ${current} OR current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(type ${current} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${current} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${current} LINK_LIBRARIES)
    endif()
    foreach(link IN LISTS links)
      # Links made from another directory carry its id; generator expressions are skipped.
      string(REGEX REPLACE "^::@\\([^)]*\\)$" "" link "${link}")
      if(link AND NOT link MATCHES "[$<>]")
        list(APPEND pending ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(rover_define_firmware)
  rover_object_module(main application/main.cpp application)
  rover_object_module(telvora device_library/src/telvora.cpp device_library)
  rover_object_module(ostrand device_library/src/ostrand.cpp device_library)
  rover_object_module(hostecho rtos_support/demo_code/hostecho.cpp hostecho)
  # On the chip, the C library's low-level write behind hostecho is the debugger request.
  if(TARGET hostecho)
    target_link_libraries(hostecho INTERFACE lpc17xx_semihost)
  endif()

  # What the image is made of, as far as it has landed; ostrand and hostecho never are.
  set(parts)
  foreach(candidate rover_kernel device_library application)
    if(TARGET ${candidate})
      list(APPEND parts ${candidate})
    endif()
  endforeach()
  if(NOT TARGET application AND TARGET main)
    list(APPEND parts main)
  endif()
  if(NOT TARGET application AND NOT TARGET main)
    message(STATUS "rover_firmware: no application yet (target 'application'); the image is not built")
    return()
  endif()

  # The image, and the same link once more with --emit-relocs, which keeps in its
  # relocations where the debugging information refers to code the linker dropped; the
  # image's debugging information gets an address no code has there, so that gdb never
  # names a null pointer after a dropped function (tools/dead_debug_references.h).
  foreach(link rover_firmware rover_firmware_relocations)
    add_executable(${link} $<TARGET_OBJECTS:lpc17xx_platform>)
    set_target_properties(${link} PROPERTIES SUFFIX ".elf")
    target_link_libraries(${link} PRIVATE firmware_options ${parts})
    target_link_options(${link} PRIVATE
      -T${ROVER_PLATFORM_DIR}/lpc1768.ld -L${ROVER_PLATFORM_DIR}
      -Wl,--defsym=ROVER_MAIN_STACK_SIZE=${ROVER_MAIN_STACK_BUDGET}
      # The reserve as a symbol too, so that the simulated chip checks measured depths against it.
      -Wl,--defsym=ROVER_STACK_MARGIN=${ROVER_STACK_MARGIN})
    set_property(TARGET ${link} APPEND PROPERTY LINK_DEPENDS
      ${ROVER_PLATFORM_DIR}/lpc1768.ld ${ROVER_PLATFORM_DIR}/lpc17xx_sections.ld)
  endforeach()
  target_link_options(rover_firmware PRIVATE -Wl,-Map=${CMAKE_BINARY_DIR}/rover_firmware.map)
  target_link_options(rover_firmware_relocations PRIVATE -Wl,--emit-relocs)
  add_dependencies(rover_firmware rover_host_tools rover_firmware_relocations)

  # Call-graph files of every object of the image.
  rover_linked_targets(linked lpc17xx_platform ${parts})
  set(ci_dirs)
  foreach(part IN LISTS linked)
    get_target_property(type ${part} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND ci_dirs --ci-dir $<TARGET_PROPERTY:${part},BINARY_DIR>/CMakeFiles/${part}.dir)
    endif()
  endforeach()

  set(tools ${ROVER_HOST_TOOLS_DIR})
  set(elf $<TARGET_FILE:rover_firmware>)
  add_custom_command(TARGET rover_firmware POST_BUILD
    COMMAND ${tools}/debug_tombstones ${elf} --relocations $<TARGET_FILE:rover_firmware_relocations>
    COMMAND ${CMAKE_OBJCOPY} -O binary ${elf} ${CMAKE_BINARY_DIR}/rover_firmware.raw.bin
    COMMAND ${tools}/image_checksum ${CMAKE_BINARY_DIR}/rover_firmware.raw.bin ${CMAKE_BINARY_DIR}/rover_firmware.bin
    COMMAND ${tools}/image_budget ${elf} --main-stack ${ROVER_MAIN_STACK_BUDGET}
    COMMAND ${tools}/stack_budget ${ci_dirs} --elf ${elf}
      --task GetControlTelvora=${ROVER_TASK_STACK_BYTES}
      --task MakeControlAndStatusTelvora=${ROVER_TASK_STACK_BYTES}
      --task prvIdleTask=${ROVER_IDLE_STACK_BYTES}
      --isr UART0_IRQHandler=0 --isr UART1_IRQHandler=0 --isr UART3_IRQHandler=0
      --isr xPortSysTickHandler=248 --isr xPortPendSVHandler=248
      # PendSV is naked: it keeps two words on the main stack and calls the switch in asm.
      --frame xPortPendSVHandler=8 --call xPortPendSVHandler=vTaskSwitchContext
      # A turn is a forward step, which ends with a stop: three levels at most.
      --recursion MotorControl=3
      --main main --main-stack ${ROVER_MAIN_STACK_BUDGET} --margin ${ROVER_STACK_MARGIN}
    BYPRODUCTS ${CMAKE_BINARY_DIR}/rover_firmware.raw.bin ${CMAKE_BINARY_DIR}/rover_firmware.bin
    COMMENT "rover_firmware: boot checksum and budgets"
    VERBATIM)

  if(BUILD_TESTING)
    add_test(NAME firmware_image_layout COMMAND ${tools}/image_check_test)
    set_tests_properties(firmware_image_layout PROPERTIES
      ENVIRONMENT "ROVER_FIRMWARE_ELF=${CMAKE_BINARY_DIR}/rover_firmware.elf;ROVER_FIRMWARE_BIN=${CMAKE_BINARY_DIR}/rover_firmware.bin;ROVER_FIRMWARE_RELOCATIONS_ELF=${CMAKE_BINARY_DIR}/rover_firmware_relocations.elf"
      TIMEOUT 60)
  endif()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL rover_define_firmware)
