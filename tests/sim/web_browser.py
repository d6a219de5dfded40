"""Headless Chromium through chromedriver (python3-selenium) on the device's own page: a fresh
profile per browser, the page's canvases read back as PIL images, and the page's key dialogs
counted. Run as a script it plays the access case inside a network namespace (the browser must
sit where the peer address is): open the page, give the key when asked, use the page, and print
what it saw as JSON."""

import base64
import io
import json
import os
import shutil
import sys
import tempfile
import time

# Counts every key dialog the page opens, from before its own scripts run.
COUNT_DIALOGS = """
(() => {
  window.__keyDialogs = 0;
  const showModal = HTMLDialogElement.prototype.showModal;
  HTMLDialogElement.prototype.showModal = function () { window.__keyDialogs++; return showModal.call(this); };
})();
"""


def skip_reason():
    """Why a browser test cannot run here, or None."""
    for tool in ("chromium", "chromedriver"):
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed"
    return None


class Browser:
    """One headless Chromium with a profile of its own; `close()` ends it and removes the
    profile."""

    def __init__(self, width=1280, height=2200):
        from selenium import webdriver
        from selenium.webdriver.chrome.options import Options
        from selenium.webdriver.chrome.service import Service
        self.profile = tempfile.TemporaryDirectory(prefix="zolt-chromium-")
        options = Options()
        options.binary_location = shutil.which("chromium")
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + self.profile.name, "--window-size=%d,%d" % (width, height)):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        service = Service(shutil.which("chromedriver"), log_path=os.devnull)
        try:
            self.driver = webdriver.Chrome(service=service, options=options)
        except BaseException:
            self.profile.cleanup()
            raise
        self.driver.set_page_load_timeout(60)
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": COUNT_DIALOGS})

    def open(self, url):
        self.driver.get(url)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def by_id(self, element_id):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.ID, element_id)

    def click(self, element_id):
        self.by_id(element_id).click()

    def click_css(self, selector):
        from selenium.webdriver.common.by import By
        self.driver.find_element(By.CSS_SELECTOR, selector).click()

    def text(self, element_id):
        return self.by_id(element_id).text

    def wait(self, predicate, timeout, what):
        """The predicate's first true value within `timeout` seconds; fails with `what`."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.1)
        value = predicate()
        if not value:
            raise AssertionError("%s within %ss" % (what, timeout))
        return value

    def canvas(self, element_id):
        """What the canvas holds, at its own resolution, as a PIL image in RGB."""
        from PIL import Image
        url = self.js("return document.getElementById(arguments[0]).toDataURL('image/png')", element_id)
        data = base64.b64decode(url.split(",", 1)[1])
        with Image.open(io.BytesIO(data)) as im:
            return im.convert("RGB").copy()

    def key_dialogs(self):
        return self.js("return window.__keyDialogs")

    def give_key(self, key):
        """Types the key into the page's key dialog once it is open."""
        self.wait(lambda: self.js("return document.getElementById('key-dialog').open"), 60, "no key dialog")
        field = self.by_id("key-input")
        field.clear()
        field.send_keys(key)
        self.click_css("#key-form button[type=submit]")

    def screenshot(self, path):
        self.driver.save_screenshot(path)

    def close(self):
        try:
            self.driver.quit()
        finally:
            self.profile.cleanup()


def key_case(url, key):
    """The access case from inside the namespace: the page asks for the key, works with it and
    asks no more; then it switches the mode to Settings and draws a text."""
    seen = {}
    browser = Browser()
    try:
        browser.open(url)
        browser.give_key(key)
        browser.wait(lambda: browser.text("link") == "Connected", 60, "no status with the key")
        seen["version"] = browser.text("st-version")
        for stream in ("front-state", "back-state"):
            browser.wait(lambda: browser.text(stream) == "(live)", 60, "no live %s" % stream)
        browser.click_css("#switch [data-pos=settings]")
        browser.wait(lambda: browser.text("keys-answer") == "Mode switch: settings", 60, "no switch answer")
        # The next status refresh (the uptime moves on) must not ask again.
        uptime = browser.text("st-uptime")
        browser.wait(lambda: browser.text("st-uptime") != uptime, 60, "no status refresh")
        seen["link"] = browser.text("link")
        seen["dialogs"] = browser.key_dialogs()
        seen["front_live"] = browser.text("front-state")
    finally:
        browser.close()
    return seen


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] != "key-case":
        sys.exit("usage: web_browser.py key-case URL KEY")
    print(json.dumps(key_case(sys.argv[2], sys.argv[3])))
