#!/usr/bin/python3
"""Runs every scenario of a folder on the host build (kestrel-sim) and on the real
image (kestrel-emu), one line per scenario and platform, a summary, and one JUnit
file with a test suite per platform: the command for a CI.

    scripts/check-scenarios.py [FOLDER] [--junit FILE] [--jobs N] [--platform host|emu]
                               [--sim PROGRAM] [--emu PROGRAM] [--image ELF] [--timeout S]

FOLDER defaults to examples/. A scenario with [[expect]] entries is a test of its
expectations (a JUnit testcase each); one without is run for its `seconds` and
passes if the firmware runs to the end. The programs default to the optimised
build (cmake --preset host && cmake --build --preset host --target programs) and
the image to build/target/kestrel.elf.

Exit status: 0 every run passed, 1 one failed (an expectation, the firmware
stopped, a run over its time limit), 2 bad usage or a scenario that is bad input.
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile
import time
import tomllib
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAME = "check-scenarios"


def options():
    p = argparse.ArgumentParser(prog=NAME, description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("folder", nargs="?", default=os.path.join(ROOT, "examples"), help="scenarios (*.toml)")
    p.add_argument("--junit", help="write one JUnit file, a testsuite per platform")
    p.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1), help="runs at the same time")
    p.add_argument("--platform", action="append", choices=["host", "emu"],
                   help="only this platform (repeatable; default both)")
    p.add_argument("--sim", default=os.path.join(ROOT, "build/host/tools/kestrel-sim"))
    p.add_argument("--emu", default=os.path.join(ROOT, "build/host/tools/kestrel-emu"))
    p.add_argument("--image", default=os.path.join(ROOT, "build/target/kestrel.elf"))
    p.add_argument("--timeout", type=float, default=600, help="wall seconds a run may take (default 600)")
    o = p.parse_args()
    if o.jobs < 1:
        p.error("--jobs: at least 1")
    o.platform = o.platform or ["host", "emu"]
    return o


def usage_error(why):
    print(f"{NAME}: {why}", file=sys.stderr)
    sys.exit(2)


def expectations(path):
    """How many [[expect]] entries the file has; None if it is no TOML (the program says why)."""
    try:
        with open(path, "rb") as f:
            entries = tomllib.load(f).get("expect", [])
        return len(entries) if isinstance(entries, list) else None
    except (OSError, tomllib.TOMLDecodeError, UnicodeDecodeError):
        return None


class Run:
    """One scenario on one platform, and what came of it."""

    def __init__(self, scenario, platform, command):
        self.scenario, self.platform, self.command = scenario, platform, command
        self.name = os.path.splitext(os.path.basename(scenario))[0]
        self.status, self.seconds, self.cases, self.err = "error", 0.0, [], ""

    def go(self, timeout):
        n = expectations(self.scenario)
        with tempfile.TemporaryDirectory() as tmp:
            junit = os.path.join(tmp, "junit.xml")
            argv = self.command + ["--scenario", self.scenario, "--fast", "-q"]
            if n:
                argv += ["--junit", junit]
            began = time.monotonic()
            try:
                p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, timeout=timeout)
                code, self.err = p.returncode, p.stderr.decode("utf-8", "replace")
            except subprocess.TimeoutExpired as e:
                code, self.err = None, (e.stderr or b"").decode("utf-8", "replace")
            self.seconds = time.monotonic() - began
            if code is None:
                self.status, self.reason = "failed", f"no end within {timeout:g} s of wall time"
            elif code == 2 or code < 0 or code > 2:
                self.status = "error"
                self.reason = self.err.strip().splitlines()[-1] if self.err.strip() else f"exit status {code}"
            else:
                self.status = "passed" if code == 0 else "failed"
                self.reason = "" if code == 0 else last_lines(self.err)
            if n and code in (0, 1) and os.path.exists(junit):
                self.cases = self.named([c for c in ET.parse(junit).getroot().iter("testcase")])
        if not self.cases:
            self.cases = [self.whole_run_case()]
        return self

    def named(self, cases):
        """A case's name without the scenario's path and line ("FILE:29: the line ..."), which differ
        between checkouts and edits; the line only where two cases would share a name."""
        split = []
        for c in cases:
            name = c.get("name", "")
            prefix = self.scenario + ":"
            line, _, rest = name[len(prefix):].partition(": ") if name.startswith(prefix) else ("", "", name)
            split.append((c, line, rest))
        for c, line, rest in split:
            twice = sum(r == rest for _, _, r in split) > 1
            c.set("name", f"{rest} (line {line})" if twice and line else rest)
        return cases

    def whole_run_case(self):
        """A run without expectations (or one that never got to judge them) is one testcase."""
        c = ET.Element("testcase", classname="", name="runs to its end", time=f"{self.seconds:.6f}")
        if self.status == "failed":
            ET.SubElement(c, "failure", message=self.reason)
        elif self.status == "error":
            ET.SubElement(c, "error", message=self.reason)
        return c

    def line(self):
        met = sum(1 for c in self.cases if c.find("failure") is None and c.find("error") is None)
        what = (f"{met} of {len(self.cases)} expectations met" if self.cases[0].get("name") != "runs to its end"
                else "ran to its end" if self.status == "passed" else self.reason)
        if self.status != "passed" and what != self.reason and self.reason:
            what += ": " + self.reason.splitlines()[0]
        return f"{self.platform:<4}  {os.path.basename(self.scenario):<28} {self.status.upper():<6}  {what}  " \
               f"({self.seconds:.1f} s)"


def last_lines(text, n=3):
    lines = [l for l in text.strip().splitlines() if l]
    return "\n".join(lines[-n:])


def junit(runs, platforms, path):
    root = ET.Element("testsuites")
    for platform in platforms:
        mine = [r for r in runs if r.platform == platform]
        cases = [c for r in mine for c in r.cases]
        suite = ET.SubElement(root, "testsuite", name=platform, tests=str(len(cases)),
                              failures=str(sum(c.find("failure") is not None for c in cases)),
                              errors=str(sum(c.find("error") is not None for c in cases)),
                              skipped=str(sum(c.find("skipped") is not None for c in cases)),
                              time=f"{sum(r.seconds for r in mine):.6f}")
        for r in mine:
            for c in r.cases:
                c.set("classname", f"{platform}.{r.name}")
                if r.status != "passed" and r.err:
                    ET.SubElement(c, "system-err").text = r.err
                suite.append(c)
    ET.indent(root)
    ET.ElementTree(root).write(path, encoding="UTF-8", xml_declaration=True)


def main():
    o = options()
    if not os.path.isdir(o.folder):
        usage_error(f"{o.folder}: no such folder")
    scenarios = sorted(os.path.join(o.folder, f) for f in os.listdir(o.folder) if f.endswith(".toml"))
    if not scenarios:
        usage_error(f"{o.folder}: no scenarios (*.toml) in it")
    commands = {"host": [o.sim], "emu": [o.emu, o.image]}
    for platform in o.platform:
        for path in commands[platform]:
            if not os.access(path, os.R_OK):
                usage_error(f"{path}: not there (build it: cmake --preset host && cmake --build --preset host "
                            "--target programs, and the image with cmake --preset target && cmake --build "
                            "--preset target; or name it with --sim, --emu, --image)")
    began = time.monotonic()
    runs = [Run(s, p, commands[p]) for s in scenarios for p in o.platform]
    with concurrent.futures.ThreadPoolExecutor(o.jobs) as pool:
        for r in pool.map(lambda r: r.go(o.timeout), runs):
            print(r.line(), flush=True)
    if o.junit:
        try:
            junit(runs, o.platform, o.junit)
        except OSError as e:
            usage_error(f"--junit: cannot write {o.junit}: {e.strerror}")
    count = {s: sum(r.status == s for r in runs) for s in ("passed", "failed", "error")}
    print(f"{NAME}: {len(runs)} runs ({len(scenarios)} scenarios on {' and '.join(o.platform)}): "
          f"{count['passed']} passed, {count['failed']} failed, {count['error']} bad input, "
          f"in {time.monotonic() - began:.1f} s")
    sys.exit(2 if count["error"] else 1 if count["failed"] else 0)


if __name__ == "__main__":
    main()
