"""The recording the bus pictures are drawn from: the 1-bit signals of a VCD
that the simulated board wrote, and the resets and slots the master made in it,
told apart from the waveform alone."""

import bisect

KNOWN = ("onewire", "master_drive", "master_sample", "short", "uart0_tx", "uart0_rx")


class Failure(Exception):
    pass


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


class Slot:
    pass


def slots_of(vcd):
    """Every reset and slot the master made, classified from the waveform alone:
    a low over 120 us is a reset; a slot in which the master sampled within 15 us
    of its fall (tRDV) is a read, otherwise a write (a low of 15 us or more writes
    0); a later look at the line (a status poll's, before and after its slot) does
    not make a write a read."""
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
            inside = [t for t in within(reads, reads, f, end) if t - f < 15]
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
