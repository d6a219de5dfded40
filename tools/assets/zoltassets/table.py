"""The table of every asset the firmware opens by name, with its builder and its reader."""

import os

from . import anims, formats, images, lottie, sounds

HERE = os.path.dirname(os.path.abspath(__file__))
WWW_SOURCE = os.path.join(os.path.dirname(HERE), "www")
# The public roots Debian's ca-certificates package ships (its Mozilla set), one file each. Not
# the machine's bundle in /etc/ssl/certs: that one also holds the CAs added on the machine
# itself, which must never become trusted roots of every medium.
SYSTEM_CA_BUNDLE = "/usr/share/ca-certificates/mozilla"

# Who opens each file (by path prefix; the longest match wins).
READERS = {
    "/ext/apps_assets/gui/": "anim title card background (widget modules)",
    "/ext/apps_assets/desktop/": "desktop switch overlay",
    "/ext/apps_assets/status_bar/": "status bar indicators",
    "/ext/apps_assets/zolt/animations/transition_": "zolt transition overlay",
    "/ext/apps_assets/zolt/animations/transition_pause": "zolt pause overlay",
    "/ext/apps_assets/zolt/animations/progress_bar": "zolt progress bar",
    "/ext/apps_assets/zolt/animations/zolt_label": "zolt timer indicator",
    "/ext/apps_assets/zolt/animations/rest_label": "zolt timer indicator",
    "/ext/apps_assets/zolt/animations/start_": "zolt scene Start",
    "/ext/apps_assets/zolt/animations/overview": "zolt scene Overview",
    "/ext/apps_assets/zolt/animations/": "zolt scene Next",
    "/ext/apps_assets/zolt/images/header": "zolt navigation bar",
    "/ext/apps_assets/zolt/images/start": "zolt scene Start",
    "/ext/apps_assets/zolt/images/setup": "zolt scene Start",
    "/ext/apps_assets/zolt/images/t": "zolt scene Setup",
    "/ext/apps_assets/zolt/images/rest_done": "zolt scene Progress",
    "/ext/apps_assets/zolt/images/pause": "zolt pause overlay",
    "/ext/apps_assets/zolt/images/tick_red": "zolt progress view",
    "/ext/apps_assets/zolt/images/active": "timer card (back display)",
    "/ext/apps_assets/zolt/sounds/": "zolt scenes Timer and Next (audio service)",
    "/ext/apps_assets/custom/": "custom status application",
    "/ext/apps_assets/settings/": "settings application",
    "/ext/apps_assets/settings/sounds/": "settings scene Sound (audio service)",
    "/ext/apps_assets/apps_menu/": "apps menu application",
    "/ext/apps_assets/soft_off/": "soft_off application",
    "/ext/apps_assets/lottie_player/": "Lottie Player debug application (Lottie service)",
    "/ext/apps_assets/debug/": "lab test debug applications",
    "/ext/apps_assets/ca/": "downloader \"fetch\" and the HTTPS network test",
    "/ext/apps_assets/web_server/www/": "web server static UI (\"/assets/www/\")",
    "/ext/animations/": "AnimationPlayer debug application",
    "/ext/audio/": "Dummy debug application",
    "/ext/sound/": "Sound debug application",
}

# Paths the firmware names that are deliberately not generated, with the reason. The source
# scan accepts them.
NOT_GENERATED = {
    "/ext/apps_assets/custom/animations/NULL_WORK": "unused indicator state, names no asset",
    "/ext/apps_assets/custom/animations/NULL_REST": "unused indicator state, names no asset",
    "/ext/apps_assets/custom/animations/NULL_REST_BIG": "unused indicator state, names no asset",
    "/assets/ca_bundle.crt": "MQTT bridge: a deployment's secret, installed by its tests",
    "/assets/device.crt": "MQTT bridge: a deployment's secret, installed by its tests",
    "/assets/signing-ca.crt": "MQTT bridge: a deployment's secret, installed by its tests",
    "/assets/device.key": "MQTT bridge: a deployment's secret, installed by its tests",
}


def reader_of(path):
    best = ""
    for prefix in READERS:
        if path.startswith(prefix) and len(prefix) > len(best):
            best = prefix
    return READERS[best] if best else "?"


def _www():
    out = {}
    mime = {".html": "text/html", ".css": "text/css", ".js": "text/javascript"}
    for name in sorted(os.listdir(WWW_SOURCE)):
        src = os.path.join(WWW_SOURCE, name)

        def build(src=src, name=name):
            with open(src, "rb") as f:
                return formats.Output(f.read(), kind="web", mime=mime[os.path.splitext(name)[1]])

        out["/ext/apps_assets/web_server/www/" + name] = build
    return out


def read_ca_source(source):
    """The PEM bundle from `source`: a folder of certificate files (each "*.crt", in name
    order) or one bundle file."""
    if not os.path.isdir(source):
        with open(source, "rb") as f:
            return f.read()
    data = b""
    for name in sorted(os.listdir(source)):
        if name.endswith(".crt"):
            with open(os.path.join(source, name), "rb") as f:
                piece = f.read()
            data += piece if piece.endswith(b"\n") else piece + b"\n"
    return data


def _ca_bundle(source):
    def build():
        data = read_ca_source(source)
        count = data.count(b"-----BEGIN CERTIFICATE-----")
        if count == 0:
            raise RuntimeError(f"{source} holds no certificate")
        return formats.Output(data, kind="pem", certificates=count)

    return {"/ext/apps_assets/ca/cacert.pem": build}


def builders(ca_bundle=SYSTEM_CA_BUNDLE):
    """Every asset path and the function that makes its bytes, sorted by path."""
    table = {}
    for part in (anims.builders(), images.builders(), sounds.builders(), lottie.builders(),
                 _www(), _ca_bundle(ca_bundle)):
        for path in part:
            if path in table:
                raise RuntimeError(f"{path} is built twice")
        table.update(part)
    return dict(sorted(table.items()))
