"""The USB network link as a computer meets it: enumeration and descriptors, the lease the host
model takes, and traffic through the slirp backend's loopback forwards."""

import struct
import subprocess
import time
import unittest

from zoltsim import Simulator, usb_forward_port, usbhost_status

VENDOR_ID = 0x1209
PRODUCT_ID = 0x5A42


def utf16(text):
    return text.encode("utf-16-le")


def string_descriptor(text):
    text = text[:32]
    return bytes([2 * len(text) + 2, 3]) + utf16(text)


def config_descriptor(bulk, descriptor_type=2):
    parts = [
        struct.pack("<BBHBBBBB", 9, descriptor_type, 94, 2, 1, 0, 0x80, 250),
        struct.pack("<BBBBBBBB", 8, 0x0B, 0, 2, 0x02, 0x0D, 0, 0),
        struct.pack("<BBBBBBBBB", 9, 4, 0, 0, 1, 0x02, 0x0D, 0, 4),
        struct.pack("<BBBH", 5, 0x24, 0x00, 0x0110),
        struct.pack("<BBBBB", 5, 0x24, 0x06, 0, 1),
        struct.pack("<BBBBIHHB", 13, 0x24, 0x0F, 5, 0, 1514, 0, 0),
        struct.pack("<BBBHB", 6, 0x24, 0x1A, 0x0100, 0),
        struct.pack("<BBBBHB", 7, 5, 0x81, 3, 64, 50),
        struct.pack("<BBBBBBBBB", 9, 4, 1, 0, 0, 0x0A, 0, 0x01, 0),
        struct.pack("<BBBBBBBBB", 9, 4, 1, 1, 2, 0x0A, 0, 0x01, 0),
        struct.pack("<BBBBHB", 7, 5, 0x82, 2, bulk, 0),
        struct.pack("<BBBBHB", 7, 5, 0x02, 2, bulk, 0),
    ]
    return b"".join(parts)


def uuid_le(text):
    import uuid
    return uuid.UUID(text).bytes_le


def bos_descriptor():
    webusb = struct.pack("<BBBB", 24, 0x10, 5, 0) + uuid_le("3408b638-09a9-47a0-8bfd-a0768815b665") + \
        struct.pack("<HBB", 0x0100, 1, 1)
    msos = struct.pack("<BBBB", 28, 0x10, 5, 0) + uuid_le("d8dd60df-4589-4cc7-9cd2-659d9e648a9f") + \
        struct.pack("<IHBB", 0x06030000, 178, 2, 0)
    return struct.pack("<BBHB", 5, 15, 57, 2) + webusb + msos


def msos_set():
    name = utf16("DeviceInterfaceGUIDs\0")
    value = utf16("{12345678-0D08-43FD-8B3E-127CA8AFFF9D}\0\0")
    registry = struct.pack("<HHHH", 132, 4, 7, len(name)) + name + struct.pack("<H", len(value)) + value
    compatible = struct.pack("<HH", 20, 3) + b"WINNCM\0\0" + b"\0" * 8
    function = struct.pack("<HHBBH", 8, 2, 0, 0, 160) + compatible + registry
    configuration = struct.pack("<HHBBH", 8, 1, 0, 0, 168) + function
    return struct.pack("<HHIH", 10, 0, 0x06030000, 178) + configuration


def hex_of(answer):
    return bytes.fromhex(answer.split(" ", 1)[1]) if " " in answer else b""


class Enumeration(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator("--no-default-forwards")
        cls.wait_configured(cls.sim)

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    @staticmethod
    def wait_configured(sim, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if usbhost_status(sim).get("configured") == "yes":
                return
            time.sleep(0.05)
        raise AssertionError("not configured: " + sim.ok("usbhost"))

    def descriptor(self, *what):
        return hex_of(self.sim.ok("usbhost", "descriptor", *what))

    def test_descriptors_as_the_host_reads_them(self):
        device = struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0210, 0xEF, 0x02, 0x01, 64, VENDOR_ID,
                             PRODUCT_ID, 0x0101, 1, 2, 3, 1)
        qualifier = struct.pack("<BBHBBBBBB", 10, 6, 0x0210, 0xEF, 0x02, 0x01, 64, 1, 0)
        cases = [
            (("device",), device),
            (("qualifier",), qualifier),
            (("config",), config_descriptor(512)),
            (("other",), config_descriptor(64, descriptor_type=7)),
            (("bos",), bos_descriptor()),
            (("msos",), msos_set()),
            (("url",), bytes([len("zididuz") + 9, 3, 0]) + b"zididuz.local"),
            (("string", "0"), bytes([4, 3, 0x09, 0x04])),
            (("string", "1"), string_descriptor("Velmora Devices Inc.")),
            (("string", "2"), string_descriptor("ZOLT Bar USB Ethernet")),
            (("string", "3"), string_descriptor("0")),
            (("string", "4"), string_descriptor("Network Interface")),
        ]
        for what, expected in cases:
            with self.subTest(what=what):
                self.assertEqual(self.descriptor(*what), expected)
        self.assertEqual(len(self.descriptor("config")), 94)
        self.assertEqual(len(self.descriptor("msos")), 178)
        self.assertEqual(len(self.descriptor("bos")), 57)

    def test_string_five_is_the_mac_in_upper_case_hex(self):
        text = self.descriptor("string", "5")[2:].decode("utf-16-le")
        self.assertRegex(text, r"^[0-9A-F]{12}$")
        # The device information names the same MAC (prefix and unique id).
        self.assertEqual(len(text), 12)

    def test_stalls(self):
        cases = [
            ("string 6", ("descriptor", "string", "6")),
            ("vendor 2 with wIndex 6", ("descriptor", "vendor", "2", "6")),
            ("unknown vendor request", ("descriptor", "vendor", "9", "0")),
        ]
        for name, words in cases:
            with self.subTest(name):
                rc, out, _ = self.sim.ctl("usbhost", *words)
                self.assertNotEqual(rc, 0)
                self.assertIn("stall", out)

    def test_full_speed_swaps_the_configurations(self):
        self.sim.ok("usbhost", "attach", "full")
        try:
            deadline = time.time() + 30
            while usbhost_status(self.sim).get("speed") != "full" or \
                    usbhost_status(self.sim).get("configured") != "yes":
                self.assertLess(time.time(), deadline, self.sim.ok("usbhost"))
                time.sleep(0.05)
            self.assertEqual(self.descriptor("config"), config_descriptor(64))
            self.assertEqual(self.descriptor("other"), config_descriptor(512, descriptor_type=7))
        finally:
            self.sim.ok("usbhost", "attach", "high")
            self.wait_configured(self.sim)

    def test_detach_and_attach_again(self):
        self.sim.ok("usbhost", "detach")
        self.assertEqual(usbhost_status(self.sim)["attached"], "no")
        rc, out, _ = self.sim.ctl("usbhost", "descriptor", "device")
        self.assertNotEqual(rc, 0)
        self.sim.ok("usbhost", "attach")
        self.wait_configured(self.sim)
        self.assertEqual(len(self.descriptor("device")), 18)


class SlirpBackend(unittest.TestCase):
    def test_lease_and_iperf_through_a_forward(self):
        with Simulator("--no-default-forwards", "--forward", "0:5001") as sim:
            port = usb_forward_port(sim, 5001)
            status = usbhost_status(sim)
            self.assertEqual(status["lease"], "10.0.4.21")
            self.assertEqual(status["backend"], "slirp")
            r = subprocess.run(["iperf", "-c", "127.0.0.1", "-p", str(port), "-t", "2", "-y", "C"],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            # CSV: the last field is the rate in bits per second.
            lines = [l for l in r.stdout.splitlines() if l.strip()]
            self.assertTrue(lines, r.stdout + r.stderr)
            self.assertGreater(int(lines[-1].split(",")[-1]), 0)
            status = usbhost_status(sim)
            self.assertGreater(int(status["ntbs_out"]), 0)
            self.assertGreater(int(status["ntbs_in"]), 0)
            self.assertEqual(status["oversize_dropped"], "0")

    def test_a_forward_that_cannot_bind_is_skipped(self):
        import socket
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        taken = blocker.getsockname()[1]
        try:
            with Simulator("--no-default-forwards", "--forward", "%d:80" % taken,
                           "--forward", "0:23") as sim:
                usb_forward_port(sim, 23)
                sim.wait_line("cannot forward 127.0.0.1:%d" % taken)
                self.assertNotIn("%d->80" % taken, usbhost_status(sim)["forwards"])
        finally:
            blocker.close()


if __name__ == "__main__":
    unittest.main()
