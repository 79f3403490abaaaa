# Run by ctest in each test directory (TEST_INCLUDE_FILES), after the lists
# of the tests GoogleTest discovered. ctest starts the tests of highest COST
# first; a build with no run history of its own (a clean clone) would start
# them in the order they are defined, which puts the longest (the emulated
# image's sessions, the campaigns and soaks) last and leaves the run waiting
# on them. The costs are rough classes, not timings.
get_cmake_property(kestrel_vars VARIABLES)
list(FILTER kestrel_vars INCLUDE REGEX "_TESTS$")
foreach(kestrel_var IN LISTS kestrel_vars)
  foreach(kestrel_test IN LISTS ${kestrel_var})
    set(kestrel_cost 1)
    if(kestrel_test MATCHES "Campaign|Soak")
      set(kestrel_cost 100)
    elseif(kestrel_test MATCHES "emu")
      set(kestrel_cost 20)
    elseif(kestrel_var MATCHES "^reliability_tests_TESTS$")
      set(kestrel_cost 10)
    endif()
    if(kestrel_test MATCHES "emu" AND kestrel_cost EQUAL 100)
      set(kestrel_cost 200)
    endif()
    set_tests_properties("${kestrel_test}" PROPERTIES COST ${kestrel_cost})
  endforeach()
endforeach()
