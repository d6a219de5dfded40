"""Every asset path written in the firmware's sources must be a file of the generated medium.

The scan reads the string literals of the firmware and stand-in sources (tests excluded, since
they name missing files on purpose) and grows stricter as code lands.
"""

import os
import re
import unittest

import assetcheck as ac
from zoltassets import table

SCANNED_AREAS = ("lib", "applications", "targets", "compat")
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ASSET_EXT = (".anim", ".bin", ".snd", ".json", ".pem", ".crt", ".key")
# Written by the system itself or by its users, not assets of a new medium.
NOT_ASSETS = re.compile(r"^/ext/(apps_data|update|assets|data)(/|$)|^/ext/benchmark\.bin$|^/ext/\.")


def is_asset_literal(s):
    if s.startswith("/ext/apps_assets") or s.startswith("/assets"):
        return True
    if re.match(r"^/ext/(animations|audio|sound)(/|$)", s):
        return True
    return s.startswith("/ext/") and s.endswith(ASSET_EXT) and not NOT_ASSETS.match(s)


def resolve(literal, paths):
    """None when the literal names a generated file or folder (or a known exception), else
    the reason it does not."""
    if literal in table.NOT_GENERATED:
        return None
    s = literal.split("%", 1)[0]  # a format: its fixed prefix must lead somewhere
    is_prefix = s != literal
    if s.startswith("/assets"):
        rest = s[len("/assets"):]
        candidates = [p for p in paths if p.startswith("/ext/apps_assets/")]
        hits = [p for p in candidates if p.split("/", 4)[-1].startswith(rest.lstrip("/"))]
        if not rest.strip("/") or hits:
            return None
        return "no application folder holds " + rest
    if s in paths and not is_prefix:
        return None
    folder = s if s.endswith("/") else s + "/"
    if any(p.startswith(folder) for p in paths):
        return None
    if is_prefix and any(p.startswith(s) for p in paths):
        return None
    if s in ("/ext/apps_assets", "/ext/apps_assets/"):
        return None
    return "not on the generated medium"


def strip_comments(text):
    """The text with C and C++ comments blanked (line breaks kept), so only code is scanned."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def scan(root):
    found = []
    for area in SCANNED_AREAS:
        base = os.path.join(root, area)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if d not in ("tests", "test", "fuzz", "build"))
            for name in sorted(filenames):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    code = strip_comments(f.read())
                    for lineno, line in enumerate(code.split("\n"), 1):
                        for lit in LITERAL.findall(line):
                            if is_asset_literal(lit):
                                found.append((os.path.relpath(path, root), lineno, lit))
    return found


def setUpModule():
    global PATHS
    PATHS = {a["path"] for a in ac.load_manifest(ac.assets_dir())["assets"]}


class ResolveTest(unittest.TestCase):
    def test_rules(self):
        cases = [
            ("/ext/apps_assets/zolt/animations/start_menu_31x16.anim", True),
            ("/ext/apps_assets/zolt/animations/start_menu_32x16.anim", False),
            ("/ext/apps_assets/status_bar/images/", True),
            ("/ext/apps_assets/zolt", True),
            ("/ext/apps_assets/nobody/", False),
            ("/ext/apps_assets/custom/animations/NULL_WORK", True),
            ("/assets/www/", True),
            ("/assets/device.key", True),
            ("/assets/animations/none.anim", False),
            ("/ext/sound/START", True),
            ("/ext/sound/LEFT", False),
            ("/ext/apps_assets/zolt/%s", True),
            ("/ext/animations/test.anim", True),
            ("/ext/animations/other.anim", False),
        ]
        for literal, ok in cases:
            with self.subTest(literal=literal):
                self.assertEqual(resolve(literal, PATHS) is None, ok, resolve(literal, PATHS))

    def test_comments_are_not_scanned(self):
        code = strip_comments('a("/x//y"); // "/assets/c"\n/* "/assets/d"\n */ b("/*z*/");')
        self.assertEqual(LITERAL.findall(code), ["/x//y", "/*z*/"])
        self.assertEqual(code.count("\n"), 2)

    def test_what_counts_as_an_asset_literal(self):
        self.assertTrue(is_asset_literal("/ext/apps_assets/gui/animations/x.anim"))
        self.assertTrue(is_asset_literal("/assets/ca_bundle.crt"))
        self.assertTrue(is_asset_literal("/ext/audio/test.snd"))
        for runtime in ("/ext/benchmark.bin", "/ext/update", "/ext/apps_data/zolt/settings.json",
                        "/ext/.sys_update.txt", "/data/settings.json", "/ext/assets/x.bin"):
            self.assertFalse(is_asset_literal(runtime), runtime)


class SourceScanTest(unittest.TestCase):
    def test_every_asset_path_in_the_sources_is_generated(self):
        problems = []
        for rel, lineno, lit in scan(ac.SOURCE_DIR):
            why = resolve(lit, PATHS)
            if why:
                problems.append("%s:%d: \"%s\": %s" % (rel, lineno, lit, why))
        self.assertEqual(problems, [], "\n" + "\n".join(problems))


if __name__ == "__main__":
    unittest.main()
