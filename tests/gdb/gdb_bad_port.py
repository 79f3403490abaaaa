#!/usr/bin/env python3
"""--gdb with a port that cannot be opened or is no port: one line saying why,
exit status 2, nothing left running.

usage: gdb_bad_port.py KESTREL_EMU IMAGE
"""
import os
import socket
import subprocess
import sys

from emu_process import SKIP


def run(emu, args):
    try:
        r = subprocess.run([emu, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return None, "", "(timed out: still waiting)"  # subprocess.run has killed it
    return r.returncode, r.stdout, r.stderr


def main():
    emu, image = sys.argv[1:3]
    if not os.path.exists(image):
        print("SKIP: no image at %s" % image)
        return SKIP
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    port = busy.getsockname()[1]
    cases = [
        (str(port), "kestrel-emu: --gdb: cannot listen on 127.0.0.1:%d: Address already in use\n" % port),
        ("65536", "kestrel-emu: --gdb: '65536' is not a TCP port (1-65535, or 0 for any free one)\n"),
        ("-1", "kestrel-emu: --gdb: '-1' is not a TCP port (1-65535, or 0 for any free one)\n"),
        ("gdb", "kestrel-emu: --gdb: 'gdb' is not a TCP port (1-65535, or 0 for any free one)\n"),
        ("", "kestrel-emu: --gdb: '' is not a TCP port (1-65535, or 0 for any free one)\n"),
    ]
    failed = 0
    for value, expected in cases:
        status, out, err = run(emu, ["--gdb", value, "--fast", "--seconds", "1", image])
        ok = status == 2 and err == expected and out == ""
        print("%s --gdb %r: exit %s, stderr %r" % ("ok  " if ok else "FAIL", value, status, err))
        failed += not ok
    busy.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
