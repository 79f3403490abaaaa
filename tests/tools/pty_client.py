#!/usr/bin/python3
"""kestrel-sim --pty driven by a real serial client (pyserial), as a person's
script would drive the board's USB serial port: key 4 lists the sensors, key 1
gives a reading; a client that comes late still gets the boot menu; --pty=PATH
names the console with a link and --wait-uart holds the board until a client
opens it. Whatever happens, the simulator is ended before this exits.

usage: pty_client.py KESTREL_SIM KESTREL_CONSOLE_TEXTS
(the second gives the menu as the console oracle knows it)
"""
import re
import subprocess
import sys
import time

import serial


def read_until(port, pattern, limit):
    """Reads from the port until the regex matches or `limit` seconds pass."""
    data = b""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        data += port.read(256)
        if re.search(pattern, data):
            return data
    raise AssertionError("no %r within %.0f s; got %r" % (pattern, limit, data))


def stop(sim):
    if sim.poll() is None:
        sim.terminate()
        try:
            sim.wait(10)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()


def late_client(program):
    """The boot menu waits for the first client, with and without --wait-uart."""
    import os
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, "console")
        for extra, note in (([], "console on /dev/pts/"), (["--wait-uart"], "waits for a client on " + link)):
            sim = subprocess.Popen([program, "--pty=" + link, "--sensors", "1", "--seconds", "60", *extra],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                seen = b""
                while note.encode() not in seen:
                    line = sim.stderr.readline()
                    assert line, "no %r from the simulator: %r" % (note, seen)
                    seen += line
                assert os.path.islink(link), "no link " + link
                time.sleep(1.5)  # the firmware has booted by now (unless it waits)
                port = serial.Serial(link, 9600, timeout=0.2)
                menu = read_until(port, re.escape(MENU), 10)
                assert menu.startswith(MENU), menu
                port.close()
            finally:
                stop(sim)
            assert not os.path.lexists(link), "the link outlived the run"


MENU = b""  # the menu as it arrives, from the console oracle (main)


def main():
    global MENU
    MENU = subprocess.run([sys.argv[2], "menu"], check=True, capture_output=True, timeout=20).stdout
    late_client(sys.argv[1])
    sim = subprocess.Popen(
        [sys.argv[1], "--pty", "--sensors", "3", "--seconds", "120"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        line = sim.stderr.readline().decode()
        match = re.search(r"console on (/dev/pts/\d+)", line)
        assert match, "no pty path in %r" % line
        path = match.group(1)

        port = serial.Serial(path, 9600, timeout=0.2)
        port.reset_input_buffer()
        port.write(b"4")
        listing = read_until(port, rb"Hotovo\r\n", 20)
        rows = re.findall(rb"(\d) : (28[0-9a-f]+)\r\n", listing)
        assert [r[0] for r in rows] == [b"1", b"2", b"3"], listing
        assert b"Nacitam snimace ...\r\n1 : 28" in listing, listing

        port.write(b"1")
        reading = read_until(port, rb"1\.snimac: -?\d+\.\d\d C\r\n", 20)
        assert re.fullmatch(rb"1\.snimac: 2[0-4]\.\d\d C\r\n", reading), reading

        # A second client after the first one left gets the console as well.
        port.close()
        port = serial.Serial(path, 9600, timeout=0.2)
        port.write(b"5")
        again = read_until(port, rb"3 : 28[0-9a-f]+\r\n", 20)
        assert b"Vypis ROM adres v 0x" in again, again
        port.close()

        assert sim.poll() is None, "the simulator ended early"
        print("pty: 3 passed, 0 failed")
        return 0
    finally:
        stop(sim)
        err = sim.stderr.read().decode(errors="replace")
        if err.strip():
            print(err, file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
