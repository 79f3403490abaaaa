#!/usr/bin/env python3
"""Writes the seed inputs of the fuzzers (fuzz/corpus/<target>/seed-*).

The layouts are those the harness reads (fuzz/harness/*_target.cpp):
  console: sensor count; per sensor a ROM seed, whole degrees + 55 and a byte of
           sixteenths (low nibble) and conversion time (top bits); then pairs of
           key and gap index (0, 0, 1, 2, 3, 5, 10, 20, 50, 100, 200, 300, 500,
           800, 1200, 2000 ms before the key).
  bus:     real sensors (bits 0-1) and device codes (bits 2-4); operation count - 1
           (at most that many: an operation needs at least its first byte in the input);
           per code 7 bytes and a flag (0xFF: bad CRC); per sensor a seed (its top
           bits: the conversion time); per operation four bytes; the rest is the
           device's ring of decisions.
  crc:     the block itself.
  decode:  nine scratchpad bytes and a flag (bit 0: set the CRC byte).
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

GAP = {0: 0, 1: 2, 10: 6, 100: 9, 200: 10, 500: 12, 800: 13, 1200: 14, 2000: 15}


def crc8(data):
    crc = 0
    for byte in data:
        for bit in range(8):
            mix = (crc ^ (byte >> bit)) & 1
            crc >>= 1
            if mix:
                crc ^= 0x8C
    return crc


def sensor(seed, celsius, scale_index=1):
    whole = int(celsius // 1)
    sixteenths = int(round((celsius - whole) * 16)) & 15
    return bytes([seed & 0xFF, (whole + 55) & 0xFF, sixteenths | scale_index << 6])


def console(sensors, keys):
    out = bytes([len(sensors)])
    for s in sensors:
        out += s
    for key, gap_ms in keys:
        out += bytes([ord(key) if isinstance(key, str) else key, GAP[gap_ms]])
    return out


def pad(raw, th=0x4B, tl=0x46, config=0x7F):
    b = bytes([raw & 0xFF, raw >> 8 & 0xFF, th, tl, config, 0xFF, 0x0C, 0x10])
    return b + bytes([crc8(b)])


def bus(real, codes, seeds, ops, stream):
    out = bytes([real | len(codes) << 2, len(ops) - 1])
    for code, bad in codes:
        out += bytes(code) + bytes([0xFF if bad else 0x00])
    out += bytes(seeds)
    for op in ops:
        out += bytes(op)
    return out + bytes(stream)


SEARCH, READ_ROM, CONVERT, POLL, READ_TEMP, WRITE, COPY, PRINT, RESET, ADD, CLEAR, FAULT, IDLE, NULL = range(14)

SEEDS = {
    "console": {
        "three-sensors-every-key": console(
            [sensor(1, 21.5), sensor(2, -3.25), sensor(3, 30.0625)],
            [("4", 500), ("5", 500), ("1", 500), ("3", 200), ("1", 500), ("3", 200), ("3", 200),
             ("9", 200), ("1", 500), ("8", 200), ("7", 200), ("6", 200), ("2", 200), ("x", 2000),
             ("2", 2000), ("m", 500)]),
        "seven-sensors-repeated-all": console(
            [sensor(i * 37, -40 + 23.4375 * i, i % 4) for i in range(7)],
            [("4", 500), ("5", 800), ("6", 200), ("2", 200), ("3", 2000), ("2", 2000)]),
        "empty-bus": console([], [(k, 200) for k in "134578926m"]),
        "keys-while-measuring": console(
            [sensor(9, 44.4375, 3)], [("4", 500), ("1", 500), ("3", 0), ("5", 0), ("m", 0), ("5", 1200)]),
        "repeated-single-with-selection": console(
            [sensor(i + 50, 10 + i, 0) for i in range(5)], [("4", 500), ("2", 500), ("3", 500), ("3", 500), ("2", 800)]),
        "bytes-that-are-no-command": console(
            [sensor(4, 0.0625), sensor(5, -0.0625)],
            [("4", 500), (0xE9, 10), ("M", 10), ("\r", 10), ("\n", 10), (" ", 10), (0x80, 10), ("1", 500)]),
    },
    "bus": {
        "honest-two-codes-one-sensor": bus(
            1, [([0x28, 1, 2, 3, 4, 5, 6], False), ([0x28, 0x81, 2, 3, 4, 5, 6], False)], [7],
            [(SEARCH, 0, 0, 0), (READ_TEMP, 0, 0, 0), (READ_TEMP, 1, 0, 0), (PRINT, 1, 0, 0), (CONVERT, 2, 0, 0)],
            [0x00, 0x03]),
        "chaos-search": bus(
            0, [([0x28, i, 0x55, 0xAA, i, 0, 1], False) for i in range(4)], [],
            [(SEARCH, 0, 0, 0), (SEARCH, 0, 0, 0)],
            [0x10, 0x0F, 0xF1, 0x00, 0xE0, 0xF2, 0x00, 0x00]),
        "raw-slots": bus(
            2, [], [1, 2], [(SEARCH, 0, 0, 0), (READ_ROM, 0, 0, 0), (READ_TEMP, 0, 1, 2)],
            [0x14, 0x01, 0x00, 0x21, 0x30, 0xFF]),
        "conversion-at-the-poll-bound": bus(
            0, [([0x28, 9, 8, 7, 6, 5, 4], False)], [],
            [(SEARCH, 0, 0, 0), (PRINT, 1, 0, 0), (PRINT, 1, 0, 0)],
            [0x00, 0x01, 0xA0, 0x01, 0x00, 0x01, 0x80, 0x01] + list(pad(0x0191)) + [0]),
        "no-presence-and-held-low": bus(
            1, [], [3], [(RESET, 0, 0, 0), (SEARCH, 0, 0, 0), (CONVERT, 0, 0, 0), (RESET, 0, 0, 0)],
            [0x02, 0x1C, 0x05, 0x02]),
        "bad-crc-code": bus(
            0, [([0x28, 1, 1, 1, 1, 1, 1], False), ([0x28, 3, 1, 1, 1, 1, 1], True)], [],
            [(SEARCH, 0, 0, 0), (READ_ROM, 0, 0, 0)], [0x00, 0x03, 0x00, 0x01]),
        "list-ring-and-null": bus(
            0, [], [], [(ADD, i, i, i) for i in range(7)] + [(ADD | 0x80, 9, 9, 9), (CLEAR, 0, 0, 0), (NULL, 0, 0, 0)], []),
        "sensor-faults": bus(
            3, [], [1, 2, 3],
            [(SEARCH, 0, 0, 0), (FAULT, 0, 0, 0), (PRINT, 1, 0, 0), (FAULT, 1, 5, 3), (READ_TEMP, 1, 0, 0),
             (FAULT, 2, 3, 0), (PRINT, 3, 0, 0), (IDLE, 50, 0, 0)], []),
    },
    "crc": {
        "check-value": b"123456789" + bytes([0xA1]),
        "worked-example": bytes([0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xA2]),
        "nine-zeros": bytes(9),
        "eight-ff": bytes([0xFF] * 8),
        "scratchpad": pad(0x0191),
    },
    "decode": {
        name: pad(raw) + bytes([1])
        for name, raw in [("plus-25.0625", 0x0191), ("power-on-85", 0x0550), ("minus-10.125", 0xFF5E),
                          ("minus-55", 0xFC90), ("plus-125", 0x07D0), ("minus-0.0625", 0xFFFF),
                          ("most-negative", 0x8000), ("most-positive", 0x7FFF)]
    },
}
SEEDS["decode"]["all-zero"] = bytes(10)


def main():
    for target, seeds in SEEDS.items():
        folder = os.path.join(HERE, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, "seed-" + name), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
