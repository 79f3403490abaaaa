#!/usr/bin/env python3
"""Debian's gdb-multiarch in batch mode against kestrel-emu --gdb on the real image.

A session as a person would have it: the target waits at the reset vector,
break at Print_Menu, backtrace, flash, a write to a peripheral register (UART0
D sends a byte), a read of the system control space and refused writes, a
variable read, virtual time standing while gdb holds the target, stepi and next, then a breakpoint at
WIRE_Search_ROM that the key '4' typed by the front-end reaches, finish with
the search's result and the list it filled, the memory map, a read watchpoint
in the idle loop and a write watchpoint that the key '3' reaches, monitor
commands on the sensors, a reset that starts the firmware again, and a last
continue to the end of the run. Prints the whole transcript.

usage: gdb_session.py KESTREL_EMU KESTREL_ELF GDB
"""
import os
import re
import struct
import subprocess
import sys

from emu_process import SKIP, EmuProcess, image_bytes, load_image, sections, session_paths

COMMANDS = """\
set pagination off
set confirm off
target remote 127.0.0.1:{port}
echo @@ reset\\n
info registers pc sp
echo @@ break-menu\\n
break Print_Menu
continue
echo @@ bt\\n
bt
echo @@ flash\\n
x/16xb 0x400
echo @@ memory\\n
set var *(unsigned char *) 0x4006a007 = 0x7e
x/xw 0xe000ed00
python
try:
    gdb.execute("set var *(unsigned char *) 0x4006b000 = 1")
except gdb.error as e:
    print("refused: %s" % e)
try:
    gdb.execute("set var *(unsigned char *) 0x400 = 1")
except gdb.error as e:
    print("refused: %s" % e)
end
echo @@ variable\\n
print stream
echo @@ time-1\\n
monitor time
shell sleep 0.3
echo @@ time-2\\n
monitor time
echo @@ insns\\n
x/2i $pc
echo @@ stepi\\n
stepi
info registers pc
echo @@ next\\n
next
next
echo @@ finish-menu\\n
finish
echo @@ break-search\\n
break WIRE_Search_ROM
continue
echo @@ finish-search\\n
finish
print/d my_id_list.items
print/x my_id_list.adr64[0][0]
echo @@ info-mem\\n
info mem
watch -location my_id_list.selected
echo @@ rwatch\\n
rwatch stream
continue
echo @@ watch\\n
delete 4
continue
echo @@ monitor\\n
delete
monitor sensors
monitor unplug 2
monitor sensors
monitor plug 2
monitor temperature 1 30.5
monitor unplug 9
monitor bogus
echo @@ reset-halt\\n
monitor reset halt
flushregs
info registers pc
echo @@ end\\n
continue
"""


def main():
    paths = session_paths(sys.argv)
    if not paths:
        return SKIP
    emu_path, elf, gdb = paths
    image = load_image(elf)
    sp0, reset = struct.unpack("<II", image_bytes(image, 0, 8))

    with EmuProcess(emu_path, ["--fast", "--seconds", "6", "--keys", "43", elf]) as emu:
        script = os.path.join(emu.dir.name, "session.gdb")
        with open(script, "w") as f:
            f.write(COMMANDS.format(port=emu.port))
        try:
            run = subprocess.run([gdb, "-nx", "-batch", "-x", script, elf], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=180)
            transcript, gdb_status = run.stdout, run.returncode
        except subprocess.TimeoutExpired as e:
            transcript, gdb_status = (e.stdout or b"").decode() + "\n(gdb timed out)", None
        status = emu.wait(60)
        console, emu_err = emu.stdout(), emu.stderr()

    print("---- gdb transcript ----")
    print(transcript)
    print("---- kestrel-emu stderr ----")
    print(emu_err)
    print("---- console ----")
    print(console)

    s = sections(transcript)
    failures, checks = [], []

    def expect(ok, what):
        checks.append(what)
        if not ok:
            failures.append(what)

    def part(name):
        return s.get(name, "")

    expect(gdb_status == 0, "gdb exited with %s" % gdb_status)
    expect(status == 0, "kestrel-emu exited with %s (None: still running, killed)" % status)

    # Held at the reset vector until gdb continued it.
    m = re.search(r"^pc\s+0x([0-9a-f]+)\s+0x[0-9a-f]+ <Reset_Handler", part("reset"), re.M)
    expect(m and int(m.group(1), 16) == reset & ~1, "pc at connection is the reset vector 0x%x" % reset)
    m = re.search(r"^sp\s+0x([0-9a-f]+)", part("reset"), re.M)
    expect(m and int(m.group(1), 16) == sp0, "sp at connection is the initial stack pointer 0x%x" % sp0)
    expect(re.search(r"Breakpoint 1, Print_Menu \(\)", part("break-menu")), "stops at Print_Menu")
    expect(re.search(r"^#1 .* in main \(\)", part("bt"), re.M), "backtrace through main")

    # Flash as programmed: the flash configuration field at 0x400.
    shown = [int(b, 16) for b in re.findall(r"\b0x([0-9a-f]{2})\b", part("flash"))]
    expect(shown == list(image_bytes(image, 0x400, 16)), "x/16xb 0x400 shows the image's bytes")
    expect(re.search(r"\$1 = false", part("variable")), "print stream: false before the key 2")

    # Virtual time stands while gdb holds the target.
    t1 = re.search(r"virtual time [0-9.]+ s, cycle \d+", part("time-1"))
    t2 = re.search(r"virtual time [0-9.]+ s, cycle \d+", part("time-2"))
    expect(t1 and t2 and t1.group(0) == t2.group(0), "monitor time unchanged across a wall-clock pause")

    # stepi goes to the next instruction that x/2i showed.
    addrs = re.findall(r"^(?:=>)?\s+0x([0-9a-f]+) <", part("insns"), re.M)
    m = re.search(r"^pc\s+0x([0-9a-f]+)", part("stepi"), re.M)
    expect(len(addrs) == 2 and m and int(m.group(1), 16) == int(addrs[1], 16),
           "stepi moves pc to the next instruction")
    lines = re.findall(r"^(\d+)\s+(UART0_puts.*)$", part("next"), re.M)
    expect(len(lines) == 2 and int(lines[1][0]) == int(lines[0][0]) + 1, "next, next: two lines on")
    expect(re.search(r"main \(\) at .*main\.cpp", part("finish-menu")), "finish returns to main")

    # The key '4' typed by the front-end reaches the firmware while gdb lets it run.
    expect(re.search(r"Breakpoint 2, WIRE_Search_ROM \(list=", part("break-search")), "stops at WIRE_Search_ROM")
    fs = part("finish-search")
    expect(re.search(r"Value returned is \$\d+ = 0 ", fs), "the search returns 0")
    expect(re.search(r"\$\d+ = 3\n", fs), "the list holds the three sensors")
    expect(re.search(r"\$\d+ = 0x28\n", fs), "the first ROM code has the DS18B20 family code")
    mem = part("info-mem")
    expect(re.search(r"0x0+\s+0x0*20000\s+flash\s+blocksize 0x400", mem)
           and re.search(r"0x1ffff000\s+0x20003000\s+rw", mem), "info mem: flash and SRAM from the memory map")
    memory = part("memory")
    expect("~" in console, "set var on UART0 D sends the byte")
    expect(re.search(r"0xe000ed00:\s+0x410cc600", memory), "the system control space reads (CPUID)")
    expect(re.search(r"refused: Cannot access memory at address 0x4006b000", memory)
           and re.search(r"refused: Writing to flash memory forbidden", memory),
           "a write to an unmodelled peripheral or to flash is refused")
    expect(re.search(r"Hardware read watchpoint \d+: stream\s+Value = false", part("rwatch")),
           "rwatch stream stops in the idle loop")
    expect(re.search(r"Hardware watchpoint \d+: -location my_id_list.selected\s+Old value = 0 .*\s+New value = 1 ", part("watch")),
           "watch: the key 3 selects the second sensor")
    mon = part("monitor")
    expect(re.search(r"^\s*2 .*plugged in$", mon, re.M) and re.search(r"sensor 2 \(28[0-9A-F]{14}[^)]*\) unplugged", mon)
           and re.search(r"^\s*2 .*unplugged$", mon, re.M), "monitor unplug 2: the sensor leaves the line")
    expect(re.search(r"sensor 2 \(28[0-9A-F]{14}[^)]*\) plugged in", mon) and re.search(r"sensor 1 measures 30.50 C", mon),
           "monitor plug 2, monitor temperature 1 30.5")
    expect(re.search(r"monitor unplug: no sensor 9", mon) and re.search(r"unknown monitor command 'bogus'", mon),
           "bad monitor commands say why")
    expect(re.search(r"^pc\s+0x([0-9a-f]+)\s+0x[0-9a-f]+ <Reset_Handler", part("reset-halt"), re.M),
           "monitor reset halt (then flushregs): pc at the reset vector")
    expect(re.search(r"exited normally", part("end")), "the last continue runs to the end of the run")
    expect(console.count("MENU rizeni") == 2, "the reset printed the menu a second time")
    expect("Hotovo" in console and len(re.findall(r"^\d : 28[0-9a-f]+\r?$", console, re.M)) == 3,
           "the console shows the search and three sensors")

    for f in failures:
        print("FAILED: " + f)
    print("gdb session: %d of %d checks held" % (len(checks) - len(failures), len(checks)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
