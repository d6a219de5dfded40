"""The gallery: drives simulators on manual time through every screen (screens.py) and writes
both displays of each as PNG captures, as a person sees them, with an HTML index that shows them
side by side with their names and any text the clipping rule finds cut.

    python3 -B tests/sim/gallery.py DIR [ACT...]      (or ./zolt gallery DIR)
"""

import html
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import screens  # noqa: E402


def main(argv):
    if len(argv) < 2:
        sys.stderr.write("usage: gallery.py DIR [ACT...]\n")
        return 2
    out = os.path.abspath(argv[1])
    acts = argv[2:]
    known = [act.name for act in screens.ACTS]
    unknown = [a for a in acts if a not in known]
    if unknown:
        sys.stderr.write("unknown act %s (acts: %s)\n" % (", ".join(unknown), ", ".join(known)))
        return 2
    os.makedirs(out, exist_ok=True)
    shown = []

    def visit(sim, screen):
        files = {}
        for display in ("front", "back"):
            name = "%s-%s.png" % (screen.name, display)
            sim.settled_capture(display).save(os.path.join(out, name))
            files[display] = name
        faults = screens.check_labels(screens.survey(sim))
        shown.append((screen, files, faults))

    screens.walk(visit, acts, log=lambda line: print(line, flush=True))
    write_index(out, shown)
    cut = sum(1 for _, _, faults in shown if faults)
    print("%d screens in %s (index.html); %d with a cut text" % (len(shown), out, cut))
    return 0


def write_index(out, shown):
    rows = []
    for screen, files, faults in shown:
        notes = "".join("<li>%s</li>" % html.escape(f) for f in faults)
        rows.append(
            '<tr id="%s"><th>%s<br><small>%s</small>%s</th>'
            '<td><img class="front" src="%s" alt="front"></td>'
            '<td><img class="back" src="%s" alt="back"></td></tr>'
            % (html.escape(screen.name), html.escape(screen.name), html.escape(screen.title),
               "<ul class=cut>%s</ul>" % notes if notes else "",
               html.escape(files["front"]), html.escape(files["back"])))
    page = """<!doctype html>
<html><head><meta charset="utf-8"><title>ZOLT Bar screens</title>
<style>
body { background: #202024; color: #ddd; font-family: sans-serif; }
th { text-align: left; vertical-align: top; padding: 8px; max-width: 16em; font-weight: normal; }
td { padding: 8px; vertical-align: top; }
img { image-rendering: pixelated; }
img.front { width: 576px; }
img.back { width: 480px; }
ul.cut { color: #f66; font-size: small; padding-left: 1em; }
</style></head><body>
<h1>ZOLT Bar screens</h1>
<table><tr><th>screen</th><th>front (72 &times; 16)</th><th>back (160 &times; 80)</th></tr>
%s
</table></body></html>
""" % "\n".join(rows)
    with open(os.path.join(out, "index.html"), "w") as f:
        f.write(page)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
