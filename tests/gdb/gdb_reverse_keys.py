#!/usr/bin/env python3
"""Reverse execution across keys typed through the pseudo-terminal, under
Debian's gdb-multiarch against kestrel-emu --gdb --pty (paced to the wall
clock, as a person's session).

The key 4 comes while the target runs (gdb waits in `continue` for the
breakpoint at UART0_getch); the key 1 while gdb holds it there. reverse-stepi
back to that getch (a run again from a checkpoint before both keys: each is
given again where the run took it) must show the state of the forward steps;
Print_Tempr, reached forward from there, is at the cycle it was reached at
before the reverse moves; reverse-continue back over the reading to the getch
of each key shows the forward state again, and a continue from the first of
them reaches Print_Tempr at that same cycle once more. The console (read on
the pseudo-terminal) has each line once: what a run again makes is not sent a
second time.

usage: gdb_reverse_keys.py KESTREL_EMU KESTREL_ELF GDB
"""
import os
import re
import select
import sys
import tempfile
import termios
import threading
import time
import tty

from emu_process import SKIP, Checks, EmuProcess, cycle, registers, run_gdb, sections, session_paths

STATE = "info registers\nmonitor time\n"


def script(link):
    s = ["set pagination off", "set confirm off", "target remote 127.0.0.1:{port}",
         "break UART0_getch",
         # Typed while the target runs: the front-end takes it at the end of a turn.
         "shell (sleep 0.4; printf 4 > %s) &" % link, "continue", "delete", "echo @@ key4\\n", STATE, "bt 1",
         # Typed while gdb holds the target: taken at this very instruction.
         "shell printf 1 > %s; sleep 0.3" % link,
         "stepi", "echo @@ s1\\n", STATE, "stepi", "echo @@ s2\\n", STATE,
         "reverse-stepi", "echo @@ r1\\n", STATE, "reverse-stepi", "echo @@ r0\\n", STATE,
         "break Print_Tempr", "continue", "delete", "echo @@ tempr\\n", STATE,
         "break UART0_getch", "reverse-continue", "echo @@ back1\\n", STATE, "bt 2",
         "reverse-continue", "echo @@ back4\\n", STATE,
         "delete", "break Print_Tempr", "continue", "delete", "echo @@ again\\n", STATE, "bt 1",
         "echo @@ end\\n", "kill"]
    return "\n".join(s) + "\n"


def state(text):
    return registers(text), cycle(text)


def open_client(link, limit=30):
    """The console's client end, raw at 9600 baud, kept open all along (a client attached)."""
    end = time.monotonic() + limit
    while not os.path.exists(link):
        if time.monotonic() > end:
            raise RuntimeError("no console at " + link)
        time.sleep(0.05)
    fd = os.open(link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[4] = attrs[5] = termios.B9600
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return fd


class Reader(threading.Thread):
    """What the console sends, read as it comes (the end of the run hangs up the line)."""

    def __init__(self, fd):
        super().__init__(daemon=True)
        self.fd, self.data, self.done = fd, b"", threading.Event()

    def run(self):
        while not self.done.is_set():
            if select.select([self.fd], [], [], 0.05)[0]:
                try:
                    self.data += os.read(self.fd, 4096)
                except OSError:
                    return


def main():
    paths = session_paths(sys.argv)
    if not paths:
        return SKIP
    emu_path, elf, gdb = paths
    with tempfile.TemporaryDirectory(prefix="kestrel-keys-") as tmp:
        link = os.path.join(tmp, "console")
        with EmuProcess(emu_path, ["--pty=" + link, "--seconds", "120", elf]) as emu:
            client = open_client(link)
            reader = Reader(client)
            reader.start()
            try:
                out, _gdb_status = run_gdb(gdb, elf, emu, script(link))
                emu.wait(60)
            finally:
                reader.done.set()
                reader.join()
                os.close(client)
            console = reader.data.decode("latin-1")
            err = emu.stderr()
    print(out)
    print("---- console ----\n" + console)
    print("---- kestrel-emu stderr ----\n" + err)
    s = sections(out)
    checks = Checks("gdb reverse across keys")
    expect = checks.expect

    key4, s1, s2 = (state(s.get(n, "")) for n in ("key4", "s1", "s2"))
    expect(re.search(r"^#0\s+(0x[0-9a-f]+ in )?UART0_getch \(", s.get("key4", ""), re.M),
           "the key 4, typed while the target ran, reached UART0_getch")
    expect(all(f[0] and f[1] is not None for f in (key4, s1, s2)) and key4[1] < s1[1] < s2[1],
           "the forward steps show registers and cycles")
    for name, forward in (("r1", s1), ("r0", key4)):
        expect(state(s.get(name, "")) == forward, "reverse-stepi to %s: registers and cycle as forward" % name)
    tempr = state(s.get("tempr", ""))
    expect(tempr[1] is not None and key4[1] is not None and tempr[1] > key4[1],
           "the key 1, typed while gdb held the target, led to Print_Tempr")
    back1, back4 = state(s.get("back1", "")), state(s.get("back4", ""))
    expect(back1[1] is not None and key4[1] < back1[1] < tempr[1] and
           re.search(r"^#1\s+0x[0-9a-f]+ in main \(", s.get("back1", ""), re.M),
           "reverse-continue: the getch of the key 1, called from main, between the two")
    expect(back4 == key4, "reverse-continue again: the getch of the key 4, registers and cycle as forward")
    again = s.get("again", "")
    expect(state(again) == tempr and re.search(r"^#0\s+Print_Tempr \(", again, re.M),
           "continue from there: Print_Tempr at the same cycle with the same registers (both keys given again)")
    expect(console.count("Nacitam snimace") == 1 and console.count("Hotovo") == 1,
           "the console shows the search once, though it ran again")
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
