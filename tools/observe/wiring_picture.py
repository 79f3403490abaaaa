"""The wiring sketch: the board, the 1-Wire bus with its pull-up and sensors,
and the console's serial bridge."""

import os

from svg_timing import C_MASTER, C_NOTE, C_TEXT, Svg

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
