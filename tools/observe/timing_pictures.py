"""The timing pictures: each kind of slot, and a reset with presence, as the
recording shows them, with the data-sheet windows that apply and the figures
measured on them."""

import os

from bus_recording import NAMES, pick
from svg_timing import C_DEVICE, C_EDGE, C_LINE, C_MASTER, C_SAMPLE, Timing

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
