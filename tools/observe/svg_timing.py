"""SVG drawing for the bus pictures: the colours, a minimal SVG writer and the
timing diagram (window lanes, waveform rows, measurements, axis, notes)."""

import html
from xml.etree import ElementTree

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
