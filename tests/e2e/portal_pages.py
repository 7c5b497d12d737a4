#!/usr/bin/env python3
"""The portal pages as a new customer finds them on a 390-pixel phone
screen, in headless Chromium inside the client namespace, with and without
JavaScript. Screenshots go to the artifacts folder.

  portal_pages.py PORTAL_HOST_URL COIN_CMD ARTIFACTS

PORTAL_HOST_URL is a typed address outside the gateway (it must land on the
portal); COIN_CMD drops one coin of 3 pesos. Exit status 0 when every check
passed.
"""
import json
import os
import re
import shlex
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from portal_client import Driver, chromium  # noqa: E402


class PhoneDriver(Driver):
    """A 390x844 screen; scripts off when asked."""

    scripts = True

    def start(self, profile_dir):
        opts = {"binary": "/usr/bin/chromium",
                "args": ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--disable-quic", "--disable-dev-shm-usage", f"--user-data-dir={profile_dir}",
                         "--window-size=390,844"]}
        if self.scripts:
            # Headless windows are at least 500 pixels wide: the phone's
            # screen is emulated. (Touch emulation stalls plain form posts
            # with scripts off, so that session keeps the window.)
            opts["mobileEmulation"] = {"deviceMetrics": {"width": 390, "height": 844, "pixelRatio": 2}}
        else:
            opts["prefs"] = {"profile.managed_default_content_settings.javascript": 2}
        v = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "browserName": "chrome", "goog:chromeOptions": opts}}})
        self.sid = v["sessionId"]

    def find(self, css):
        v = self.call("POST", self.s("/element"), {"using": "css selector", "value": css})
        return list(v.values())[0]

    def click(self, css):
        self.call("POST", self.s(f"/element/{self.find(css)}/click"), {})

    def type(self, css, text):
        self.call("POST", self.s(f"/element/{self.find(css)}/value"), {"text": text})

    def text(self, css):
        return self.call("GET", self.s(f"/element/{self.find(css)}/text"))

    def source(self):
        return self.call("GET", self.s("/source"))

    def wait_for(self, test, what, timeout=15):
        end = time.time() + timeout
        last = None
        while time.time() < end:
            try:
                last = self.source()
                if test(last):
                    return last
            except RuntimeError:
                pass
            time.sleep(0.2)
        raise AssertionError(f"timed out waiting for {what}")


FAILS = []


def check(what, cond):
    print(("  ok   " if cond else "  FAIL ") + what)
    if not cond:
        FAILS.append(what)


def session(scripts):
    return chromium(9516 if scripts else 9517, "qvpages", type("D", (PhoneDriver,), {"scripts": scripts}))


def with_scripts(url, art):
    with session(True) as d:
        d.go(url)
        page = d.wait_for(lambda s: 'data-page="landing"' in s and 'data-ready="1"' in s, "the scripted landing page")
        check("a typed address outside the gateway lands on the landing page", True)
        check("the promotion of today is listed beside the rates", "Rainy day promo" in page)
        check("the theme's colours are on the page", "--qv-accent:" in page)
        check("the static files carry the build stamp", re.search(r'/static/portal\.js\?v=[\w.\-]+', page) is not None)
        width = d.js("return [window.innerWidth, document.documentElement.scrollWidth];")
        check(f"nothing wider than the 390-pixel screen (viewport, scroll width {width})",
              width[0] == 390 and width[1] <= 390)
        d.shot(os.path.join(art, "pages-1-landing-js.png"))
        # A wrong voucher: a sentence, never the machine's JSON.
        d.type("#qv-code", "nope-1234")
        d.click("#qv-voucher button")
        page = d.wait_for(lambda s: "That voucher code was not found" in s, "the voucher sentence")
        check("a wrong voucher shows a plain sentence (scripted)", '{"error"' not in page)
        d.shot(os.path.join(art, "pages-2-voucher-js.png"))


def without_scripts(url, coin_cmd, art):
    with session(False) as d:
        d.go(url)
        page = d.wait_for(lambda s: 'data-page="landing"' in s, "the landing page without scripts")
        check("without scripts the page is not marked ready", 'data-ready' not in page)
        check("the minimum is shown before paying", "The least you can insert is" in page)
        d.shot(os.path.join(art, "pages-3-landing-nojs.png"))
        d.type("#qv-code", "nope-1234")
        d.click("#qv-voucher button")
        page = d.wait_for(lambda s: "That voucher code was not found" in s, "the voucher sentence (plain form)")
        check("a wrong voucher shows a plain sentence (plain form)", '{"error"' not in page and "voucher not found" not in page)
        d.shot(os.path.join(art, "pages-4-voucher-nojs.png"))
        d.go(url)
        d.wait_for(lambda s: 'data-page="landing"' in s, "the landing page again")
        d.click("#qv-claim")
        page = d.wait_for(lambda s: "The coin slot is yours" in s, "the coin page")
        check("Insert coin works as a plain form", "release-coinslot" in page)
        subprocess.run(shlex.split(coin_cmd), check=True, stdout=subprocess.DEVNULL)
        time.sleep(0.3)
        d.click("form button")
        page = d.wait_for(lambda s: 'data-page="status"' in s, "the status page after Done", timeout=20)
        clock = d.text("#qv-remaining")
        check(f"the clock reads in minutes without scripts ({clock!r})", re.fullmatch(r"(\d+ h )?\d+ min|\d+ s", clock) is not None)
        d.shot(os.path.join(art, "pages-5-status-nojs.png"))
        d.click("#qv-pause")
        page = d.wait_for(lambda s: "Tap Resume to go back online" in s, "the paused page")
        check("the paused page says how to come back", True)
        d.shot(os.path.join(art, "pages-6-paused-nojs.png"))
        d.click("#qv-resume")
        page = d.wait_for(lambda s: "Connected. Enjoy the internet." in s, "the resumed page")
        check("Resume works as a plain form", True)


def main():
    url, coin_cmd, art = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(art, exist_ok=True)
    for step in (lambda: with_scripts(url, art), lambda: without_scripts(url, coin_cmd, art)):
        try:
            step()
        except Exception as e:  # a step that cannot go on counts as one failure
            check(f"browser step: {e}", False)
    print(f"browser: {len(FAILS)} failed")
    sys.exit(1 if FAILS else 0)


if __name__ == "__main__":
    main()
