#!/usr/bin/env python3
"""The portal pages as a new customer finds them on a 390-pixel phone
screen, in headless Chromium inside the client namespace, with and without
JavaScript, and on a 360x640 one: the ways to pay before the extras, no
layout shift of note as the prize wheel and chat appear, the running
total of the coins (without scripts too) saying what it buys, and the wait said once too many
wrong voucher codes came. Screenshots go to the artifacts
folder.

  portal_pages.py PORTAL_HOST_URL COIN_CMD ARTIFACTS GATEWAY_URL VOUCHER GATEWAY_PID

PORTAL_HOST_URL is a typed address outside the gateway (it must land on the
portal); COIN_CMD drops one coin of 3 pesos; GATEWAY_URL is the portal's own
address (where a paying customer finds the status page); VOUCHER is an unused
code of one hour that the paying customer adds; GATEWAY_PID is the program,
frozen (SIGSTOP) and thawed to show the pages of a machine that does not
answer. QV_E2E_SCALE (default 1) stretches every wait on a slow machine.
Exit status 0 when every check passed.
"""
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from portal_client import Driver, chromium  # noqa: E402

SCALE = max(1.0, float(os.environ.get("QV_E2E_SCALE") or 1))
# axe-core of the administration application's packages, when installed.
AXE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../admin/node_modules/axe-core/axe.min.js")


class PhoneDriver(Driver):
    """A 390x844 screen (or the class's own size); scripts off when asked."""

    scripts = True
    width, height = 390, 844

    def start(self, profile_dir):
        opts = {"binary": "/usr/bin/chromium",
                "args": ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--disable-quic", "--disable-dev-shm-usage", f"--user-data-dir={profile_dir}",
                         f"--window-size={self.width},{self.height}"]}
        if self.scripts:
            # Headless windows are at least 500 pixels wide: the phone's
            # screen is emulated. (Touch emulation stalls plain form posts
            # with scripts off, so that session keeps the window.)
            opts["mobileEmulation"] = {"deviceMetrics": {"width": self.width, "height": self.height, "pixelRatio": 2}}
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

    def wait(self, script, what, timeout=15):
        return super().wait(script, what, timeout * SCALE)

    def wait_for(self, test, what, timeout=15):
        end = time.time() + timeout * SCALE
        last = None
        while time.time() < end:
            try:
                last = self.source()
                if test(last):
                    return last
            except RuntimeError:
                pass
            time.sleep(0.2)
        raise AssertionError(f"timed out waiting for {what}: {(last or '')[:600]}")


FAILS = []


def check(what, cond):
    print(("  ok   " if cond else "  FAIL ") + what)
    if not cond:
        FAILS.append(what)


def session(scripts, size=(390, 844)):
    return chromium(9516 if scripts else 9517, "qvpages",
                    type("D", (PhoneDriver,), {"scripts": scripts, "width": size[0], "height": size[1]}))


# The layout shifts of the page so far, as the browser reports them (those
# right after the user's own input excluded), summed: the strictest form of
# the cumulative layout shift. The observer's buffered entries arrive in a
# task of their own; two frames and a task later every shift so far is in.
CLS_START = """
window.__qvShift = {sum: 0, count: 0, done: false, moved: []};
new PerformanceObserver(function (list) {
  list.getEntries().forEach(function (e) {
    if (e.hadRecentInput) return;
    window.__qvShift.sum += e.value; window.__qvShift.count += 1;
    (e.sources || []).forEach(function (s) { if (s.node && s.node.id) window.__qvShift.moved.push(s.node.id); });
  });
}).observe({type: 'layout-shift', buffered: true});
requestAnimationFrame(function () { requestAnimationFrame(function () {
  setTimeout(function () { window.__qvShift.done = true; }, 0); }); });
"""
CLS_READ = "return window.__qvShift && window.__qvShift.done ? window.__qvShift : null;"

# Top edges (page coordinates) of the cards, by id; -1 for one not shown.
TOPS = """
var out = {};
arguments[0].forEach(function (id) {
  var el = document.getElementById(id);
  out[id] = el && !el.hidden ? Math.round(el.getBoundingClientRect().top + window.scrollY) : -1;
});
return out;
"""


def extras_shown(d, what):
    """Waits for the prize wheel and the chat to appear, as they do once
    their scripts have loaded prizes and conversation."""
    d.wait("var w = document.getElementById('qv-wheel'), c = document.getElementById('qv-chat');"
           "return w && !w.hidden && c && !c.hidden && document.getElementById('qv-wheel-prizes').children.length > 0;",
           f"the prize wheel and the chat on the {what}")


def layout_checks(d, what, art, shot):
    """The ways to pay before the extras, and no layout shift of note once
    the extras have appeared."""
    extras_shown(d, what)
    d.js(CLS_START)
    shift = d.wait(CLS_READ, "the layout shifts so far")
    print(f"    {what} at {d.width}x{d.height}: layout shift {shift['sum']:.4f} "
          f"({shift['count']} shifts; moved: {sorted(set(shift['moved']))})")
    check(f"the {what} does not shift as the prize wheel and chat appear (layout shift {shift['sum']:.4f} < 0.1)",
          shift["sum"] < 0.1)
    tops = d.js(TOPS, ["qv-coin", "qv-voucher", "qv-chat", "qv-wheel"])
    print(f"    {what}: card tops {tops} (screen height {d.height})")
    pay = max(tops["qv-coin"], d.js("return Math.round(document.getElementById('qv-voucher').closest('section')"
                                    ".getBoundingClientRect().top + window.scrollY);"))
    extras = min(tops["qv-chat"], tops["qv-wheel"])
    check(f"the {what} has the coin slot and the voucher before the wheel and the chat",
          tops["qv-coin"] >= 0 and pay < extras)
    d.shot(os.path.join(art, shot))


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


def without_scripts(url, coin_cmd, art, gateway):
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
        # No coin events without scripts: the held page asks for the total.
        d.click("#qv-update")
        page = d.wait_for(lambda s: 'id="qv-total">3<' in s, "the running total after a 3-peso coin", timeout=15)
        check("without scripts the coin page shows the running total", "release-coinslot" in page)
        d.click("form button")
        page = d.wait_for(lambda s: 'data-page="status"' in s, "the status page after Done", timeout=20)
        clock = d.text("#qv-remaining")
        check(f"the clock reads in minutes without scripts ({clock!r})", re.fullmatch(r"(\d+ h )?\d+ min|\d+ s", clock) is not None)
        d.shot(os.path.join(art, "pages-5-status-nojs.png"))
        d.click("#qv-pause")
        page = d.wait_for(lambda s: "Tap Resume to go back online" in s, "the paused page")
        check("the paused page names the gateway's address to come back to (plain form)",
              re.search(r'id="qv-comeback">Closed this page\? Open <a href="' + re.escape(gateway) + '">', page) is not None)
        d.shot(os.path.join(art, "pages-6-paused-nojs.png"))
        d.click("#qv-resume")
        page = d.wait_for(lambda s: "Connected. Enjoy the internet." in s, "the resumed page")
        check("Resume works as a plain form", True)


def slow_link(d, on):
    """A slow mobile link (300 ms a round trip, about 1.6 Mbit/s), as a
    phone far from the machine has: the page paints before the prizes and
    the chat arrive, so their appearing can move what is already shown."""
    if on:
        d.call("POST", d.s("/chromium/network_conditions"), {"network_conditions": {
            "offline": False, "latency": 300, "download_throughput": 200000, "upload_throughput": 100000}})
    else:
        d.call("DELETE", d.s("/chromium/network_conditions"))


def small_landing(url, art):
    """The landing page on a 360x640 phone."""
    with session(True, (360, 640)) as d:
        slow_link(d, True)
        d.go(url)
        d.wait_for(lambda s: 'data-page="landing"' in s and 'data-ready="1"' in s, "the landing page at 360x640")
        layout_checks(d, "landing page", art, "pages-7-landing-360.png")


def small_status(url, coin_cmd, art, voucher):
    """The status page on a 360x640 phone (the client has time by now),
    then more coins: the running total says what it buys; then a voucher,
    confirmed on the status page that follows."""
    with session(True, (360, 640)) as d:
        slow_link(d, True)
        d.go(url)
        d.wait_for(lambda s: 'data-page="status"' in s and 'data-ready="1"' in s, "the status page at 360x640")
        layout_checks(d, "status page", art, "pages-8-status-360.png")
        box = d.js("var r = document.querySelector('details summary').getBoundingClientRect(); return [r.width, r.height];")
        check(f"the Rates disclosure is a comfortable target (at least 44 px high: {box})", box[1] >= 44)
        slow_link(d, False)
        d.click("#qv-claim")
        d.wait("var a = document.querySelector('#qv-coin .qv-active'); return a && !a.hidden;", "the coin slot held")
        for _ in range(2):
            subprocess.run(shlex.split(coin_cmd), check=True, stdout=subprocess.DEVNULL)
        total = d.wait("return document.getElementById('qv-total').textContent === '6' && "
                       "document.getElementById('qv-buys').textContent;", "the total of two 3-peso coins")
        print(f"    while inserting: Total: \u20b16 / {total!r}")
        # The rates on the bed: 1 peso for 1 minute and 5 pesos for an hour.
        check(f"the running total says what it buys ({total!r})", total == "That buys 1 h 1 min.")
        d.js("document.getElementById('qv-coin').scrollIntoView();")
        d.shot(os.path.join(art, "pages-9-coins-360.png"))
        # Done converts the coins and loads the status page again.
        d.js("window.__before = 1;")
        d.click("#qv-done")
        d.wait("return !window.__before && document.querySelector('[data-page=status][data-ready]') && 1;",
               "the status page after Done", timeout=20)
        d.js("window.__before = 1;")
        d.type("#qv-code", voucher)
        d.click("#qv-voucher button")
        said = d.wait("var m = document.getElementById('qv-status-msg');"
                      "return !window.__before && document.querySelector('[data-ready]') && m && m.textContent;",
                      "the confirmation on the status page after the voucher", timeout=15)
        check(f"the status page after a voucher says what it added ({said!r})", said == "Voucher accepted: +1 h.")
        d.shot(os.path.join(art, "pages-10-voucher-added-360.png"))


def axe_check(d, what):
    """axe-core's default rules over the page as it stands."""
    if not os.path.exists(AXE):
        print(f"    skip: axe on the {what} (no admin/node_modules/axe-core)")
        return
    with open(AXE) as f:
        d.js(f.read() + "\n;window.__qvAxe = null; axe.run(document, {resultTypes: ['violations']})"
             ".then(function (r) { window.__qvAxe = {found: r.violations.map(function (v) {"
             " return v.id + ': ' + v.nodes.map(function (n) { return n.target.join(' '); }).join(', '); })}; });")
    found = d.wait("return window.__qvAxe;", f"axe on the {what}", timeout=30)["found"]
    check(f"axe finds no violation on the {what} ({found})", found == [])


# The page's wait for an answer is 10 s; what it then says comes within this.
AWAY_S = 20


def frozen_machine(gateway, gw_pid, art):
    """The status page at 360x640 with the program frozen (SIGSTOP): Pause,
    Redeem and Insert coin, then Resume with the coin slot held, each say
    within the page's wait that the machine is not answering, leave their
    button usable, and the held coin slot stops counting down; thawed, the
    slot counts again."""
    with session(True, (360, 640)) as d:
        d.go(gateway)
        d.wait_for(lambda s: 'data-page="status"' in s and 'data-ready="1"' in s, "the status page")
        frozen = False
        try:
            os.kill(gw_pid, signal.SIGSTOP)
            frozen = True
            d.js("document.getElementById('qv-pause').click();"
                 "document.getElementById('qv-code').value = 'FROZEN-0001';"
                 "document.querySelector('#qv-voucher button').click();"
                 "document.getElementById('qv-claim').click();")
            said = d.wait("var m = ['qv-status-msg', 'qv-voucher-msg', 'qv-coin-msg'].map(function (id) {"
                          " return document.getElementById(id).textContent; });"
                          "return m.every(function (t) { return t.indexOf('The machine is not answering') === 0; }) && m;",
                          "the three sentences of a machine that does not answer", timeout=AWAY_S)
            for button, text in zip(("Pause", "Redeem", "Insert coin"), said):
                print(f"    {button}: {text!r}")
            check("Pause on a frozen machine says the time keeps running", "keeps running" in said[0])
            check("Redeem on a frozen machine says the voucher is not added yet", "not been added" in said[1])
            check("Insert coin on a frozen machine says not to drop coins", "do not drop coins" in said[2])
            usable = d.js("return ['qv-pause', 'qv-claim'].map(function (id) { return !document.getElementById(id).disabled; })"
                          ".concat([!document.querySelector('#qv-voucher button').disabled]);")
            check(f"the buttons can be pressed again ({usable})", usable == [True, True, True])
            d.shot(os.path.join(art, "pages-11-frozen-360.png"))
        finally:
            if frozen:
                os.kill(gw_pid, signal.SIGCONT)
        # Back: the late pause may have gone through; otherwise pause now.
        try:
            d.wait("return document.getElementById('qv-portal').querySelector('#qv-resume-f').hidden ? null : true;",
                   "the late pause", timeout=5)
        except AssertionError:
            d.js("document.getElementById('qv-pause').click();")
        d.wait("return !document.getElementById('qv-resume-f').hidden && !document.getElementById('qv-comeback').hidden;",
               "the paused page")
        back = d.text("#qv-comeback")
        check(f"the paused page names where to come back ({back!r})", f"Open {gateway} " in back)
        axe_check(d, "paused status page")

        d.js("document.getElementById('qv-claim').click();")
        d.wait("var a = document.querySelector('#qv-coin .qv-active'); return a && !a.hidden;", "the coin slot held")
        try:
            os.kill(gw_pid, signal.SIGSTOP)
            frozen = True
            d.js("document.getElementById('qv-resume').click();")
            said = d.wait("var s = document.getElementById('qv-status-msg').textContent,"
                          " c = document.getElementById('qv-coin-msg').textContent;"
                          "return s.indexOf('The machine is not answering') === 0 &&"
                          " c.indexOf('The machine is not answering') === 0 && [s, c];",
                          "Resume and the held coin slot on a frozen machine", timeout=AWAY_S)
            print(f"    Resume: {said[0]!r}\n    held coin slot: {said[1]!r}")
            check("Resume on a frozen machine says the time stays on hold", "stays on hold" in said[0])
            lock = d.js("return [document.getElementById('qv-drop').hidden, document.getElementById('qv-lock').textContent];")
            time.sleep(2)
            later = d.js("return document.getElementById('qv-lock').textContent;")
            check(f"the held coin slot stops counting while the machine is away ({lock} then {later})",
                  lock[0] is True and lock[1] == later)
            axe_check(d, "status page of a frozen machine")
            d.shot(os.path.join(art, "pages-12-frozen-held-360.png"))
        finally:
            os.kill(gw_pid, signal.SIGCONT)
        d.wait("return document.getElementById('qv-coin-msg').textContent.indexOf('answering again') >= 0 &&"
               " !document.getElementById('qv-drop').hidden;", "the coin slot counting again", timeout=AWAY_S)
        check("thawed, the held coin slot counts again", True)
        d.js("document.getElementById('qv-done').click();")


def voucher_wait(url):
    """Wrong voucher codes until the portal holds the phone: the sentence
    then says how long to wait, in seconds or minutes."""
    with session(True) as d:
        d.go(url)
        d.wait_for(lambda s: 'data-ready="1"' in s and 'id="qv-code"' in s, "a scripted page with the voucher form")
        said = ""
        for i in range(12):
            d.js("document.getElementById('qv-voucher-msg').textContent = '';"
                 "document.getElementById('qv-code').value = arguments[0];"
                 "document.querySelector('#qv-voucher button').click();", f"nope-{2000 + i}")
            said = d.wait("var t = document.getElementById('qv-voucher-msg').textContent; return t || null;",
                          "the voucher sentence")
            if "not found" not in said:
                break
        check(f"past the wrong-code limit the sentence says how long to wait ({said!r})",
              re.fullmatch(r"Too many wrong voucher codes\. Please try again in \d+ (s|min)\.", said) is not None)


def main():
    url, coin_cmd, art, gateway, voucher, gw_pid = sys.argv[1:7]
    os.makedirs(art, exist_ok=True)
    steps = (("scripted landing", lambda: with_scripts(url, art)), ("360x640 landing", lambda: small_landing(url, art)),
             ("without scripts", lambda: without_scripts(url, coin_cmd, art, gateway)),
             ("360x640 status", lambda: small_status(gateway, coin_cmd, art, voucher)),
             ("frozen machine", lambda: frozen_machine(gateway, int(gw_pid), art)),
             ("voucher wait", lambda: voucher_wait(gateway)))
    for name, step in steps:
        began = time.monotonic()
        try:
            step()
        except Exception as e:  # a step that cannot go on counts as one failure
            check(f"browser step: {e}", False)
        print(f"    ({name}: {time.monotonic() - began:.1f} s)")
    print(f"browser: {len(FAILS)} failed")
    sys.exit(1 if FAILS else 0)


if __name__ == "__main__":
    main()
