# Images for the serial send's race on the instruction-level core (tests/sim_explore), each
# built twice: with the driver as it is, and with the send's two stores in their old order
# (the transmit register written before the transmit-empty flag is cleared), generated from
# the same uart.cpp.
# - transmit_race: two tasks in the firmware's shape that meet the race by construction;
# - rover_firmware_stores_before_mend: the robot's image with the old order.
set(rover_uart_source ${PROJECT_SOURCE_DIR}/device_library/src/uart.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rover_uart_source})
file(READ ${rover_uart_source} rover_uart_text)
set(rover_stores_mended "    txEmpty = 0;\n    uart->THR = *BufferPtr;\n")
set(rover_stores_before "    uart->THR = *BufferPtr;\n    txEmpty = 0;\n")
string(FIND "${rover_uart_text}" "${rover_stores_mended}" rover_stores_at)
if(rover_stores_at EQUAL -1)
  message(FATAL_ERROR "device_library/src/uart.cpp: the send no longer clears the flag and then writes THR as the "
                      "race test's images expect; update tests/target/store_order_image.cmake")
endif()
string(REPLACE "${rover_stores_mended}" "${rover_stores_before}" rover_uart_text "${rover_uart_text}")
set(rover_uart_before_mend ${CMAKE_CURRENT_BINARY_DIR}/uart_stores_before_mend.cpp)
file(CONFIGURE OUTPUT ${rover_uart_before_mend} CONTENT "${rover_uart_text}" @ONLY)

function(rover_lpc1768_image name)
  add_executable(${name} $<TARGET_OBJECTS:lpc17xx_platform> ${ARGN})
  set_target_properties(${name} PROPERTIES SUFFIX ".elf")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/device_library/inc ${ROVER_GENERATED_DIR})
  target_link_libraries(${name} PRIVATE firmware_options protocol rover_kernel lpc17xx_platform)
  target_link_options(${name} PRIVATE
    -T${ROVER_PLATFORM_DIR}/lpc1768.ld -L${ROVER_PLATFORM_DIR}
    -Wl,--defsym=ROVER_MAIN_STACK_SIZE=${ROVER_MAIN_STACK_BUDGET}
    -Wl,--defsym=ROVER_STACK_MARGIN=${ROVER_STACK_MARGIN})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS
    ${ROVER_PLATFORM_DIR}/lpc1768.ld ${ROVER_PLATFORM_DIR}/lpc17xx_sections.ld)
endfunction()

set(rover_race_sources ${CMAKE_CURRENT_SOURCE_DIR}/transmit_race_main.cpp ${PROJECT_SOURCE_DIR}/device_library/src/printf.cpp)
rover_lpc1768_image(transmit_race ${rover_race_sources} ${rover_uart_source})
rover_lpc1768_image(transmit_race_stores_before_mend ${rover_race_sources} ${rover_uart_before_mend})

set(rover_device_sources
  ${PROJECT_SOURCE_DIR}/device_library/src/printf.cpp
  ${PROJECT_SOURCE_DIR}/device_library/src/wifly.cpp
  ${PROJECT_SOURCE_DIR}/device_library/src/telvora.cpp
  ${PROJECT_SOURCE_DIR}/device_library/src/motor.cpp)
rover_lpc1768_image(rover_firmware_stores_before_mend
  ${PROJECT_SOURCE_DIR}/application/main.cpp ${rover_uart_before_mend} ${rover_device_sources})
