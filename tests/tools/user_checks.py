#!/usr/bin/python3
"""What users script and check, on kestrel-sim or kestrel-emu: the examples with
expectations pass; a failing expectation gives exit 1, its reason and a JUnit
failure; the --log rows agree with the console, in CSV and in JSON lines.

    user_checks.py PROGRAM [IMAGE] EXAMPLES_DIR
"""
import csv
import json
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

args = sys.argv[1:]
if len(args) not in (2, 3):
    sys.exit(__doc__)
program, examples = args[0], args[-1]
image = [args[1]] if len(args) == 3 else []
name = os.path.basename(program)
failures = []


def run(*extra, limit=300):
    p = subprocess.run([program, *image, *extra], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=limit)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")


def check(ok, what, detail=""):
    if not ok:
        failures.append(f"{what}\n{detail}")


def quiet(extra):
    # the emulator's end-of-run report would only fill stderr
    return ["-q", *extra] if image else list(extra)


# 1. Every example with expectations passes.
for f in sorted(os.listdir(examples)):
    path = os.path.join(examples, f)
    if not f.endswith(".toml") or "[[expect]]" not in open(path).read():
        continue
    n = open(path).read().count("[[expect]]")
    rc, out, err = run(*quiet(["--scenario", path]))
    check(rc == 0, f"{f}: exit {rc}, not 0", err)
    check(f"{n} expectations: {n} met, 0 failed" in err, f"{f}: no verdict line", err)

with tempfile.TemporaryDirectory() as tmp:
    desk = os.path.join(examples, "desk-check.toml")

    # 2. A failing expectation: exit 1, which one and why, and the JUnit file says so.
    junit = os.path.join(tmp, "v.xml")
    rc, out, err = run(*quiet(["--scenario", desk, "--junit", junit, "--expect",
                               'line = "Hotovo!", after_key = "4", within = "1s"']))
    check(rc == 1, f"failing expectation: exit {rc}, not 1", err)
    check(re.search(r"^" + re.escape(name) + r": expectation failed: --expect 1: the line 'Hotovo!' after key "
                    r"'4' within 1 s: not seen after key '4' at [0-9.]+ m?s to [0-9.]+ m?s; the window's last "
                    r"line was 'Hotovo'$", err, re.M), "failing expectation: reason", err)
    suite = ET.parse(junit).getroot().find("testsuite")
    check(suite.get("tests") == "8" and suite.get("failures") == "1", "JUnit counts", ET.tostring(suite).decode())
    failed = [c for c in suite.iter("testcase") if c.find("failure") is not None]
    check(len(failed) == 1 and failed[0].get("name").startswith("--expect 1:"), "JUnit failing case",
          ET.tostring(suite).decode())

    # A bad expectation is bad usage: exit 2 with one line naming the option.
    rc, out, err = run(*quiet(["--scenario", desk, "--expect", "line = 'x', within = 'soon'"]))
    check(rc == 2 and err.count("\n") == 1 and "--expect 1: within: " in err, f"bad --expect: exit {rc}", err)

    # 3. The log's rows against the console: the same readings, in the same order,
    # each true temperature within the resolution's step of the printed value.
    unplug = os.path.join(examples, "unplug-check.toml")
    log_csv, log_json = os.path.join(tmp, "r.csv"), os.path.join(tmp, "r.json")
    rc, out, err = run(*quiet(["--scenario", unplug, "--log", log_csv]))
    check(rc == 0, f"log run: exit {rc}", err)
    rc2, out2, err2 = run(*quiet(["--scenario", unplug, "--log", log_json, "--log-format", "json"]))
    check(rc2 == 0 and out2 == out, "the JSON run differs from the CSV run", err2)
    console = [l for l in out.replace("\r\n", "\n").split("\n")]
    shown = [m.group(2) for m in (re.match(r"^([0-9]+)\.snimac: (-?[0-9.]+) C$", l) for l in console) if m]
    shown_failures = console.count("Chyba")
    rows = list(csv.DictReader(open(log_csv)))
    readings = [r for r in rows if r["kind"] == "reading" and r["printed"] != "Chyba"]
    check([r["printed"] for r in readings] == shown, "log readings differ from the console",
          f"{[r['printed'] for r in readings]} vs {shown}")
    check(len([r for r in rows if r["printed"] == "Chyba" and r["kind"] == "reading"]) == shown_failures == 1,
          "log failures differ from the console", out)
    for r in readings:
        step = {9: 0.5, 10: 0.25, 11: 0.125, 12: 0.0625}[int(r["resolution"])]
        check(abs(float(r["true_c"]) - float(r["printed"])) <= step / 2 + 0.01,
              "true and printed temperature far apart", str(r))
        check(float(r["conversion_end_s"]) < float(r["time_s"]), "conversion after the line", str(r))
    searches = [r for r in rows if r["kind"] == "search"]
    check(len(searches) == 1 and searches[0]["printed"] == "Hotovo" and len(searches[0]["codes"]) == 16,
          "search row", str(searches))
    check([(r["fault"], r["time_s"]) for r in rows if r["kind"] == "fault"] ==
          [("unplug", "3.000000"), ("replug", "6.000000")], "fault rows", str(rows))
    jrows = [json.loads(l) for l in open(log_json)]
    check([j["kind"] for j in jrows] == [r["kind"] for r in rows], "JSON kinds differ from CSV", str(jrows))
    check([j.get("printed", "") for j in jrows] == [r["printed"] for r in rows], "JSON values differ from CSV",
          str(jrows))

    # 4. A VCD window: the same edges as the whole recording between its ends,
    # the first and the last included, and nothing outside it.
    def vcd(path):
        names, changes, t, body, dump = {}, [], None, False, False
        for line in open(path):
            w = line.split()
            if not w:
                continue
            if w[0] == "$var":
                names[w[3]] = w[4]
            elif w[0] == "$enddefinitions":
                body = True
            elif not body:
                continue
            elif w[0] == "$dumpvars":
                dump = True
            elif w[0] == "$end":
                dump = False
            elif w[0].startswith("#"):
                t = int(w[0][1:])
            elif not dump:
                changes.append((t, names[w[0][1:]], w[0][0]))
        return changes

    full, win = os.path.join(tmp, "full.vcd"), os.path.join(tmp, "win.vcd")
    keys = ["--sensors", "1", "--keys", "4{1s}1", "--seconds", "3"]
    rc, out, err = run(*quiet(["--fast", *keys, "--vcd", full]))
    check(rc == 0, f"full VCD: exit {rc}", err)
    rc, out, err = run(*quiet(["--fast", *keys, "--vcd", win, "--vcd-from", "1.2s", "--vcd-to", "2.4s"]))
    check(rc == 0, f"VCD window: exit {rc}", err)
    lo, hi = 1200000, 2400000  # in 1 us ticks
    whole = [c for c in vcd(full) if lo <= c[0] <= hi]
    part = vcd(win)
    check(len(part) > 100 and part == whole, "the window's edges differ from the whole recording's",
          f"{len(part)} vs {len(whole)}: first {part[:1]} vs {whole[:1]}, last {part[-1:]} vs {whole[-1:]}")
    ticks = [int(l[1:]) for l in open(win) if l.startswith("#")]
    check(ticks and ticks[0] == lo and ticks[-1] == hi, "the window's first and last time stamps",
          f"{ticks[:1]} {ticks[-1:]}")

    # 5. The JSON trace: a line per transaction and broken window, a summary that counts them.
    tj = os.path.join(tmp, "t.json")
    rc, out, err = run(*quiet(["--fast", *keys, "--trace=" + tj, "--trace-format", "json"]))
    check(rc == 0, f"JSON trace: exit {rc}", err)
    lines = [json.loads(l) for l in open(tj)]
    txs = [l for l in lines if l["kind"] == "transaction"]
    check(lines[-1]["kind"] == "summary" and lines[-1]["transactions"] == len(txs) >= 3, "JSON trace summary",
          str(lines[-1:]))
    check(any(t.get("rom_command") == "SEARCH ROM" for t in txs) and
          any(t.get("function") == "READ SCRATCHPAD" and len(t["read"]) == 18 for t in txs),
          "JSON trace: no search or scratchpad", str(txs[:3]))

    # 6. The emulator's timing table as JSON lines.
    if image:
        rc, out, err = run("-q", "--fast", "--keys", "41", "--seconds", "6", "--timing-table",
                           "--timing-table-format", "json")
        rows = [json.loads(l) for l in err.splitlines() if l.startswith("{")]
        check(rc == 0 and len(rows) > 10 and all(r["within_window"] for r in rows if not r["advisory"]),
              "timing table JSON", err[-2000:])
        check({"write-0", "write-1", "read", "reset"} <= {r["slot"] for r in rows}, "timing table slots",
              str(rows[:3]))

if failures:
    print(f"{name}: {len(failures)} failure(s):\n" + "\n".join(failures), file=sys.stderr)
    sys.exit(1)
print(f"{name}: user checks passed")
