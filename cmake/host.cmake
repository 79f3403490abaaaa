# Host build: the simulated board, the firmware compiled against it, the emulator
# of the real image, tools, tests and benchmarks.

option(KESTREL_SANITIZE "Build host code with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KESTREL_TSAN "Build host code with ThreadSanitizer" OFF)
set(KESTREL_TEST_CODE_FLAGS "" CACHE STRING
    "Extra flags for the test bodies (*_test.cpp under tests/); the code they test keeps the build type's")
set(KESTREL_ELF "${CMAKE_SOURCE_DIR}/build/target/kestrel.elf" CACHE FILEPATH
    "Firmware image that the emulator tests run")

option(KESTREL_WERROR "Warnings are errors" ON)
add_compile_options(-Wall -Wextra -Wpedantic $<$<BOOL:${KESTREL_WERROR}>:-Werror>)
if(KESTREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # GCC 12 warns falsely about std::function inside std::regex once ASan and -O2 meet.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

if(KESTREL_TSAN)
  if(KESTREL_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer and AddressSanitizer do not go together: choose one")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
enable_testing()
include(GoogleTest)

# The fault vocabulary and the oracles serve the front-ends, the tests, the
# fuzzers and the reliability runs: every host build has them.
# Includes name their folder: "onewire/bus.h", "board/board.h" (sim/), "frontend/rig.h",
# "testbench/testbench.h", "reliability/campaign.h" (tools/), "oracles/console_grammar.h",
# "emu/emulator.h", "fuzz/harness/bounded.h" (the top), "support/session.h" (tests/); a file's
# own folder's headers go bare.
include_directories(${CMAKE_SOURCE_DIR}/sim ${CMAKE_SOURCE_DIR}/tools ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)

add_subdirectory(sim/faults)
add_subdirectory(oracles)

set(KESTREL_DIRS sim/onewire sim/board sim/host emu tools fuzz tests bench CACHE STRING
    "Parts of the host build (all by default)")
foreach(dir IN LISTS KESTREL_DIRS)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()

# The hostile-input table runs these programs too, defined after tests/.
foreach(program kestrel-record-bus kestrel-bench)
  if(TARGET tools_tests AND TARGET ${program})
    kestrel_runs_programs(tools_tests ${program})
  endif()
endforeach()

# The test bench serves the tests, the reliability runs and the fuzz build's
# tests alike; it takes the emulator when the build has one (after emu/).
add_subdirectory(tools/testbench)

# Test bodies are mostly assertions around calls into the code under test, and
# compiling them optimised (with the sanitizers) costs several times what the
# rest of the build does, for no speed that a test would notice. The same holds
# for the code a program runs once, at its start or its end: the command lines
# (CLI11's templates) and the result files. The list names files, not folders,
# so that nothing that runs per bus event or instruction lands in it.
set(KESTREL_COLD_CODE_FLAGS "" CACHE STRING
    "Extra flags for the code a program runs once (its command line, its result files); the rest keeps the build type's")
set(kestrel_cold_sources
    tools/frontend/command_line.cpp tools/frontend/cli_parse.cpp tools/frontend/watch.cpp tools/kestrel_emu.cpp
    tools/board/kestrel_board.cpp
    tools/observe/kestrel_capture.cpp tools/reliability/options.cpp tools/reliability/results.cpp)
list(TRANSFORM kestrel_cold_sources PREPEND ${CMAKE_SOURCE_DIR}/)
foreach(source IN LISTS kestrel_cold_sources)
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "cmake/host.cmake: ${source} is gone; mend the list of code that runs once")
  endif()
endforeach()
function(kestrel_source_flags dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(sources ${target} SOURCES)
    if(NOT sources)
      continue()
    endif()
    get_target_property(target_dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      if(source MATCHES "^\\$<")
        continue()
      endif()
      # Relative names are the target's folder's; here they would be read as this one's
      # and the flags would land on no file.
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${target_dir} NORMALIZE)
      set(flags)
      string(FIND "${source}" "${CMAKE_SOURCE_DIR}/tests/" in_tests)
      if(in_tests EQUAL 0 AND source MATCHES "_test\\.cpp$")
        set(flags "${KESTREL_TEST_CODE_FLAGS}")
      elseif(source IN_LIST kestrel_cold_sources)
        set(flags "${KESTREL_COLD_CODE_FLAGS}")
      endif()
      if(flags)
        set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "${flags}")
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kestrel_source_flags(${sub})
  endforeach()
endfunction()
kestrel_source_flags(${CMAKE_SOURCE_DIR})

# Long tests first (cmake/test_cost.cmake), in every folder that holds tests.
function(kestrel_test_costs dir)
  set_property(DIRECTORY ${dir} APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_SOURCE_DIR}/cmake/test_cost.cmake)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kestrel_test_costs(${sub})
  endforeach()
endfunction()
kestrel_test_costs(${CMAKE_SOURCE_DIR})

# `programs`: every program a person runs (the front-ends, the benchmarks, the
# reliability and recording tools), without the test suites; the test command
# builds it with gcc so that a warning only gcc gives fails there too.
add_custom_target(programs)
foreach(program kestrel-sim kestrel-emu kestrel-bench kestrel-emu-bench kestrel-record-bus kestrel-reliability
                kestrel-capture kestrel-board)
  if(TARGET ${program})
    add_dependencies(programs ${program})
  endif()
endforeach()
