#!/usr/bin/python3
"""Plots a run's readings from its --log file: one panel per bus sensor, the
model's true temperature at each conversion against what the console printed,
failed measurements ("Chyba") marked, and the fault windows shaded (unplugged,
stuck, the line shorted).

    plot_readings.py LOG.csv|LOG.json OUT.png [--title TEXT]

A log it cannot draw (a broken row, a field that is no number) is one line on
stderr naming the file and the row, and exit status 2.

    kestrel-sim --scenario examples/cold-room.toml --fast --log run.csv
    tools/observe/plot_readings.py run.csv run.png

Needs Debian's python3-matplotlib.
"""
import argparse
import csv
import json
import sys

import matplotlib

matplotlib.use("Agg")  # files only: no display needed
# Sensor names and titles are drawn as written: "$x$" is no formula.
matplotlib.rcParams["text.parse_math"] = False
import matplotlib.pyplot as plt  # noqa: E402

# fault kind -> (the kind that ends its window, label, colour)
WINDOWS = {"unplug": ("replug", "unplugged", "tab:red"), "stuck": ("unstuck", "conversion stuck", "tab:orange"),
           "short": ("unshort", "line shorted", "tab:purple")}
MOMENTS = {"por": "power-on reset", "flip": "bit flipped"}


class BadLog(Exception):
    """A log this script cannot draw: one line naming the file and the row."""


def number(r, k, required=False):
    v = r.get(k)
    if v in ("", None):
        if required:
            raise ValueError(f"no {k}")
        return None
    if isinstance(v, bool):
        raise ValueError(f"{k}: {v!r} is not a number")
    try:
        return float(v)
    except (TypeError, ValueError):
        raise ValueError(f"{k}: {v!r} is not a number") from None


def row(r):
    kind = r.get("kind")
    if not isinstance(kind, str) or not kind:
        raise ValueError("no kind")
    bus = number(r, "bus_sensor")
    if bus is not None and bus != int(bus):
        raise ValueError(f"bus_sensor: {r.get('bus_sensor')!r} is not a sensor number")
    printed = r.get("printed") or ""
    if not isinstance(printed, str):
        printed = str(printed)
    if kind == "reading" and printed not in ("", "Chyba"):
        number({"printed": printed}, "printed")  # a temperature, or "Chyba"
    name = r.get("name") or ""
    return {"time": number(r, "time_s", required=True), "kind": kind, "bus": None if bus is None else int(bus),
            "name": name if isinstance(name, str) else str(name), "true": number(r, "true_c"),
            "conversion": number(r, "conversion_end_s"), "printed": printed,
            "fault": (r.get("fault") or "") if kind == "fault" else ""}


def read_log(path):
    try:
        with open(path, newline="", encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as e:
        raise BadLog(f"{path}: cannot read: {e}") from None
    rows = []  # (line number, fields)
    if text.lstrip().startswith("{"):
        for no, line in enumerate(text.splitlines(), 1):
            if not line.strip():
                continue
            try:
                fields = json.loads(line)
            except ValueError as e:
                raise BadLog(f"{path}:{no}: not a JSON object: {e.msg}") from None
            if not isinstance(fields, dict):
                raise BadLog(f"{path}:{no}: not a JSON object")
            rows.append((no, fields))
    else:
        try:
            reader = csv.DictReader(text.splitlines())
            for fields in reader:
                rows.append((reader.line_num, fields))
        except csv.Error as e:
            raise BadLog(f"{path}:{reader.line_num}: {e}") from None
    out = []
    for no, fields in rows:
        try:
            out.append(row(fields))
        except ValueError as e:
            raise BadLog(f"{path}:{no}: {e}") from None
    return out


def windows(rows, bus, end):
    """(start, end, label, colour) of every fault window that concerns sensor `bus`."""
    spans, open_ = [], {}
    for r in rows:
        if r["kind"] != "fault" or (r["bus"] not in (None, bus)):
            continue
        k = r["fault"]
        for start, (stop, label, colour) in WINDOWS.items():
            if k == start and start not in open_:
                open_[start] = r["time"]
            elif k == stop and start in open_:
                spans.append((open_.pop(start), r["time"], label, colour))
    for start, t in open_.items():
        spans.append((t, end, WINDOWS[start][1], WINDOWS[start][2]))
    return spans


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("log")
    ap.add_argument("out")
    ap.add_argument("--title", default=None)
    a = ap.parse_args()
    try:
        rows = read_log(a.log)
    except BadLog as e:
        print(f"plot_readings.py: {e}", file=sys.stderr)
        return 2
    sensors = sorted({r["bus"] for r in rows if r["bus"] is not None})
    if not sensors:
        print(f"plot_readings.py: {a.log}: no readings of a bus sensor to plot", file=sys.stderr)
        return 2
    names = {r["bus"]: r["name"] for r in rows if r["bus"] is not None}
    end = max(r["time"] for r in rows)

    fig, axes = plt.subplots(len(sensors), 1, figsize=(10, 1.9 * len(sensors) + 0.8), sharex=True, squeeze=False)
    for ax, s in zip(axes[:, 0], sensors):
        mine = [r for r in rows if r["bus"] == s and r["kind"] == "reading"]
        true = [(r["conversion"], r["true"]) for r in mine if r["true"] is not None]
        shown = [(r["time"], float(r["printed"])) for r in mine if r["printed"] not in ("", "Chyba")]
        failed = [r["time"] for r in mine if r["printed"] == "Chyba"]
        for t0, t1, label, colour in windows(rows, s, end):
            ax.axvspan(t0, t1, color=colour, alpha=0.15, label=label)
        for r in rows:
            if r["kind"] == "fault" and r["fault"] in MOMENTS and r["bus"] in (None, s):
                ax.axvline(r["time"], color="grey", linestyle=":", label=MOMENTS[r["fault"]])
        if true:
            # A gap in the conversions (a sensor away) is a gap in the line, not a straight guess.
            steps = sorted(b[0] - a[0] for a, b in zip(true, true[1:]))
            gap = 2.5 * steps[len(steps) // 2] if steps else 0
            xs, ys = [true[0][0]], [true[0][1]]
            for (t0, _), (t1, v1) in zip(true, true[1:]):
                if gap and t1 - t0 > gap:
                    xs.append(float("nan"))
                    ys.append(float("nan"))
                xs.append(t1)
                ys.append(v1)
            ax.plot(xs, ys, "-", color="tab:blue", linewidth=1, label="true (model, at conversion)")
        if shown:
            ax.plot(*zip(*shown), "o", color="tab:green", markersize=3, label="printed by the console")
        if failed:
            y = ax.get_ylim()[0] if (true or shown) else 0
            ax.plot(failed, [y] * len(failed), "x", color="tab:red", label='"Chyba"')
        ax.set_ylabel(f"{s}: {names.get(s, '')}\n°C", fontsize=8)
        ax.grid(True, alpha=0.3)
        handles, labels = ax.get_legend_handles_labels()
        seen = dict(zip(labels, handles))  # one entry per label
        ax.legend(seen.values(), seen.keys(), fontsize=7, loc="best", ncol=3, framealpha=0.7)
    axes[-1, 0].set_xlabel("virtual time (s)")
    fig.suptitle(a.title or a.log, fontsize=10)
    fig.tight_layout()
    try:
        fig.savefig(a.out, dpi=110)
    except OSError as e:
        print(f"plot_readings.py: {a.out}: cannot write: {e.strerror or e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
