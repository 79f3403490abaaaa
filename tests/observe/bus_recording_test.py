#!/usr/bin/python3
"""bus_recording.py tells slots apart from the waveform alone: a slot is a read
when the master sampled within 15 us of its fall, so the status poll's look at
the line right after a write-0 (before its own slot) leaves that slot a write.

usage: bus_recording_test.py TOOLS_OBSERVE_DIR
"""
import os
import sys
import tempfile

sys.path.insert(0, sys.argv[1])
import bus_recording  # noqa: E402

# The master's drive lows (fall, rise) and samples, in us; the line follows the
# master (no part answers, so a read is a 1).
LOWS = [(100, 200), (210, 212), (330, 332), (440, 442)]
SAMPLES = [203, 220, 555]


def vcd_text():
    changes = []
    for fall, rise in LOWS:
        changes += [(fall, "0", "d"), (fall, "0", "w"), (rise, "1", "d"), (rise, "1", "w")]
    for t in SAMPLES:
        changes += [(t, "1", "s"), (t + 1, "0", "s")]
    out = ["$timescale 1us $end", "$scope module board $end", "$var wire 1 w onewire $end",
           "$var wire 1 d master_drive $end", "$var wire 1 s master_sample $end", "$upscope $end",
           "$enddefinitions $end", "#0", "1w", "1d", "0s"]
    for t in sorted({t for t, _, _ in changes}):
        out.append(f"#{t}")
        out += [v + code for when, v, code in changes if when == t]
    out.append("#600")
    return "\n".join(out) + "\n"


with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "slots.vcd")
    with open(path, "w") as f:
        f.write(vcd_text())
    kinds = [s.kind for s in bus_recording.slots_of(bus_recording.Vcd(path))]

# (what, slot, kind)
CASES = [
    ("a write-0 whose next slot is a status poll, the line looked at 103 us after its fall", 0, "write0"),
    ("a read slot, sampled 10 us after its fall", 1, "read1"),
    ("a write-1", 2, "write1"),
    ("a write-1 and a look at the line 115 us later", 3, "write1"),
]
failed = 0
for what, i, want in CASES:
    if kinds[i] != want:
        failed += 1
        print(f"FAILED: {what}: {kinds[i]}, not {want}")
print(f"{len(CASES) - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
