#!/usr/bin/env bash
# Builds the fuzzers with .clusterfuzzlite/build.sh as the continuous-fuzzing
# services do (their environment: clang, their sanitizer flags, the engine
# from LIB_FUZZING_ENGINE, a fresh $OUT), then runs every fuzzer found in $OUT
# the way they do: from its unzipped seed corpus with its .options and .dict.
#   fuzz/check-service-build.sh SCRATCH_DIR SECONDS [address|coverage [NAME...]]
# address: ASan and UBSan, each fuzzer for SECONDS; coverage: the source-based
# coverage build (through the image's `compile`), each fuzzer over its seeds
# once, each leaving a profile that covers the firmware.
# NAMEs: fuzzers that must be in $OUT (kestrel-fuzz-NAME).
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { echo "usage: $0 SCRATCH_DIR SECONDS [address|coverage]" >&2; exit 2; }
scratch=$1 seconds=$2 sanitizer=${3:-address}
shift $(($# < 3 ? $# : 3))

export CC=${KESTREL_CLANG:-clang-14} CXX=${KESTREL_CLANGXX:-clang++-14} SANITIZER=$sanitizer
# The LLVM tools of the same version as the compiler (clang-14: llvm-profdata-14).
suffix=$(basename "$CC" | sed -n 's/^clang//p')
profdata=llvm-profdata$suffix cov=llvm-cov$suffix
case $sanitizer in
  address)
    # The services' ASan and UBSan flags together, and libFuzzer.
    ubsan=array-bounds,bool,builtin,enum,float-divide-by-zero,function,integer-divide-by-zero,null,object-size,return,returns-nonnull-attribute,shift,signed-integer-overflow,unreachable,vla-bound,vptr
    flags="-O1 -fno-omit-frame-pointer -gline-tables-only -fsanitize=address -fsanitize-address-use-after-scope"
    flags="$flags -fsanitize=$ubsan -fno-sanitize-recover=$ubsan -fsanitize=fuzzer-no-link"
    export CFLAGS=$flags CXXFLAGS=$flags LIB_FUZZING_ENGINE=-fsanitize=fuzzer
    build=(.clusterfuzzlite/build.sh) ;;
  coverage)
    # Through the image's `compile`, which sets the coverage flags itself.
    unset CFLAGS CXXFLAGS LIB_FUZZING_ENGINE
    export SRC=$PWD/.clusterfuzzlite
    build=(.clusterfuzzlite/compile) ;;
  *) echo "$0: sanitizer '$sanitizer' is not address or coverage" >&2; exit 2 ;;
esac
# The build folder is kept (the next run is incremental); $OUT starts empty.
export WORK=$scratch/work OUT=$scratch/out
rm -rf "$OUT" "$scratch/run"
mkdir -p "$WORK" "$OUT" "$scratch/run"
"${build[@]}" >"$scratch/build.log" 2>&1 || { tail -n 60 "$scratch/build.log"; echo "build.sh failed" >&2; exit 1; }

fail() { echo "check-service-build: $*" >&2; exit 1; }
# The runner image has the C and C++ runtimes and nothing of the project's.
allowed='^(linux-vdso|libstdc\+\+|libm|libgcc_s|libc|libdl|libpthread|librt|ld-linux-x86-64)\.so'
for name in "$@"; do
  [ -x "$OUT/kestrel-fuzz-$name" ] || fail "build.sh left no kestrel-fuzz-$name in $OUT"
done
count=0
for zip in "$OUT"/*_seed_corpus.zip; do
  [ -e "$zip" ] || fail "no seed corpus in $OUT"
  fuzzer=${zip%_seed_corpus.zip}
  name=$(basename "$fuzzer")
  [ -x "$fuzzer" ] || fail "$name: a seed corpus but no fuzzer"
  [ -f "$fuzzer.options" ] || fail "$name: no $name.options"
  libs=$(ldd "$fuzzer" | awk '{print $1}' | sed 's|.*/||' | grep -Ev "$allowed" || true)
  [ -z "$libs" ] || fail "$name needs libraries the runner image lacks: $libs"
  # The service's flags reached the build (CMake did not drop them).
  if [ "$sanitizer" = address ]; then
    nm "$fuzzer" >"$scratch/run/$name.symbols"
    for hook in __asan_init __ubsan_handle_ __sanitizer_cov_; do
      grep -q "$hook" "$scratch/run/$name.symbols" || fail "$name has no $hook: the service's flags did not reach the build"
    done
  fi
  # The options as the service passes them: key = value under [libfuzzer].
  args=()
  while IFS='=' read -r key value; do
    key=$(echo "$key" | tr -d ' ') value=$(echo "$value" | tr -d ' ')
    [ -n "$key" ] && [ "${key#[}" = "$key" ] && args+=("-$key=$value")
  done <"$fuzzer.options"
  [ -f "$fuzzer.dict" ] && args+=("-dict=$fuzzer.dict")
  corpus=$scratch/run/$name
  mkdir -p "$corpus" "$scratch/run/artifacts"
  unzip -q "$zip" -d "$corpus"
  [ -n "$(ls -A "$corpus")" ] || fail "$name: empty seed corpus"
  log=$scratch/run/$name.log
  count=$((count + 1))
  if [ "$sanitizer" = coverage ]; then
    LLVM_PROFILE_FILE="$scratch/run/$name.profraw" "$fuzzer" "${args[@]}" -runs=0 "$corpus" >"$log" 2>&1 ||
      { tail -n 40 "$log"; fail "$name failed over its seeds"; }
    [ -s "$scratch/run/$name.profraw" ] || fail "$name left no coverage profile"
    # As the service's report reads it: lines of the firmware's sources reached.
    "$profdata" merge -sparse "$scratch/run/$name.profraw" -o "$scratch/run/$name.profdata"
    lines=$("$cov" report "$fuzzer" -instr-profile="$scratch/run/$name.profdata" Sources/*.cpp |
      awk '$1 == "TOTAL" { print $(NF-3) }')
    [ -n "$lines" ] && [ "$lines" != "0.00%" ] && [ "$lines" != "-" ] || fail "$name: no line of Sources/ covered"
    echo "$name: $lines of the lines of Sources/ covered by the seeds" >>"$log"
  else
    "$fuzzer" "${args[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$scratch/run/artifacts/" "$corpus" >"$log" 2>&1 ||
      { tail -n 40 "$log"; fail "$name failed (log $log)"; }
  fi
  if [ "$sanitizer" = coverage ]; then tail -n 1 "$log"; continue; fi
  echo "$name: $(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo '-') executions, options ${args[*]}"
done
echo "check-service-build: $count fuzzers built and run ($sanitizer)"
