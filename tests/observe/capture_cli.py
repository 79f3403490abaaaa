#!/usr/bin/python3
"""kestrel-capture on what kestrel-emu --vcd writes: its JSON trace has the
emulator's own transactions (every decoded field; times to the VCD's 1 us) and
its JSON timing table the emulator's rows that a capture can fill (figures to
1 us; tINIT of the read-1 slots only), exit 0; the same capture through
sigrok-cli's .sr gives the same.

    capture_cli.py KESTREL_EMU IMAGE KESTREL_CAPTURE
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

emu, image, capture = sys.argv[1:4]
tmp = tempfile.mkdtemp(prefix="kestrel-capture-")
vcd, sr = os.path.join(tmp, "bus.vcd"), os.path.join(tmp, "bus.sr")
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def lines(text):
    return [json.loads(l) for l in text.splitlines() if l.strip()]


e = subprocess.run([emu, image, "--fast", "--keys", "4{1s}1", "--seconds", "3", "--vcd", vcd, "--trace-format",
                    "json", "--trace=" + os.path.join(tmp, "emu.json"), "--timing-table", "--timing-table-format",
                    "json", "-q"], stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
check(e.returncode == 0, f"kestrel-emu exit {e.returncode}: {e.stderr[-500:]!r}")
emu_tx = [t for t in lines(open(os.path.join(tmp, "emu.json")).read()) if t["kind"] == "transaction"]
emu_rows = {(r["slot"], r["quantity"]): r for r in lines(e.stderr.decode())}
s = subprocess.run(["sigrok-cli", "-I", "vcd", "-i", vcd, "-o", sr], capture_output=True, timeout=60)
check(s.returncode == 0, f"sigrok-cli could not write {sr}: {s.stderr!r}")

for path in (vcd, sr):
    c = subprocess.run([capture, path, "--trace-format", "json", "--trace=" + os.path.join(tmp, "cap.json"),
                        "--timing-table=" + os.path.join(tmp, "cap.table"), "--timing-table-format", "json", "-q"],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    check(c.returncode == 0, f"{path}: kestrel-capture exit {c.returncode}: {c.stderr!r}")
    got = [t for t in lines(open(os.path.join(tmp, "cap.json")).read()) if t["kind"] == "transaction"]
    check(len(got) == len(emu_tx) >= 5, f"{path}: {len(got)} transactions, the emulator's {len(emu_tx)}")
    for a, b in zip(emu_tx, got):
        for k in ("rom_command", "rom", "function", "written", "read", "read_slots", "violations"):
            check(a.get(k) == b.get(k), f"{path}: at {a['start_s']} s {k}: {b.get(k)!r}, the emulator's {a.get(k)!r}")
        check(abs(a["start_s"] - b["start_s"]) <= 1e-6 + 1e-9, f"{path}: starts {b['start_s']} vs {a['start_s']}")
        check(bool(a.get("presence")) == bool(b.get("presence")), f"{path}: presence at {a['start_s']} s")
    rows = lines(open(os.path.join(tmp, "cap.table")).read())
    check(len(rows) == 11, f"{path}: {len(rows)} rows a capture can fill")
    for r in rows:
        want = emu_rows.get((r["slot"], r["quantity"]))
        check(want is not None, f"{path}: row {r['slot']} {r['quantity']} is not the emulator's")
        if want is None:
            continue
        if "tINIT" not in r["quantity"]:
            check(r["count"] == want["count"], f"{path}: {r['slot']} {r['quantity']}: {r['count']} vs {want['count']}")
        for k in ("measured_min_ns", "measured_max_ns"):
            check(abs(r[k] - want[k]) <= 1000, f"{path}: {r['slot']} {r['quantity']} {k}: {r[k]} vs {want[k]}")
for f in failures:
    print("FAILED:", f)
print(f"capture cli: {0 if failures else 1} passed, {1 if failures else 0} failed")
shutil.rmtree(tmp, ignore_errors=True)
sys.exit(1 if failures else 0)
