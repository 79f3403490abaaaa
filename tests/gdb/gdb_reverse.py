#!/usr/bin/env python3
"""Reverse execution under Debian's gdb-multiarch against kestrel-emu --gdb.

One session on the real image with the keys 4 (a search) and 1 (a reading):
a write from gdb into RAM, stepi through the start of a bus slot (WIRE_Write_bit
driving the line low), then reverse-stepi back over it, where each state
(registers, cycle, the pin's GPIO registers, gdb's write, made again by the run
again) must be the one the forward steps saw at the same instruction;
reverse-finish out of Print_Tempr to its call in main, one BL's 3 cycles
before its entry; reverse-continue to the watchpoint on the list's item count
(the store that wrote it, Old and New values) and again to the one before; a
reverse-continue to a breakpoint; and a last continue to the end, whose console,
bus trace (--trace), readings log (--log) and waveforms (--vcd, a window from
before the search to before the reading, which the runs again go back into)
must be byte for byte those of a run without gdb: what the runs again make a
second time is written once.

usage: gdb_reverse.py KESTREL_EMU KESTREL_ELF GDB
"""
import os
import re
import subprocess
import sys
import tempfile

from emu_process import SKIP, Checks, EmuProcess, cycle, file_bytes, registers, run_gdb, sections, session_paths

ARGS = ["--fast", "--seconds", "5", "--keys", "41"]
STEPS = 6  # WIRE_Write_bit: push, movs, ldr, ldr, orrs, str PDDR (the line goes low)

STATE = """\
info registers
x/2xw 0x400ff0d0
x/xw 0x20002000
monitor time
"""


def script():
    s = ["set pagination off", "set confirm off", "target remote 127.0.0.1:{port}",
         "break WIRE_Write_bit", "continue", "delete",
         # A write from gdb (in RAM nothing uses) that a run again makes again.
         "set var *(unsigned int *) 0x20002000 = 0x1234abcd", "echo @@ f0\\n", STATE]
    for i in range(1, STEPS + 1):
        s += ["stepi", "echo @@ f%d\\n" % i, STATE]
    for i in range(STEPS - 1, -1, -1):
        s += ["reverse-stepi", "echo @@ r%d\\n" % i, STATE]
    s += ["break Print_Tempr", "continue", "delete", "echo @@ tempr\\n", "monitor time",
          "stepi", "stepi", "reverse-finish", "echo @@ reverse-finish\\n", "bt 1", "x/i $pc", "monitor time",
          "watch -location my_id_list.items", "echo @@ rwatch-1\\n", "reverse-continue", "bt 2", "x/i $pc",
          "monitor time", "echo @@ rwatch-2\\n", "reverse-continue", "bt 2", "x/i $pc",
          "delete", "break WIRE_Search_ROM", "echo @@ rbreak\\n", "reverse-continue", "bt 2", "monitor time",
          "delete", "echo @@ history\\n", "monitor history", "echo @@ end\\n", "continue"]
    return "\n".join(s) + "\n"


def state(text):
    regs = registers(text)
    gpio = re.search(r"0x400ff0d0:\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)", text)
    mem = re.search(r"0x20002000:\s+(0x[0-9a-f]+)", text)
    cycle = re.search(r"virtual time ([0-9.]+) s, cycle (\d+),", text)
    return regs, gpio and gpio.groups(), cycle and cycle.groups(), mem and mem.group(1)


def main():
    paths = session_paths(sys.argv)
    if not paths:
        return SKIP
    emu_path, elf, gdb = paths
    tmp = tempfile.TemporaryDirectory(prefix="kestrel-reverse-")
    files = {run: [os.path.join(tmp.name, run + ext) for ext in (".trace", ".csv", ".vcd")] for run in ("gdb", "plain")}

    def outputs(run):
        return ["--trace=" + files[run][0], "--log=" + files[run][1], "--vcd=" + files[run][2], "--vcd-from", "0.2s", "--vcd-to", "0.45s"]

    with EmuProcess(emu_path, ARGS + outputs("gdb") + [elf]) as emu:
        out, _gdb_status = run_gdb(gdb, elf, emu, script())
        status = emu.wait(60)
        console, err = emu.stdout(), emu.stderr()
    plain = subprocess.run([emu_path, "--quiet"] + ARGS + outputs("plain") + [elf], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120).stdout.decode("latin-1")
    trace, log, vcd = (file_bytes(f) for f in files["gdb"])
    plain_trace, plain_log, plain_vcd = (file_bytes(f) for f in files["plain"])
    tmp.cleanup()
    print(out)
    print("---- kestrel-emu stderr ----\n" + err)
    s = sections(out)
    checks = Checks("gdb reverse")
    expect = checks.expect

    expect(status == 0, "kestrel-emu ended with 0 (%s)" % status)
    forward = [state(s.get("f%d" % i, "")) for i in range(STEPS + 1)]
    expect(all(f[0] and f[1] and f[2] for f in forward), "the forward steps show registers, GPIO and time")
    expect(all(f[3] == "0x1234abcd" for f in forward), "gdb's write is in RAM")
    expect(forward[0][1] != forward[STEPS][1], "the steps drive the line low (PDDR changes)")
    for i in range(STEPS - 1, -1, -1):
        back = state(s.get("r%d" % i, ""))
        expect(back == forward[i], "reverse-stepi to step %d: registers, GPIO, gdb's write, time and cycle as forward" % i)

    entry, rf = cycle(s.get("tempr", "")), s.get("reverse-finish", "")
    expect(re.search(r"^#0\s+0x[0-9a-f]+ in main \(", rf, re.M), "reverse-finish: back in main")
    expect(re.search(r"=> 0x[0-9a-f]+ <main\(\)\+\d+>:\s+bl\s+0x[0-9a-f]+ <_Z11Print_Tempr", rf),
           "reverse-finish: at the BL that called Print_Tempr")
    expect(entry is not None and cycle(rf) == entry - 3, "reverse-finish: 3 cycles (the BL) before the entry")

    w1, w2 = s.get("rwatch-1", ""), s.get("rwatch-2", "")
    for name, part, old, new in (("rwatch-1", w1, 3, 2), ("rwatch-2", w2, 2, 1)):
        expect(re.search(r"Old value = %d .*\s+New value = %d " % (old, new), part),
               "%s: the count goes back from %d to %d" % (name, old, new))
        expect(re.search(r"^#0\s+0x[0-9a-f]+ in Add_Address \(", part, re.M)
               and re.search(r"^#1\s+0x[0-9a-f]+ in WIRE_Search_ROM \(", part, re.M),
               "%s: in Add_Address, called from WIRE_Search_ROM" % name)
        expect(re.search(r"=> 0x[0-9a-f]+ <[^>]+>:\s+strb\s+r\d, \[r\d, #1\]", part),
               "%s: at the store that wrote it, not yet run" % name)
    expect(cycle(w1) is not None and entry is not None and cycle(w1) < entry, "rwatch-1: before the reading")
    rb = s.get("rbreak", "")
    expect(re.search(r"Breakpoint \d+, WIRE_Search_ROM \(", rb) and re.search(r"^#1 .* in main \(", rb, re.M),
           "reverse-continue to the breakpoint at WIRE_Search_ROM")
    expect(re.search(r"^\d+ checkpoints, from 0\.\d+ s \(cycle \d+\) to ", s.get("history", ""), re.M),
           "monitor history: the checkpoints and how far back")
    expect(re.search(r"exited normally", s.get("end", "")), "the last continue runs to the end")
    expect(console == plain and "Hotovo" in console, "the console is the one of a run without gdb, byte for byte")
    expect(trace == plain_trace and b"SEARCH ROM" in trace, "the bus trace is the one of a run without gdb, byte for byte")
    expect(log == plain_log and log.count(b"\n") >= 2, "the readings log is the one of a run without gdb, byte for byte")
    expect(vcd == plain_vcd and b"$enddefinitions" in vcd, "the waveforms are those of a run without gdb, byte for byte")

    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
