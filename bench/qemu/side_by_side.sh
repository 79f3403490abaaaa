#!/bin/sh
# QEMU's TCG on the image's own delay code, beside the emulator's repeated
# mode, all in CPU time (user + system) of the process: the bench page's "QEMU
# side by side" figures. Not part of the tests.
#   bench/qemu/side_by_side.sh build/target/kestrel.elf build/host/tools/kestrel-emu [runs]
# Needs qemu-arm (Debian's qemu-user), qemu-system-arm and arm-none-eabi-gcc.
# QEMU runs the code twice: as a Cortex-M0 (qemu-system-arm -M microbit, the
# core the image is for) and as Thumb code of an A-profile core in a Linux
# program (qemu-arm), where a return stays in QEMU's translated code.
set -eu
elf=$1
emu=$2
runs=${3:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
here=$(cd "$(dirname "$0")" && pwd)

# The delay code's bytes, as linked into the image.
addr() { arm-none-eabi-nm "$elf" | awk -v s="$1" '$3 == s { print $1 }'; }
w1=$(addr _Z7Wait1usv)
w100=$(addr _Z9Wait100usv)
getval=$(addr _Z11WIRE_GetValv)
ramfunc=$(arm-none-eabi-objdump -h "$elf" | awk '$2 == ".ramfunc" { print $4 }')
arm-none-eabi-objcopy -O binary -j .ramfunc "$elf" "$work/ramfunc.bin"
skip=$((0x$w1 - 0x$ramfunc))
len=$((0x$getval - 0x$w1))
dd if="$work/ramfunc.bin" of="$work/delay.bin" bs=1 skip="$skip" count="$len" status=none
offset=$((0x$w100 - 0x$w1))

# One pass: BL, then PUSH, 100 x (BL, 43 NOPs, BX LR), POP; SUBS and BNE.
per_iteration=$((1 + 1 + 100 * 45 + 1 + 2))
iterations=400000
build() {  # iterations output [CORTEX_M]
    if [ $# -gt 2 ]; then
        set -- "$1" "$2" -DCORTEX_M -Wl,--section-start=.vectors=0 -Wl,-Ttext=0x100
    else
        set -- "$1" "$2" -Wl,-Ttext=0x10000
    fi
    n=$1
    out=$2
    shift 2
    arm-none-eabi-gcc -mcpu=cortex-m0plus -mthumb -nostdlib -nostartfiles -static -Wl,--no-warn-rwx-segments \
        -DITERATIONS="$n" -DDELAY_BIN="\"$work/delay.bin\"" -DWAIT100US_OFFSET="$offset" "$@" \
        "$here/delay_harness.S" -o "$out"
}
build "$iterations" "$work/long"
build 1 "$work/short"
build "$iterations" "$work/long-m" m
build 1 "$work/short-m" m
qsys="qemu-system-arm -M microbit -display none -monitor none -serial none -semihosting -kernel"

cpu() {  # CPU seconds (user + system) of one run of "$@"
    /usr/bin/time -f '%U %S' -o "$work/t" "$@" >/dev/null 2>&1
    awk '{ printf "%.3f\n", $1 + $2 }' "$work/t"
}
echo "qemu: $(qemu-arm --version | head -1); $(qemu-system-arm --version | head -1)"
echo "instructions per run: $((iterations * per_iteration)) (less the start-up run)"
for i in $(seq "$runs"); do
    mlong=$(cpu $qsys "$work/long-m")
    mshort=$(cpu $qsys "$work/short-m")
    long=$(cpu qemu-arm "$work/long")
    short=$(cpu qemu-arm "$work/short")
    rep=$(cpu "$emu" "$elf" --fast --sensors 5 --keys '4{1s}6{1s}2' --seconds 300 -q)
    awk -v ml="$mlong" -v ms="$mshort" -v l="$long" -v s="$short" -v n="$((iterations * per_iteration))" \
        -v r="$rep" 'BEGIN {
        m = n / (ml - ms) / 1e9
        q = n / (l - s) / 1e9
        # 300 virtual s of 48 MHz cycles at 0.94 instructions a cycle (the delay code: 45 in 48).
        e = 300 * 48e6 * 0.94 / r / 1e9
        printf "qemu cortex-m0 %.2f G instr/s (%.3f s - %.3f s), qemu-arm %.2f G instr/s (%.3f s - %.3f s); ", m, ml, ms, q, l, s
        printf "emulator, repeated mode %.2f G instr/s (%.3f s, %.0fx): %.1fx and %.1fx\n", e, r, 300 / r, e / m, e / q
    }'
done
