#!/usr/bin/env bash
# Builds everything (the firmware image, the host build with sanitizers, the
# fuzzers, the optimised gcc build of the programs) and runs every test: the formatting check,
# no file over 600 lines nor function over 120 (scripts/check-sizes.py),
# both platforms' suites, the short fuzz runs, the short fault campaign and soak.
#
# The steps that do not depend on each other run at the same time: the host
# and fuzz builds side by side once the image is built, then the host suite
# with the fuzzers' short runs beside it; the gcc build (niced) runs through
# both phases on the cores they leave. Each step's output goes to
# build/logs/<step>.log and is shown when the step fails. The JUnit reports
# are build/host-asan/junit.xml and build/fuzz/junit.xml.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# KESTREL_JOBS caps the build and test parallelism on a machine shared with other work.
jobs=${KESTREL_JOBS:-$(nproc)}
logs=build/logs
mkdir -p "$logs"
start=$SECONDS

# step NAME COMMAND...: runs the command with its output in the step's log.
step() {
  local name=$1 begin=$SECONDS
  shift
  if "$@" >"$logs/$name.log" 2>&1; then
    printf 'test.sh: %-18s ok     %4d s\n' "$name" $((SECONDS - begin))
  else
    printf 'test.sh: %-18s FAILED %4d s (build/logs/%s.log):\n' "$name" $((SECONDS - begin)) "$name"
    tail -n 200 "$logs/$name.log"
    return 1
  fi
}
# The summary lines of a ctest run (the failures and the totals).
summary() {
  grep -E '^(The following tests|[[:space:]]+[0-9]+ - |[0-9]+% tests passed|Total Test time)' "$logs/$1.log" || true
}

step format scripts/format.sh --check
step sizes scripts/check-sizes.py

step configure-target cmake --preset target &
p1=$!
step configure-host cmake --preset host-asan &
p2=$!
step configure-fuzz cmake --preset fuzz &
p3=$!
step configure-gcc cmake --preset host &
p4=$!
wait $p1 && wait $p2 && wait $p3 && wait $p4

# The emulator's tests need the image; it takes seconds.
step build-target cmake --build --preset target -j "$jobs"

# The optimised gcc build of the programs (what scripts/run.sh, the README and
# the benchmarks build; the suites are clang's) is only built, so that a warning
# only gcc gives fails here too. It is on no other step's path: niced, it takes
# what the builds and suites leave.
step build-gcc nice -n 10 cmake --build --preset host -j "$jobs" --target programs &
pg=$!
# Two builds share the cores; ninja keeps each one's queue full.
step build-fuzz cmake --build --preset fuzz -j "$jobs" &
pf=$!
step build-host cmake --build --preset host-asan -j "$jobs"
wait $pf

# The fuzzers' short runs take a few cores for KESTREL_FUZZ_SECONDS; the host
# suite starts its longest tests first (cmake/test_cost.cmake).
status=0
step test-fuzz ctest --preset fuzz -j 4 &
pf=$!
step test-host ctest --preset host-asan -j "$jobs" || status=1
wait $pf || status=1
wait $pg || status=1
summary test-fuzz
summary test-host
echo "test.sh: $((SECONDS - start)) s in all"
exit $status
