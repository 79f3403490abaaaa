#!/usr/bin/env bash
# Executions per CPU second of one libFuzzer process, the figure of the bench
# page: each fuzzer from the committed seeds into an empty scratch corpus, with
# the short runs' max_len and dictionary, -runs=N executions (console 3000, bus
# 6000, crc 300000, decode 30000) and -seed=1..S, CPU time being the process's
# user + system time. The seeds vary the mutations: one seed's luck moves a
# figure by a tenth. With -B a second build folder runs alternately with the
# first, seed by seed, so that both see the same machine.
#
# With -r DIR the cost of the inputs alone instead, the mutations' luck and
# libFuzzer's bookkeeping taken out: each input of DIR/FUZZER (a fixed corpus)
# run over and over (libFuzzer's -runs with files given: about N executions in
# all), executions per CPU second, S times per build.
#
#   fuzz/throughput.sh [-b BUILD] [-B OTHER_BUILD] [-s SEEDS] [-r DIR] [FUZZER...]
#
# Prints per fuzzer and build the minimum, median and maximum (and every
# figure). Bounded: about a second of CPU per run.
set -euo pipefail
cd "$(dirname "$0")/.."

builds=(build/fuzz)
seeds=5
replay=
while getopts "b:B:s:r:h" opt; do
  case $opt in
    b) builds[0]=$OPTARG ;;
    B) builds[1]=$OPTARG ;;
    s) seeds=$OPTARG ;;
    r) replay=$OPTARG ;;
    *) sed -n '2,18p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
fuzzers=("$@")
[ ${#fuzzers[@]} -gt 0 ] || fuzzers=(console bus decode)

runs_of() {
  case $1 in
    console) echo 3000 ;;
    bus) echo 6000 ;;
    crc) echo 300000 ;;
    decode) echo 30000 ;;
    *) echo "throughput.sh: no fuzzer $1" >&2; exit 2 ;;
  esac
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One run: prints executions per CPU second.
one() {
  local build=$1 name=$2 seed=$3 runs exe opts max_len dict=()
  runs=$(runs_of "$name")
  exe=$build/fuzz/kestrel-fuzz-$name
  opts=$exe.options
  [ -x "$exe" ] && [ -f "$opts" ] || { echo "throughput.sh: no $exe (build the fuzz preset)" >&2; exit 2; }
  max_len=$(sed -n 's/^max_len = //p' "$opts")
  [ -f "fuzz/corpus/$name.dict" ] && dict=(-dict="fuzz/corpus/$name.dict")
  local TIMEFORMAT='%U %S'
  if [ -n "$replay" ]; then
    local inputs=("$replay/$name"/*) each
    each=$(( (runs + ${#inputs[@]} - 1) / ${#inputs[@]} ))
    runs=$(( each * ${#inputs[@]} ))
    { time "$exe" -runs="$each" "${inputs[@]}" >/dev/null 2>"$scratch/log"; } 2>"$scratch/time" ||
      { echo "throughput.sh: $name failed on $replay/$name: $(tail -3 "$scratch/log")" >&2; exit 1; }
  else
    rm -rf "$scratch/corpus" && mkdir "$scratch/corpus"
    { time "$exe" -seed="$seed" -runs="$runs" -max_len="$max_len" "${dict[@]}" \
        "$scratch/corpus" "fuzz/corpus/$name" >/dev/null 2>"$scratch/log"; } 2>"$scratch/time" ||
      { echo "throughput.sh: $name failed (seed $seed): $(tail -3 "$scratch/log")" >&2; exit 1; }
  fi
  awk -v r="$runs" '{ printf "%.0f\n", r / ($1 + $2) }' "$scratch/time"
}

summary() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "min %d median %d max %d", v[1], m, v[NR] }'
}

for name in "${fuzzers[@]}"; do
  declare -a got0=() got1=()
  for seed in $(seq 1 "$seeds"); do
    got0+=("$(one "${builds[0]}" "$name" "$seed")")
    [ ${#builds[@]} -gt 1 ] && got1+=("$(one "${builds[1]}" "$name" "$seed")")
  done
  echo "$name ${builds[0]}: $(summary "${got0[@]}")  (${got0[*]})"
  [ ${#builds[@]} -gt 1 ] && echo "$name ${builds[1]}: $(summary "${got1[@]}")  (${got1[*]})"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
