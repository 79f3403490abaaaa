#!/usr/bin/env python3
"""The remote protocol of kestrel-emu --gdb, packet by packet, where gdb's batch
mode cannot go: Ctrl-C while the target runs, time standing while it is held,
memory and register writes, errors for what cannot be read, a second debugger
refused, and the ends of a session (detach, a closed socket, kill, a fault).

usage: gdb_protocol.py KESTREL_EMU KESTREL_ELF [FAULT_IMAGE]
"""
import os
import re
import socket
import struct
import sys
import time

from emu_process import SKIP, EmuProcess, image_bytes, load_image


class Rsp:
    """A minimal client: packets with checksums, acknowledgements both ways."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.buf = b""

    def close(self):
        self.sock.close()

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def send(self, payload):
        body = payload.encode("latin-1")
        self.sock.sendall(b"$" + body + b"#%02x" % (sum(body) & 0xFF))
        while not self.buf.startswith(b"+"):
            if self.buf:
                raise AssertionError("expected an acknowledgement, got %r" % self.buf[:40])
            self._fill()
        self.buf = self.buf[1:]

    def packet(self):
        while True:
            start = self.buf.find(b"$")
            end = self.buf.find(b"#", start + 1) if start >= 0 else -1
            if start >= 0 and end >= 0 and len(self.buf) >= end + 3:
                break
            self._fill()
        body = self.buf[start + 1:end]
        assert int(self.buf[end + 1:end + 3], 16) == sum(body) & 0xFF, "bad checksum"
        self.buf = self.buf[end + 3:]
        self.sock.sendall(b"+")
        return body.decode("latin-1")

    def cmd(self, payload):
        self.send(payload)
        return self.packet()

    def monitor(self, command):
        """Output of a qRcmd (its O packets), after which OK comes."""
        self.send("qRcmd," + command.encode().hex())
        out = ""
        while True:
            p = self.packet()
            if p == "OK":
                return out
            assert p.startswith("O"), p
            out += bytes.fromhex(p[1:]).decode()

    def regs(self):
        g = self.cmd("g")
        assert len(g) == 17 * 8, "g: %d hex digits for r0-r15 and xpsr" % len(g)
        return [struct.unpack("<I", bytes.fromhex(g[i:i + 8]))[0] for i in range(0, len(g), 8)]


class Checks:
    def __init__(self):
        self.done, self.failed = 0, []

    def __call__(self, ok, what):
        self.done += 1
        if not ok:
            self.failed.append(what)
            print("FAILED: " + what)


def virtual_time(rsp):
    m = re.search(r"virtual time ([0-9.]+) s, cycle (\d+)", rsp.monitor("time"))
    return int(m.group(2))


def session_detach(emu_path, elf, image, check):
    sp0, reset = struct.unpack("<II", image_bytes(image, 0, 8))
    # An hour and a half of virtual time: the idle console runs tens of thousands
    # of times faster than the board, so a shorter run could be over before the
    # Ctrl-C below; once detached it ends within a second.
    with EmuProcess(emu_path, ["--fast", "--seconds", "5000", elf]) as emu:
        rsp = Rsp(emu.port)
        supported = rsp.cmd("qSupported:swbreak+;xmlRegisters=arm")
        size = re.search(r"PacketSize=([0-9a-f]+)", supported)
        check(size and int(size.group(1), 16) >= 4096, "qSupported offers PacketSize in hex (%s)" % supported)
        big = "%x" % (int(size.group(1), 16) // 2 - 32)
        check(len(rsp.cmd("m0," + big)) == 2 * int(big, 16), "m: a read as long as a packet holds")
        xml = rsp.cmd("qXfer:features:read:target.xml:0,3fff")
        check(xml.startswith("l") and "org.gnu.gdb.arm.m-profile" in xml and 'name="xpsr"' in xml,
              "target.xml: the m-profile feature in one piece")
        check(rsp.cmd("qXfer:features:read:other.xml:0,100").startswith("E"), "an unknown annex is an error")
        check(rsp.cmd("?").startswith("T05"), "? : stopped with SIGTRAP")
        r = rsp.regs()
        check(r[15] == reset & ~1 and r[13] == sp0, "held at the reset vector with the initial SP")
        check(r[16] & (1 << 24), "xPSR has the Thumb bit")
        check(rsp.cmd("m0,8") == image_bytes(image, 0, 8).hex(), "m: the vector table as programmed")
        check(rsp.cmd("m30000000,4").startswith("E"), "m: an unmapped address is an error")
        check(len(rsp.cmd("m20002ffe,4")) == 4, "m across the end of RAM: the readable part")
        check(re.fullmatch(r"[0-9a-f]{8}", rsp.cmd("m40048034,4")), "m: a SIM register read without side effects")
        check(rsp.cmd("M20002000,4:deadbeef") == "OK" and rsp.cmd("m20002000,4") == "deadbeef", "M then m in RAM")
        check(rsp.cmd("X20002004,2:\x7d\x03\x7d\x04") == "OK" and rsp.cmd("m20002004,2") == "2324",
              "X with escaped bytes")
        # Memory as `info mem` has it: peripheral registers written through the board,
        # the system control space read, flash only by load; a clear no for the rest.
        scgc4 = rsp.cmd("m40048034,4")
        for packet, ok, what in [
            ("M40048034,4:" + scgc4, True, "a SIM register written back as it was"),
            ("M4006a007,1:41", False, "UART0 D while its clock gate is off (the core would fault)"),
            ("M4006b000,1:01", False, "UART1, which the board does not model"),
            ("M0,4:00000000", False, "flash, which only load writes"),
            ("Me000ed08,4:00000000", False, "the system control space"),
            ("M20003ffe,4:00000000", False, "past the end of SRAM"),
        ]:
            check((rsp.cmd(packet) == "OK") == ok, "M: %s: %s" % ("written" if ok else "refused", what))
        check(rsp.cmd("m0,4") == image_bytes(image, 0, 4).hex(), "flash unchanged by the refused M")
        check(rsp.cmd("me000ed00,4") == "00c60c41", "m: CPUID of a Cortex-M0+ in the system control space")
        check(rsp.cmd("me000e010,4") == "00000000", "m: SysTick off")
        check(rsp.cmd("P0=78563412") == "OK" and rsp.cmd("p0") == "78563412", "P then p on r0")
        check(rsp.cmd("p11").startswith("E"), "p: no register 17")
        check(rsp.cmd("vCont?").startswith("vCont;c"), "vCont? offers c and s")

        # A second debugger is turned away while one is attached.
        other = socket.create_connection(("127.0.0.1", emu.port), timeout=10)
        try:
            check(other.recv(16) == b"", "a second debugger's connection is closed")
        except ConnectionResetError:
            check(True, "a second debugger's connection is closed")
        other.close()

        # Time stands while held; Ctrl-C stops a running target (far from the
        # end of its run after a fraction of a second).
        t0 = virtual_time(rsp)
        time.sleep(0.3)
        check(virtual_time(rsp) == t0, "virtual time stands while the target is held")
        rsp.send("c")
        time.sleep(0.2)
        rsp.sock.sendall(b"\x03")
        check(rsp.packet().startswith("T02"), "Ctrl-C: stopped with SIGINT")
        t1 = virtual_time(rsp)
        time.sleep(0.3)
        check(t1 >= t0 and virtual_time(rsp) == t1, "and stands again once stopped")

        # A breakpoint in the idle loop (time moves to it), a single step off it.
        addr = symbol(elf, "_Z20UART0_Data_Availablev")
        # The Ctrl-C may have stopped the poll loop right on that address, and a
        # continue from a breakpoint's own address reports it at once (gdb itself
        # steps off it first): step off it here too.
        if rsp.regs()[15] == addr:
            rsp.cmd("s")
        check(rsp.cmd("Z0,%x,2" % addr) == "OK", "Z0 accepted")
        rsp.send("c")
        check(rsp.packet().startswith("T05"), "stopped at the breakpoint")
        check(rsp.regs()[15] == addr, "pc is the breakpoint's address")
        check(virtual_time(rsp) > t1, "the target ran to it")
        check(rsp.cmd("z0,%x,2" % addr) == "OK", "z0 accepted")
        check(rsp.cmd("s").startswith("T05") and rsp.regs()[15] != addr, "s: one instruction on")

        check(rsp.cmd("D") == "OK", "D: OK")
        rsp.close()
        status = emu.wait(60)
        check(status == 0, "after a detach the run goes on to its end (exit %s)" % status)
        check("MENU" in emu.stdout(), "the console ran on after the detach")


def session_closed(emu_path, elf, check):
    with EmuProcess(emu_path, ["--fast", "--seconds", "0.5", elf]) as emu:
        rsp = Rsp(emu.port)
        rsp.cmd("?")
        rsp.close()  # no detach: as if gdb died
        status = emu.wait(60)
        check(status == 0, "a closed connection lets the run go on to its end (exit %s)" % status)
        check("MENU" in emu.stdout(), "the console ran after the connection closed")


def session_kill(emu_path, elf, check):
    with EmuProcess(emu_path, ["--fast", "--seconds", "100", elf]) as emu:
        rsp = Rsp(emu.port)
        rsp.cmd("?")
        rsp.send("k")
        status = emu.wait(60)
        check(status == 1 and "killed from gdb" in emu.stderr(), "k ends the run (exit %s)" % status)
        rsp.close()


def session_fault(emu_path, fault_image, check):
    with EmuProcess(emu_path, ["--fast", "--seconds", "1", fault_image]) as emu:
        rsp = Rsp(emu.port)
        rsp.send("c")
        out = ""
        while True:
            p = rsp.packet()
            if not p.startswith("O"):
                break
            out += bytes.fromhex(p[1:]).decode()
        check("clock gate off" in out, "the fault's report reaches gdb's console")
        check(p.startswith("T0a"), "a gated peripheral stops with SIGBUS (%s)" % p)
        check(len(rsp.regs()) == 17, "registers can be read at the fault")
        check(rsp.cmd("c").startswith("O") and rsp.packet().startswith("T0a"), "the firmware does not run on")
        check(emu.proc.poll() is None, "the run waits while gdb looks at the fault")
        check(rsp.cmd("D") == "OK", "D: OK")
        rsp.close()
        status = emu.wait(60)
        check(status == 1, "after the detach the run ends as a fault (exit %s)" % status)


def peak_resident_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) // 1024
    return 0


# Hostile packets and monitor commands: (what is sent, what the answer holds).
HOSTILE = [
    ("vFlashErase:0,ffffffff", "E01"),          # 4 GB: refused before anything is allocated
    ("vFlashErase:1fff0,20", "E01"),            # past the end of flash
    ("monitor reset halt now", "monitor reset: wrong arguments"),
    ("monitor temperature 1 0x10", "'0x10' is not a temperature"),
    ("monitor temperature 1 inf", "'inf' is not a temperature"),
]


def session_hostile(emu_path, elf, check):
    with EmuProcess(emu_path, ["--fast", "--seconds", "1", elf]) as emu:
        rsp = Rsp(emu.port)
        before = peak_resident_mb(emu.proc.pid)
        for sent, answer in HOSTILE:
            got = rsp.monitor(sent[len("monitor "):]) if sent.startswith("monitor ") else rsp.cmd(sent)
            check(answer in got, "%s: %r (got %r)" % (sent, answer, got))
        grown = peak_resident_mb(emu.proc.pid) - before
        check(grown < 64, "hostile packets take no memory (%d MB more)" % grown)
        rsp.send("k")
        emu.wait(60)
        rsp.close()


def symbol(elf, name):
    """Address of a function from the ELF's symbol table."""
    with open(elf, "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<I", data, 32)
    shentsize, shnum = struct.unpack_from("<HH", data, 46)
    heads = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    for h in heads:
        if h[1] == 2:  # SHT_SYMTAB
            strtab = heads[h[6]]
            for off in range(h[4], h[4] + h[5], 16):
                st_name, st_value = struct.unpack_from("<II", data, off)
                s = data[strtab[4] + st_name:data.index(b"\0", strtab[4] + st_name)].decode()
                if s == name:
                    return st_value & ~1
    raise KeyError(name)


def main():
    emu_path, elf = sys.argv[1:3]
    fault_image = sys.argv[3] if len(sys.argv) > 3 else ""
    if not os.path.exists(elf):
        print("SKIP: no firmware image at %s (build it with the target preset)" % elf)
        return SKIP
    check = Checks()
    session_detach(emu_path, elf, load_image(elf), check)
    session_closed(emu_path, elf, check)
    session_kill(emu_path, elf, check)
    session_hostile(emu_path, elf, check)
    if os.path.exists(fault_image):
        session_fault(emu_path, fault_image, check)
    else:
        print("note: no fault image at '%s': the fault session is left out" % fault_image)
    print("gdb protocol: %d of %d checks held" % (check.done - len(check.failed), check.done))
    return 1 if check.failed else 0


if __name__ == "__main__":
    sys.exit(main())
