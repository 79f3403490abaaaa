#!/usr/bin/env python3
"""Pictures for the docs: timing diagrams of the 1-Wire slots and of a reset with
presence, drawn from a VCD that the simulated board recorded (kestrel-sim --vcd,
or the emulator of the real image with --vcd), and a wiring sketch of the board.

    bus_pictures.py VCD OUTDIR [--source TEXT]
    bus_pictures.py --wiring OUTDIR

Writes OUTDIR/slot-write0.svg, slot-write1.svg, slot-read0.svg, slot-read1.svg,
reset-presence.svg and wiring.svg. Each slot picture shows the first slot of its
kind in the recording (a read-0 answered by one device where there is one), the
data-sheet windows that apply to it, the figures measured on it and the range of
the same figures over every slot of that kind in the file.

Standard library only. Exit status 2 with a one-line reason for a file that
cannot be read or lacks what the pictures need.
"""

import argparse
import bisect
import html
import os
import sys
from xml.etree import ElementTree

KNOWN = ("onewire", "master_drive", "master_sample", "short", "uart0_tx", "uart0_rx")


class Failure(Exception):
    pass


# --------------------------------------------------------------------------- VCD


class Vcd:
    """1-bit signals of one scope: name -> [(time in us, '0'/'1')], in file order."""

    def __init__(self, path):
        self.path = path
        try:
            with open(path, encoding="ascii", errors="replace") as f:
                tokens = f.read().split()
        except OSError as e:
            raise Failure(f"{path}: {e.strerror}")
        self.tick_us = None
        self.names = []
        self.waves = {}
        self.version = ""
        codes = {}
        now = 0
        i = 0
        defs = True
        n = len(tokens)
        while i < n:
            tok = tokens[i]
            if defs:
                if tok in ("$timescale", "$version", "$var", "$comment", "$date", "$scope", "$upscope"):
                    j = i + 1
                    while j < n and tokens[j] != "$end":
                        j += 1
                    if j == n:
                        raise Failure(f"{path}: {tok} without $end")
                    body = tokens[i + 1:j]
                    if tok == "$timescale":
                        self.tick_us = self._timescale("".join(body))
                    elif tok == "$version":
                        self.version = " ".join(body)
                    elif tok == "$var":
                        if len(body) < 4:
                            raise Failure(f"{path}: malformed $var")
                        codes[body[2]] = body[3]
                        self.names.append(body[3])
                        self.waves[body[3]] = []
                    i = j + 1
                    continue
                if tok == "$enddefinitions":
                    defs = False
                    i += 2
                    continue
                if tok.startswith("$"):
                    # an unknown section: skip to its $end
                    while i < n and tokens[i] != "$end":
                        i += 1
                    i += 1
                    continue
                raise Failure(f"{path}: unexpected '{tok}' in the header")
            if tok.startswith("#"):
                try:
                    now = int(tok[1:])
                except ValueError:
                    raise Failure(f"{path}: bad timestamp '{tok}'")
            elif tok[0] in "01xXzZ" and len(tok) > 1:
                name = codes.get(tok[1:])
                if name is None:
                    raise Failure(f"{path}: value for an undeclared signal '{tok[1:]}'")
                v = "0" if tok[0] == "0" else "1"
                self.waves[name].append((now * self.tick_us, v))
            i += 1
        if self.tick_us is None:
            raise Failure(f"{path}: no $timescale")
        self.end = now * self.tick_us
        self._times = {}
        for need in ("onewire", "master_drive", "master_sample"):
            if need not in self.waves:
                raise Failure(f"{path}: no '{need}' signal (record it with kestrel-sim --vcd)")

    def _timescale(self, text):
        units = {"s": 1e6, "ms": 1e3, "us": 1.0, "ns": 1e-3, "ps": 1e-6}
        for unit in sorted(units, key=len, reverse=True):
            if text.endswith(unit):
                try:
                    return float(text[: -len(unit)]) * units[unit]
                except ValueError:
                    break
        raise Failure(f"{self.path}: timescale '{text}' not understood")

    def devices(self):
        return [n for n in self.names if n not in KNOWN]

    def lows(self, name):
        """Low pulses as (fall, rise) in us; one still low at the end closes there."""
        out, prev, fell = [], "1", None
        for t, v in self.waves[name]:
            if v == "0" and prev != "0":
                fell = t
            elif v != "0" and prev == "0":
                out.append((fell, t))
            prev = v
        if prev == "0":
            out.append((fell, self.end))
        return out

    def highs(self, name):
        out, prev, rose = [], "0", None
        for t, v in self.waves[name]:
            if v == "1" and prev != "1":
                rose = t
            elif v != "1" and prev == "1" and rose is not None:
                out.append((rose, t))
            prev = v
        if prev == "1" and rose is not None:
            out.append((rose, self.end))
        return out

    def value_at(self, name, t):
        wave = self.waves[name]
        if name not in self._times:
            self._times[name] = [when for when, _ in wave]
        i = bisect.bisect_right(self._times[name], t)
        return wave[i - 1][1] if i else "1"


# ------------------------------------------------------------------- the slots


class Slot:
    pass


def slots_of(vcd):
    """Every reset and slot the master made, classified from the waveform alone:
    a low over 120 us is a reset; a slot in which the master sampled is a read,
    otherwise a write (a low of 15 us or more writes 0)."""
    master = vcd.lows("master_drive")
    strobes = vcd.highs("master_sample")
    reads = [a for a, _ in strobes]
    line_lows = vcd.lows("onewire")
    line_falls = [a for a, _ in line_lows]
    devices = {d: vcd.lows(d) for d in vcd.devices()}
    device_falls = {d: [a for a, _ in lows] for d, lows in devices.items()}

    def within(falls, items, a, b):
        return items[bisect.bisect_left(falls, a):bisect.bisect_left(falls, b)]

    out = []
    for i, (f, r) in enumerate(master):
        s = Slot()
        s.fall, s.rise = f, r
        s.low = r - f
        s.next = master[i + 1][0] if i + 1 < len(master) else None
        end = s.next if s.next is not None else vcd.end
        # a slot's length ends at the next slot; a reset or the end of the file
        # after it (the end of a transaction) leaves it open
        next_is_slot = s.next is not None and master[i + 1][1] - master[i + 1][0] <= 120
        s.length = s.next - f if s.next is not None and (next_is_slot or r - f > 120) else None
        # the line's last rise before the next slot (a device may hold it low)
        s.line_rise = max([b for a, b in within(line_falls, line_lows, f, end) if b <= end] or [r])
        s.recovery = None if s.length is None else s.next - s.line_rise
        s.drives = {d: within(device_falls[d], lows, f, end) for d, lows in devices.items()}
        s.drives = {d: v for d, v in s.drives.items() if v}
        if s.low > 120:
            s.kind = "reset"
            s.polls = within(reads, strobes, r, end)
            s.presence = [p for v in s.drives.values() for p in v]
        else:
            inside = within(reads, reads, f, end)
            if inside:
                s.sample = inside[0] - f
                s.value = vcd.value_at("onewire", inside[0])
                s.kind = "read0" if s.value == "0" else "read1"
            else:
                s.kind = "write0" if s.low >= 15 else "write1"
        out.append(s)
    return out


def pick(slots, kind):
    of_kind = [s for s in slots if s.kind == kind and s.length is not None]
    if kind == "reset":
        of_kind = [s for s in of_kind if s.presence]
    if not of_kind:
        raise Failure(f"the recording has no complete {NAMES[kind]}")
    # the first slot with the most common figures: a typical one, not an outlier
    # of the rounding to the recording's timescale
    def figures(s):
        return (round(s.low, 3), round(s.length, 3), round(getattr(s, "sample", 0), 3))

    counts = {}
    for s in of_kind:
        counts[figures(s)] = counts.get(figures(s), 0) + 1
    typical = [s for s in of_kind if counts[figures(s)] == max(counts.values())]
    if kind == "read0":
        single = [s for s in typical if len(s.drives) == 1] or [s for s in of_kind if len(s.drives) == 1]
        if single:
            return single[0], of_kind
    return typical[0], of_kind


NAMES = {
    "write0": "write-0 slot",
    "write1": "write-1 slot",
    "read0": "read-0 slot",
    "read1": "read-1 slot",
    "reset": "reset with presence",
}


# ------------------------------------------------------------------------- SVG

FONT = "DejaVu Sans, Verdana, Arial, sans-serif"
C_MASTER = "#1f5fbf"
C_DEVICE = "#b03a2e"
C_LINE = "#111111"
C_EDGE = "#2e8b57"  # windows in which an edge must fall
C_SAMPLE = "#d68910"  # windows in which the line is sampled
C_GRID = "#d0d0d0"
C_TEXT = "#222222"
C_NOTE = "#555555"


class Svg:
    def __init__(self, width, height):
        self.w, self.h = width, height
        self.items = []

    def add(self, s):
        self.items.append(s)

    def text(self, x, y, s, size=13, anchor="start", color=C_TEXT, weight="normal", style="normal"):
        self.add(
            f'<text x="{x:.1f}" y="{y:.1f}" font-size="{size}" text-anchor="{anchor}" fill="{color}" '
            f'font-weight="{weight}" font-style="{style}">{html.escape(s)}</text>'
        )

    def line(self, x1, y1, x2, y2, color=C_TEXT, width=1.0, dash=None, cap="butt"):
        d = f' stroke-dasharray="{dash}"' if dash else ""
        self.add(
            f'<line x1="{x1:.1f}" y1="{y1:.1f}" x2="{x2:.1f}" y2="{y2:.1f}" stroke="{color}" '
            f'stroke-width="{width}" stroke-linecap="{cap}"{d}/>'
        )

    def rect(self, x, y, w, h, fill="none", stroke="none", opacity=1.0, width=1.0, rx=0):
        self.add(
            f'<rect x="{x:.1f}" y="{y:.1f}" width="{max(w, 0):.1f}" height="{max(h, 0):.1f}" rx="{rx}" '
            f'fill="{fill}" fill-opacity="{opacity}" stroke="{stroke}" stroke-width="{width}"/>'
        )

    def path(self, d, color, width=2.0, fill="none"):
        self.add(
            f'<path d="{d}" fill="{fill}" stroke="{color}" stroke-width="{width}" '
            f'stroke-linejoin="miter" stroke-linecap="square"/>'
        )

    def circle(self, x, y, r, fill, stroke="none"):
        self.add(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="{r}" fill="{fill}" stroke="{stroke}"/>')

    def save(self, path):
        body = "\n".join(self.items)
        text = (
            f'<svg xmlns="http://www.w3.org/2000/svg" width="{self.w}" height="{self.h}" '
            f'viewBox="0 0 {self.w} {self.h}" font-family="{FONT}">\n'
            f'<rect width="100%" height="100%" fill="white"/>\n{body}\n</svg>\n'
        )
        ElementTree.fromstring(text)  # well-formed, or this raises before anything is written
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def text_width(s, size=13):
    return 0.6 * size * len(s)


class Timing:
    """One timing diagram: window lanes above, waveform rows, measurement lanes,
    then the time axis and the notes."""

    W = 1000
    LEFT = 200
    RIGHT = 30
    LANE = 22
    ROW = 54

    def __init__(self, title, subtitle, t0, t1, unit_label):
        self.title, self.subtitle = title, subtitle
        self.t0, self.t1 = t0, t1
        self.unit_label = unit_label
        self.windows = []  # (a, b, color, label, rows): rows = labels of the rows the band shades
        self.rows = []  # (label, wave [(t, v)], color, width, note)
        self.marks = []  # (t, label) vertical dashed lines
        self.measures = []  # (a, b, label)
        self.notes = []

    def x(self, t):
        t = min(max(t, self.t0), self.t1)
        return self.LEFT + (t - self.t0) * (self.W - self.LEFT - self.RIGHT) / (self.t1 - self.t0)

    def draw(self, path):
        top = 64
        lanes_h = self.LANE * len(self.windows)
        rows_top = top + lanes_h + 8
        rows_h = self.ROW * len(self.rows)
        meas_top = rows_top + rows_h + 6
        meas_h = self.LANE * len(self.measures)
        axis_y = meas_top + meas_h + 10
        notes_top = axis_y + 62
        height = notes_top + 18 * len(self.notes) + 8
        svg = Svg(self.W, height)
        svg.text(20, 28, self.title, size=18, weight="bold")
        svg.text(20, 48, self.subtitle, size=12, color=C_NOTE)

        # time grid
        step = nice_step((self.t1 - self.t0) / 10)
        t = step * int(self.t0 / step)
        while t <= self.t1:
            if t >= self.t0:
                svg.line(self.x(t), rows_top - 4, self.x(t), axis_y, C_GRID, 1, dash="2,3")
                svg.text(self.x(t), axis_y + 16, fmt_axis(t), size=11, anchor="middle", color=C_NOTE)
            t += step
        svg.line(self.LEFT, axis_y, self.W - self.RIGHT, axis_y, C_NOTE, 1)
        svg.text((self.LEFT + self.W - self.RIGHT) / 2, axis_y + 34, self.unit_label, size=12,
                 anchor="middle", color=C_NOTE)

        # windows: a band over the rows it concerns, its bar and label in a lane of its own
        row_index = {r[0]: k for k, r in enumerate(self.rows)}
        for k, (a, b, color, label, rows) in enumerate(self.windows):
            xa, xb = self.x(a), self.x(b)
            for r in rows:
                if r in row_index:
                    y0 = rows_top + row_index[r] * self.ROW
                    svg.rect(xa, y0 + 4, xb - xa, self.ROW - 6, fill=color, opacity=0.16)
            y = top + k * self.LANE + 14
            svg.line(xa, y + 3, xb, y + 3, color, 5)
            svg.line(xa, y + 3, xa, rows_top - 4, color, 1, dash="1,3")
            svg.line(xb, y + 3, xb, rows_top - 4, color, 1, dash="1,3")
            w = text_width(label, 12)
            if xa + 6 + w < self.W - 12:
                svg.text(xa + 4, y - 3, label, size=12, color=color, weight="bold")
            else:
                svg.text(xb - 2, y - 3, label, size=12, color=color, weight="bold", anchor="end")

        # waveforms
        for k, (label, wave, color, width, note) in enumerate(self.rows):
            y0 = rows_top + k * self.ROW
            hi, lo = y0 + 12, y0 + 40
            svg.text(self.LEFT - 12, y0 + 25, label, size=13, anchor="end", weight="bold",
                     color=color if color != C_LINE else C_TEXT)
            if note:
                svg.text(self.LEFT - 12, y0 + 41, note, size=11, anchor="end", color=C_NOTE)
            svg.line(self.LEFT, lo, self.W - self.RIGHT, lo, "#eeeeee", 1)
            v = "1"
            for when, value in wave:
                if when <= self.t0:
                    v = value
            d = f"M{self.x(self.t0):.1f},{hi if v == '1' else lo}"
            for when, value in wave:
                if when <= self.t0 or when >= self.t1 or value == v:
                    continue
                xx = self.x(when)
                d += f" L{xx:.1f},{hi if v == '1' else lo} L{xx:.1f},{hi if value == '1' else lo}"
                v = value
            d += f" L{self.x(self.t1):.1f},{hi if v == '1' else lo}"
            svg.path(d, color, width)

        # marks: where the master read the line
        line_row = len(self.rows) - 1
        for t, label in self.marks:
            xx = self.x(t)
            y0 = rows_top + line_row * self.ROW
            svg.line(xx, rows_top - 4, xx, y0 + 48, C_SAMPLE, 1.5, dash="4,3")
            svg.circle(xx, y0 + 48, 4, C_SAMPLE)

        # measurements: |<-- label -->|
        for k, (a, b, label) in enumerate(self.measures):
            y = meas_top + k * self.LANE + 12
            xa, xb = self.x(a), self.x(b)
            svg.line(xa, y - 6, xa, y + 6, C_TEXT, 1)
            svg.line(xb, y - 6, xb, y + 6, C_TEXT, 1)
            svg.line(xa, y, xb, y, C_TEXT, 1.2)
            w = text_width(label, 12)
            if xb - xa > w + 10:
                svg.rect((xa + xb) / 2 - w / 2 - 3, y - 9, w + 6, 17, fill="white")
                svg.text((xa + xb) / 2, y + 4, label, size=12, anchor="middle")
            elif xb + 8 + w < self.W - 4:
                svg.text(xb + 6, y + 4, label, size=12)
            else:
                svg.text(xa - 6, y + 4, label, size=12, anchor="end")

        for k, note in enumerate(self.notes):
            svg.text(20, notes_top + 18 * k, note, size=12, color=C_NOTE if k else C_TEXT)
        svg.save(path)


def nice_step(raw):
    for m in (1, 2, 5, 10, 20, 50, 100, 200, 500, 1000):
        if m >= raw:
            return m
    return 1000


def fmt_axis(t):
    return f"{t:.0f}"


class Figures:
    """Formats measured times to the recording's resolution."""

    def __init__(self, tick_us):
        self.digits = 0 if tick_us >= 1 else 1 if tick_us >= 0.1 else 2

    def us(self, v):
        return f"{v:.{self.digits}f} µs"

    def span(self, values):
        lo, hi = min(values), max(values)
        return self.us(lo) if abs(hi - lo) < 1e-9 else f"{lo:.{self.digits}f}–{hi:.{self.digits}f} µs"


def rel(wave, origin):
    return [(t - origin, v) for t, v in wave]


def slot_picture(vcd, slots, kind, out_dir, source):
    s, every = pick(slots, kind)
    fig = Figures(vcd.tick_us)
    origin = s.fall
    slot_len = s.length
    t1 = max(125.0, slot_len + 12)
    where = f"{s.fall / 1000:.3f} ms"
    d = Timing(
        f"1-Wire {NAMES[kind]}",
        f"Recorded from {source} ({os.path.basename(vcd.path)}, VCD timescale {timescale_text(vcd.tick_us)}); "
        f"the slot at {where}.",
        -10, t1, "µs from the master's falling edge")

    d.rows.append(("master_drive", rel(vcd.waves["master_drive"], origin), C_MASTER, 2.0, "PTD0: 0 = pulls low"))
    shown = list(s.drives) or vcd.devices()[:1]
    for name in shown:
        note = "sends 0" if s.drives.get(name) else "released"
        d.rows.append((short_name(name), rel(vcd.waves[name], origin), C_DEVICE, 2.0, note))
    d.rows.append(("onewire", rel(vcd.waves["onewire"], origin), C_LINE, 3.0, "the line (wired AND)"))
    M, L = ("master_drive",), ("onewire",)
    D = tuple(short_name(n) for n in shown)
    after = t1  # a window open to the right runs to the end of the picture
    if kind == "write0":
        d.windows = [
            (60, 120, C_EDGE, "tLOW0: the master releases 60–120 µs after the fall", M),
            (15, 60, C_SAMPLE, "the device samples 15–60 µs after the fall: the line must be low", L),
            (60, after, C_EDGE, "tSLOT ≥ 60 µs, tREC ≥ 1 µs: the next slot may start", M),
        ]
    elif kind == "write1":
        d.windows = [
            (1, 15, C_EDGE, "tLOW1: the master releases 1–15 µs after the fall", M),
            (15, 60, C_SAMPLE, "the device samples 15–60 µs after the fall: the line must be high", L),
            (60, after, C_EDGE, "tSLOT ≥ 60 µs, tREC ≥ 1 µs: the next slot may start", M),
        ]
    elif kind == "read0":
        d.windows = [
            (1, 15, C_SAMPLE, "tRDV: the master samples within 15 µs of the fall (tINIT ≥ 1 µs)", L),
            (15, 60, C_EDGE, "a device sending 0 releases the line 15–60 µs after the fall", D),
            (60, after, C_EDGE, "tSLOT ≥ 60 µs, tREC ≥ 1 µs: the next slot may start", M),
        ]
    else:
        d.windows = [
            (1, 15, C_SAMPLE, "tRDV: the master samples within 15 µs of the fall (tINIT ≥ 1 µs)", L),
            (60, after, C_EDGE, "tSLOT ≥ 60 µs, tREC ≥ 1 µs: the next slot may start", M),
        ]


    if kind in ("write0", "write1"):
        d.measures = [
            (0, s.low, f"master low {fig.us(s.low)}"),
            (s.line_rise - origin, slot_len, f"recovery {fig.us(s.recovery)}"),
            (0, slot_len, f"slot {fig.us(slot_len)}"),
        ]
        d.notes = [
            f"All {len(every)} {NAMES[kind]}s in this recording: master low {fig.span([x.low for x in every])}, "
            f"slot {fig.span([x.length for x in every])}, recovery {fig.span([x.recovery for x in every])}.",
            "The device does not drive the line in a write slot; it samples it once inside the orange window.",
        ]
    else:
        d.marks = [(s.sample, "sample")]
        d.measures = [
            (0, s.low, f"master low {fig.us(s.low)}"),
            (0, s.sample, f"master samples at {fig.us(s.sample)}"),
        ]
        if kind == "read0":
            held = s.line_rise - origin
            d.measures.append((0, held, f"line low {fig.us(held)} (the device holds it)"))
        d.measures.append((0, slot_len, f"slot {fig.us(slot_len)}"))
        stats = (f"All {len(every)} {NAMES[kind]}s in this recording: master low {fig.span([x.low for x in every])}, "
                 f"sample at {fig.span([x.sample for x in every])}, slot {fig.span([x.length for x in every])}")
        if kind == "read0":
            stats += f", line low {fig.span([x.line_rise - x.fall for x in every])}"
        d.notes = [stats + ".",
                   "Dashed orange line: the master reads PTD0 (master_sample in the VCD)."]
        if kind == "read1":
            d.notes.append("No device pulls the line: the pull-up keeps it high and the master reads 1.")
    if any(origin - 10 < t < origin for t, _ in vcd.waves["master_drive"]):
        d.notes.append("Left of 0: the end of the slot before.")
    name = f"slot-{kind}.svg"
    d.draw(os.path.join(out_dir, name))
    summary = f"{name}: {NAMES[kind]} at {where}, master low {fig.us(s.low)}, slot {fig.us(slot_len)}"
    if kind.startswith("read"):
        summary += f", sample at {fig.us(s.sample)}"
    print(summary)


def short_name(name):
    return name if len(name) <= 18 else name[:8] + "…" + name[-8:]


def timescale_text(tick_us):
    return f"{tick_us:g} µs" if tick_us >= 1 else f"{tick_us * 1000:g} ns"


def reset_picture(vcd, slots, out_dir, source):
    s, every = pick(slots, "reset")
    fig = Figures(vcd.tick_us)
    origin = s.fall
    release = s.low
    high = s.length - s.low
    p_start = min(a for a, _ in s.presence) - origin
    p_end = max(b for _, b in s.presence) - origin
    t1 = s.length + 40
    d = Timing(
        "1-Wire reset and presence",
        f"Recorded from {source} ({os.path.basename(vcd.path)}, VCD timescale {timescale_text(vcd.tick_us)}); "
        f"the reset at {s.fall / 1000:.3f} ms.",
        -40, t1, "µs from the master's falling edge")
    d.rows.append(("master_drive", rel(vcd.waves["master_drive"], origin), C_MASTER, 2.0, "PTD0: 0 = pulls low"))
    for name in s.drives:
        d.rows.append((short_name(name), rel(vcd.waves[name], origin), C_DEVICE, 2.0, "presence pulse"))
    d.rows.append(("onewire", rel(vcd.waves["onewire"], origin), C_LINE, 3.0, "the line (wired AND)"))
    M, L = ("master_drive",), ("onewire",)
    D = tuple(short_name(n) for n in s.drives)
    d.windows = [
        (480, 960, C_EDGE, "tRSTL: the master releases after 480 µs (at most 960)", M),
        (release + 15, release + 60, C_EDGE, "tPDHIGH: presence starts 15–60 µs after the release", D),
        (p_start + 60, p_start + 240, C_EDGE, "tPDLOW: the presence pulse ends 60–240 µs after it starts", D),
        (release, release + 480, C_SAMPLE, "tRSTH: 480 µs for the master to receive the presence", L),
    ]
    if s.polls:
        first, last = s.polls[0][0] - origin, s.polls[-1][1] - origin
        d.marks = [(first, "first poll")]
        poll = [(first, last, f"master polls {fig.span([first - release, last - release])} after the release")]
    else:
        poll = []
    d.measures = [
        (0, release, f"reset low {fig.us(release)}"),
        (release, p_start, f"wait {fig.us(p_start - release)}"),
        (p_start, p_end, f"presence {fig.us(p_end - p_start)}"),
    ] + poll + [
        (release, s.length, f"released {fig.us(high)} until the next slot"),
    ]
    highs = [x.length - x.low for x in every]
    lows = [x.low for x in every]
    notes = [
        f"All {len(every)} resets in this recording: low {fig.span(lows)}, high until the next slot {fig.span(highs)}.",
    ]
    if high < 480:
        notes.append(
            f"The firmware starts its first slot {fig.us(high)} after the release, {fig.us(480 - high)} short of "
            f"tRSTH; the presence was over {fig.us(p_end - release)} after the release,")
        notes.append("so nothing is lost. sigrok's onewire_link decoder warns \"Presence detect not long enough\" "
                     "for each such reset.")
    d.notes = notes
    d.draw(os.path.join(out_dir, "reset-presence.svg"))
    print(f"reset-presence.svg: reset at {s.fall / 1000:.3f} ms, low {fig.us(release)}, presence after "
          f"{fig.us(p_start - release)} for {fig.us(p_end - p_start)}, released {fig.us(high)}")


# ---------------------------------------------------------------------- wiring


def wiring_picture(out_dir):
    red, purple = "#c0392b", "#7d3c98"
    svg = Svg(1000, 600)
    svg.text(20, 30, "kestrel: the board, the 1-Wire bus and the console", size=18, weight="bold")
    svg.text(20, 50, "PTD0 drives the line open-drain (by software), 4.7 kΩ pull-up to 3.3 V, DS18B20s with "
             "their own supply; UART0 on PTA1/PTA2.", size=12, color=C_NOTE)

    # the microcontroller, pins on the right (bus) and at the bottom (console)
    mx, my, mw, mh = 40, 90, 250, 350
    svg.rect(mx, my, mw, mh, fill="#f4f6fa", stroke=C_TEXT, width=1.5, rx=6)
    svg.text(mx + 20, my + 30, "MKL25Z4", size=16, weight="bold")
    svg.text(mx + 20, my + 48, "Cortex-M0+, 48 MHz", size=12, color=C_NOTE)
    y3v3, ydq, ygnd = 150, 240, 410
    for y, label in ((y3v3, "3.3 V"), (ydq, "PTD0  (GPIO)"), (ygnd, "GND")):
        svg.line(mx + mw, y, mx + mw + 16, y, C_TEXT, 2)
        svg.text(mx + mw - 10, y + 4, label, size=12, anchor="end", weight="bold")
    svg.text(mx + mw - 10, ydq + 20, "output-low: pulls the line", size=11, anchor="end", color=C_NOTE)
    svg.text(mx + mw - 10, ydq + 35, "input: releases it", size=11, anchor="end", color=C_NOTE)
    svg.text(mx + mw - 10, ydq + 50, "internal pull resistors off", size=11, anchor="end", color=C_NOTE)

    x0, x_end = mx + mw + 16, 970
    svg.line(x0, y3v3, x_end, y3v3, red, 2)
    svg.text(x_end, y3v3 - 8, "3.3 V", size=12, anchor="end", color=red, weight="bold")
    svg.line(x0, ydq, x_end, ydq, C_MASTER, 3)
    svg.text(x0 + 66, ydq - 8, "DQ: the 1-Wire line", size=12, color=C_MASTER, weight="bold")
    svg.line(x0, ygnd, x_end, ygnd, C_TEXT, 2)
    svg.text(x_end, ygnd + 18, "GND", size=12, anchor="end", weight="bold")

    # the pull-up between 3.3 V and DQ
    rx = x0 + 50
    svg.circle(rx, y3v3, 3.5, red)
    svg.circle(rx, ydq, 3.5, C_MASTER)
    zig = f"M{rx},{y3v3} L{rx},{y3v3 + 20}"
    for k in range(7):
        zig += f" L{rx + (9 if k % 2 == 0 else -9)},{y3v3 + 25 + 7 * k}"
    zig += f" L{rx},{y3v3 + 75} L{rx},{ydq}"
    svg.path(zig, C_TEXT, 2)
    svg.text(rx + 16, y3v3 + 44, "4.7 kΩ", size=13, weight="bold")
    svg.text(rx + 16, y3v3 + 60, "pull-up", size=12, color=C_NOTE)

    # the sensors: DQ on top, GND at the bottom, VDD from the side up to 3.3 V
    bw, bh = 110, 70
    for k in range(3):
        cx = x0 + 170 + k * 170
        by = ydq + 60
        svg.rect(cx - bw / 2, by, bw, bh, fill="#2c3e50", stroke=C_TEXT, width=1.5, rx=4)
        svg.text(cx, by + 30, f"DS18B20 #{k + 1}", size=13, anchor="middle", color="white", weight="bold")
        svg.text(cx, by + 48, "external power", size=10, anchor="middle", color="#d5dbe1")
        svg.line(cx, by, cx, ydq, C_MASTER, 2)
        svg.circle(cx, ydq, 3.5, C_MASTER)
        svg.text(cx + 6, by - 6, "DQ", size=10, color=C_NOTE)
        svg.line(cx, by + bh, cx, ygnd, C_TEXT, 2)
        svg.circle(cx, ygnd, 3.5, C_TEXT)
        svg.text(cx + 6, by + bh + 14, "GND", size=10, color=C_NOTE)
        # VDD: out of the right side, up across DQ (a hop: no connection) to 3.3 V
        vx = cx + bw / 2 + 24
        svg.path(f"M{cx + bw / 2},{by + 20} L{vx},{by + 20} L{vx},{ydq + 7} A7,7 0 0 0 {vx},{ydq - 7} "
                 f"L{vx},{y3v3}", red, 2)
        svg.circle(vx, y3v3, 3.5, red)
        svg.text(cx + bw / 2 + 4, by + 14, "VDD", size=10, color=C_NOTE)
    svg.text(x0 + 20, ygnd + 40, "Each sensor has VDD on 3.3 V, so the line needs no strong pull-up and the "
             "master never drives it high:", size=12, color=C_NOTE)
    svg.text(x0 + 20, ygnd + 56, "only the pull-up makes it high, the master or any sensor pulls it low "
             "(wired AND).", size=12, color=C_NOTE)

    # the console: UART0 on PTA2 (TX) and PTA1 (RX) to the USB serial bridge
    tx_x, rx_x = mx + 60, mx + 150
    bx, by2, bw2, bh2 = mx, 510, mw, 60
    svg.rect(bx, by2, bw2, bh2, fill="#f4f6fa", stroke=C_TEXT, width=1.5, rx=6)
    svg.text(bx + bw2 / 2, by2 + 25, "USB serial bridge", size=14, anchor="middle", weight="bold")
    svg.text(bx + bw2 / 2, by2 + 44, "to the PC: a terminal at 9600 8N1", size=12, anchor="middle", color=C_NOTE)
    for x, pin, fn in ((tx_x, "PTA2", "UART0_TX"), (rx_x, "PTA1", "UART0_RX")):
        svg.text(x, my + mh - 26, pin, size=12, anchor="middle", weight="bold")
        svg.text(x, my + mh - 10, fn, size=11, anchor="middle", color=C_NOTE)
        svg.line(x, my + mh, x, by2, purple, 2)
    svg.add(f'<path d="M{tx_x - 6},{by2 - 14} L{tx_x},{by2 - 2} L{tx_x + 6},{by2 - 14}" fill="none" '
            f'stroke="{purple}" stroke-width="2"/>')
    svg.add(f'<path d="M{rx_x - 6},{my + mh + 14} L{rx_x},{my + mh + 2} L{rx_x + 6},{my + mh + 14}" fill="none" '
            f'stroke="{purple}" stroke-width="2"/>')
    svg.text(tx_x - 8, by2 - 26, "TX → RX", size=11, anchor="end", color=purple)
    svg.text(rx_x + 8, my + mh + 30, "RX ← TX", size=11, color=purple)
    svg.save(os.path.join(out_dir, "wiring.svg"))


# ------------------------------------------------------------------------ main


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("vcd", nargs="?", help="VCD recorded by kestrel-sim --vcd (or the emulator's)")
    ap.add_argument("out", help="directory for the SVG files")
    ap.add_argument("--source", default="the firmware's host build on the simulated board",
                    help="what made the recording, for the captions")
    ap.add_argument("--wiring", action="store_true", help="draw only the wiring sketch (no VCD)")
    args = ap.parse_args(argv)
    try:
        os.makedirs(args.out, exist_ok=True)
        wiring_picture(args.out)
        if args.wiring:
            return 0
        if not args.vcd:
            raise Failure("a VCD file is needed (or --wiring)")
        vcd = Vcd(args.vcd)
        slots = slots_of(vcd)
        for kind in ("write0", "write1", "read0", "read1"):
            slot_picture(vcd, slots, kind, args.out, args.source)
        reset_picture(vcd, slots, args.out, args.source)
    except Failure as e:
        print(f"bus_pictures: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        print(f"bus_pictures: {e.filename}: {e.strerror}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
