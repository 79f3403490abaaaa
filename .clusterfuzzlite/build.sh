#!/bin/bash -eu
# The fuzzers as the continuous-fuzzing services build them (ClusterFuzzLite,
# OSS-Fuzz): compiler, flags and engine come from the environment, every
# fuzzer goes into $OUT with its seed corpus (<fuzzer>_seed_corpus.zip), its
# options (<fuzzer>.options: max_len, timeout) and its dictionary where it has
# one (<fuzzer>.dict).
#
#   CC CXX CFLAGS CXXFLAGS   the compilers and the service's flags (sanitizers,
#                            -fsanitize=fuzzer-no-link or coverage)
#   LIB_FUZZING_ENGINE       what links a fuzzer with its engine (-fsanitize=fuzzer
#                            or a library)
#   OUT                      where the fuzzers go
#   SANITIZER                address, undefined, memory, coverage, ... (the
#                            flags carry it; coverage leaves the ignorelists out)
#   WORK                     scratch space for the build (default: a folder in /tmp)
#
# Run from the source tree (the image's WORKDIR). The fuzz preset builds the
# same programs for local runs; this leaves the flags to the service.
src=$PWD
if [ ! -f "$src/fuzz/CMakeLists.txt" ]; then
  echo "build.sh: run it from the kestrel source tree (no fuzz/CMakeLists.txt in $src)" >&2
  exit 2
fi
: "${CC:?}" "${CXX:?}" "${LIB_FUZZING_ENGINE:?}" "${OUT:?}"
CFLAGS=${CFLAGS:-}
CXXFLAGS=${CXXFLAGS:-}
SANITIZER=${SANITIZER:-address}
build=${WORK:-/tmp}/kestrel-build-$SANITIZER
mkdir -p "$OUT" "$build"

# The project's own choice of what the coverage feedback and the sanitizers
# leave out (fuzz/*-ignore.txt); a coverage build has neither to apply them to.
extra=
if [ "$SANITIZER" != coverage ]; then
  extra="-fsanitize-coverage-ignorelist=$src/fuzz/sancov-ignore.txt -fsanitize-ignorelist=$src/fuzz/sanitize-ignore.txt"
fi

# No build type: the service's optimisation and debug flags are the ones that
# count. No -Werror: the service's compiler may be newer than the project's and
# warn of more; a warning must not stop the daily fuzzing (the test command
# keeps warnings errors). The fuzzers link Boost.Context statically: the
# service runs them in an image that has none of the project's libraries.
cmake -G Ninja -S "$src" -B "$build" \
  -DCMAKE_BUILD_TYPE= \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="$CFLAGS $extra" -DCMAKE_CXX_FLAGS="$CXXFLAGS $extra" \
  -DKESTREL_DIRS="sim/onewire;sim/board;sim/host;fuzz" -DKESTREL_TEST_DIRS= \
  -DKESTREL_FUZZERS=ON -DKESTREL_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" \
  -DKESTREL_WERROR=OFF -DBoost_USE_STATIC_LIBS=ON
fuzzers=(console bus crc decode)
targets=()
for name in "${fuzzers[@]}"; do targets+=("kestrel-fuzz-$name"); done
cmake --build "$build" -j "${KESTREL_JOBS:-$(nproc)}" --target "${targets[@]}"

for name in "${fuzzers[@]}"; do
  fuzzer=kestrel-fuzz-$name
  cp "$build/fuzz/$fuzzer" "$build/fuzz/$fuzzer.options" "$OUT/"
  if [ -f "$src/fuzz/corpus/$name.dict" ]; then cp "$src/fuzz/corpus/$name.dict" "$OUT/$fuzzer.dict"; fi
  rm -f "$OUT/${fuzzer}_seed_corpus.zip"
  (cd "$src/fuzz/corpus/$name" && zip -q -X "$OUT/${fuzzer}_seed_corpus.zip" ./*)
done
