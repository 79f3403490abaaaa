#!/usr/bin/env bash
# Builds the firmware image and runs it on the emulated board with three virtual
# sensors; the console is this terminal (Ctrl-C or Ctrl-] quits). Extra
# arguments go to the emulator after the image (try --help; --gdb 3333 to debug).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
cmake --preset target >/dev/null
cmake --build --preset target -j "$jobs" >/dev/null
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs" --target kestrel-emu >/dev/null
exec build/host/tools/kestrel-emu build/target/kestrel.elf "$@"
