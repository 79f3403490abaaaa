# Host build: the simulated board, the firmware compiled against it, the emulator
# of the real image, tools, tests and benchmarks.

option(KESTREL_SANITIZE "Build host code with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
set(KESTREL_ELF "${CMAKE_SOURCE_DIR}/build/target/kestrel.elf" CACHE FILEPATH
    "Firmware image that the emulator tests run")

add_compile_options(-Wall -Wextra -Wpedantic -Werror)
if(KESTREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # GCC 12 warns falsely about std::function inside std::regex once ASan and -O2 meet.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
enable_testing()
include(GoogleTest)

# The fault vocabulary and the oracles serve the front-ends, the tests, the
# fuzzers and the reliability runs: every host build has them.
add_subdirectory(sim/faults)
add_subdirectory(oracles)

set(KESTREL_DIRS sim/onewire sim/board sim/host emu tools fuzz tests bench CACHE STRING
    "Parts of the host build (all by default)")
foreach(dir IN LISTS KESTREL_DIRS)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()

# The test bench serves the tests, the reliability runs and the fuzz build's
# tests alike; it takes the emulator when the build has one (after emu/).
add_subdirectory(tools/testbench)
