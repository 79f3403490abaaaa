#!/usr/bin/env python3
"""A run that goes back and then another way, under Debian's gdb-multiarch
against kestrel-emu --gdb: its --trace, --log and --vcd files must be those of
the run as it finally went, not the first way's bytes where the two overlap.

A table of cases. Each runs two sessions with the keys 4 (a search), 1 (a
reading) and, a second later, 5 (the list). The straight one goes to a point
P, makes a change there and goes on; the other goes past P to the key 5 (its
files then hold the first way's reading: a copy is taken there), back to P by
reverse-continue, makes the same change and goes on. Every file of the second
must be the first's byte for byte; where a run without gdb can make the same
change at the same moment (a scheduled fault), the files must also be its.
A first way's change that going back undoes makes another way too. The
console cannot take back what it showed: given something new after going
back, it shows the run again from there after the first way's lines. The
progress line (a line a turn here) comes from the run, not from the copies
that run again while gdb goes back.

usage: gdb_reverse_change.py KESTREL_EMU KESTREL_ELF GDB
"""
import re
import subprocess
import sys
import tempfile

from emu_process import SKIP, Checks, EmuProcess, file_bytes, run_gdb, session_paths

ARGS = ["--fast", "--seconds", "5", "--keys", "41{1s}5"]
PROGRESS = ["--heartbeat", "1ns"]  # a progress line on stderr at every turn
READING = "break main.cpp:149"  # Print_Tempr's sprintf: the reading is in `teplota`, not yet printed
CONVERT = "break main.cpp:137"  # Print_Tempr's DS18B20_Convert_T: the reading's bus traffic to come
LIST = "break main.cpp:296"  # the key 5: the list, a second after the reading

# name; P; the change made at P (after going back, in the second session);
# the first way's own change (a breakpoint and a write) that going back to P
# undoes; how the session ends; the VCD window; what the run as it went shows
# (console); what the first way had in its log instead; the extra arguments
# of a run without gdb that makes the same run ({t}: P's time), or None.
CASES = [
    ("a variable the console prints", READING, "set var teplota = 9999", None, "continue",
     ["--vcd-from", "0.2s", "--vcd-to", "1.3s"], "1.snimac: 99.99 C", b",21.68,", None),
    ("a sensor by a monitor command", CONVERT, "monitor short", None, "continue", [], "Chyba", b",21.68,",
     ["--fault", "short@{t}s"]),
    ("the run ends there", READING, "", None, "kill", [], "Hotovo", b",21.68,", None),
    ("the first way's write undone", CONVERT, "", (READING, "set var teplota = 9999"), "continue",
     ["--vcd-from", "0.2s", "--vcd-to", "1.3s"], "1.snimac: 21.68 C", b",99.99,", []),
]


def script(point, change, undone, end, back, copy):
    s = ["set pagination off", "set confirm off", "target remote 127.0.0.1:{port}"]
    if back:
        first, write = undone or (point, "")
        s += [first, "continue", "delete"] + ([write] if write else [])
        s += [LIST, "continue", "delete", "shell " + copy, point, "reverse-continue", "delete"]
    else:
        s += [point, "continue", "delete"]
    s += ["echo @@ at\\n", "monitor time"] + ([change] if change else [])
    return "\n".join(s + ["echo @@ end\\n", end]) + "\n"


def main():
    paths = session_paths(sys.argv)
    if not paths:
        return SKIP
    emu_path, elf, gdb = paths
    checks = Checks("gdb reverse, then another way")
    expect = checks.expect
    for name, point, change, undone, end, window, made, first_way, plain_args in CASES:
        with tempfile.TemporaryDirectory(prefix="kestrel-change-") as tmp:
            def outputs(run):
                return ["--trace=%s/%s.trace" % (tmp, run), "--log=%s/%s.csv" % (tmp, run),
                        "--vcd=%s/%s.vcd" % (tmp, run)] + window

            def files(run):
                return [file_bytes("%s/%s%s" % (tmp, run, ext)) for ext in (".trace", ".csv", ".vcd")]

            runs = {}
            for run, back in (("straight", False), ("back", True)):
                copy = "cp %s/%s.csv %s/first-way.csv" % (tmp, run, tmp)
                with EmuProcess(emu_path, ARGS + PROGRESS + outputs(run) + [elf]) as emu:
                    out, _ = run_gdb(gdb, elf, emu, script(point, change, undone, end, back, copy))
                    status = emu.wait(60)
                    at = re.search(r"@@ at\n(?:.*\n)*?virtual time ([0-9.]+) s, cycle (\d+)", out)
                    shares = [int(m) for m in re.findall(r"of virtual time \((\d+) %\)", emu.stderr())]
                    runs[run] = (at and at.groups(), emu.stdout(), status, shares)
                print("==== %s: %s ====\n%s\n---- console ----\n%s" % (name, run, out, runs[run][1]))
            (s_at, s_con, s_status, _), (b_at, b_con, b_status, shares) = runs["straight"], runs["back"]
            # The copies that run again (four at once) show no progress: the run's share goes back once, to P.
            expect(shares and sum(1 for a, b in zip(shares, shares[1:]) if b < a) == 1,
                   "%s: the progress line goes back once, at the reverse move" % name)
            expect(s_at and s_at == b_at, "%s: at P at the same cycle in both (%s, %s)" % (name, s_at, b_at))
            expect(s_status == b_status and s_status in (0, 1), "%s: both end alike (%s, %s)" % (name, s_status, b_status))
            expect(first_way in file_bytes(tmp + "/first-way.csv"), "%s: the first way's reading was in the log" % name)
            straight, gone_back = files("straight"), files("back")
            for what, a, b in zip(("bus trace", "readings log", "waveforms"), straight, gone_back):
                expect(a == b and len(a) > 0, "%s: %s as in the straight run, byte for byte" % (name, what))
            # The terminal keeps what it showed; given something new, it shows the run again from there.
            parted = s_con.find("\n", s_con.rfind("Hotovo")) + 1
            expect(made in s_con and b_con.startswith(s_con[:parted]), "%s: the console shows %r" % (name, made))
            if change:
                expect(b_con.endswith(s_con[parted:]) and len(b_con) > len(s_con),
                       "%s: the console: the first way's lines, then the run from the parting point" % name)
            if plain_args is not None and s_at:
                args = [a.format(t=s_at[0]) for a in plain_args]
                subprocess.run([emu_path, "--quiet"] + args + ARGS + outputs("plain") + [elf],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=120)
                # (A scheduled fault has a row in the log; a monitor command has none.)
                same = [p == a for p, a in zip(files("plain"), straight)]
                expect(same[0] and same[2] and (same[1] or args),
                       "%s: the files are those of a run without gdb %s" % (name, " ".join(args)))
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
