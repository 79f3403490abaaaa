# The host suite's longest tests beside the campaigns and soaks, with their
# rough seconds under the sanitizers (a clean clone's run, 2027-01-03). A
# clean clone has no run history to order by, and a test's COST property
# outranks the history anyway; so these get a COST above every class
# (cmake/test_cost.cmake, kestrel_program_test_costs) and start first instead
# of last, where a seven-second test would hold the whole run up. Only the
# order depends on this list: a test missing from it, or renamed, keeps its
# class. Pairs of name and seconds.
set(KESTREL_LONG_TESTS
  tools.board.example.unplug-check 8
  gdb.board_time 8
  StraightSkip.SameSessionWithAndWithoutCharging 6
  tools.board.example.desk-check 6
  tools.pty_client 6
  Platforms/ShortcutTest.TheSameRunWithTheShortcutsOnAndOff/emu 6
  gdb.protocol 5
  tools.interactive_terminal 5
  IdleSkip.SameSessionWithAndWithoutSkipping 4
  SearchTest.SearchGivesUpAfterItsPassLimit 4
  Platforms/SlicingTest.TheSameRunHoweverItIsSliced/emu 4
  gdb.reverse_change 4
  tools.ReliabilityProgram.CampaignOverThreadsWritesTheTableOfOneThread 3
  tools.flood_pty 3
  tools.flood_emu_pty 3
  tools.flood_pipe 3
  tools.flood_emu_pipe 3
  tools.Programs/Heartbeat.LinesInAPipeUnlessQuiet/kestrel_reliability_soak 3
  tools.outputs_doc 3
  tools.Table/HostileInput.ExitsWithTheReasonAndBoundedMemory/emu_timing_table_of_a_long_run 2
  observe.plot_readings 2
  tools.user_checks.emu 2
  gdb.reverse_keys 2
  Platforms/ShortcutTest.TheSameRunWithTheShortcutsOnAndOff/host 2
  tools.board.closed-port 2
  tools.Table/HostileInput.ExitsWithTheReasonAndBoundedMemory/emu_sigterm_with_stdout_full_pipe 2
  tools.Table/HostileInput.ExitsWithTheReasonAndBoundedMemory/sigterm_with_stdout_full_pipe 2
  tools.board.silent-port 2
  tools.check_scenarios 2)

# Sets the COST of those of `tests` that are in the list: 30 and their seconds.
function(kestrel_long_test_costs tests)
  set(pairs ${KESTREL_LONG_TESTS})
  while(pairs)
    list(POP_FRONT pairs name seconds)
    list(FIND tests "${name}" at)  # (no IN_LIST: ctest reads this under old policies)
    if(at GREATER -1)
      math(EXPR cost "30 + ${seconds}")
      set_tests_properties("${name}" PROPERTIES COST ${cost})
    endif()
  endwhile()
endfunction()
