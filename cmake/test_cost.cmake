# Run by ctest in each test directory (TEST_INCLUDE_FILES), after the lists
# of the tests GoogleTest discovered. ctest starts the tests of highest COST
# first; a build with no run history of its own (a clean clone) would start
# them in the order they are defined, which puts the longest (the emulated
# image's sessions, the campaigns and soaks) last and leaves the run waiting
# on them. The costs are rough classes, not timings; a long test that runs
# programs (add_test) gives its own COST.
include(${CMAKE_CURRENT_LIST_DIR}/long_tests.cmake)
get_cmake_property(kestrel_vars VARIABLES)
list(FILTER kestrel_vars INCLUDE REGEX "_TESTS$")
foreach(kestrel_var IN LISTS kestrel_vars)
  foreach(kestrel_test IN LISTS ${kestrel_var})
    # The soaks are the longest (the host's most of all: its twelve minutes under
    # the sanitizers), then the campaigns of the repeated mode, then the other
    # campaigns, the emulator's first.
    set(kestrel_cost 1)
    if(kestrel_test MATCHES "ShortSoak")
      set(kestrel_cost 400)
      if(kestrel_test MATCHES "host")
        set(kestrel_cost 500)
      endif()
    elseif(kestrel_test MATCHES "ShortCampaign.*repeated")
      set(kestrel_cost 300)
    elseif(kestrel_test MATCHES "Campaign")
      set(kestrel_cost 100)
      if(kestrel_test MATCHES "emu")
        set(kestrel_cost 200)
      endif()
    elseif(kestrel_test MATCHES "emu")
      set(kestrel_cost 20)
    elseif(kestrel_var MATCHES "^reliability_tests_TESTS$")
      set(kestrel_cost 10)
    endif()
    set_tests_properties("${kestrel_test}" PROPERTIES COST ${kestrel_cost})
  endforeach()
endforeach()
foreach(kestrel_var IN LISTS kestrel_vars)
  kestrel_long_test_costs("${${kestrel_var}}")
endforeach()
