#!/usr/bin/python3
"""Keys as fast as a writer can push them, through a pipe or a pseudo-terminal:
the program must take them at the board's pace (the writer waits) and its
resident size must stay flat.

usage: flood.py PROGRAM [--pty] [--seconds S] [--max-taken BYTES] [ARGS...]

The test runs a few seconds; the figure for a minute:
  tests/tools/flood.py build/host-asan/tools/kestrel-sim --seconds 60
  tests/tools/flood.py build/host-asan/tools/kestrel-sim --pty --seconds 60
  tests/tools/flood.py build/host-asan/emu/kestrel-emu --seconds 60 build/target/kestrel.elf

ASan's quarantine of freed memory is kept small, so that the size measured is
the program's own, not the sanitizer's keeping of what was freed.
"""
import argparse
import errno
import os
import re
import select
import signal
import subprocess
import sys
import time
import tty

GROWTH_LIMIT_MB = 24  # allocator noise is a few MB; a queue of keys is megabytes per second
WARM_UP = 1.0  # seconds before the first size is taken
CHUNK = b"x" * 65536  # a key the firmware ignores: no output to wait for


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def write_some(fd):
    try:
        return os.write(fd, CHUNK)
    except (BlockingIOError, InterruptedError):
        return 0


def drain(fd):
    try:
        while os.read(fd, 65536):
            pass
    except (BlockingIOError, InterruptedError):
        pass
    except OSError as e:
        if e.errno != errno.EIO:
            raise


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--pty", action="store_true")
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--max-taken", type=int, default=1 << 20)
    a, a.args = ap.parse_known_args()

    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4"
    if a.pty:
        cmd = [a.program, "--pty"] + a.args
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=env)
        line = proc.stderr.readline().decode()
        m = re.search(r"console on (/dev/pts/\d+)", line)
        assert m, "no pty path in %r" % line
        fd = os.open(m.group(1), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(fd)
        out = fd
    else:
        cmd = [a.program, "--fast", "-v"] + a.args
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env)
        fd = proc.stdin.fileno()
        os.set_blocking(fd, False)
        out = proc.stdout.fileno()
        os.set_blocking(out, False)
    taken = 0
    start = time.monotonic()
    base = peak = None
    try:
        while time.monotonic() - start < a.seconds:
            if proc.poll() is not None:
                raise AssertionError("%s ended early (%d): %s" %
                                     (cmd[0], proc.returncode, proc.stderr.read().decode()))
            select.select([out], [fd], [], 0.05)
            taken += write_some(fd)
            drain(out)
            now = rss_kb(proc.pid)
            if time.monotonic() - start >= WARM_UP:
                base = now if base is None else base
                peak = max(peak or 0, now)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    way = "pty" if a.pty else "pipe"
    virtual = None
    if not a.pty:
        m = re.search(r"([0-9.]+) s of virtual time", proc.stderr.read().decode())
        assert m, "no virtual time in the -v report"
        virtual = float(m.group(1))
    print("%s %s: %.0f s, %d bytes taken (%.1f kB/s), resident %.1f MB after %.0f s, peak %.1f MB" %
          (os.path.basename(a.program), way, a.seconds, taken, taken / a.seconds / 1000, base / 1024,
           WARM_UP, peak / 1024))
    assert peak - base < GROWTH_LIMIT_MB * 1024, "resident size grew by %.1f MB" % ((peak - base) / 1024)
    # At the board's pace a minute is 57600 bytes at 9600 baud; the pipe or the
    # pty holds some more. Without backpressure this is megabytes a second.
    limit = a.max_taken * max(1.0, a.seconds / 60)
    if virtual is not None:
        # Unpaced, the board's minute passes in less than one: its pace is in
        # virtual time, 960 bytes a second at most, plus what the pipe holds.
        limit = virtual * 960 + 2 * 65536
    assert taken < limit, "%d bytes taken in %.0f s (%s s virtual): not at the board's pace" % (
        taken, a.seconds, virtual)
    print("flood %s: 1 passed, 0 failed" % way)
    return 0


if __name__ == "__main__":
    sys.exit(main())
