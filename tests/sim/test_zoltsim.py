"""The shared simulator helpers themselves: the screen text reader on pictures drawn from the
fonts' own glyphs and on both displays, the asset readers against the asset manifest, and a
prepared data folder."""

import json
import os
import shutil
import socket
import threading
import time
import unittest

import zoltsim


def render(font, text, width, height, x, base, ink, paper):
    """`text` drawn from the glyph dump: each cell placed from the pen and the base line."""
    rows = [[paper] * width for _ in range(height)]
    pen = x
    for char in text:
        g = font.glyphs[char]
        top = base - g.ofs_y - g.height
        for r in range(g.height):
            for c in range(g.width):
                if g.rows[r][c] == "#" and 0 <= top + r < height and 0 <= pen + g.ofs_x + c < width:
                    rows[top + r][pen + g.ofs_x + c] = ink
        pen += g.adv
    return rows


class TextReaderTest(unittest.TestCase):
    def test_reads_every_font_both_ways(self):
        white, black, grey = (255, 255, 255), (0, 0, 0), (0x66, 0x66, 0x66)
        for name, font in zoltsim.fonts().items():
            for text in ("19:57", "59:59", "LEFT 5m", "1/3"):
                if not all(c in font.glyphs for c in text):
                    continue
                width = sum(font.glyphs[c].adv for c in text) + 7
                height = font.line_height + 4
                base = 2 + font.line_height - font.base_line
                with self.subTest(font=name, text=text):
                    light = render(font, text, width, height, 3, base, white, black)
                    self.assertEqual(zoltsim.read_text(light, font), text)
                    dim = render(font, text, width, height, 3, base, grey, black)
                    self.assertEqual(zoltsim.read_text(dim, font, threshold=64), text)
                    dark = render(font, text, width, height, 3, base, black, white)
                    self.assertEqual(zoltsim.read_text(dark, font, dark_on_light=True), text)

    def test_ink_no_glyph_explains_reads_as_a_question_mark(self):
        font = zoltsim.fonts()["ark_numerals_regular_10"]
        rows = render(font, "12", 30, 14, 2, 11, (255,) * 3, (0,) * 3)
        for y in range(3, 9):
            rows[y][24] = (255,) * 3  # a bar no glyph draws
        self.assertEqual(zoltsim.read_text(rows, font), "12?")
        self.assertEqual(zoltsim.read_text(rows, font, box=(0, 0, 20, 14)), "12")

    def test_lines_are_read_one_by_one_with_what_hangs_below_them(self):
        font = zoltsim.fonts()["cubic_12"]
        white, black = (255,) * 3, (0,) * 3
        lines = ["Battery low", ">_<", "Please wait"]
        rows = []
        for text in lines:  # line spacing 4, as the back display's warnings have it
            rows += render(font, text, 90, font.line_height, 2,
                           font.line_height - font.base_line, white, black)
            rows += [[black] * 90 for _ in range(4)]
        self.assertEqual(zoltsim.read_lines(rows, font), lines)
        self.assertEqual(zoltsim.read_lines(rows, "cubic_12", box=(0, 16, 90, 32)), [">_<"])


class AssetReaderTest(unittest.TestCase):
    def test_the_readers_agree_with_the_manifest(self):
        with open(os.path.join(zoltsim.BUILD, "assets", "manifest.json")) as f:
            assets = json.load(f)["assets"]
        zolt = [a for a in assets if a["path"].startswith("/ext/apps_assets/zolt/")]
        kinds = {a["kind"] for a in zolt}
        self.assertTrue({"anim", "image", "sound"} <= kinds, kinds)
        for a in zolt:
            path = zoltsim.asset_path(a["path"])
            with self.subTest(asset=a["path"]):
                if a["kind"] == "anim":
                    anim = zoltsim.Anim(path)
                    self.assertEqual((anim.width, anim.height, len(anim.frames), anim.fps),
                                     (a["width"], a["height"], a["frames"], a["fps"]))
                    self.assertEqual(len(anim.frames[-1]), a["height"])
                    self.assertEqual(len(anim.frames[-1][0]), a["width"])
                elif a["kind"] == "image":
                    width, height, rows = zoltsim.read_bin(path)
                    self.assertEqual((width, height), (a["width"], a["height"]))
                    self.assertEqual((len(rows), len(rows[0])), (a["height"], a["width"]))
                elif a["kind"] == "sound":
                    self.assertEqual(len(zoltsim.read_sound(path)), a["samples"])


class SimulatorHelpersTest(unittest.TestCase):
    def test_prepared_files_stay_and_labels_read_back_off_both_displays(self):
        data = zoltsim.prepare_data({"ext/apps_data/zolt/keep.txt": "kept"})
        try:
            # The GUI probe needs running time.
            with zoltsim.Simulator(data=data) as sim:
                with open(os.path.join(data, "ext", "apps_data", "zolt", "keep.txt")) as f:
                    self.assertEqual(f.read(), "kept")
                # The desktop's first application draws on the Main layer too: the probe's
                # labels go above it once its screen is built, which is a moment after the
                # loader's start line. The focus timer's start screen underlines its "START".
                sim.wait_line("[Loader] \x1b[0mStarting Zolt", timeout=60)

                def start_screen(image):
                    return all(image.getpixel((x, 13))[0] > 100 and image.getpixel((x, 13))[1] < 80
                               for x in range(43, 70))
                self.assertTrue(zoltsim.wait_for(lambda: start_screen(sim.capture("front", "--raw")),
                                                 timeout=30), "the focus timer's start screen")
                self.assertEqual(sim.ok("gui", "label", "front", "19:57"), "OK placed")
                self.assertEqual(sim.ok("gui", "label", "back", "Hello 42"), "OK placed")
                # The GUI draws on its own timer: wait until both pictures show the text.
                # The back's status column (x 148 and on) is not the label's. Plain captures:
                # the application below the labels animates, and on a starved host two
                # captures in a row may never agree.
                for display, flags, font, text, box in (
                        ("front", ("--raw",), "tiny5_8", "19:57", None),
                        ("back", (), "cubic_12", "Hello 42", (0, 0, 148, 80))):
                    deadline = time.time() + zoltsim.limit(20)
                    seen = None
                    while time.time() < deadline:
                        seen = zoltsim.read_text(sim.capture(display, *flags), font, box=box)
                        if seen == text:
                            break
                    self.assertEqual(seen, text, display)
        finally:
            shutil.rmtree(data, ignore_errors=True)


class ClientPortsTest(unittest.TestCase):
    def test_a_client_that_meets_another_process_s_trail_of_ports_still_connects(self):
        # Another process's recent ports (here held by this one) right where this process's
        # turn has come: curl still gets a port and its answer.
        import http.server
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        held = []
        try:
            low, high = zoltsim._CLIENT_PORTS
            start = zoltsim._next_client_port[0]
            for i in range(300):
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                try:
                    sock.bind(("127.0.0.1", low + (start + i - low) % (high - low)))
                    held.append(sock)
                except OSError:
                    sock.close()
            r = zoltsim.run_curl(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                  "http://127.0.0.1:%d/" % server.server_address[1]],
                                 capture_output=True, text=True, timeout=30)
            self.assertEqual(r.stdout, "200")
        finally:
            for sock in held:
                sock.close()
            server.shutdown()
            server.server_close()


if __name__ == "__main__":
    unittest.main()
