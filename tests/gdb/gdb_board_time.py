#!/usr/bin/env python3
"""What gdb reads from a peripheral at a stop, under Debian's gdb-multiarch
against kestrel-emu --gdb: the register as it is at the core's cycle, the same
at a stop reached forward and at one reached by a run again, and reading it
changes nothing of the run.

A table of two sessions with the keys 4 (a search) and 1 (a reading), one
whose bus nobody records and one with --trace, --log, --vcd and the timing
table. Each stops at every entry of WIRE_Read_bit during the search, reads
GPIOD PDIR (the line) and UART0 S1, steps twice and goes back over the same
stops with reverse-stepi and reverse-continue, reading them again. Between two
slots nobody holds the line, so PDIR shows it high at every entry: a board
that lagged the core would still show the last slot's sensor holding it low,
since unrecorded, its letting go is marked by no event. The run then goes on
to its end, and its console, cycle count and (recorded) bus trace, readings
log, waveforms and timing table must be those of a run without gdb.

usage: gdb_board_time.py KESTREL_EMU KESTREL_ELF GDB
"""
import re
import subprocess
import sys
import tempfile

from emu_process import SKIP, Checks, EmuProcess, file_bytes, run_gdb, sections, session_paths

ARGS = ["--fast", "--seconds", "3", "--keys", "41"]
STOPS = 30  # entries of WIRE_Read_bit, all in the search
PDIR, S1 = 0x400FF0D0, 0x4006A004
STATE = "x/xw 0x%x\nx/xb 0x%x\nmonitor time\n" % (PDIR, S1)


def script():
    s = ["set pagination off", "set confirm off", "target remote 127.0.0.1:{port}", "break WIRE_Read_bit"]
    for i in range(STOPS):
        s += ["continue", "echo @@ f%d\\n" % i, STATE]
    # Two steps into the last slot and back: stops made by stepping, and by a run again to the cycle before.
    for k in range(1, 3):
        s += ["stepi", "echo @@ s%d\\n" % k, STATE]
    for k in range(1, -1, -1):
        s += ["reverse-stepi", "echo @@ b%d\\n" % k, STATE]
    for i in range(STOPS - 2, -1, -1):
        s += ["reverse-continue", "echo @@ r%d\\n" % i, STATE]
    return "\n".join(s + ["delete", "echo @@ end\\n", "continue"]) + "\n"


def state(text):
    """(cycle, PDIR, S1) that a stop's reads printed, or None."""
    pdir = re.search(r"0x%x[^:]*:\s+(0x[0-9a-f]+)" % PDIR, text)
    s1 = re.search(r"0x%x[^:]*:\s+(0x[0-9a-f]+)" % S1, text)
    cyc = re.search(r"cycle (\d+),", text)
    if not (pdir and s1 and cyc):
        return None
    return int(cyc.group(1)), int(pdir.group(1), 16), int(s1.group(1), 16)


def report(stderr):
    """The cycle count of the end-of-run report and the timing table."""
    cycles = re.search(r"^run: [0-9.]+ s virtual, (\d+) cycles", stderr, re.M)
    table = re.search(r"^slot +quantity.*?^\(all figures[^\n]*", stderr, re.M | re.S)
    return cycles and cycles.group(1), table and table.group(0)


def session(emu_path, elf, gdb, args):
    """gdb's transcript, the emulator's exit status, console and stderr."""
    with EmuProcess(emu_path, args + [elf]) as emu:
        out, _ = run_gdb(gdb, elf, emu, script())
        status = emu.wait(60)
        return out, status, emu.stdout(), emu.stderr()


def check_reads(expect, name, out):
    s = sections(out)
    forward = [state(s.get("f%d" % i, "")) for i in range(STOPS)]
    back = {i: state(s.get("r%d" % i, "")) for i in range(STOPS - 1)}
    steps = [state(s.get("s%d" % k, "")) for k in (1, 2)]
    steps_back = [state(s.get("b%d" % k, "")) for k in (0, 1)]
    expect(all(forward) and all(back.values()) and all(steps) and all(steps_back),
           "%s: every stop shows PDIR, S1 and the cycle" % name)
    entries = forward + list(back.values())
    if all(entries):
        expect(all(f[1] & 1 for f in entries), "%s: the line is high at every entry of WIRE_Read_bit, forward "
               "and back, as at the core's cycle (low at %s)" % (name, [f for f in entries if not f[1] & 1]))
    for i, b in back.items():
        expect(b == forward[i], "%s: reverse-continue to stop %d: PDIR and S1 as forward (%s, %s)"
               % (name, i, forward[i], b))
    # reverse-stepi goes back to the first step, then to the entry, each by a run again.
    expect(steps_back == [forward[-1], steps[0]], "%s: reverse-stepi: PDIR and S1 as forward (%s, %s, %s)"
           % (name, forward[-1], steps, steps_back))
    expect(re.search(r"exited normally", s.get("end", "")), "%s: the last continue runs to the end" % name)


# name; whether the run records the bus (trace, log, waveforms, timing table). A
# sensor's letting go of the line is marked by no event unless the bus is
# recorded: unrecorded, the board lags the core across it.
CASES = [("line unrecorded", False), ("line recorded", True)]


def main():
    paths = session_paths(sys.argv)
    if not paths:
        return SKIP
    emu_path, elf, gdb = paths
    checks = Checks("gdb board time")
    expect = checks.expect
    for name, recorded in CASES:
        with tempfile.TemporaryDirectory(prefix="kestrel-board-time-") as tmp:
            def outputs(run):
                if not recorded:
                    return []
                return ["--timing-table", "--trace=%s/%s.trace" % (tmp, run), "--log=%s/%s.csv" % (tmp, run),
                        "--vcd=%s/%s.vcd" % (tmp, run)]

            def files(run):
                return [file_bytes("%s/%s%s" % (tmp, run, ext)) for ext in (".trace", ".csv", ".vcd")]

            out, status, console, err = session(emu_path, elf, gdb, ARGS + outputs("gdb"))
            plain = subprocess.run([emu_path] + ARGS + outputs("plain") + [elf], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
            print("==== %s ====\n%s\n---- kestrel-emu stderr ----\n%s" % (name, out, err))
            expect(status == 0, "%s: kestrel-emu ended with 0 (%s)" % (name, status))
            check_reads(expect, name, out)
            expect(console == plain.stdout.decode("latin-1") and "Hotovo" in console,
                   "%s: the console is the one of a run without gdb, byte for byte" % name)
            (cycles, table), (plain_cycles, plain_table) = report(err), report(plain.stderr.decode("latin-1"))
            expect(cycles and cycles == plain_cycles, "%s: the run's cycles are those of a run without gdb "
                   "(%s, %s)" % (name, cycles, plain_cycles))
            if recorded:
                for what, a, b in zip(("bus trace", "readings log", "waveforms"), files("gdb"), files("plain")):
                    expect(a == b and len(a) > 0, "%s: the %s is the one of a run without gdb, byte for byte"
                           % (name, what))
                expect(table and table == plain_table, "%s: the timing table is the one of a run without gdb"
                       % name)
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
