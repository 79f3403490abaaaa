#!/usr/bin/env bash
# How fast the fuzzers find the faults of docs/reliability.md's table, planted
# one at a time in the firmware of a copy of this tree (its tracked files as
# they are now, changes included): each fuzzer of the fuzz preset, built in
# the copy, from the committed corpus into an empty scratch corpus with the
# short runs' max_len and dictionary, -seed=1..S, at most T seconds. Prints per
# fault and seed the CPU seconds (user + system) until the finding and its
# message, or "not found". With -x the corpus's seeds only (seed-*), without
# the regression inputs that find most of these faults as they are loaded: a
# measure of the search itself. With -r REV the tree of commit REV instead of
# the working tree (a build before and after a change).
#
#   fuzz/planted.sh [-w WORK] [-r REV] [-s SEEDS] [-t SECONDS] [-j JOBS] [-x] [FAULT...]
#
# WORK (default /tmp/kestrel-planted) keeps the copy and its build between
# calls, so a second call rebuilds only what changed. FAULT names a row of
# the table below (default: all). Extra libFuzzer flags: KESTREL_FUZZ_FLAGS.
set -euo pipefail
cd "$(dirname "$0")/.."

work=/tmp/kestrel-planted
seeds=3
seconds=60
jobs=4
seeds_only=false
rev=
while getopts "w:r:s:t:j:xh" opt; do
  case $opt in
    w) work=$OPTARG ;;
    s) seeds=$OPTARG ;;
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    x) seeds_only=true ;;
    r) rev=$OPTARG ;;
    *) sed -n '2,17p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

# name|fuzzer|file|perl substitution (must change the file)
faults=(
  "reading-high|console|Sources/main.cpp|s{\(double\)teplota / 100\.0}{(double)(teplota + 1) / 100.0}"
  "add-past-row|bus|Sources/sensbus.cpp|s{(memcpy\(list->adr64\[list->possition\], newAddr, 8\);)}{\$1 if (list->possition == list->maxItems - 1u) *(&list->adr64[list->possition][0] + 8) = 0;}"
  "config-unchecked|bus|Sources/sensbus.cpp|s{\(scratchpad\[DS18B20_SCRATCHPAD_CONFIG\] & DS18B20_CONFIG_FIXED_MASK\) != DS18B20_CONFIG_FIXED}{false}"
  "crc-over-eight|bus|Sources/sensbus.cpp|s{WIRE_Check_CRC\(scratchpad, DS18B20_SCRATCHPAD_SIZE\)}{WIRE_Check_CRC(scratchpad, 8)}"
  "raw-max-2001|decode|Sources/sensbus.h|s{DS18B20_RAW_MAX = 2000;}{DS18B20_RAW_MAX = 2001;}"
)
wanted=("$@")

src=$work/src
mkdir -p "$src"
# The tree's tracked files as they are now (or at REV); the build folder is
# kept, and a file is copied only where it differs, so that its new time
# rebuilds what depends on it.
incoming=$work/incoming
rm -rf "$incoming" && mkdir -p "$incoming"
if [ -n "$rev" ]; then
  git archive "$rev" | tar -xf - -C "$incoming"
else
  git ls-files -z --cached --others --exclude-standard | tar --null -T - --ignore-failed-read -cf - 2>/dev/null |
    tar -xf - -C "$incoming"
fi
(cd "$incoming" && find . -type f -print0) | while IFS= read -r -d '' f; do
  if ! cmp -s "$incoming/$f" "$src/$f"; then
    mkdir -p "$(dirname "$src/$f")" && cp "$incoming/$f" "$src/$f"
  fi
done
# (A file restored after a planted fault is newer than its object: rebuilt.)
if [ ! -f "$src/build/fuzz/build.ninja" ]; then
  (cd "$src" && cmake --preset fuzz >/dev/null)
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for row in "${faults[@]}"; do
  IFS='|' read -r name fuzzer file subst <<<"$row"
  if [ ${#wanted[@]} -gt 0 ] && [[ " ${wanted[*]} " != *" $name "* ]]; then continue; fi
  [ -f "$src/$file.unplanted" ] || cp "$src/$file" "$src/$file.unplanted"
  cp "$src/$file.unplanted" "$src/$file"
  perl -0pi -e "$subst" "$src/$file"
  if cmp -s "$src/$file.unplanted" "$src/$file"; then
    echo "planted.sh: fault $name no longer applies to $file" >&2
    exit 1
  fi
  (cd "$src" && nice cmake --build build/fuzz -j "$jobs" --target "kestrel-fuzz-$fuzzer" >"$scratch/build.log") ||
    { tail -20 "$scratch/build.log" >&2; exit 1; }
  exe=$src/build/fuzz/fuzz/kestrel-fuzz-$fuzzer
  max_len=$(sed -n 's/^max_len = //p' "$exe.options")
  dict=()
  [ -f "fuzz/corpus/$fuzzer.dict" ] && dict=(-dict="fuzz/corpus/$fuzzer.dict")
  from=fuzz/corpus/$fuzzer
  if $seeds_only; then
    rm -rf "$scratch/seeds" && mkdir "$scratch/seeds" && cp "$from"/seed-* "$scratch/seeds/"
    from=$scratch/seeds
  fi
  found=()
  for seed in $(seq 1 "$seeds"); do
    rm -rf "$scratch/corpus" "$scratch/artifacts" && mkdir "$scratch/corpus" "$scratch/artifacts"
    TIMEFORMAT='%U %S'
    # shellcheck disable=SC2086
    { time "$exe" -seed="$seed" -max_total_time="$seconds" -max_len="$max_len" "${dict[@]}" \
        -artifact_prefix="$scratch/artifacts/" ${KESTREL_FUZZ_FLAGS:-} "$scratch/corpus" "$from" \
        >/dev/null 2>"$scratch/log"; } 2>"$scratch/time" || true
    cpu=$(awk '{ printf "%.2f", $1 + $2 }' "$scratch/time")
    if ls "$scratch/artifacts"/* >/dev/null 2>&1; then
      why=$(grep -m1 -E "^kestrel .* fuzzer: |ERROR: AddressSanitizer: [a-z-]+|runtime error" "$scratch/log" |
        sed -E 's/^==[0-9]+==//' | cut -c1-110)
      echo "$name $fuzzer seed $seed: found after $cpu s CPU: $why"
      found+=("$cpu")
    else
      echo "$name $fuzzer seed $seed: not found in $seconds s ($cpu s CPU)"
    fi
  done
  printf '%s\n' "${found[@]}" | sort -n | awk -v n="$name" -v s="$seeds" '{ v[NR] = $1 } END {
    if (NR == 0) { printf "%s: found with none of %d seeds\n", n, s; exit }
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s: found with %d of %d seeds, CPU s min %.2f median %.2f max %.2f\n", n, NR, s, v[1], m, v[NR] }'
  cp "$src/$file.unplanted" "$src/$file" && rm "$src/$file.unplanted"
done
