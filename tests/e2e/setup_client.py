#!/usr/bin/env python3
"""The browser half of the first-boot test, run inside the client namespace.

  setup_client.py START_URL PASSWORD ARTIFACTS LAN_ADDRESS [--no-app]

Opens START_URL in headless Chromium (through chromedriver, as the
purchase test does), expects to land on the setup wizard, sees a password
under 8 characters and a mismatched repeat refused beside their fields
with nothing sent, fills in the operator password twice, the machine name
and the SSID (the network's ports, range and DNS folded under a closed
"Advanced" with their values, an emptied SSID saying what it does), adds a
fifth price, submits (a static address without a gateway is asked about
beside the field first, nothing sent; the second press sends) and waits for
the browser to be sent to the admin panel at
the machine's own LAN address (not the captured site's name, which leads
nowhere while the machine rebuilds its firewall), following "/admin" on to
the application's sign-in screen (or dashboard), signing in there and
printing a voucher card, which names the shop as typed in the wizard; with
--no-app (a build without the administration application) only as far as
"/admin/".
Screenshots go to ARTIFACTS. Standard library only.
"""
import os
import sys
import time

sys.dont_write_bytecode = True  # no cache files in the source tree
from portal_client import chromium  # noqa: E402


def main(start_url, password, artifacts, lan, app=True):
    os.makedirs(artifacts, exist_ok=True)
    with chromium(9516, "qvs") as d:
        d.go(start_url)
        d.wait("return document.getElementById('qv-setup-form') ? location.pathname : null;", "the setup wizard")
        print("setup-browser: landed on", d.call("GET", d.s("/url")))
        # The page preselects the stored network settings.
        mode = d.js("return document.getElementById('networkMode').value + '/' + "
                    "document.getElementById('wanType').value;")
        print("setup-browser: preselected", mode)
        if mode != "router/static":
            raise AssertionError(f"stored network mode and WAN type not preselected: {mode}")
        d.shot(os.path.join(artifacts, "setup-1-wizard.png"))
        # Typed as a person would: value set, input event fired.
        fill = ("var el=document.getElementById(arguments[0]); el.value=arguments[1];"
                "el.dispatchEvent(new Event('input', {bubbles:true}));")
        # Requests the page sends, counted.
        d.js("window.__sent = 0; var f = window.fetch;"
             "window.fetch = function () { window.__sent++; return f.apply(this, arguments); };")
        # A password under 8 characters, counted as characters (four emoji
        # are eight UTF-16 units), is refused beside the field, as the
        # machine would refuse it, before anything is sent.
        note = "return (function (n) { return n && !n.hidden ? n.textContent : null; })" \
               "(document.getElementById('adminPassword-err'));"
        for short in ("Short12", "\U0001F642" * 4):
            d.js(fill, "adminPassword", short)
            d.js(fill, "adminPassword2", short)
            d.js("document.getElementById('qv-setup-submit').click();")
            msg = d.wait(note, "the note beside the password")
            if msg != "The new password must be at least 8 characters long.":
                raise AssertionError(f"{short!r}: beside the password: {msg!r}")
            if d.js("return document.getElementById('adminPassword').getAttribute('aria-invalid');") != "true":
                raise AssertionError(f"{short!r}: the password field is not marked invalid")
        print("setup-browser: short password refused beside the field:", msg)
        d.shot(os.path.join(artifacts, "setup-1-short-password.png"))
        # Eight characters, four of them emoji, pass the length check: the
        # note goes as the text becomes good and the repeat is checked next.
        eight = "\U0001F642" * 4 + "abcd"
        d.js(fill, "adminPassword", eight)
        if d.js(note) is not None:
            raise AssertionError("the note stays beside a password of 8 characters")
        d.js(fill, "adminPassword2", eight + "x")
        d.js("document.getElementById('qv-setup-submit').click();")
        d.wait("return document.getElementById('qv-setup-error').textContent === 'The two passwords differ.' || null;",
               "the mismatch after a password of 8 characters")
        if d.js("return window.__sent;") != 0:
            raise AssertionError("a refused password was sent")
        # A mismatched repeat is caught in the page before anything is sent.
        d.js(fill, "adminPassword", password)
        d.js(fill, "adminPassword2", password + "x")
        d.js("document.getElementById('qv-setup-submit').click();")
        msg = d.wait("return document.getElementById('qv-setup-error').textContent || null;", "the mismatch message")
        print("setup-browser: mismatch refused:", msg)
        beside = d.js("var n = document.getElementById('adminPassword2-err'); return n.hidden ? null : n.textContent;")
        if beside != "The two passwords differ.":
            raise AssertionError(f"beside the repeated password: {beside!r}")
        if d.js("return window.__sent;") != 0:
            raise AssertionError("a mismatched password was sent")
        d.js(fill, "adminPassword2", password)
        d.js(fill, "machineName", "Sari-sari Store 7")
        # The ports, netmask, range and DNS wait under a closed "Advanced",
        # holding the machine's values; the mode's labels are short, their
        # meaning below.
        adv = d.js("var a=document.getElementById('qv-advanced'); return [a.open, "
                   "document.getElementById('lanInterface').value, a.contains(document.getElementById('wanDns')), "
                   "Array.prototype.map.call(document.getElementById('networkMode').options, function (o) {"
                   " return o.textContent; }).join('/')];")
        print("setup-browser: advanced", adv)
        if adv[0] or adv[1] != "br-lan" or not adv[2] or adv[3] != "Router/Bridge":
            raise AssertionError(f"the advanced fields are not folded away with their values: {adv}")
        # An emptied Wi-Fi name says what it does.
        d.js(fill, "ssid", "")
        empty = d.js("return document.getElementById('ssid-help').textContent;")
        if not empty.startswith("Empty keeps"):
            raise AssertionError(f"an empty Wi-Fi name says {empty!r}")
        d.js(fill, "ssid", "Piso WiFi 7")
        d.js("document.getElementById('qv-add-rate').click();")
        d.js("var r=document.querySelectorAll('.qv-rate'); var last=r[r.length-1];"
             "last.querySelector('[data-rate=amountPesos]').value='50';"
             "last.querySelector('[data-rate=durationMins]').value='1440';")
        d.shot(os.path.join(artifacts, "setup-2-filled.png"))
        # The machine's static address has no gateway: asked beside the
        # field first, nothing sent; the second press saves it as it is.
        d.js("document.getElementById('qv-setup-submit').click();")
        ask = d.wait("var n=document.getElementById('wanGateway-err'); return n && !n.hidden && n.textContent;",
                     "the question about the missing gateway")
        print("setup-browser: asked:", ask)
        if not ask.startswith("Without a gateway") or d.js("return window.__sent;") != 0:
            raise AssertionError(f"the missing gateway: {ask!r}, sent {d.js('return window.__sent;')}")
        d.shot(os.path.join(artifacts, "setup-2-gateway.png"))
        d.js("document.getElementById('qv-setup-submit').click();")
        try:
            where = d.wait("return location.pathname.indexOf('/admin') === 0 ? location.href : null;",
                           "the redirect to the admin panel", timeout=30)
        except AssertionError:
            print("setup-browser: page state:", d.js(
                "var e=document.getElementById('qv-setup-error');"
                "return location.href + ' | ' + (e ? e.textContent : document.body.innerText.slice(0, 200));"))
            d.shot(os.path.join(artifacts, "setup-3-failed.png"))
            raise
        print("setup-browser: sent to", where)
        if not where.startswith(f"http://{lan}/"):
            raise AssertionError(f"sent to {where}, not to the machine's address {lan}")
        if not app:
            d.wait("return location.pathname === '/admin/' ? location.href : null;", "the redirect to /admin/")
            d.shot(os.path.join(artifacts, "setup-3-after.png"))
            print("setup-browser: ok (no administration application in this build)")
            return
        # Where the browser ends up is the application itself: its sign-in
        # form (or the dashboard), never the server's 404 page.
        try:
            screen = d.wait(
                "var t = document.body ? document.body.innerText : '';"
                "if (t.indexOf('404 page not found') >= 0) return 'not found: ' + location.href;"
                "if (location.pathname !== '/admin/') return null;"
                "var h = document.querySelector('h1, h2, h3');"
                "if (document.querySelector('input[type=password]') && t.indexOf('Sign in') >= 0) return 'sign-in';"
                "if (h && h.textContent.trim() === 'Dashboard') return 'dashboard';"
                "return null;", "the sign-in screen or the dashboard", timeout=30)
        except AssertionError:
            print("setup-browser: page state:", d.js(
                "return location.href + ' | ' + (document.body ? document.body.innerText.slice(0, 200) : '');"))
            d.shot(os.path.join(artifacts, "setup-3-failed.png"))
            raise
        d.shot(os.path.join(artifacts, "setup-3-after.png"))
        if screen.startswith("not found"):
            raise AssertionError(f"set-up ended on the 404 page ({screen})")
        print("setup-browser: the application shows", screen)
        if screen == "sign-in":
            # Signed in with the new password, a printed voucher card names
            # the shop as the wizard named it.
            d.js("var el=document.querySelector('input[type=password]'); el.value=arguments[0];"
                 "el.dispatchEvent(new Event('input', {bubbles:true}));", password)
            d.js("Array.prototype.find.call(document.querySelectorAll('button'), function (b) {"
                 " return b.textContent.trim() === 'Sign in'; }).click();")
            d.wait("var h=document.querySelector('.page-head h1'); return h && h.textContent === 'Dashboard' || null;",
                   "the dashboard after signing in", timeout=20)
            d.js("window.print = function () { window.__printed = (window.__printed || 0) + 1; };"
                 "location.hash = '/vouchers';")
            d.wait("return document.querySelector('input[name=count]') ? 1 : null;", "the vouchers screen")
            d.js(fill.replace("document.getElementById(arguments[0])", "document.querySelector(arguments[0])"),
                 "input[name=count]", "1")
            d.js("Array.prototype.find.call(document.querySelectorAll('button'), function (b) {"
                 " return b.textContent.trim() === 'Make vouchers'; }).click();")
            d.wait("return Array.prototype.find.call(document.querySelectorAll('button'), function (b) {"
                   " return b.textContent.trim() === 'Print these 1'; }) ? 1 : null;", "the new batch")
            d.js("Array.prototype.find.call(document.querySelectorAll('button'), function (b) {"
                 " return b.textContent.trim() === 'Print these 1'; }).click();")
            card = d.wait("var c=document.querySelector('.voucher-card .voucher-machine');"
                          "return c && window.__printed ? c.textContent : null;", "the printed card")
            d.shot(os.path.join(artifacts, "setup-4-card.png"))
            print("setup-browser: the printed card names", repr(card))
            if card != "Sari-sari Store 7":
                raise AssertionError(f"the printed card names {card!r}, not the shop typed in the wizard")
        print("setup-browser: ok")


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if a != "--no-app"]
    if len(args) != 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    main(*args, app="--no-app" not in sys.argv)
