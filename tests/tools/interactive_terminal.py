#!/usr/bin/python3
"""kestrel-sim on a terminal, as a person runs it: the terminal goes raw while it
runs (keys reach the board one by one, unechoed), Ctrl-] q, Ctrl-] Ctrl-] and
Ctrl-C quit, the escape keys unplug and replug a sensor, and the terminal is as
it was afterwards, also when a signal ends the run.

usage: interactive_terminal.py KESTREL_SIM KESTREL_CONSOLE_TEXTS
(the second gives the menu as the console oracle knows it)
"""
import os
import re
import select
import signal
import subprocess
import sys
import termios
import time


MENU = b""  # the menu as it arrives, from the console oracle (main)


def read_until(fd, pattern, limit, seen=b""):
    end = time.monotonic() + limit
    data = seen
    while time.monotonic() < end:
        if re.search(pattern, data):
            return data
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                data += os.read(fd, 4096)
            except OSError:
                break
    raise AssertionError("no %r within %.0f s; got %r" % (pattern, limit, data))


def session(sim_path, finish, extra=()):
    """Runs the simulator on a fresh terminal, checks it, ends it with
    `finish(process, master)`; returns (exit code, output)."""
    master, slave = os.openpty()
    before = termios.tcgetattr(slave)
    sim = subprocess.Popen([sim_path, "--sensors", "1", *extra], stdin=slave, stdout=slave, stderr=slave,
                           start_new_session=True)
    try:
        out = read_until(master, re.escape(MENU), 20)
        assert b"quit with Ctrl-] q or Ctrl-C" in out, out
        during = termios.tcgetattr(slave)
        lflag = during[3]
        assert not lflag & termios.ICANON and not lflag & termios.ECHO and not lflag & termios.ISIG, during

        os.write(master, b"m")  # one key, no Enter: the board answers at once
        out = read_until(master, b"(?s)(" + re.escape(MENU) + b".*){2}", 20, out)
        # Nothing between the two menus: the key was not echoed by the terminal.
        assert MENU + MENU in out, out

        finish(sim, master)
        code = sim.wait(20)
        after = termios.tcgetattr(slave)
        assert after == before, "terminal not restored:\n%r\n%r" % (before, after)
        return code, out
    finally:
        if sim.poll() is None:
            sim.kill()
            sim.wait()
        os.close(master)
        os.close(slave)


def faults(p, m):
    """Unplug the one sensor with the escape keys: key 1 fails; replug it: key 1 measures."""
    os.write(m, b"4")
    out = read_until(m, rb"Hotovo\r\n", 20)
    os.write(m, b"\x1du1\r")
    out = read_until(m, rb"unplug sensor 1 \(28[0-9A-F]{14}, console row 1\) at [0-9.]+ m?s\r\n", 20, out)
    os.write(m, b"1")
    out = read_until(m, rb"Chyba\r\n", 20, out)
    os.write(m, b"\x1dr\r")  # no number: every sensor
    out = read_until(m, rb"replug every sensor at", 20, out)
    os.write(m, b"1")
    out = read_until(m, rb"1\.snimac: [0-9.-]+ C\r\n", 20, out)
    os.write(m, b"\x1dx")  # not an escape key: the list, and nothing reaches the board
    out = read_until(m, rb"not an escape key\r\n(.|\n)*q or Ctrl-\]", 20, out)
    os.write(m, b"\x1dq")


def main():
    global MENU
    sim_path = sys.argv[1]
    MENU = subprocess.run([sys.argv[2], "menu"], check=True, capture_output=True, timeout=20).stdout
    code, _ = session(sim_path, lambda p, m: os.write(m, b"\x1dq"))
    assert code == 0, "Ctrl-] q gave exit status %d" % code
    code, _ = session(sim_path, lambda p, m: os.write(m, b"\x1d\x1d"))
    assert code == 0, "Ctrl-] Ctrl-] gave exit status %d" % code
    code, _ = session(sim_path, faults)
    assert code == 0, "the escape keys' session gave exit status %d" % code
    # --seconds bounds an interactive run: the keyboard still works.
    code, _ = session(sim_path, lambda p, m: os.write(m, b"\x03"), ["--seconds", "100"])
    assert code == 0, "--seconds at a terminal gave exit status %d" % code
    # --fast with nothing to type but this terminal is refused, with the reason.
    master, slave = os.openpty()
    try:
        p = subprocess.run([sim_path, "--fast"], stdin=slave, stdout=slave, stderr=slave, timeout=20)
        out = read_until(master, rb"\n", 5)
        assert p.returncode == 2 and b"--fast: the keys would come from this terminal" in out, (p.returncode, out)
    finally:
        os.close(master)
        os.close(slave)
    code, _ = session(sim_path, lambda p, m: os.write(m, b"\x03"))
    assert code == 0, "Ctrl-C gave exit status %d" % code
    code, _ = session(sim_path, lambda p, m: p.send_signal(signal.SIGTERM))
    assert code == 128 + signal.SIGTERM, "SIGTERM gave exit status %d" % code
    print("interactive: 7 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
