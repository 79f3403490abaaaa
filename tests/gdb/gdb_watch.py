#!/usr/bin/env python3
"""Watchpoints under Debian's gdb-multiarch, case by case, against kestrel-emu --gdb.

Each case continues to a watchpoint and asserts where gdb stops ($pc just after
the accessing instruction), the function there and its caller in `bt`, the
values gdb shows, and the cycle count. A second session runs the same way to
breakpoints at those very addresses, without watchpoints: its cycles and
registers at each stop must be the first session's, so a watchpoint that is
hit and resumed changes nothing of the run.

usage: gdb_watch.py KESTREL_EMU KESTREL_ELF GDB
"""
import re
import sys

from emu_process import SKIP, Checks, EmuProcess, cycle, registers, run_gdb, sections, session_paths

HEADER = """\
set pagination off
set confirm off
target remote 127.0.0.1:{port}
break main
continue
echo @@ main\\n
p/x $r0
monitor time
"""

# name, what sets the watchpoint up, then: the function at $pc, its caller,
# the instruction that made the access (at $pc minus its length), a pattern
# of the values shown.
CASES = [
    ("push", "watch -location my_id_list.items", "main", None, r"push\s+\{r0, r1, r2, r3, r4, r5, r6, lr\}",
     r"Old value = 165 '\\245'\s+New value = (\d+)"),
    ("struct-word", "", "Init_List", "main", r"str\s+r\d, \[r0, #0\]", r"Old value = \d+ .*\s+New value = 0 '"),
    ("item-1", "", "Add_Address", "WIRE_Search_ROM", r"strb\s", r"Old value = 0 '\\000'\s+New value = 1 '"),
    ("resumed", "", "Add_Address", "WIRE_Search_ROM", r"strb\s", r"Old value = 1 '\\001'\s+New value = 2 '"),
    ("uart-s1", "delete\nrwatch *(unsigned char *) 0x4006a004", "UART0_Write", "UART0_puts", r"ldrb\s+r3, \[r2, #4\]",
     r"Value = \d+"),
]

STOP = """\
info registers
bt 2
x/i $pc - 2
monitor time
"""


def gdb_run(emu_path, elf, gdb, script_text):
    with EmuProcess(emu_path, ["--fast", "--seconds", "4", "--keys", "4", elf]) as emu:
        out, _status = run_gdb(gdb, elf, emu, script_text + "kill\n")
    return out, sections(out)


def main():
    paths = session_paths(sys.argv)
    if not paths:
        return SKIP
    emu_path, elf, gdb = paths
    checks = Checks("gdb watchpoints")
    expect = checks.expect

    script = HEADER + "".join("echo @@ %s\\n\n" % name + (setup + "\n" if setup else "") + "continue\n" + STOP
                              for name, setup, *_ in CASES)
    out, parts = gdb_run(emu_path, elf, gdb, script)
    print("---- with watchpoints ----\n" + out)
    r0 = registers(parts.get("main", "")).get("r0")
    pcs = {}
    for name, _setup, function, caller, insn, values in CASES:
        p = parts.get(name, "")
        regs = registers(p)
        pcs[name] = regs.get("pc")
        expect(re.search(r"^#0\s+(0x[0-9a-f]+ in )?%s \(" % function, p, re.M), "%s: stopped in %s" % (name, function))
        if caller:
            expect(re.search(r"^#1\s+0x[0-9a-f]+ in %s \(" % caller, p, re.M), "%s: called from %s" % (name, caller))
        # The instruction just before $pc made the access: gdb stops right after it.
        expect(re.search(r"^\s+0x[0-9a-f]+ <[^>]+>:\s+" + insn, p, re.M), "%s: $pc just after %s" % (name, insn))
        m = re.search(values, p)
        expect(m, "%s: values %s" % (name, values))
        if name == "push" and m and r0 is not None:
            expect(int(m.group(1)) == (r0 >> 8) & 0xFF, "push: the new value is byte 1 of the r0 pushed")
    c_main, c_push = cycle(parts.get("main", "")), cycle(parts.get("push", ""))
    expect(c_main is not None and c_push == c_main + 9, "push of 8 registers: 9 cycles after main's entry")

    # The same run to breakpoints at those addresses, with no watchpoint.
    script = HEADER + "".join("echo @@ %s\\n\ndelete\nbreak *0x%x\ncontinue\n" % (name, pcs[name] or 0) + STOP
                              for name, *_ in CASES)
    out, plain = gdb_run(emu_path, elf, gdb, script)
    print("---- with breakpoints only ----\n" + out)
    for name, *_ in CASES:
        a, b = parts.get(name, ""), plain.get(name, "")
        expect(cycle(a) is not None and cycle(a) == cycle(b), "%s: the same cycle without watchpoints" % name)
        expect(registers(a) and registers(a) == registers(b), "%s: the same registers without watchpoints" % name)

    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
