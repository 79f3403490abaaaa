#!/usr/bin/env bash
# The long fuzz runs: the console and bus fuzzers side by side, each over N
# processes (libFuzzer -fork; -j C:B gives console C and bus B of them), going on after a finding, from the committed
# seeds and a working corpus that each run extends (build/fuzz/fuzz/work/<name>).
# At the end, and with --report for the logs of an earlier run, it prints per
# fuzzer and in total the executions, the rate, libFuzzer's coverage counters
# and the findings (crash, timeout and leak inputs in the artifacts folder).
#   fuzz/long-run.sh [-j PROCESSES_EACH|-j CONSOLE:BUS] [-t SECONDS] [-b BUILD_DIR]   (defaults 5, 1800, build/fuzz)
#   fuzz/long-run.sh --report [-b BUILD_DIR]
# Build the fuzzers first: cmake --preset fuzz && cmake --build --preset fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n '8,9s/^#   /usage: /p' "$0" >&2
  exit 2
}

procs=5
seconds=1800
build=build/fuzz
report_only=0
if [ "${1:-}" = "--report" ]; then
  report_only=1
  shift
fi
while getopts "j:t:b:" opt; do
  case $opt in
    j) procs=$OPTARG ;;
    t) seconds=$OPTARG ;;
    b) build=$OPTARG ;;
    *) usage ;;
  esac
done
[ $OPTIND -gt $# ] || usage
case "$procs" in
  *:*) console_procs=${procs%%:*} bus_procs=${procs#*:} ;;
  *) console_procs=$procs bus_procs=$procs ;;
esac
case "$console_procs:$bus_procs:$seconds" in *[!0-9:]* | :* | *::* | *:) usage ;; esac
[ "$console_procs" -gt 0 ] && [ "$bus_procs" -gt 0 ] || usage

fz=$build/fuzz
logs=$fz/long-run
names=(console bus)
# The longest input of each, as the fuzz build's short runs have it (fuzz/CMakeLists.txt).
declare -A max_len=([console]=256 [bus]=640)
declare -A fork=([console]=$console_procs [bus]=$bus_procs)

# report: one line per fuzzer and the total, from the last status line of each
# log (in fork mode `#N` counts the executions of every job that has ended).
report() {
  local total=0 name line runs secs
  if [ -f "$logs/run.txt" ]; then cat "$logs/run.txt"; fi
  for name in "${names[@]}"; do
    if [ ! -f "$logs/$name.log" ]; then
      echo "$name: no log ($logs/$name.log)"
      continue
    fi
    line=$(grep -E '^#[0-9]+: cov: ' "$logs/$name.log" | tail -n 1 || true)
    if [ -z "$line" ]; then
      echo "$name: no status line yet"
      continue
    fi
    runs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$line")
    secs=$(sed -E 's/.* time: ([0-9]+)s.*/\1/' <<<"$line")
    total=$((total + runs))
    local found
    found=$(find "$fz/artifacts/$name" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'timeout-*' \
      -o -name 'leak-*' -o -name 'oom-*' \) 2>/dev/null | wc -l)
    # (The status line's own exec/s is the last job's.)
    echo "$name: $runs executions in $secs s, $((runs / (secs > 0 ? secs : 1))) per second;" \
      "$(sed -E 's/^#[0-9]+: //; s/ exec\/s [0-9]+//' <<<"$line"); inputs kept $(find "$fz/work/$name" -type f | wc -l);" \
      "artifacts $found"
  done
  echo "total: $total executions"
}

if [ $report_only = 1 ]; then
  report
  exit 0
fi

for name in "${names[@]}"; do
  if [ ! -x "$fz/kestrel-fuzz-$name" ]; then
    echo "long-run.sh: no $fz/kestrel-fuzz-$name (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
    exit 2
  fi
done
mkdir -p "$logs"
{
  echo "commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet HEAD -- 2>/dev/null || echo ' (with changes)')"
  echo "started $(date -u '+%Y-%m-%d %H:%M:%S UTC'), $seconds s, processes: console ${fork[console]}, bus ${fork[bus]}"
} >"$logs/run.txt"
pids=()
for name in "${names[@]}"; do
  mkdir -p "$fz/work/$name" "$fz/artifacts/$name"
  "$fz/kestrel-fuzz-$name" -fork="${fork[$name]}" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -max_len="${max_len[$name]}" -timeout=30 -dict="fuzz/corpus/$name.dict" \
    -artifact_prefix="$fz/artifacts/$name/" "$fz/work/$name" "fuzz/corpus/$name" >"$logs/$name.log" 2>&1 &
  pids+=($!)
done
# Ctrl-C or a kill ends both runs, not just this script.
trap 'kill "${pids[@]}" 2>/dev/null' INT TERM
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
echo "ended $(date -u '+%Y-%m-%d %H:%M:%S UTC')" >>"$logs/run.txt"
report
exit $status
