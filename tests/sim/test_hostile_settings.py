"""Hostile files of the formats the device reads from its medium or takes over the network:
the settings files of its services and applications, update manifests and the update pointer,
and tar and ".ths" packages. Each is refused or read as far as it makes sense; the device never
halts or hangs on one: it starts, its shell answers, and nothing lands outside the folder an
archive was unpacked into."""

import hashlib
import io
import json
import os
import shutil
import struct
import subprocess
import tarfile
import time
import unittest
import zlib

from zoltsim import ShellClient, Simulator, usb_forward_port, wait_api, wait_for

FORWARD = ("--no-default-forwards", "--forward", "0:23", "--forward", "0:80")
THS = os.environ.get("ZOLT_THS", "zolt-ths")
CRASH = "[CRASH]"
DEVICE_TARGET = 8  # the simulated board's hardware target

# Every settings file a service or application reads from the medium.
SETTINGS = [
    "ext/apps_data/back_display/config.json",
    "ext/apps_data/front_display/config.json",
    "ext/apps_data/mqtt_client/config.json",
    "ext/apps_data/wifi/settings.json",
    "ext/apps_data/audio/audio.json",
    "ext/apps_data/web_server/access.json",
    "ext/apps_data/sntp/config.json",
    "ext/apps_data/zolt/settings.json",
    "ext/data/settings/usb_network_settings.json",
]

KEYS_NUMBERS = ["brightness", "volume", "version", "time", "work_time", "rest_time", "cycle_count",
                "access_mode", "device_test"]
KEYS_TEXTS = ["host", "server", "hostname", "ip", "netmask", "gateway", "ssid", "psk", "mode",
              "access_key", "type", "security"]


def json_of(members):
    return json.dumps(members).encode()


SETTINGS_CASES = [
    ("empty", b""),
    ("not JSON", b"\xff\xfe\x00{garbage"),
    ("cut short", b'{"brightness": '),
    ("nested arrays far past any bound", b"[" * 100000),
    ("nested objects", b'{"a":' * 20000 + b"1" + b"}" * 20000),
    ("four mebibytes of text", b'{"x":"' + b"A" * (4 * 1024 * 1024) + b'"}'),
    ("every key of another type", json_of(dict(
        {k: [1, {"x": None}] for k in KEYS_NUMBERS}, **{k: {"deep": [True]} for k in KEYS_TEXTS},
        settings="x", credentials=5, static=[], dhcp="yes", enabled="no"))),
    ("numbers beyond every range", b"{" + b",".join(
        b'"%s":%s' % (k.encode(), v) for k, v in zip(
            KEYS_NUMBERS, [b"1e309", b"-1e309", b"4294967296", b"-1", b"1e308", b"-0.5",
                           b"2147483648", b"-2147483649", b"18446744073709551616"])) + b"}"),
    ("long texts", json_of({k: chr(65 + i) * 70000 for i, k in enumerate(KEYS_TEXTS)})),
    ("NUL and control characters in texts", json_of(
        {k: "a\u0000b\u0001\u001b[2J\r\n" for k in KEYS_TEXTS})),
    ("the top level not an object", b'["brightness", 5]'),
    ("duplicate keys", b'{"brightness":10,"brightness":[],"mode":"simple","mode":7,'
                       b'"volume":1,"volume":"x"}'),
    ("a folder in place of the file", None),
]


def put(path, content):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if content is None:
        os.makedirs(os.path.join(path, "inner"))
    else:
        with open(path, "wb") as f:
            f.write(content)


def tree(root):
    """{relative path: sha256 or None for a folder} below root."""
    found = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        for d in dirs:
            found[os.path.normpath(os.path.join(rel, d))] = None
        for name in files:
            if name.startswith(":"):
                continue  # the file system stand-in's own bookkeeping
            with open(os.path.join(folder, name), "rb") as f:
                found[os.path.normpath(os.path.join(rel, name))] = hashlib.sha256(f.read()).hexdigest()
    return found


def tar_header(name, size=0, kind=b"0", link=b"", size_field=None, checksum=None, prefix=b"",
               magic=b"ustar\x0000"):
    """One raw ustar header block, fields as given (the size field may be any 12 bytes)."""
    h = bytearray(512)
    h[0:100] = name[:100].ljust(100, b"\0")
    h[100:108] = b"0000644\0"
    h[108:116] = b"0000000\0"
    h[116:124] = b"0000000\0"
    h[124:136] = size_field if size_field is not None else b"%011o\0" % size
    h[136:148] = b"00000000000\0"
    h[148:156] = b" " * 8
    h[156:157] = kind
    h[157:257] = link[:100].ljust(100, b"\0")
    h[257:265] = magic
    h[345:500] = prefix[:155].ljust(155, b"\0")
    total = sum(h) if checksum is None else checksum
    h[148:156] = b"%06o\0 " % total
    return bytes(h)


def blocks(data):
    return data + b"\0" * (-len(data) % 512)


END = b"\0" * 1024


def tarfile_of(members):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for info, data in members:
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return out.getvalue()


def package(manifest, stage):
    members = [(info("update.json", size=len(manifest)), manifest)]
    if stage is not None:
        members.append((info("stage.bin", size=len(stage)), stage))
    return tarfile_of(members)


def info(name, kind=tarfile.REGTYPE, size=0, link=""):
    i = tarfile.TarInfo(name)
    i.type, i.size, i.linkname = kind, size, link
    return i


TAR_CASES = [
    ("empty file", b""),
    ("one partial header", b"x" * 100),
    ("a size of 8 GiB over 10 bytes", tar_header(b"big", size_field=b"77777777777\0") + blocks(b"y" * 10)),
    ("a size field of letters", tar_header(b"odd", size_field=b"zzzzzzzzzzz\0") + blocks(b"y") + END),
    ("a size field without an end", tar_header(b"odd", size_field=b"7" * 12) + blocks(b"y") + END),
    ("a wrong checksum", tar_header(b"sum", size=3, checksum=1) + blocks(b"abc") + END),
    ("a name of 100 bytes without NUL and a long prefix",
     tar_header(b"n" * 100, size=2, prefix=b"p" * 155) + blocks(b"ok") + END),
    ("cut inside the data", tar_header(b"cut", size=5000) + b"z" * 700),
    ("a long name entry of 1 MiB, cut", tar_header(b"././@LongLink", size=1 << 20, kind=b"L") + b"L" * 600),
    ("a pax header with a huge record", tar_header(b"pax", size=40, kind=b"x")
     + blocks(b"99999999999 path=" + b"q" * 20 + b"\n") + tar_header(b"after", size=1) + blocks(b"1") + END),
    ("a symbolic link out and a file through it", tarfile_of([
        (info("lnk", tarfile.SYMTYPE, link="/etc"), None),
        (info("lnk/through.txt", size=3), b"bad"),
        (info("up", tarfile.SYMTYPE, link="../../.."), None),
        (info("up/escaped.txt", size=3), b"bad")])),
    ("a hard link out", tarfile_of([(info("hard", tarfile.LNKTYPE, link="../../../canary.txt"), None)])),
    ("folders and files that climb", tarfile_of([
        (info("../up", tarfile.DIRTYPE), None), (info("a/../../b.txt", size=1), b"b"),
        (info("/abs.txt", size=1), b"a"), (info("..", tarfile.DIRTYPE), None),
        (info("a\\..\\..\\c.txt", size=1), b"c")])),
    ("devices, fifos and a sparse kind", tarfile_of([
        (info("chr", tarfile.CHRTYPE), None), (info("fifo", tarfile.FIFOTYPE), None),
        (info("blk", tarfile.BLKTYPE), None)]) + tar_header(b"sparse", size=1, kind=b"S") + blocks(b"s") + END),
    ("empty and odd names", tarfile_of([
        (info("", size=1), b"e"), (info("a//b", size=1), b"d"), (info("./.", size=1), b"f"),
        (info("x" * 300, size=1), b"l")])),
    ("two thousand entries", tarfile_of([(info("many/%d" % i), b"") for i in range(2000)])),
    ("zeros, then garbage", b"\0" * 512 + b"\xff" * 2048),
]


# What the climbing entries above would leave outside their folder.
ESCAPES = ["through.txt", "escaped.txt", "b.txt", "c.txt", "abs.txt", "up"]


def ths_of(tar_bytes, tmp):
    src = os.path.join(tmp, "in.tar")
    dst = os.path.join(tmp, "out.ths")
    with open(src, "wb") as f:
        f.write(tar_bytes)
    subprocess.run([THS, src, dst], check=True)
    with open(dst, "rb") as f:
        return f.read()


class HostileFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(*FORWARD, switch="status")
        cls.data = cls.sim.data
        cls.ext = os.path.join(cls.data, "ext")
        with open(os.path.join(cls.data, "canary.txt"), "wb") as f:
            f.write(b"keep")

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def shell(self, line, timeout=120):
        with ShellClient(usb_forward_port(self.sim, 23)) as c:
            return c.run(line, timeout=timeout).decode(errors="replace")

    def volumes(self):
        found = {}
        for volume in ("ext", "bkp"):
            found.update({os.path.join(volume, k): v
                          for k, v in tree(os.path.join(self.data, volume)).items()})
        return found

    def assert_alive(self, mark, title):
        self.assertFalse(self.sim.has_line(CRASH, mark), title)
        self.assertIsNone(self.sim.proc.poll(), title)
        self.assertIn("uptime", self.shell("uptime").lower(), title)

    def test_settings_files(self):
        for title, content in SETTINGS_CASES:
            with self.subTest(title):
                for path in SETTINGS:
                    put(os.path.join(self.data, path), content)
                mark = self.sim.reset(timeout=120)
                # The services read their files at start; the focus timer's is read when it
                # starts, so once the desktop runs the switch goes to it and back.
                self.sim.wait_line("[Loader] \x1b[0mStarting Custom", start=mark, timeout=120)
                moved = self.sim.mark()
                self.sim.ok("switch", "zolt")
                self.sim.wait_line("[Loader] \x1b[0mStarting Zolt", start=moved, timeout=120)
                moved = self.sim.mark()
                self.sim.ok("switch", "status")
                self.sim.wait_line("[Loader] \x1b[0mStarting Custom", start=moved, timeout=120)
                self.assert_alive(mark, title)
        for path in SETTINGS:
            put(os.path.join(self.data, path), b"{}")
            os.remove(os.path.join(self.data, path))

    def install(self, manifest, stage=b"stage", name="update.json"):
        folder = os.path.join(self.ext, "update", "h")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        with open(os.path.join(folder, "stage.bin"), "wb") as f:
            f.write(stage)
        if manifest is not None:
            put(os.path.join(folder, name), manifest)
        return self.shell("update install /ext/update/h/update.json")

    def test_update_manifests_from_the_shell(self):
        good = dict(version=1, target=DEVICE_TARGET, updater_stage="stage.bin",
                    updater_stage_crc32=zlib.crc32(b"stage"))

        def variant(**changes):
            return json_of(dict(good, **changes))
        cases = [
            ("empty", b""),
            ("not JSON", b"\x00\xff{"),
            ("nested past the bound", b"[" * 100000),
            ("not an object", b"[1,2,3]"),
            ("over 2047 bytes", variant()[:-1] + b" " * 3000 + b"}"),
            ("a stage path that climbs", variant(updater_stage="../../../bkp/x")),
            ("a stage path of the host", variant(updater_stage="/etc/passwd")),
            ("a stage path of 5000 bytes", variant(updater_stage="s/" * 2500)),
            ("a folder as the stage", variant(updater_stage=".")),
            ("the manifest as its own stage", variant(updater_stage="update.json")),
            ("numbers beyond range", b'{"version":1e309,"target":-1e309,"updater_stage":"stage.bin",'
                                     b'"updater_stage_crc32":1e400}'),
            ("every member of another type", json_of(dict(version="1", target=[8], updater_stage=5,
                                                          updater_stage_crc32={"a": 1}))),
            ("a folder in place of the manifest", None),
        ]
        for title, manifest in cases:
            with self.subTest(title):
                mark = self.sim.mark()
                out = self.install(manifest)
                self.assertIn("Failed to load updater configuration: ", out, title)
                self.assertFalse(os.path.exists(os.path.join(self.ext, ".sys_update.txt")), title)
                self.assertEqual(self.sim.ok("chip", "boot-mode"), "OK normal", title)
                self.assert_alive(mark, title)
        # Stage sizes the boot path never loads.
        for title, stage in (("empty stage", b""), ("stage over 2 MiB", b"s" * (2 * 1024 * 1024 + 1))):
            with self.subTest(title):
                out = self.install(variant(updater_stage_crc32=zlib.crc32(stage)), stage=stage)
                self.assertIn("Failed to load updater configuration: Stage integrity error", out)
        shutil.rmtree(os.path.join(self.ext, "update", "h"))

    def test_tar_and_ths_archives_from_the_shell(self):
        tmp = self.sim.tmpdir()
        out_dir = os.path.join(self.ext, "out")
        cases = [(title + " (tar)", data, "a.tar") for title, data in TAR_CASES]
        valid = tarfile_of([(info("pkg/f.txt", size=6), b"inside")])
        ths = ths_of(valid, tmp)
        header = ths[:7]
        cases += [
            ("bad magic (.ths)", b"HSDX" + ths[4:], "a.ths"),
            ("header only (.ths)", header, "a.ths"),
            ("window 0 (.ths)", header[:5] + b"\x00\x00" + ths[7:], "a.ths"),
            ("window 255 (.ths)", header[:5] + b"\xff\x04" + ths[7:], "a.ths"),
            ("lookahead past the window (.ths)", header[:5] + b"\x08\x09" + ths[7:], "a.ths"),
            ("random stream (.ths)", header + os.urandom(5000), "a.ths"),
            ("cut stream (.ths)", ths[:len(ths) // 2], "a.ths"),
        ]
        cases += [(title + " (.ths)", ths_of(data, tmp), "a.ths") for title, data in TAR_CASES
                  if data and len(data) % 512 == 0]
        for title, data, name in cases:
            with self.subTest(title):
                shutil.rmtree(out_dir, ignore_errors=True)
                os.makedirs(out_dir)
                with open(os.path.join(self.ext, name), "wb") as f:
                    f.write(data)
                before = self.volumes()
                mark = self.sim.mark()
                out = self.shell("storage extract /ext/%s /ext/out" % name)
                self.assertRegex(out, r"(Failed to open archive|Decompression (success|failed) "
                                      r"in \d+ ticks )\r\n$", title)
                after = self.volumes()
                outside = sorted(k for k in set(before) | set(after)
                                 if before.get(k, 0) != after.get(k, 0)
                                 and not k.startswith(os.path.join("ext", "out")))
                self.assertEqual(outside, [], title)
                for name in ESCAPES:
                    for where in ("/etc", os.path.dirname(self.data), self.data):
                        self.assertFalse(os.path.exists(os.path.join(where, name)), (title, where))
                with open(os.path.join(self.data, "canary.txt"), "rb") as f:
                    self.assertEqual(f.read(), b"keep")
                self.assert_alive(mark, title)
        shutil.rmtree(out_dir, ignore_errors=True)

    def test_update_packages_over_http(self):
        port = usb_forward_port(self.sim, 80)
        wait_api(self.sim, port)
        stage = b"stage" * 200
        good = dict(version=1, target=DEVICE_TARGET, updater_stage="stage.bin",
                    updater_stage_crc32=zlib.crc32(stage))
        bodies = [(title, data) for title, data in TAR_CASES]
        bodies += [
            ("a manifest nested past the bound",
             tarfile_of([(info("update.json", size=100000), b"[" * 100000),
                         (info("stage.bin", size=len(stage)), stage)])),
            ("a manifest over 2047 bytes", package(json_of(good)[:-1] + b" " * 3000 + b"}", stage)),
            ("a manifest whose stage climbs",
             package(json_of(dict(good, updater_stage="../../.sys_update.txt")), None)),
            ("a manifest whose stage is 2 MiB and a byte",
             package(json_of(dict(good, updater_stage_crc32=zlib.crc32(b"s" * (2 * 1024 * 1024 + 1)))),
                     b"s" * (2 * 1024 * 1024 + 1))),
            ("a folder named update.json",
             tarfile_of([(info("update.json", tarfile.DIRTYPE), None),
                         (info("stage.bin", size=len(stage)), stage)])),
        ]
        import http.client
        for title, body in bodies:
            with self.subTest(title):
                mark = self.sim.mark()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
                try:
                    conn.request("POST", "/api/update", body=body)
                    r = conn.getresponse()
                    status = r.status
                    r.read()
                finally:
                    conn.close()
                self.assertIn(status, (400, 413, 500), title)
                upload = os.path.join(self.ext, "update", "upload.tar")
                self.assertTrue(wait_for(lambda: not os.path.exists(upload), timeout=30), title)
                self.assertFalse(os.path.exists(os.path.join(self.ext, ".sys_update.txt")), title)
                self.assertEqual(self.sim.ok("chip", "boot-mode"), "OK normal", title)
                self.assert_alive(mark, title)


class HostileBootPointer(unittest.TestCase):
    """The update boot path over hostile pointers and manifests: each gives a normal start."""

    def test_hostile_pointers_and_manifests_give_a_normal_start(self):
        stage = b"\x01" * 3000
        crc = zlib.crc32(stage)
        good = json_of(dict(version=1, target=7, updater_stage="stage.bin", updater_stage_crc32=crc))
        cases = [
            ("pointer of an alias", b"/data/update.json", good),
            ("pointer that climbs", b"/ext/update/h/../../../canary.txt", good),
            ("pointer with a NUL", b"/ext/update/h/update.json\0", good),
            ("pointer of 255 slashes", b"/" * 255, good),
            ("pointer of 4096 bytes", b"/ext/" + b"a" * 4091, good),
            ("pointer of binary bytes", bytes(range(1, 256)), good),
            ("manifest nested past the bound", b"/ext/update/h/update.json", b"[" * 2000),
            ("manifest of another type", b"/ext/update/h/update.json", b'"stage.bin"'),
            ("stage path that climbs", b"/ext/update/h/update.json",
             json_of(dict(version=1, updater_stage="../../../canary.txt", updater_stage_crc32=0))),
            ("stage that is a folder", b"/ext/update/h/update.json",
             json_of(dict(version=1, updater_stage=".", updater_stage_crc32=0))),
        ]
        with Simulator("--no-default-forwards") as sim:
            with open(os.path.join(sim.data, "canary.txt"), "wb") as f:
                f.write(b"keep")
            folder = os.path.join(sim.data, "ext", "update", "h")
            os.makedirs(folder)
            with open(os.path.join(folder, "stage.bin"), "wb") as f:
                f.write(stage)
            for title, pointer, manifest in cases:
                with self.subTest(title):
                    with open(os.path.join(folder, "update.json"), "wb") as f:
                        f.write(manifest)
                    with open(os.path.join(sim.data, "ext", ".sys_update.txt"), "wb") as f:
                        f.write(pointer)
                    self.assertEqual(sim.ok("chip", "boot-mode", "update"), "OK update")
                    mark = sim.reset(timeout=60)
                    self.assertFalse(sim.has_line(CRASH, mark), title)
                    self.assertNotIn("jump to the RAM image", "\n".join(sim.lines[mark:]), title)
                    self.assertEqual(sim.ok("chip", "boot-mode"), "OK normal", title)


if __name__ == "__main__":
    unittest.main()
