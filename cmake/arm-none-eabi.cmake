# Toolchain for the kestrel firmware image: Debian's arm-none-eabi GCC for the
# MKL25Z4's Cortex-M0+ core (ARMv6-M, Thumb only, no FPU), newlib-nano.
#
# The start-up code, the system calls and the linker script are the project's
# own (Project_Settings/), so the toolchain's crt0 is left out (-nostartfiles)
# and nothing here refers to semihosting.

set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
find_program(CMAKE_OBJCOPY arm-none-eabi-objcopy REQUIRED)
find_program(CMAKE_NM arm-none-eabi-nm REQUIRED)
find_program(CMAKE_SIZE arm-none-eabi-size REQUIRED)

# The compiler checks cannot link a program before the linker script exists.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(_kestrel_cpu "-mcpu=cortex-m0plus -mthumb -mfloat-abi=soft")
set(_kestrel_common "${_kestrel_cpu} -Os -g -ffunction-sections -fdata-sections -Wall -Wextra -Wpedantic -Werror")

set(CMAKE_C_FLAGS_INIT "${_kestrel_common}")
# No exceptions, no RTTI; static locals need no guard (one thread, no interrupt
# handler of our own); destructors of statics are never run (main never returns).
set(CMAKE_CXX_FLAGS_INIT
    "${_kestrel_common} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${_kestrel_cpu}")

# -Os -g whatever the build type (target.cmake repeats -Os last, after the
# per-configuration flags): the 1-Wire delays are counted in instructions, so
# the code must not change with the configuration. -g costs no flash.
# newlib-nano; its printf leaves out floating point unless _printf_float is
# pulled in, and "%.2f" would then print nothing at all.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "${_kestrel_cpu} --specs=nano.specs -nostartfiles -u _printf_float -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
