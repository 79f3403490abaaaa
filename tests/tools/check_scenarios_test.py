#!/usr/bin/python3
"""scripts/check-scenarios.py as a CI runs it: every example on both platforms,
a line per scenario and platform, the summary, exit 0 and one JUnit file with a
suite per platform; then a folder holding a met, a failed and a bad scenario:
exit 2, which run failed and why, and the JUnit failure and error.

    check_scenarios_test.py SCRIPT KESTREL_SIM KESTREL_EMU IMAGE EXAMPLES_DIR
"""
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

if len(sys.argv) != 6:
    sys.exit(__doc__)
script, sim, emu, image, examples = sys.argv[1:]
failures = []


def check(ok, what, detail=""):
    if not ok:
        failures.append(f"{what}\n{detail}")


def run(*args):
    p = subprocess.run([sys.executable, script, "--sim", sim, "--emu", emu, "--image", image, "--jobs", "2", *args],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    return p.returncode, p.stdout, p.stderr


with tempfile.TemporaryDirectory() as tmp:
    # 1. The examples, both platforms.
    junit = os.path.join(tmp, "all.xml")
    rc, out, err = run(examples, "--junit", junit)
    scenarios = sorted(f for f in os.listdir(examples) if f.endswith(".toml"))
    check(rc == 0, f"examples: exit {rc}", out + err)
    for f in scenarios:
        for platform in ("host", "emu"):
            check(re.search(rf"^{platform} +{re.escape(f)} +PASSED ", out, re.M), f"no line for {platform} {f}", out)
    n = 2 * len(scenarios)
    check(re.search(rf"^check-scenarios: {n} runs \({len(scenarios)} scenarios on host and emu\): {n} passed, "
                    r"0 failed, 0 bad input, in [0-9.]+ s$", out, re.M), "summary line", out)
    suites = ET.parse(junit).getroot().findall("testsuite")
    check([s.get("name") for s in suites] == ["host", "emu"], "a suite per platform", ET.tostring(suites[0])[:300])
    for s in suites:
        cases = s.findall("testcase")
        check(int(s.get("tests")) == len(cases) >= len(scenarios) and s.get("failures") == "0", "suite counts",
              str(s.attrib))
        for c in cases:
            check(float(c.get("time")) >= 0 and examples not in c.get("name"), "case time and name", str(c.attrib))
        decided = [c for c in cases if c.find("properties/property[@name='decided_at_s']") is not None]
        check(len(decided) == 22, f"{s.get('name')}: the expectations' virtual times as properties",
              str([c.attrib for c in cases]))  # desk-check's 7, unplug-check's 4 and mixed-bus's 11

    # 2. A met, a failed and a bad scenario: the worst decides the exit status.
    folder = os.path.join(tmp, "mixed")
    os.mkdir(folder)
    bus = '[[sensor]]\nseed = 7\ntemperature = 40.5\n[[key]]\nat = "0.5s"\nkeys = "4"\n'
    for name, expect in (("met", 'line = "Hotovo"'), ("failed", 'line = "Hotovo!"\nwithin = "2s"'),
                         ("bad", 'command = "CONVERT T"\nsensor = 2')):
        with open(os.path.join(folder, name + ".toml"), "w") as f:
            f.write(f'seconds = 3\n{bus}[[expect]]\n{expect}\n')
    junit = os.path.join(tmp, "mixed.xml")
    rc, out, err = run(folder, "--platform", "host", "--junit", junit)
    check(rc == 2, f"mixed: exit {rc}, not 2", out + err)
    check(re.search(r"^host +met\.toml +PASSED +1 of 1 expectations met", out, re.M), "met line", out)
    check(re.search(r"^host +failed\.toml +FAILED +0 of 1 expectations met: .*expectation failed", out, re.M),
          "failed line", out)
    check(re.search(r"^host +bad\.toml +ERROR +.*there is no sensor 2 \(the bus has 1 sensor\)", out, re.M),
          "bad-input line", out)
    check("3 runs (3 scenarios on host): 1 passed, 1 failed, 1 bad input" in out, "mixed summary", out)
    suite = ET.parse(junit).getroot().find("testsuite")
    check((suite.get("tests"), suite.get("failures"), suite.get("errors")) == ("3", "1", "1"), "mixed counts",
          str(suite.attrib))
    failed = suite.find("testcase[@classname='host.failed']")
    check(failed is not None and failed.find("failure") is not None and "Hotovo!" in failed.findtext("system-err", ""),
          "the failed case carries its failure and the run's stderr", ET.tostring(suite).decode()[:2000])

    # 3. Bad usage.
    rc, out, err = run(os.path.join(tmp, "nowhere"))
    check(rc == 2 and "no such folder" in err, f"missing folder: exit {rc}", err)

if failures:
    print(f"{len(failures)} failure(s):\n" + "\n".join(failures), file=sys.stderr)
    sys.exit(1)
print("check-scenarios: checks passed")
