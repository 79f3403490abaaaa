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
import os
import sys

from bus_recording import Failure, Vcd, slots_of
from timing_pictures import reset_picture, slot_picture
from wiring_picture import wiring_picture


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
