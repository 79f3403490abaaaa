#!/usr/bin/python3
"""plot_readings.py on logs good and bad: a log it cannot draw is one line on
stderr naming the file and the row, exit 2; names are drawn as text.

usage: plot_readings_test.py SCRIPT
"""
import os
import subprocess
import sys
import tempfile

HEADER = "time_s,kind,sensor,rom,bus_sensor,name,true_c,printed,resolution,conversion_end_s,codes,fault\n"
READING = "1.295035,reading,1,28CE56971CDE3508,2,{name},21.7104,{printed},12,1.258074,,\n"
JSON = ('{{"time_s":1.295,"kind":"reading","sensor":1,"rom":"28CE56971CDE3508","bus_sensor":2,"name":"door",'
        '"true_c":21.71,"printed":"21.68","resolution":12,"conversion_end_s":1.258}}{tail}\n')

# (case, log file name, its text, exit status, what stderr holds)
CASES = [
    ("a good CSV log", "good.csv", HEADER + READING.format(name="door", printed="21.68"), 0, ""),
    ("a name matplotlib would parse as a formula", "math.csv",
     HEADER + READING.format(name="$\\frac{1}{$x", printed="21.68"), 0, ""),
    ("a good JSON log", "good.json", JSON.format(tail=""), 0, ""),
    ("a truncated last JSON line", "cut.json", JSON.format(tail="") + JSON.format(tail="")[:40], 2,
     "cut.json:2: not a JSON object"),
    ("a printed value that is no number", "printed.csv", HEADER + READING.format(name="door", printed="abc"), 2,
     "printed.csv:2: printed: 'abc' is not a number"),
    ("a time that is no number", "time.csv", HEADER + READING.format(name="d", printed="1").replace("1.295035", "x"),
     2, "time.csv:2: time_s: 'x' is not a number"),
    ("no readings at all", "empty.csv", HEADER, 2, "empty.csv: no readings"),
]


def main():
    script = sys.argv[1]
    failed = 0
    with tempfile.TemporaryDirectory(prefix="kestrel-plot-") as d:
        for what, name, text, status, message in CASES:
            log = os.path.join(d, name)
            with open(log, "w") as f:
                f.write(text)
            out = os.path.join(d, name + ".png")
            p = subprocess.run([sys.executable, script, log, out], capture_output=True, text=True, timeout=120)
            ok = p.returncode == status and message in p.stderr
            if status == 0:
                ok = ok and os.path.getsize(out) > 0 and p.stderr == ""
            else:
                ok = ok and p.stderr.count("\n") == 1 and "Traceback" not in p.stderr
            if not ok:
                failed += 1
                print("FAILED: %s: exit %d, stderr %r" % (what, p.returncode, p.stderr))
    print("plot_readings: %d passed, %d failed" % (len(CASES) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
