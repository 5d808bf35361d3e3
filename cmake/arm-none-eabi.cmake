# Cross toolchain for the STM32F407VG: Debian's gcc-arm-none-eabi with newlib-nano.
# Cortex-M4 with the single-precision FPU (FPv4-SP-D16) and the hard-float calling convention.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "objcopy for the target")
set(CMAKE_OBJDUMP arm-none-eabi-objdump CACHE FILEPATH "objdump for the target")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "size for the target")

# The compiler checks link no start files and no script; a static library needs neither.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(GATECOUNT_CPU_FLAGS "-mthumb -mcpu=cortex-m4 -mfpu=fpv4-sp-d16 -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${GATECOUNT_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${GATECOUNT_CPU_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${GATECOUNT_CPU_FLAGS}")
# newlib-nano for its headers; the image links nothing from the library: memset
# (platform/memset.cpp) and the start-up code, constructors included, are our own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "--specs=nano.specs -nostartfiles")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
