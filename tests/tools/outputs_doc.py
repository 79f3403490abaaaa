#!/usr/bin/python3
"""docs/outputs.md against the outputs themselves: each format is read back from
real runs and its fields compared with the document's table for it (the name,
the order where the format has one, the type, whether it may be empty), so the
document and the programs cannot drift apart.

    outputs_doc.py DOC KESTREL_SIM KESTREL_EMU IMAGE KESTREL_RELIABILITY EXAMPLES_DIR KESTREL_CAPTURE
"""
import csv
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

if len(sys.argv) != 8:
    sys.exit(__doc__)
doc_path, sim, emu, image, reliability, examples, capture = sys.argv[1:]
failures = []


def fail(what):
    failures.append(what)


def tables(path):
    """{name: [(field, type, empty_when)]} from the tables after <!-- fields: NAME -->."""
    out, name, rows = {}, None, None
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        m = re.match(r"^<!-- fields: ([a-z-]+) -->$", line)
        if m:
            name, rows = m.group(1), []
            out[name] = rows
            continue
        if rows is None:
            continue
        if not line.startswith("|"):
            if rows:
                name, rows = None, None
            continue
        cells = [c.strip() for c in line.strip("|").split("|")]
        if cells[0] in ("field", "---") or set(cells[0]) <= {"-"}:
            continue
        field = re.fullmatch(r"`([^`]+)`", cells[0])
        if not field or len(cells) != 5:
            fail(f"{path}: table {name}: row without a `field` and five cells: {line}")
            continue
        rows.append((field.group(1), cells[1], cells[4]))
    return out


def run(*cmd, limit=120):
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=limit)
    if p.returncode != 0:
        fail(f"{' '.join(cmd)}: exit {p.returncode}\n{p.stderr.decode('latin-1')[-2000:]}")
    return p.stdout.decode("utf-8"), p.stderr.decode("utf-8")


def json_type_ok(value, kind):
    base = kind.replace(" or null", "")
    if value is None:
        return kind.endswith(" or null")
    return {"integer": isinstance(value, int) and not isinstance(value, bool),
            "number": isinstance(value, (int, float)) and not isinstance(value, bool),
            "string": isinstance(value, str), "boolean": isinstance(value, bool),
            "array of strings": isinstance(value, list) and all(isinstance(v, str) for v in value)}.get(base, False)


def text_type_ok(value, kind):
    base = kind.replace(" or null", "")
    if base == "integer":
        return re.fullmatch(r"-?[0-9]+", value) is not None
    if base == "number":
        return re.fullmatch(r"-?[0-9]+(\.[0-9]+)?(e[-+]?[0-9]+)?", value) is not None
    return base in ("string", "array of strings")


def matches(documented, name):
    """A documented field `faults: <kind>` stands for every `faults: ...`."""
    if "<" in documented:
        return name.startswith(documented[:documented.index("<")])
    return documented == name


def check_objects(table, objects, what, type_ok=json_type_ok, unwritten=()):
    """JSON objects: every key documented, typed as documented; absent or null only where it may be empty;
    every documented field written by some object (but those in `unwritten`, which the run cannot show)."""
    doc = {f: (t, e) for f, t, e in table}
    seen = set()
    for o in objects:
        for k, v in o.items():
            if k not in doc:
                fail(f"{what}: field '{k}' is not in docs/outputs.md ({o})")
                continue
            seen.add(k)
            if not type_ok(v, doc[k][0]):
                fail(f"{what}: '{k}' = {v!r} is not {doc[k][0]} ({o})")
        for f, (_, empty) in doc.items():
            if empty == "never" and f not in o:
                fail(f"{what}: '{f}' is never empty by the document but missing in {o}")
    for f in doc:
        if f not in seen and f not in unwritten:
            fail(f"{what}: documented field '{f}' written by no row of the run")


def check_columns(table, header, rows, what):
    """CSV with a heading: the documented fields in their order; each cell typed, empty only where allowed;
    every column filled in some row."""
    names = [f for f, _, _ in table]
    if header != names:
        fail(f"{what}: columns {header}\n  the document says {names}")
        return
    for r in rows:
        for (f, kind, empty), v in zip(table, r):
            if v == "":
                if empty == "never":
                    fail(f"{what}: '{f}' is empty in {r}, never by the document")
            elif not text_type_ok(v, kind):
                fail(f"{what}: '{f}' = {v!r} is not {kind} ({r})")
    for i, f in enumerate(names):
        if all(r[i] == "" for r in rows):
            fail(f"{what}: documented column '{f}' empty in every row of the run")


doc = tables(doc_path)
for name in ("log", "trace-transaction", "trace-finding", "trace-summary", "timing-table", "junit", "campaign",
             "soak"):
    if not doc.get(name):
        fail(f"{doc_path}: no table <!-- fields: {name} -->")
if failures:
    print("\n".join(failures), file=sys.stderr)
    sys.exit(1)

with tempfile.TemporaryDirectory() as tmp:
    # The readings log: readings, a failed measurement, a search and faults, in both formats.
    unplug = os.path.join(examples, "unplug-check.toml")
    log_csv, log_json = os.path.join(tmp, "log.csv"), os.path.join(tmp, "log.json")
    run(sim, "--scenario", unplug, "--log", log_csv)
    run(sim, "--scenario", unplug, "--log", log_json, "--log-format", "json")
    with open(log_csv, newline="") as f:
        rows = list(csv.reader(f))
    check_columns(doc["log"], rows[0], rows[1:], "--log (CSV)")
    check_objects(doc["log"], [json.loads(line) for line in open(log_json)], "--log (JSON)")

    # The JSON bus log: a search and a measurement, then a short across a few slots of the second
    # search breaks windows; every reset has its tRSTH margin. kestrel-capture reads the run's
    # waveform back: the same lines, less what the line alone cannot name (the short, 200 us, is a
    # reset too short there).
    trace, vcd = os.path.join(tmp, "trace.json"), os.path.join(tmp, "bus.vcd")
    run(sim, "--sensors", "2", "--fast", "--keys", "4{1s}1{1s}4", "--seconds", "3", "--fault", "short@2.345s",
        "--fault", "unshort@2.3452s", "--trace=" + trace, "--trace-format", "json", "--vcd", vcd)
    captured_trace, captured_table = os.path.join(tmp, "captured.json"), os.path.join(tmp, "captured-table.json")
    p = subprocess.run([capture, vcd, "-q", "--trace=" + captured_trace, "--trace-format", "json",
                        "--timing-table=" + captured_table, "--timing-table-format", "json"],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    if p.returncode != 1:  # the short broke windows
        fail(f"kestrel-capture: exit {p.returncode}, not 1\n{p.stderr.decode('latin-1')[-2000:]}")
    kinds = {"transaction": "trace-transaction", "violation": "trace-finding", "margin": "trace-finding",
             "summary": "trace-summary"}
    for program, path, unwritten in (("kestrel-sim", trace, ()), ("kestrel-capture", captured_trace, ("rom_name",))):
        lines = [json.loads(line) for line in open(path)]
        for kind in sorted(set(kinds.values())):
            check_objects(doc[kind], [o for o in lines if kinds.get(o.get("kind")) == kind],
                          f"{program} --trace-format json ({kind})", unwritten=unwritten)
        if {o.get("kind") for o in lines} != set(kinds):
            fail(f"{program} --trace-format json: kinds {sorted({o.get('kind') for o in lines})}, "
                 f"the document has {sorted(kinds)}")
    for o in (json.loads(line) for line in open(captured_trace)):
        if "rom_name" in o or o.get("presence", ["presence pulse"]) != ["presence pulse"]:
            fail(f"kestrel-capture --trace-format json: names a part: {o}")

    # The timing table of the real image, and the rows of it a capture fills.
    _, err = run(emu, image, "-q", "--fast", "--keys", "41", "--seconds", "6", "--timing-table",
                 "--timing-table-format", "json")
    table = [json.loads(line) for line in err.splitlines() if line.startswith("{")]
    check_objects(doc["timing-table"], table, "--timing-table-format json")
    captured = [json.loads(line) for line in open(captured_table)]
    check_objects(doc["timing-table"], captured, "kestrel-capture --timing-table-format json")
    hidden = {("Wait1us", "one call"), ("Wait100us", "one call"), ("reset", "first sample after release"),
              ("read", "sample after fall (tRDV)")}
    rows = lambda objects: [(o["slot"], o["quantity"]) for o in objects]
    if rows(captured) != [r for r in rows(table) if r not in hidden]:
        fail(f"kestrel-capture --timing-table-format json: rows {rows(captured)}\n  the image's less the "
             f"delays and samples: {[r for r in rows(table) if r not in hidden]}")

    # The verdicts as JUnit: met and failed testcases (kestrel-board's skipped ones: board_check.py).
    junit = os.path.join(tmp, "verdicts.xml")
    p = subprocess.run([sim, "--scenario", os.path.join(examples, "desk-check.toml"), "--junit", junit,
                        "--expect", 'line = "no such line", within = "1s"'],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    if p.returncode != 1:
        fail(f"kestrel-sim --junit with a failing expectation: exit {p.returncode}, not 1")
    elements = [{f"{e.tag}@{k}": v for k, v in e.attrib.items()} for e in ET.parse(junit).getroot().iter()
                if e.attrib]
    tags = ("testsuite", "testcase", "property", "failure")
    for tag in tags:
        check_objects([r for r in doc["junit"] if r[0].startswith(tag + "@")],
                      [e for e in elements if next(iter(e)).startswith(tag + "@")], f"--junit ({tag})",
                      type_ok=text_type_ok)
    for e in elements:
        if next(iter(e)).split("@")[0] not in tags:
            fail(f"--junit: element {e} is not in docs/outputs.md")

    # The reliability figures.
    campaign, soak = os.path.join(tmp, "campaign.csv"), os.path.join(tmp, "soak.csv")
    run(reliability, "campaign", "--points", "1", "--command", "1", "--csv", campaign)
    with open(campaign, newline="") as f:
        rows = list(csv.reader(f))
    check_columns(doc["campaign"], rows[0], rows[1:], "kestrel-reliability campaign --csv")
    run(reliability, "soak", "--minutes", "1", "--csv", soak)
    with open(soak, newline="") as f:
        rows = list(csv.reader(f))
    if rows[0] != ["figure", "value"]:
        fail(f"soak --csv: heading {rows[0]}, not figure,value")
    table, at = doc["soak"], 0
    for figure, value in rows[1:]:
        # In the document's order; a pattern row stands for a run of rows.
        while at < len(table) and not matches(table[at][0], figure):
            at += 1
        if at == len(table):
            fail(f"soak --csv: figure '{figure}' not in docs/outputs.md, or out of its order")
            break
        _, kind, empty = table[at]
        if value == "" and empty == "never" or value != "" and not text_type_ok(value, kind):
            fail(f"soak --csv: {figure} = {value!r} is not {kind}")
        if "<" not in table[at][0]:
            at += 1
    documented = [f for f, _, _ in table]
    written = [r[0] for r in rows[1:]]
    for f in documented:
        if not any(matches(f, w) for w in written):
            fail(f"soak --csv: documented figure '{f}' not written")

if failures:
    print(f"docs/outputs.md: {len(failures)} disagreement(s):\n" + "\n".join(failures), file=sys.stderr)
    sys.exit(1)
print("docs/outputs.md agrees with every output")
