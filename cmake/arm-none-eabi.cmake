# Cross toolchain for the LPC1768 (Cortex-M3) from Debian's gcc-arm-none-eabi.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR cortex-m3)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy)
set(CMAKE_SIZE arm-none-eabi-size)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(ROVER_CPU_FLAGS "-mcpu=cortex-m3 -mthumb")
# -fcallgraph-info=su writes each object's call graph with its frame sizes (.ci), which
# the stack budget check of the image reads.
# The application has a global named log (its log line buffer); the firmware never calls
# the math function, so it is no built-in here.
set(ROVER_TARGET_COMMON_FLAGS "${ROVER_CPU_FLAGS} -g -ffunction-sections -fdata-sections -fstack-usage -fcallgraph-info=su -fno-builtin-log")
set(CMAKE_C_FLAGS_INIT "${ROVER_TARGET_COMMON_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ROVER_TARGET_COMMON_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${ROVER_CPU_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${ROVER_CPU_FLAGS} --specs=nano.specs -nostartfiles -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
