"""The commands "storage", "power" and "crypto_backup" over the TCP shell, byte-exact where the
texts are fixed, against the data folder, the charger and cable models and the co-processor's
user-data persona."""

import hashlib
import io
import os
import re
import subprocess
import tarfile
import time
import unittest
import zlib

from zoltsim import SHELL_PROMPT, ShellClient, Simulator, wait_until, usb_forward_port

FORWARD = ("--no-default-forwards", "--forward", "0:23")
SIM_EXIT_POWER_OFF = 83
THS = os.environ.get("ZOLT_THS", "zolt-ths")
AREA = 20480
BACKUP = "/bkp/crypto_backup.bin"


def link_syncs(sim):
    return int(re.search(r"syncs (\d+)", sim.ok("link")).group(1))


def kv(text):
    words = text.split()[1:]
    return dict(zip(words[::2], words[1::2]))


STORAGE_USAGE = (
    "Usage:\r\nstorage <cmd> <path> <args>\r\nThe path must start with /bkp or /ext\r\nCmd list:\r\n"
    "\twrite_chunk\t - read data from cli and append it to file, <args> should contain how many "
    "bytes you want to write\r\n"
    "\tread_chunks\t - read data from file and print file size and content to cli, <args> should "
    "contain how many bytes you want to read in block\r\n"
    "\tlist\t\t - list files and dirs\r\n"
    "\tmd5\t\t - md5 hash of the file\r\n"
    "\tstat\t\t - info about file or dir\r\n"
    "\tinfo\t\t - get FS info\r\n"
    "\ttree\t\t - list files and dirs, recursive\r\n"
    "\tread\t\t - read text from file and print file size and content to cli\r\n"
    "\twrite\t\t - read text from cli and append it to file, stops by ctrl+c\r\n"
    "\tcopy\t\t - copy file to new file, <args> must contain new path\r\n"
    "\tremove\t\t - delete the file or directory\r\n"
    "\trename\t\t - move file to new file, <args> must contain new path\r\n"
    "\tmkdir\t\t - creates a new directory\r\n"
    "\ttimestamp\t - last modification timestamp\r\n"
    "\textract\t\t - extract tar archive to destination\r\n"
    "\tformat\t\t - format filesystem on specified partition\r\n"
    "\tmkfs\t\t - create filesystem, path must be \"/\"\r\n")


class ShellCommandsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(*FORWARD, switch="status")
        cls.port = usb_forward_port(cls.sim, 23)
        cls.ext = os.path.join(cls.sim.data, "ext")

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def run_line(self, line, timeout=60):
        with ShellClient(self.port) as c:
            return c.run(line, timeout=timeout).decode(errors="replace")

    # ---- storage ----

    def test_storage_texts(self):
        os.makedirs(os.path.join(self.ext, "empty"), exist_ok=True)
        with open(os.path.join(self.ext, "note.txt"), "wb") as f:
            f.write(b"hello")
        cases = [
            ("storage", STORAGE_USAGE),
            ("storage list", STORAGE_USAGE),
            ("storage nosuch /ext", STORAGE_USAGE),
            ("storage extract /ext/a.tar", STORAGE_USAGE),
            ("storage copy /ext/note.txt", STORAGE_USAGE),
            ("storage list /", "\t[D] bkp\r\n\t[D] ext\r\n"),
            ("storage list /ext/empty", "\tEmpty\r\n"),
            ("storage list /ext/missing", "Storage error: file/dir not exist\r\n"),
            ("storage stat /", "Storage\r\n"),
            ("storage stat /ext/note.txt", "File, size: 5b\r\n"),
            ("storage stat /ext/empty", "Directory\r\n"),
            ("storage read /ext/note.txt", "Size: 5\r\nhello\r\n"),
            ("storage read_chunks /ext/note.txt 70000", STORAGE_USAGE),
            ("storage read_chunks /ext/note.txt x", STORAGE_USAGE),
            ("storage read_chunks /ext/note.txt 0", "Size: 5\r\n\r\n"),
            ("storage write_chunk /ext/x.bin", STORAGE_USAGE),
            ("storage timestamp /nowhere/x", "Invalid arguments\r\n"),
            ("storage mkdir /ext/made", ""),
            ("storage remove /ext/made", ""),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(self.run_line(line), expected)
        self.assertRegex(self.run_line("storage stat /bkp"),
                         r"^Storage, read-only, \d+KiB total, \d+KiB free\r\n$")
        self.assertRegex(self.run_line("storage stat /ext"), r"^Storage, \d+KiB total, \d+KiB free\r\n$")
        self.assertRegex(self.run_line("storage info /ext"), r"^Label: .*\r\nType: .*\r\nTotal: \d+KiB\r\n")
        self.assertRegex(self.run_line("storage timestamp /ext"), r"^Timestamp \d+\r\n$")
        self.assertIn("\t[F] note.txt 5b\r\n", self.run_line("storage list /ext"))
        tree = self.run_line("storage tree /")
        self.assertIn("\t[D] bkp\r\n", tree)
        self.assertIn("\t[F] /ext/note.txt 5b\r\n", tree)

    def test_storage_md5_and_extract(self):
        data = os.urandom(70000)
        with open(os.path.join(self.ext, "blob.bin"), "wb") as f:
            f.write(data)
        self.assertEqual(self.run_line("storage md5 /ext/blob.bin"),
                         hashlib.md5(data).hexdigest() + "\r\n")
        # A GNU tar and a ".ths" of it from the project's tool.
        src = os.path.join(self.sim.tmpdir(), "tree")
        os.makedirs(os.path.join(src, "pkg", "sub"), exist_ok=True)
        with open(os.path.join(src, "pkg", "sub", "f.txt"), "wb") as f:
            f.write(b"inside")
        tar_path = os.path.join(self.ext, "a.tar")
        subprocess.run(["tar", "--format=gnu", "-cf", tar_path, "-C", src, "pkg"], check=True)
        os.makedirs(os.path.join(self.ext, "out1"), exist_ok=True)
        os.makedirs(os.path.join(self.ext, "out2"), exist_ok=True)
        out = self.run_line("storage extract /ext/a.tar /ext/out1")
        self.assertTrue(out.startswith("Unpacking to /ext/out1\r\n"), out)
        self.assertIn("\tD pkg/\r\n", out)
        self.assertIn("\tF pkg/sub/f.txt\r\n", out)
        self.assertRegex(out, r"Decompression success in \d+ ticks \r\n$")
        with open(os.path.join(self.ext, "out1", "pkg", "sub", "f.txt"), "rb") as f:
            self.assertEqual(f.read(), b"inside")
        subprocess.run([THS, tar_path, os.path.join(self.ext, "a.ths")], check=True)
        out = self.run_line("storage extract /ext/a.ths /ext/out2")
        self.assertRegex(out, r"Decompression success in \d+ ticks \r\n$")
        with open(os.path.join(self.ext, "out2", "pkg", "sub", "f.txt"), "rb") as f:
            self.assertEqual(f.read(), b"inside")
        self.assertEqual(self.run_line("storage extract /ext/missing.tar /ext/o"),
                         "Failed to open archive\r\n")

    def test_storage_byte_protocols(self):
        payload = bytes(range(256)) * 10 + b"\x03\r\n" * 100
        with ShellClient(self.port) as c:
            c.send(b"storage write_chunk /ext/chunk.bin %d\r" % len(payload))
            c.read_until(b"Ready\r\n")
            c.send(payload)
            c.read_until(b"\r\n>: ")
        with open(os.path.join(self.ext, "chunk.bin"), "rb") as f:
            self.assertEqual(f.read(), payload)
        with ShellClient(self.port) as c:
            c.send(b"storage read_chunks /ext/chunk.bin 1000\r")
            c.read_until(b"Size: %d\r\n" % len(payload))
            got = b""
            while len(got) < len(payload):
                c.read_until(b"\r\nReady?\r\n")
                c.send(b"y")
                want = min(1000, len(payload) - len(got))
                deadline = time.time() + 30
                while len(c.received) < want and time.time() < deadline:
                    c._recv(deadline)
                got += c.received[:want]
                c.received = c.received[want:]
            self.assertEqual(got, payload)
            self.assertEqual(c.read_until(b"\r\n>: "), b"\r\n\r\n>: ")

    def test_storage_write_and_answers(self):
        with ShellClient(self.port) as c:
            c.send(b"storage write /ext/w.txt\r")
            c.read_until(b"exit by Ctrl+C.\r\n")
            c.send(b"\x03")
            self.assertEqual(c.read_until(b"\r\n>: "), b"\r\n\r\n>: ")
        self.assertEqual(os.path.getsize(os.path.join(self.ext, "w.txt")), 0)
        with ShellClient(self.port) as c:
            c.send(b"storage write /ext/w.txt\r")
            c.read_until(b"exit by Ctrl+C.\r\n")
            c.send(b"abc\x03")
            self.assertEqual(c.read_until(b"\r\n>: "), b"abc\r\n\r\n>: ")
        with open(os.path.join(self.ext, "w.txt"), "rb") as f:
            self.assertEqual(f.read(), b"abc")
        with ShellClient(self.port) as c:
            c.send(b"storage format /ext\r")
            c.read_until(b"Are you sure (y/n)?\r\n")
            c.send(b"xn")
            self.assertEqual(c.read_until(b"\r\n>: "), b"Cancelled.\r\n\r\n>: ")
            mark = self.sim.mark()
            c.send(b"storage mkfs /ext\r")
            c.read_until(b"Are you sure (y/n)?\r\n")
            c.send(b"y")
            self.assertEqual(c.read_until(b"\r\n>: "),
                             b"Creating filesystem, please wait...\r\n"
                             b"Storage error: invalid name/path\r\n\r\n>: ")
        self.assertFalse(self.sim.has_line("Startup complete", start=mark))

    def test_storage_hostile_paths(self):
        canary = os.path.join(self.sim.data, "canary.txt")
        with open(canary, "wb") as f:
            f.write(b"keep")
        with open(os.path.join(self.ext, "src.txt"), "wb") as f:
            f.write(b"src")
        hostile = ["/ext/../bkp/x", "/ext/a/../../canary.txt", "/etc/passwd", "/EXT/x",
                   "/ext\\..\\canary.txt", "//ext/x", "/ext/../canary.txt"]
        for path in hostile:
            for line in ("storage read %s" % path, "storage write_chunk %s 0" % path,
                         "storage copy /ext/src.txt %s" % path, "storage rename %s /ext/r.txt" % path,
                         "storage remove %s" % path, "storage extract /ext/a.tar %s" % path):
                with self.subTest(line=line):
                    out = self.run_line(line)
                    self.assertNotIn("Ready", out) if "write_chunk" in line else None
        with open(canary, "rb") as f:
            self.assertEqual(f.read(), b"keep")
        self.assertFalse(os.path.exists("/etc/passwd.bak"))
        for name in os.listdir(self.sim.data):
            self.assertNotIn(name, ("x", "r.txt", "pkg"))

    # ---- power ----

    def test_power_arguments(self):
        cases = [
            ("power ch 2", "power ch: illegal option -- 2\r\nusage: power ch <1|0>"),
            ("power ch_current 0", "power ch_current: illegal option -- 0\r\nusage: power ch_current <ma>"),
            ("power ch_current 1501",
             "power ch_current: illegal option -- 1501\r\nusage: power ch_current <ma>"),
            ("power ch_current 1500", ""),
            ("power pd_set 0", "power pd_set: illegal option -- 0\r\nusage: power pd_set <mv>"),
            ("power reboot x", "power reboot: illegal option -- x\r\nusage: power reboot <sw|hw|u5|917>"),
            ("power boot", "power boot: illegal option -- \r\nusage: power boot <u5|917>"),
            ("power pd_list", ""),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(self.run_line(line), expected)
        wait_until(lambda: "ichg=1500mA" in self.sim.ok("power"), 10, "charge current 1500 mA")
        usage = self.run_line("power")
        self.assertTrue(usage.startswith("Usage:\r\npower <cmd> <args>\r\nCmd list:\r\n\tinfo\t - power"))
        self.assertEqual(self.run_line("power nosuch"), usage)

    def test_power_info_and_pd(self):
        info = self.run_line("power info")
        for key in ("state", "BAT.level", "BAT.voltage", "USB.voltage", "charger.enabled",
                    "charger.status_raw", "charger.fault.IBAT_REG", "charger.fault.THERM_SHUT"):
            self.assertRegex(info, r"(?m)^" + re.escape(key.ljust(30)) + ": ")
        model = self.sim.ok("power")
        self.assertIn("vbus=", model)
        self.sim.ok("usb", "on", "5v9v")
        pd = wait_until(lambda: (lambda t: t if "cap_2" in t else None)(self.run_line("power pd_info")),
                        30, "two capabilities")
        self.assertRegex(pd, r"PD\.cap_1\s+: FIX 5000 mV \d+ mA")
        self.assertRegex(pd, r"PD\.cap_2\s+: FIX 9000 mV \d+ mA")
        self.sim.ok("usb", "on", "pps")
        pd = wait_until(lambda: (lambda t: t if "PPS" in t else None)(self.run_line("power pd_info")),
                        30, "a programmable capability")
        self.assertRegex(pd, r"PD\.cap_\d\s+: PPS \d+-\d+ mV \d+ mA")
        self.sim.ok("usb", "on", "5v")
        wait_until(lambda: "cap_2" not in self.run_line("power pd_info"), 30, "5 V only")
        before = self.run_line("power pd_info")
        self.assertEqual(self.run_line("power pd_set 9000"), "")
        time.sleep(1)
        self.assertEqual(self.run_line("power pd_info"), before)

    def test_power_reboot_and_boot_of_the_coprocessor(self):
        syncs = link_syncs(self.sim)
        self.assertEqual(self.run_line("power reboot 917"), "")
        wait_until(lambda: link_syncs(self.sim) > syncs, 30, "a new sync")
        wait_until(lambda: " synchronised " in self.sim.ok("link") + " ", 30, "frames")
        self.assertEqual(self.run_line("power boot 917"), "")
        wait_until(lambda: " bootloader " in self.sim.ok("link"), 30, "bootloader")
        time.sleep(1)
        self.assertTrue(" bootloader " in self.sim.ok("link"))
        self.assertEqual(self.run_line("power reboot 917"), "")
        wait_until(lambda: " synchronised " in self.sim.ok("link") + " ", 30, "frames again")

    # ---- crypto_backup ----

    def area(self):
        with open(os.path.join(self.sim.data, "coproc", "user_data.bin"), "rb") as f:
            return f.read()

    def backup(self):
        with open(os.path.join(self.sim.data, "bkp", "crypto_backup.bin"), "rb") as f:
            return f.read()

    def test_crypto_backup(self):
        with ShellClient(self.port) as c:
            self.assertEqual(c.run("sysctl debug 1"), b"Debug enabled.")
            self.assertEqual(c.run("sysctl storage_bkp_unlock 1"), b"Backup storage unlocked.")
        try:
            self.crypto_backup_cases()
        finally:
            self.sim.ok("coproc", "userdata", "fault", "none")
            self.sim.ok("link", "silent", "off")
            with ShellClient(self.port) as c:
                c.run("sysctl storage_bkp_unlock 0")
                c.run("sysctl debug 0")

    def crypto_backup_cases(self):
        usage = self.run_line("crypto_backup")
        self.assertEqual(usage, "Usage:\r\ncrypto_backup <cmd> <args>\r\nCmd list:\r\n"
                         "\tcreate\t\t - create user_data NWP\r\n\tremove\t\t - remove user_data NWP\r\n"
                         "\trestore\t\t - restore user_data NWP\r\n\tverify\t\t - verify user_data NWP\r\n")
        out = self.run_line("crypto_backup create")
        self.assertTrue(out.endswith("\033[32mData successfully created to %s\r\n\033[0mRET: 0\r\n"
                                     % BACKUP), out[-200:])
        self.assertIn("\rProgress: 100% \r\n", out)
        self.assertEqual(self.backup(), self.area())
        out = self.run_line("crypto_backup create")
        self.assertTrue(out.endswith("\033[31mError: Failed to create to %s\r\n\033[0mRET: 1\r\n"
                                     % BACKUP), out[-200:])
        self.assertTrue(self.run_line("crypto_backup verify").endswith("RET: 0\r\n"))
        self.sim.ok("coproc", "userdata", "fill", "7")
        self.assertNotEqual(self.area(), self.backup())
        out = self.run_line("crypto_backup verify")
        self.assertTrue(out.endswith("\033[31mError: Data verification failed to %s\r\n\033[0mRET: 1\r\n"
                                     % BACKUP), out[-200:])
        out = self.run_line("crypto_backup restore")
        self.assertIn("\rProgress: 100%, write: 20480 bytes\r\n", out)
        self.assertIn("\rProgress: 2%, write: 512 bytes ", out)
        self.assertTrue(out.endswith("RET: 0\r\n"), out[-200:])
        self.assertEqual(self.area(), self.backup())
        self.assertEqual(int(kv(self.sim.ok("coproc", "userdata"))["writes"]) % 40, 0)

        # Faults of the co-processor.
        requests = int(kv(self.sim.ok("coproc", "userdata"))["requests"])
        self.sim.ok("coproc", "userdata", "fault", "nack", "NwpInit")
        out = self.run_line("crypto_backup verify")
        self.assertIn("\033[31mError: NWP initialization failed\r\n\033[0m", out)
        self.assertTrue(out.endswith("RET: 1\r\n"))
        self.assertEqual(int(kv(self.sim.ok("coproc", "userdata"))["requests"]), requests + 1)
        self.sim.ok("coproc", "userdata", "fault", "short", "10240")
        out = self.run_line("crypto_backup verify", timeout=90)
        self.assertTrue(out.startswith("\rProgress: "), out[:100])
        self.assertIn(", timeout: 15 s ", out)
        self.assertIn("\rProgress: 50%, timeout: 0 s ", out)
        self.assertIn("received only 10240 bytes", out)
        self.assertTrue(out.endswith("RET: 1\r\n"))
        for fault in (("extra", "3000"), ("malformed",)):
            with self.subTest(fault=fault):
                self.sim.ok("coproc", "userdata", "fault", *fault)
                with ShellClient(self.port) as c:
                    c.send(b"crypto_backup verify\r")
                    mark = self.sim.mark()
                    # Channel 0 keeps flowing meanwhile.
                    self.sim.ok("key", "ok", "short")
                    out = c.read_until(b"\r\n>: ", timeout=90).decode(errors="replace")
                self.assertTrue(out.endswith("RET: 0\r\n\r\n>: "), out[-200:])
        self.sim.ok("coproc", "userdata", "fault", "silent", "Read")
        out = self.run_line("crypto_backup verify", timeout=90)
        self.assertIn("\033[31mError: User data read timeout\r\n\033[0m", out)
        self.assertTrue(out.endswith("RET: 1\r\n"))
        self.sim.ok("coproc", "userdata", "fault", "none")
        self.sim.ok("link", "silent", "on")
        out = self.run_line("crypto_backup restore", timeout=120)
        self.assertIn("timeout", out)
        self.assertTrue(out.endswith("RET: 1\r\n"))
        self.sim.ok("link", "silent", "off")

        # Removal asks for exactly "Yes".
        out = self.run_line("crypto_backup remove yes")
        self.assertTrue(out.endswith("RET: 1\r\n"))
        self.assertIn("may result in the device not functioning properly", out)
        self.assertTrue(os.path.exists(os.path.join(self.sim.data, "bkp", "crypto_backup.bin")))
        out = self.run_line("crypto_backup remove Yes")
        self.assertEqual(out, "\033[32mFile %s removed successfully\r\n\033[0mRET: 0\r\n" % BACKUP)
        self.assertFalse(os.path.exists(os.path.join(self.sim.data, "bkp", "crypto_backup.bin")))


class MediumFaultTest(unittest.TestCase):
    """Each case on a simulator of its own, over a medium made damaged or full."""

    def test_a_damaged_backup_volume_formats_only_after_the_unlock(self):
        with Simulator(*FORWARD, switch="status") as sim:
            with open(os.path.join(sim.data, "bkp", "old.txt"), "w") as f:
                f.write("kept")
            sim.ok("sd_card", "damage", "bkp")
            sim.reset()
            port = usb_forward_port(sim, 23)
            with ShellClient(port) as c:
                c.send(b"storage format /bkp\r")
                c.read_until(b"Are you sure (y/n)?\r\n")
                c.send(b"y")
                self.assertEqual(c.read_until(b"\r\n>: "),
                                 b"Formatting, please wait...\r\n"
                                 b"Storage error: access denied\r\n\r\n>: ")
                self.assertTrue(os.path.exists(os.path.join(sim.data, "bkp", "old.txt")))
                self.assertEqual(c.run("sysctl debug 1"), b"Debug enabled.")
                self.assertEqual(c.run("sysctl storage_bkp_unlock 1"), b"Backup storage unlocked.")
                c.send(b"storage format /bkp\r")
                c.read_until(b"Are you sure (y/n)?\r\n")
                c.send(b"y")
                self.assertEqual(c.read_until(b"\r\n>: "),
                                 b"Formatting, please wait...\r\n"
                                 b"Patition was successfully formatted.\r\n\r\n>: ")
                self.assertEqual(c.run("sysctl storage_bkp_unlock 0"), b"Backup storage locked.")
                self.assertEqual(c.run("storage write_chunk /bkp/x 1"),
                                 b"Storage error: access denied\r\n")
                c.run("sysctl debug 0")
            self.assertFalse(os.path.exists(os.path.join(sim.data, "bkp", "old.txt")))
            self.assertFalse(os.path.exists(os.path.join(sim.data, "bkp", "x")))

    def test_write_chunk_on_a_full_volume_reports_it_and_takes_the_rest(self):
        with Simulator(*FORWARD, switch="status") as sim:
            with ShellClient(usb_forward_port(sim, 23)) as c:
                info = c.run("storage info /ext").decode()
            total = int(re.search(r"Total: (\d+)KiB", info).group(1)) * 1024
            # A sparse file as large as the volume: counted at the next mount, it leaves no room.
            with open(os.path.join(sim.data, "ext", "filler.bin"), "wb") as f:
                f.truncate(total)
            sim.reset()
            port = usb_forward_port(sim, 23)
            with ShellClient(port) as c:
                self.assertIn("Free: 0KiB", c.run("storage info /ext").decode())
                c.send(b"storage write_chunk /ext/chunk.bin 3000\r")
                c.read_until(b"Ready\r\n")
                c.send(b"z" * 3000)
                self.assertEqual(c.read_until(b"\r\n>: "),
                                 b"Storage error: access denied\r\n\r\n>: ")
                # Nothing of the data reached the shell as keystrokes.
                self.assertEqual(c.run("storage stat /ext/chunk.bin"), b"File, size: 0b\r\n")


class PowerOffTest(unittest.TestCase):
    def usb_powered(self, sim):
        port = usb_forward_port(sim, 23)
        sim.ok("usb", "on", "5v")
        wait_until(lambda: "vbus=on" in sim.ok("power"), 30, "USB power")

        def usb_seen():
            with ShellClient(port) as c:
                info = c.run("power info").decode()
            return int(re.search(r"USB\.voltage\s+: (\d+) mV", info).group(1)) > 4000
        wait_until(usb_seen, 30, "the power service to see USB")
        # Past the USB-PD start, whose hard reset drops VBUS for a moment.
        sim.wait_line("PD Capabilities: 1", timeout=30)
        time.sleep(0.5)
        return port

    @staticmethod
    def power_off_waiting(port):
        """A shell whose "power off" waits for the cable."""
        c = ShellClient(port)
        c.send(b"power off\r")
        c.read_until(b"Disconnect USB for shutdown\r\n")
        return c

    def test_off_waits_for_the_cable(self):
        with Simulator(*FORWARD, switch="status") as sim:
            port = self.usb_powered(sim)
            with self.power_off_waiting(port):
                time.sleep(2)
                self.assertIsNone(sim.proc.poll())
                sim.ok("usb", "off")
                self.assertEqual(sim.proc.wait(timeout=60), SIM_EXIT_POWER_OFF)

    def test_the_wait_ends_on_ctrl_c_and_on_a_closed_terminal(self):
        with Simulator(*FORWARD, switch="status") as sim:
            port = self.usb_powered(sim)
            with self.power_off_waiting(port) as c:
                c.send(b"\x03")
                c.read_until(SHELL_PROMPT, timeout=10)
                self.assertEqual(c.run("echo back"), b"back\r\n")
            # The terminal closes while the command waits.
            self.power_off_waiting(port).close()

            def no_power_thread():
                with ShellClient(port) as c:
                    threads = c.run("top 0").decode(errors="replace")
                # The command's thread carries its name, "power", in the Name column.
                return not any(line.split()[1:2] == ["power"] for line in threads.splitlines())
            wait_until(no_power_thread, 20, "the waiting power command to end")
            # Nothing is left to power the device off once the cable goes.
            sim.ok("usb", "off")
            time.sleep(3)
            self.assertIsNone(sim.proc.poll())
            with ShellClient(port) as c:
                self.assertEqual(c.run("echo on"), b"on\r\n")
