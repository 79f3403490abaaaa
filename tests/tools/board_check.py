#!/usr/bin/python3
"""kestrel-board against kestrel-emu --pty, which serves the real image's console
as the board's serial port does (9600 baud): a scenario's console expectations
pass the same way as in virtual time, what a port cannot show is skipped and
counted; a wrong bit rate, a port that closes, a silent port and ports that are
no serial device give their errors (exit 1 or 2), and nothing hangs.

    board_check.py CASE KESTREL_BOARD KESTREL_EMU IMAGE KESTREL_SIM EXAMPLES_DIR

CASE: example:FILE.toml, wrong-baud, closed-port, silent-port, bad-ports
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import tomllib
import xml.etree.ElementTree as ET

case, board, emu, image, sim, examples = sys.argv[1:7]
tmp = tempfile.mkdtemp(prefix="kestrel-board-")
failures = []


def check(ok, what, detail=""):
    if not ok:
        failures.append(f"{what}\n{detail}")


def verdicts(junit):
    """name -> met / failed / skipped, and the skipped ones' reasons."""
    out, reasons = {}, {}
    for tc in ET.parse(junit).getroot().iter("testcase"):
        name = tc.get("name")
        if tc.find("failure") is not None:
            out[name] = "failed"
        elif tc.find("skipped") is not None:
            out[name] = "skipped"
            reasons[name] = tc.find("skipped").get("message")
        else:
            out[name] = "met"
    return out, reasons


class Emulated:
    """The image with the scenario's sensors and faults, its console on a pty link."""

    def __init__(self, scenario, seconds, extra=()):
        self.link = os.path.join(tmp, "port")
        self.log = open(os.path.join(tmp, "emu.log"), "w+b")
        self.p = subprocess.Popen([emu, image, "--scenario", scenario, "--bus-only", "--pty=" + self.link,
                                   "--wait-uart", "--seconds", str(seconds), "-q", *extra],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)
        end = time.monotonic() + 30
        while not os.path.exists(self.link):
            if time.monotonic() > end or self.p.poll() is not None:
                self.stop()
                self.log.seek(0)
                sys.exit("kestrel-emu did not make its port: " + self.log.read().decode("latin-1"))
            time.sleep(0.02)

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
        self.p.wait(20)


def run_board(*args, limit=60):
    t = time.monotonic()
    p = subprocess.run([board, *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=limit)
    return p.returncode, p.stderr.decode("latin-1"), time.monotonic() - t


def example(name):
    scenario = os.path.join(examples, name)
    with open(scenario, "rb") as f:
        spec = tomllib.load(f)
    console = sum(1 for e in spec.get("expect", []) if {"line", "regex", "no_line", "no_regex"} & e.keys())
    skipped = len(spec.get("expect", [])) - console + len(spec.get("fault", [])) + len(spec.get("sensor", []))
    sim_xml, board_xml = os.path.join(tmp, "sim.xml"), os.path.join(tmp, "board.xml")
    s = subprocess.run([sim, "--scenario", scenario, "--junit", sim_xml], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=120)
    e = Emulated(scenario, spec.get("seconds", 10) + 10)
    try:
        code, err, took = run_board("--scenario", scenario, "--port", e.link, "--junit", board_xml)
    finally:
        e.stop()
    check(code == s.returncode == 0, f"exit {code} on the port, {s.returncode} in virtual time", err)
    want, _ = verdicts(sim_xml)
    got, reasons = verdicts(board_xml)
    for n, v in want.items():
        if got.get(n) == "skipped":
            check("not seen from a board's serial port" in reasons[n], f"{n}: skipped for {reasons[n]!r}")
        else:
            check(got.get(n) == v, f"{n}: {got.get(n)} on the port, {v} in virtual time", err)
    shown = sum(1 for v in got.values() if v != "skipped")
    check(shown == console, f"{shown} expectations judged on the port, {console} console ones in the file", err)
    check(sum(1 for v in got.values() if v == "skipped") == skipped, f"skipped {got}", err)
    check(f"{skipped} not checked" in err, f"the run does not say '{skipped} not checked'", err)
    check(took < spec.get("seconds", 10) + 10, f"took {took:.1f} s")


def wrong_baud():
    e = Emulated(os.path.join(examples, "desk-check.toml"), 30)
    try:
        code, err, took = run_board("--scenario", os.path.join(examples, "desk-check.toml"), "--port", e.link,
                                    "--baud", "115200")
    finally:
        e.stop()
    check(code == 1 and "wrong bit rate (the port is at 115200 baud)" in err, f"exit {code}", err)
    check(took < 10, f"took {took:.1f} s", err)


def closed_port():
    e = Emulated(os.path.join(examples, "desk-check.toml"), 2)  # the board goes away at 2 s
    try:
        code, err, took = run_board("--scenario", os.path.join(examples, "desk-check.toml"), "--port", e.link)
    finally:
        e.stop()
    check(code == 1 and ": the port closed at " in err, f"exit {code}", err)
    check(took < 10, f"took {took:.1f} s", err)


def silent_port():
    master, slave = os.openpty()  # a serial device that never answers
    try:
        code, err, took = run_board("--scenario", os.path.join(examples, "desk-check.toml"), "--port",
                                    os.ttyname(slave))
    finally:
        os.close(master)
        os.close(slave)
    check(code == 1 and "no answer from the board on" in err and "key '4' went at" in err, f"exit {code}", err)
    check(took < 10, f"took {took:.1f} s", err)


def bad_ports():
    plain = os.path.join(tmp, "plain.txt")
    open(plain, "w").close()
    for port, message in ((os.path.join(tmp, "nothing"), "cannot open: No such file or directory"),
                          (plain, "not a serial device")):
        code, err, _ = run_board("--keys", "4", "--port", port)
        check(code == 2 and err == f"kestrel-board: {port}: {message}" + err[err.index(message) + len(message):]
              and err.count("\n") == 1, f"{port}: exit {code}", err)


if case.startswith("example:"):
    example(case.split(":", 1)[1])
elif case in ("wrong-baud", "closed-port", "silent-port", "bad-ports"):
    globals()[case.replace("-", "_")]()
else:
    sys.exit(__doc__)
for f in failures:
    print("FAILED:", f)
print(f"board {case}: {0 if failures else 1} passed, {1 if failures else 0} failed")
shutil.rmtree(tmp, ignore_errors=True)
sys.exit(1 if failures else 0)
