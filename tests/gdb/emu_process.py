"""kestrel-emu with --gdb 0 as a child process for the debugger tests.

The emulator picks a free port and names it on stderr; the child is killed
on the way out whatever happened, so no test leaves it running.
"""
import os
import re
import struct
import subprocess
import tempfile
import time

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests
PORT_LINE = re.compile(r"kestrel-emu: waiting for gdb on 127\.0\.0\.1:(\d+)\n")


class EmuProcess:
    def __init__(self, program, args, gdb_port="0", stdin=subprocess.DEVNULL):
        self.stdin = stdin  # a terminal's end makes the run interactive
        self.dir = tempfile.TemporaryDirectory(prefix="kestrel-gdb-")
        self.out_path = os.path.join(self.dir.name, "stdout")
        self.err_path = os.path.join(self.dir.name, "stderr")
        self.args = [program, "--gdb", gdb_port, *args]
        self.proc = None
        self.port = None

    def __enter__(self):
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(self.args, stdin=self.stdin, stdout=out, stderr=err)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            m = PORT_LINE.search(self.stderr())
            if m:
                self.port = int(m.group(1))
                return self
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.kill()
        raise RuntimeError("kestrel-emu did not name its gdb port; stderr:\n" + self.stderr())

    def __exit__(self, *exc):
        self.kill()
        self.dir.cleanup()
        return False

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def wait(self, timeout):
        """Exit status, or None (and the child killed) if it ran past the timeout."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return None

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("latin-1")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("latin-1")


def missing(elf, gdb):
    """Why a gdb session cannot be run here (a SKIP line for ctest), or None."""
    if not os.path.exists(elf):
        return "SKIP: no firmware image at %s (build it with the target preset)" % elf
    if not gdb or not os.path.exists(gdb):
        return "SKIP: no gdb-multiarch at %s (apt-get install gdb-multiarch)" % gdb
    return None


def session_paths(argv):
    """(kestrel-emu, kestrel.elf, gdb) from a session test's command line, or None
    once it has printed why no session can run here (the test then exits SKIP)."""
    emu_path, elf, gdb = argv[1:4]
    why = missing(elf, gdb)
    if why:
        print(why)
        return None
    return emu_path, elf, gdb


def load_image(path):
    """What a flash programmer writes: {load address: bytes} of each PT_LOAD segment."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF":
        raise ValueError(path + " is not an ELF file")
    phoff, = struct.unpack_from("<I", data, 28)
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    segments = {}
    for i in range(phnum):
        p_type, p_offset, _vaddr, p_paddr, p_filesz = struct.unpack_from("<IIIII", data, phoff + i * phentsize)
        if p_type == 1 and p_filesz:
            segments[p_paddr] = data[p_offset:p_offset + p_filesz]
    return segments


def file_bytes(path):
    """A file's whole content, as bytes."""
    with open(path, "rb") as f:
        return f.read()


def image_bytes(segments, addr, length):
    for base, blob in segments.items():
        if base <= addr and addr + length <= base + len(blob):
            return blob[addr - base:addr - base + length]
    raise KeyError("0x%x is not in the image" % addr)


def run_gdb(gdb, elf, emu, script, timeout=180):
    """gdb-multiarch's output of a batch script against emu ({port} in it is emu's
    port), and its exit status (None: it ran past the timeout and was killed)."""
    path = os.path.join(emu.dir.name, "session.gdb")
    with open(path, "w") as f:
        f.write(script.format(port=emu.port))
    try:
        run = subprocess.run([gdb, "-nx", "-batch", "-x", path, elf], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout)
        return run.stdout, run.returncode
    except subprocess.TimeoutExpired as e:
        return (e.stdout or b"").decode() + "\n(gdb timed out)", None


def sections(transcript):
    """The transcript cut at the lines '@@ name' that `echo @@ name\\n` prints."""
    parts, name = {}, None
    for line in transcript.splitlines():
        if line.startswith("@@ "):
            name = line[3:].strip()
            parts[name] = ""
        elif name is not None:
            parts[name] += line + "\n"
    return parts


def registers(text):
    """{name: value} of what `info registers` printed."""
    return {m.group(1): int(m.group(2), 16) for m in re.finditer(r"^(\w+)\s+0x([0-9a-f]+)", text, re.M)}


def cycle(text):
    """The cycle count that `monitor time` printed."""
    m = re.search(r"cycle (\d+),", text)
    return int(m.group(1)) if m else None


class Checks:
    """Named checks; report() prints the failed ones and gives the exit status."""

    def __init__(self, title):
        self.title, self.checks, self.failures = title, [], []

    def expect(self, ok, what):
        self.checks.append(what)
        if not ok:
            self.failures.append(what)

    def report(self):
        for f in self.failures:
            print("FAILED: " + f)
        print("%s: %d of %d checks held" % (self.title, len(self.checks) - len(self.failures), len(self.checks)))
        return 1 if self.failures else 0
