#!/usr/bin/env python3
"""Reverse execution across keys from outside, under Debian's gdb-multiarch
against kestrel-emu --gdb at the wall clock's pace, as a person's session: a
table of two ways in, keys sent through the pseudo-terminal (--pty) and keys
typed at the terminal kestrel-emu runs on (with an escape command among them,
Ctrl-] u 1 Enter: sensor 1 unplugged).

The key 4 comes while the target runs (gdb waits in `continue` for the
breakpoint at UART0_getch); the key 1 while gdb holds it there. reverse-stepi
back to that getch (a run again from a checkpoint before both keys: each is
given again where the run took it) must show the state of the forward steps
(registers, cycle, the address list, UART0 S1); Print_Tempr, reached forward
from there, is at the cycle it was reached at before the reverse moves; reverse-continue back over the reading to the getch
of each key shows the forward state again, and a continue from the first of
them reaches Print_Tempr at that same cycle once more. The console has each
line once (what a run again makes is not sent a second time) and the search
found the sensors the escape command left on the line.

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

# way in: (what is typed for the search, sensors the search then finds)
WAYS = {"pty": (b"4", 3), "terminal": (b"\x1du1\r4", 2)}

# Registers, cycle, the address list on main's stack and UART0's S1 (a key arrived).
STATE = "info registers\nmonitor time\nx/10xw 0x20002fd0\nx/1xb 0x4006a004\n"


def script(tmp):
    """gdb's session; `shell touch` tells the typist (Typist) when to type."""
    s = ["set pagination off", "set confirm off", "target remote 127.0.0.1:{port}",
         "break UART0_getch",
         # Typed while the target runs: the front-end takes it at the end of a turn.
         "shell touch %s/search" % tmp, "continue", "delete", "echo @@ key4\\n", STATE, "bt 1",
         # Typed while gdb holds the target: taken at this very instruction.
         "shell touch %s/reading; sleep 0.2" % tmp,
         "stepi", "echo @@ s1\\n", STATE, "stepi", "echo @@ s2\\n", STATE,
         "reverse-stepi", "echo @@ r1\\n", STATE, "reverse-stepi", "echo @@ r0\\n", STATE,
         "break Print_Tempr", "continue", "delete", "echo @@ tempr\\n", STATE,
         "break UART0_getch", "reverse-continue", "echo @@ back1\\n", STATE, "bt 2",
         "reverse-continue", "echo @@ back4\\n", STATE,
         "delete", "break Print_Tempr", "continue", "delete", "echo @@ again\\n", STATE, "bt 1",
         "echo @@ end\\n", "kill"]
    return "\n".join(s) + "\n"


class Typist(threading.Thread):
    """Types on `fd` what gdb's session asks for: the search 0.2 s after gdb
    touched tmp/search (it is in `continue` by then), the key 1 at once after
    tmp/reading (gdb holds the target)."""

    def __init__(self, fd, tmp, search):
        super().__init__(daemon=True)
        self.fd, self.tmp, self.search, self.done = fd, tmp, search, threading.Event()

    def run(self):
        for name, delay, keys in (("search", 0.2, self.search), ("reading", 0, b"1")):
            while not os.path.exists(os.path.join(self.tmp, name)):
                if self.done.wait(0.02):
                    return
            time.sleep(delay)
            os.write(self.fd, keys)


def state(text):
    return registers(text), cycle(text), re.findall(r"^0x[0-9a-f]+:\s.*$", text, re.M)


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


def session(emu_path, elf, gdb, way):
    """gdb's transcript, the console and kestrel-emu's stderr of a session with keys in that way."""
    with tempfile.TemporaryDirectory(prefix="kestrel-keys-") as tmp:
        link = os.path.join(tmp, "console")
        terminal = os.openpty() if way == "terminal" else None  # (where keys are typed, kestrel-emu's stdin)
        args = ["--seconds", "120", elf] if terminal else ["--pty=" + link, "--seconds", "120", elf]
        extra = {"stdin": terminal[1]} if terminal else {}
        with EmuProcess(emu_path, args, **extra) as emu:
            fd = terminal[0] if terminal else open_client(link)
            typist, reader = Typist(fd, tmp, WAYS[way][0]), Reader(fd)
            typist.start()
            reader.start()
            try:
                out, _gdb_status = run_gdb(gdb, elf, emu, script(tmp))
                emu.wait(60)
            finally:
                typist.done.set()
                reader.done.set()
                typist.join()
                reader.join()
                for f in (terminal or (fd,)):
                    os.close(f)
            console = emu.stdout() if terminal else reader.data.decode("latin-1")
            return out, console, emu.stderr()


def check(checks, way, out, console):
    expect = checks.expect
    s = sections(out)
    key4, s1, s2 = (state(s.get(n, "")) for n in ("key4", "s1", "s2"))
    expect(re.search(r"^#0\s+(0x[0-9a-f]+ in )?UART0_getch \(", s.get("key4", ""), re.M),
           "%s: the key 4, typed while the target ran, reached UART0_getch" % way)
    expect(all(f[0] and f[1] is not None and len(f[2]) == 4 for f in (key4, s1, s2)) and key4[1] < s1[1] < s2[1],
           "%s: the forward steps show registers, cycles and memory" % way)
    for name, forward in (("r1", s1), ("r0", key4)):
        expect(state(s.get(name, "")) == forward, "%s: reverse-stepi to %s: registers, cycle, memory as forward" % (way, name))
    tempr = state(s.get("tempr", ""))
    expect(tempr[1] is not None and key4[1] is not None and tempr[1] > key4[1],
           "%s: the key 1, typed while gdb held the target, led to Print_Tempr" % way)
    back1, back4 = state(s.get("back1", "")), state(s.get("back4", ""))
    expect(back1[1] is not None and key4[1] < back1[1] < tempr[1] and
           re.search(r"^#1\s+0x[0-9a-f]+ in main \(", s.get("back1", ""), re.M),
           "%s: reverse-continue: the getch of the key 1, called from main, between the two" % way)
    expect(back4 == key4, "%s: reverse-continue again: the getch of the key 4, registers, cycle, memory as forward" % way)
    again = s.get("again", "")
    expect(state(again) == tempr and re.search(r"^#0\s+Print_Tempr \(", again, re.M),
           "%s: continue from there: Print_Tempr at the same cycle and registers (the keys given again)" % way)
    expect(console.count("Nacitam snimace") == 1 and console.count("Hotovo") == 1,
           "%s: the console shows the search once, though it ran again" % way)
    found = len(re.findall(r"^\d : 28[0-9a-f]+", console, re.M))
    expect(found == WAYS[way][1], "%s: the search found %d sensors (%d)" % (way, WAYS[way][1], found))


def main():
    paths = session_paths(sys.argv)
    if not paths:
        return SKIP
    checks = Checks("gdb reverse across keys")
    for way in WAYS:
        out, console, err = session(*paths, way)
        print("==== %s ====\n%s\n---- console ----\n%s\n---- kestrel-emu stderr ----\n%s" % (way, out, console, err))
        check(checks, way, out, console)
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
