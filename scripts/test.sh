#!/usr/bin/env bash
# Builds everything (the firmware image, the host build with sanitizers, the
# fuzzers, the optimised gcc build of the programs) and runs every test: the formatting check,
# no file over 600 lines nor function over 120 (scripts/check-sizes.py),
# both platforms' suites, the short fuzz runs, the short fault campaign and soak.
#
# The steps that do not depend on each other run at the same time. What the
# run waits for is the host build and then its suite; the rest (the fuzz build
# and its tests, the gcc build) runs beside it, niced where it only builds, on
# the cores that path leaves. Each step's output goes to build/logs/<step>.log
# and is shown when the step fails; a step whose input failed is not run. The
# run ends with a table of the steps (start, end, wall and CPU time). The JUnit
# reports are build/host-asan/junit.xml (with junit-reliability.xml: the
# campaigns and soaks) and build/fuzz/junit.xml.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# KESTREL_JOBS caps each step's build and test parallelism on a machine shared with other work.
jobs=${KESTREL_JOBS:-$(nproc)}
logs=build/logs
mkdir -p "$logs"
rm -f "$logs"/*.log "$logs"/*.cpu "$logs"/*.step
# Times are read back with awk: a decimal point, whatever the locale.
export LC_NUMERIC=C
t0=$EPOCHREALTIME
load0=$(cut -d' ' -f1 /proc/loadavg)

# step NAME COMMAND...: runs the command with its output in the step's log, and
# notes its start, end and CPU time (of every process under it) for the table.
step() {
  local name=$1 begin=$EPOCHREALTIME rc=0
  shift
  # `times` in the subshell (not in a pipe, which would be a shell of its own):
  # its second line is the CPU time of the processes the step ran.
  ( if "$@" >"$logs/$name.log" 2>&1; then rc=0; else rc=$?; fi
    times >"$logs/$name.cpu"
    exit $rc ) || rc=$?
  local end=$EPOCHREALTIME
  local cpu wall state=ok
  cpu=$(awk 'NR == 2 { n = 0; for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); n += t[1] * 60 + t[2] } printf "%.0f", n }' \
        "$logs/$name.cpu")
  wall=$(awk -v a="$begin" -v b="$end" 'BEGIN { printf "%.0f", b - a }')
  [ $rc -eq 0 ] || state=FAILED
  printf '%s %s %s %s %s\n' "$name" "$begin" "$end" "$cpu" "$state" >"$logs/$name.step"
  # One step's lines at a time: a failure's log is not cut by another step's line.
  {
    flock 9
    if [ $rc -eq 0 ]; then
      printf 'test.sh: %-18s ok     %4d s\n' "$name" "$wall"
    else
      printf 'test.sh: %-18s FAILED %4d s (build/logs/%s.log):\n' "$name" "$wall" "$name"
      tail -n 200 "$logs/$name.log"
    fi
  } 9>"$logs/.output.lock"
  return $rc
}
# The summary lines of a ctest run (the failures and the totals).
summary() {
  [ -f "$logs/$1.log" ] || return 0
  grep -E '^(The following tests|[[:space:]]+[0-9]+ - |[0-9]+% tests passed|Total Test time)' "$logs/$1.log" || true
}
# skipped NAME WHY: a step not run because one it needs failed.
skipped() {
  printf 'test.sh: %-18s not run (%s failed)\n' "$1" "$2"
  status=1
}
status=0

# --- configure, and the checks of the sources ---------------------------------
step format scripts/format.sh --check &
pfmt=$!
step sizes scripts/check-sizes.py &
psizes=$!
step configure-target cmake --preset target &
p1=$!
step configure-host cmake --preset host-asan &
p2=$!
step configure-fuzz cmake --preset fuzz &
p3=$!
step configure-gcc cmake --preset gcc &
p4=$!
ok_target=1 ok_host=1 ok_fuzz=1 ok_gcc=1
wait $pfmt || status=1
wait $psizes || status=1
wait $p1 || { ok_target=0; status=1; }
wait $p2 || { ok_host=0; status=1; }
wait $p3 || { ok_fuzz=0; status=1; }
wait $p4 || { ok_gcc=0; status=1; }

# The emulator's tests need the image; it takes a second.
if [ $ok_target = 1 ]; then
  step build-target cmake --build --preset target -j "$jobs" || { ok_target=0; status=1; }
fi

# --- the builds ----------------------------------------------------------------
# The programs built with gcc as the host preset builds them (what scripts/run.sh,
# the README and the benchmarks build; the suites are clang's), so that a warning
# only gcc gives fails here too; without debug info, which no warning needs and
# which costs a quarter of the build. Nothing waits for it: niced, it takes what
# the other steps leave.
pg=
if [ $ok_gcc = 1 ]; then
  step build-gcc nice -n 12 cmake --build --preset gcc -j "$jobs" --target programs &
  pg=$!
fi
# The fuzz build, niced under the host build, and its tests as soon as it is
# built: the fuzzers' short runs (a core each for KESTREL_FUZZ_SECONDS) and the
# fuzzers as the continuous-fuzzing services build and run them (builds of their
# own), these first.
# The two service builds take a quarter of the jobs each (their KESTREL_JOBS):
# they overlap the host and gcc builds, and every compiler takes its memory.
fuzz_jobs=$((jobs < 6 ? jobs : 6))
service_jobs=$(((jobs + 3) / 4))
pf=
if [ $ok_fuzz = 1 ]; then
  (
    step build-fuzz nice -n 7 cmake --build --preset fuzz -j "$jobs" || { skipped test-fuzz build-fuzz; exit 1; }
    step test-fuzz env KESTREL_JOBS="$service_jobs" ctest --preset fuzz -j "$fuzz_jobs"
  ) &
  pf=$!
fi
# The host build and its suite: the path the whole run waits for. The suite's
# longest tests, the campaigns and soaks (label reliability), run while the
# rest of the build goes on: their program and kestrel-reliability, a third of
# the build, are built first. The rest of the suite follows the build, its
# longest tests first (cmake/test_cost.cmake).
# A few cores are theirs while the build goes on: a soak is one process, and
# among the build's compilers it would get a part of a core.
long_jobs=$(((jobs + 3) / 4 > 4 ? 4 : (jobs + 3) / 4))
rest_jobs=$((jobs - long_jobs < 1 ? 1 : jobs - long_jobs))
pl=
if [ $ok_host = 1 ]; then
  if step build-host-long cmake --build --preset host-asan -j "$jobs" --target reliability_tests kestrel-reliability; then
    if [ $ok_target = 1 ]; then
      step test-host-long ctest --preset host-asan -j "$long_jobs" -L reliability \
        --output-junit "$PWD/build/host-asan/junit-reliability.xml" &
      pl=$!
    else
      skipped test-host-long build-target
      rest_jobs=$jobs
    fi
    # Niced a little, so that the soak is not the one that waits.
    if step build-host nice -n 3 cmake --build --preset host-asan -j "$rest_jobs"; then
      if [ $ok_target = 1 ]; then
        step test-host ctest --preset host-asan -j "$jobs" -LE reliability || status=1
      else
        skipped test-host build-target
      fi
    else
      skipped test-host build-host
    fi
  else
    skipped build-host build-host-long
  fi
fi
for p in $pl $pf $pg; do wait "$p" || status=1; done

summary test-fuzz
summary test-host-long
summary test-host

# --- where the time went ---------------------------------------------------------
echo "test.sh: step               start    end   wall    cpu (s, from the start of the run)"
cat "$logs"/*.step | sort -k2 -n | awk -v t0="$t0" '{
  printf "test.sh:   %-18s %5.1f  %5.1f  %5.1f  %5d  %s\n", $1, $2 - t0, $3 - t0, $3 - $2, $4, ($5 == "ok" ? "" : $5)
  cpu += $4 }
  END { printf "test.sh: %.0f s in all, %.0f s of CPU", '"$EPOCHREALTIME"' - t0, cpu }'
echo "; load average $load0 at the start, $(cut -d' ' -f1 /proc/loadavg) at the end; $jobs jobs"
exit $status
