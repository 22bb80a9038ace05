# The robot's image as it was before the serial send's two stores were put in order: the
# same sources, except that the send writes the transmit register before it clears the
# transmit-empty flag. The race test of the instruction-level core (tests/sim_cpu) shows
# this image hang where the flashable one does not.
set(rover_uart_source ${PROJECT_SOURCE_DIR}/device_library/src/uart.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rover_uart_source})
file(READ ${rover_uart_source} rover_uart_text)
set(rover_stores_mended "    txEmpty = 0;\n    uart->THR = *BufferPtr;\n")
set(rover_stores_before "    uart->THR = *BufferPtr;\n    txEmpty = 0;\n")
string(FIND "${rover_uart_text}" "${rover_stores_mended}" rover_stores_at)
if(rover_stores_at EQUAL -1)
  message(FATAL_ERROR "device_library/src/uart.cpp: the send no longer clears the flag and then writes THR as the "
                      "race test's image expects; update tests/target/store_order_image.cmake")
endif()
string(REPLACE "${rover_stores_mended}" "${rover_stores_before}" rover_uart_text "${rover_uart_text}")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/uart_stores_before_mend.cpp CONTENT "${rover_uart_text}" @ONLY)

add_executable(rover_firmware_stores_before_mend
  $<TARGET_OBJECTS:lpc17xx_platform>
  ${PROJECT_SOURCE_DIR}/application/main.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/uart_stores_before_mend.cpp
  ${PROJECT_SOURCE_DIR}/device_library/src/printf.cpp
  ${PROJECT_SOURCE_DIR}/device_library/src/wifly.cpp
  ${PROJECT_SOURCE_DIR}/device_library/src/telvora.cpp
  ${PROJECT_SOURCE_DIR}/device_library/src/motor.cpp)
set_target_properties(rover_firmware_stores_before_mend PROPERTIES SUFFIX ".elf")
target_include_directories(rover_firmware_stores_before_mend PRIVATE
  ${PROJECT_SOURCE_DIR}/device_library/inc ${ROVER_GENERATED_DIR})
target_link_libraries(rover_firmware_stores_before_mend PRIVATE firmware_options rover_kernel lpc17xx_platform)
target_link_options(rover_firmware_stores_before_mend PRIVATE
  -T${ROVER_PLATFORM_DIR}/lpc1768.ld -L${ROVER_PLATFORM_DIR}
  -Wl,--defsym=ROVER_MAIN_STACK_SIZE=${ROVER_MAIN_STACK_BUDGET}
  -Wl,--defsym=ROVER_STACK_MARGIN=${ROVER_STACK_MARGIN})
set_property(TARGET rover_firmware_stores_before_mend APPEND PROPERTY LINK_DEPENDS
  ${ROVER_PLATFORM_DIR}/lpc1768.ld ${ROVER_PLATFORM_DIR}/lpc17xx_sections.ld)
