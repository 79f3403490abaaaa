#!/usr/bin/env bash
# Line and branch coverage of the firmware's sources (Sources/*.cpp) reached by
# each fuzzer's corpus: the committed seeds and a working corpus (by default
# the fuzz build's, build/fuzz/fuzz/work/<name>) when there is one.
#   fuzz/coverage.sh [BUILD_DIR [WORK_DIR]]   (defaults build/fuzz-coverage, build/fuzz/fuzz/work)
# KESTREL_JOBS caps the build's parallelism on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz-coverage}
work=${2:-build/fuzz/fuzz/work}
flags="-fsanitize=fuzzer-no-link -fprofile-instr-generate -fcoverage-mapping"
flags="$flags -fsanitize-coverage-ignorelist=$PWD/fuzz/sancov-ignore.txt -fsanitize-ignorelist=$PWD/fuzz/sanitize-ignore.txt"
cmake --preset fuzz -B "$build" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" -j "${KESTREL_JOBS:-$(nproc)}" --target kestrel-fuzz-console kestrel-fuzz-bus kestrel-fuzz-crc kestrel-fuzz-decode
for t in console bus crc decode; do
    corpora=(fuzz/corpus/$t)
    [ -d "$work/$t" ] && corpora+=("$work/$t")
    rm -f "$build/$t.profraw"
    LLVM_PROFILE_FILE="$build/$t.profraw" "$build/fuzz/kestrel-fuzz-$t" -runs=0 "${corpora[@]}" 2>/dev/null
    llvm-profdata-14 merge -sparse "$build/$t.profraw" -o "$build/$t.profdata"
    echo "== $t fuzzer, corpus: ${corpora[*]}"
    llvm-cov-14 report "$build/fuzz/kestrel-fuzz-$t" -instr-profile="$build/$t.profdata" Sources/*.cpp
done
