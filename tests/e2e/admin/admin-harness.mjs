// Runs the administration application's browser tests: every *.spec.mjs of
// this folder, each test once at a phone viewport (390x844) and once at a
// desktop one (1280x800), in headless Chromium driven by playwright-core.
// Started by run.sh inside the gateway namespace of the test bed, with the
// bed's names in QV_E2E_* variables.
//
// A spec file exports `tests`: [{ name, run(t), timeoutMs?, viewports? }]
// (viewports: the names of VIEWPORTS it runs at, default all), run in file
// order and in list order (later tests may rely on what earlier ones left,
// as an operator's day would). `t` gives:
//   t.page, t.viewport ('phone' | 'desktop'), t.base (the program's URL)
//   t.login(password?, open?)  sign in through the login screen (opening it
//                       first unless open is false); lands on the dashboard
//   t.go(path)          open the screen "#/path" (signed in)
//   t.shot(name)        screenshot into the artifacts folder
//   t.docShot(file)     the README's screenshot, when QV_E2E_DOCS is set
//   t.bed               the test bed: client commands, coins, the database,
//                       the admin API for set-up and clean-up (below)
//   t.waitFor(fn, what, ms)  polls fn until it returns a truthy value
//   t.bed.run(cmd, args)     a command on the gateway (bounded)
// A test fails on a thrown error or when it passes its time limit (default
// 60 s; every limit, Playwright's 10 s default wait included, is scaled by
// timeFactor() of time_factor.mjs for a slower or busier machine); a
// screenshot of the page at that moment is kept. QV_E2E_SUITE_LIMIT_S, when
// set, is the whole run's: a test gets no more than what is left of it,
// and those left when it has passed are reported as not run. A browser that dies (or
// whose connection closes) is reported as such, with its exit status or
// signal, and ends the run: the tests left are reported as not run.
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, rmSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { timeFactor } from './time_factor.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const SRC = process.argv[2] || join(HERE, '../../..');
const env = process.env;
const { chromium } = await import(join(SRC, 'admin/node_modules/playwright-core/index.mjs'));

const ART = env.QV_E2E_ARTIFACTS || '/tmp/qv-admin-artifacts';
const BASE = env.QV_E2E_BASE || 'http://127.0.0.1:3000';
const FILTER = env.QV_E2E_FILTER || '';
const FACTOR = timeFactor();
const SUITE_MS = Number(env.QV_E2E_SUITE_LIMIT_S) > 0 ? Number(env.QV_E2E_SUITE_LIMIT_S) * 1000 : Infinity;
mkdirSync(ART, { recursive: true });
for (const f of readdirSync(ART)) if (f.endsWith('.png')) rmSync(join(ART, f));

export const VIEWPORTS = {
  phone: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
  desktop: { viewport: { width: 1280, height: 800 } },
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(fn, what, ms = 10000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}` + (last ? `: ${last.message}` : ''));
    await sleep(150);
  }
}

// ---- the test bed ----

function run(cmd, args, timeoutMs = 10000) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: timeoutMs });
  if (r.error) throw new Error(`${cmd} failed: ${r.error.message}`);
  return { code: r.status, out: r.stdout || '', err: r.stderr || '' };
}

const bed = {
  run,
  clientMac: env.QV_E2E_CLIENT_MAC,
  clientIp: env.QV_E2E_CLIENT_IP,
  gwLan: env.QV_E2E_GW_LAN,
  wanHost: env.QV_E2E_WAN_HOST,

  // A command in the customer's namespace.
  client(args, timeoutMs) {
    return run('ip', ['netns', 'exec', env.QV_E2E_NS_CLIENT, ...args], timeoutMs);
  },
  // curl from the customer's phone; returns the body.
  curl(url, extra = []) {
    return this.client(['curl', '-s', '-m', '4', ...extra, url], 8000).out;
  },
  portalJSON(method, path, body) {
    const args = ['-X', method, '-H', 'Content-Type: application/json'];
    if (body !== undefined) args.push('-d', JSON.stringify(body));
    const out = this.curl(`http://${this.gwLan}:3000${path}`, args);
    try {
      return JSON.parse(out);
    } catch {
      return { raw: out };
    }
  },
  reachesWan() {
    return this.curl(`http://${this.wanHost}/`).trim() === 'wan-ok';
  },
  // The portal's landing page as the customer sees it.
  portalPage() {
    return this.curl(`http://${this.gwLan}/`);
  },
  // Coins dropped into the network coin acceptor (one peso per pulse).
  coin(pulses) {
    const out = this.curl(`http://${this.gwLan}:3000/api/esp32/coin`, [
      '-X', 'POST', '-H', `X-ESP32-Token: ${env.QV_E2E_ESP32_TOKEN}`, '-H', 'Content-Type: application/json',
      '-d', JSON.stringify({ deviceId: 'e2e-esp32', pulses }),
    ]);
    if (!/"accepted"/.test(out)) throw new Error('coin refused: ' + out);
  },
  // A statement against the program's database (rows as "a|b" lines).
  sql(stmt) {
    const py = 'import sqlite3,sys\ncon=sqlite3.connect(sys.argv[1],timeout=5)\nrows=con.execute(sys.argv[2]).fetchall()\ncon.commit()\nprint("\\n".join("|".join(str(c) for c in r) for r in rows))';
    const r = run('nsenter', ['-t', env.QV_E2E_GW_PID, '-m', '--', 'python3', '-c', py, env.QV_E2E_DB, stmt]);
    if (r.code !== 0) throw new Error('sql failed: ' + r.err);
    return r.out.trim();
  },
  token: null,
  async signIn(password) {
    const r = await fetch(BASE + '/api/admin/login', {
      method: 'POST', body: JSON.stringify({ password }),
      headers: { 'Content-Type': 'application/json' }, signal: AbortSignal.timeout(5000),
    });
    const res = await r.json();
    if (!res.token) throw new Error('sign-in refused: ' + JSON.stringify(res));
    return res.token;
  },
  // The admin API straight from the test, for set-up and clean-up only
  // (signed in with the bed's password, or with `as` when given).
  // A password change ends earlier tokens: a refused cached one signs in again.
  async api(method, path, body, as) {
    const send = (tok) => fetch(BASE + path, {
      method,
      headers: { Authorization: 'Bearer ' + tok, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(5000),
    });
    const tok = as ? await this.signIn(as) : (this.token ||= await this.signIn(env.QV_E2E_ADMIN_PASSWORD));
    let r = await send(tok);
    if (r.status === 401 && !as) {
      this.token = await this.signIn(env.QV_E2E_ADMIN_PASSWORD);
      r = await send(this.token);
    }
    const text = await r.text();
    if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : null;
  },
  // Ends the customer's session, if any, so the next test starts unpaid.
  async endClientSession() {
    try {
      await this.api('POST', `/api/admin/sessions/${encodeURIComponent(this.clientMac)}/kick`);
    } catch {
      // No session.
    }
    await waitFor(() => !this.reachesWan(), 'the customer to be cut off', 8000);
  },
};

// ---- the runner ----

async function loadSpecs() {
  const files = readdirSync(HERE).filter((f) => f.endsWith('.spec.mjs')).sort();
  const out = [];
  for (const f of files) {
    const mod = await import(join(HERE, f));
    for (const t of mod.tests || []) out.push({ ...t, file: f });
  }
  return out;
}

function slug(s) {
  return s.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '');
}

async function main() {
  const began = Date.now();
  const specs = (await loadSpecs()).filter((t) => !FILTER || t.name.includes(FILTER) || t.file.includes(FILTER));
  // The browser runs under a server of this process, so that its own exit
  // (a crash's signal) is seen; the harness reaches it over loopback by
  // address, never by a name the machine may not resolve.
  const server = await chromium.launchServer({
    executablePath: env.QV_E2E_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    host: '127.0.0.1',
    timeout: 30000 * FACTOR,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
  });
  // How the browser went: its process's exit status or signal, or, when the
  // connection to it closed while the process still runs, that.
  let died = '';
  let closing = false;
  const proc = server.process();
  const gone = () => {
    if (proc.signalCode) return `the browser (Chromium, pid ${proc.pid}) died of ${proc.signalCode}`;
    if (proc.exitCode !== null) return `the browser (Chromium, pid ${proc.pid}) died with exit status ${proc.exitCode}`;
    return `the connection to the browser (Chromium, pid ${proc.pid}) closed while it still runs`;
  };
  proc.on('exit', () => {
    if (!closing) died = gone();
  });
  const browser = await chromium.connect(server.wsEndpoint(), { timeout: 30000 * FACTOR });
  console.log(`  (time limits x${FACTOR}${SUITE_MS < Infinity ? `, the run's ${SUITE_MS / 1000} s` : ''})`);
  let pass = 0;
  let fail = 0;
  const runs = [];
  for (const vpName of Object.keys(VIEWPORTS)) {
    for (const spec of specs) if (!spec.viewports || spec.viewports.includes(vpName)) runs.push([vpName, spec]);
  }
  for (let n = 0; n < runs.length; n++) {
    const [vpName, spec] = runs[n];
    // Its own limit, or what is left of the run's when that is less.
    const left = SUITE_MS - (Date.now() - began);
    const limit = Math.min((spec.timeoutMs || 60000) * FACTOR, left);
    if (died || left < 1000) {
      const why = died || `the run's limit of ${SUITE_MS / 1000} s passed`;
      for (const [v, s] of runs.slice(n)) console.log(`  FAIL [${v}] ${s.name}: not run: ${why}`);
      fail += runs.length - n;
      break;
    }
    const started = Date.now();
    let context;
    try {
      context = await browser.newContext({ ...VIEWPORTS[vpName], baseURL: BASE });
    } catch (err) {
      fail++;
      if (!died && !browser.isConnected()) died = gone();
      console.log(`  FAIL [${vpName}] ${spec.name}: ${died || 'no browser page: ' + err.message}`);
      continue;
    }
    context.setDefaultTimeout(10000 * FACTOR);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    // Confirmation questions are answered yes; printing is recorded.
    page.on('dialog', (d) => d.accept().catch(() => {}));
    await page.addInitScript(() => {
      window.__printed = 0;
      window.print = () => {
        window.__printed++;
      };
    });
    const name = `${vpName}-${slug(spec.name)}`;
    const t = {
      page,
      viewport: vpName,
      base: BASE,
      bed,
      waitFor,
      shot: (what) => page.screenshot({ path: join(ART, `${name}-${slug(what)}.png`), fullPage: true }),
      // The README's pictures: only when QV_E2E_DOCS names a folder; the
      // visible screen at CSS pixels, so the files stay small.
      docShot: async (file) => {
        if (env.QV_E2E_DOCS) await page.screenshot({ path: join(env.QV_E2E_DOCS, file), scale: 'css' });
      },
      login: async (password = env.QV_E2E_ADMIN_PASSWORD, open = true) => {
        if (open) await page.goto('/admin/');
        await page.getByLabel('Password').fill(password);
        await page.getByRole('button', { name: 'Sign in' }).click();
        // Opened fresh, the application starts on the dashboard; signing in
        // again keeps the screen the operator was on.
        const landed = open ? page.getByRole('heading', { name: 'Dashboard' }) : page.locator('.page-head h1');
        const refused = page.getByRole('alert');
        await landed.or(refused).first().waitFor();
        if (await refused.isVisible()) throw new Error('sign-in refused: ' + (await refused.textContent()));
      },
      go: async (path) => {
        await page.evaluate((p) => (location.hash = p), path);
      },
    };
    let timer;
    try {
      await Promise.race([
        spec.run(t),
        new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`time limit of ${limit} ms passed`)), limit))),
      ]);
      if (errors.length) throw new Error('errors on the page: ' + errors.join('; '));
      pass++;
      console.log(`  ok   [${vpName}] ${spec.name} (${Date.now() - started} ms)`);
    } catch (err) {
      fail++;
      // The process's own exit, when that is the cause, is seen a moment later.
      if (!died && !browser.isConnected()) await new Promise((r) => setTimeout(r, 300));
      if (!died && !browser.isConnected()) died = gone();
      const text = err && err.message ? err.message.split('\n').slice(0, 12).join('\n      ') : String(err);
      console.log(`  FAIL [${vpName}] ${spec.name}: ${died ? died + ' (' + text.split('\n')[0] + ')' : text}`);
      if (!died) await page.screenshot({ path: join(ART, `FAIL-${name}.png`), fullPage: true }).catch(() => {});
    } finally {
      clearTimeout(timer);
      await context.close().catch(() => {});
    }
  }
  if (died) console.log(`admin e2e: ${died}`);
  closing = true;
  // A browser that no longer answers is not waited for.
  const bounded = (p) => Promise.race([p.catch(() => {}), new Promise((r) => setTimeout(r, 10000))]);
  await bounded(browser.close());
  await bounded(server.close());
  if (proc.exitCode === null && !proc.signalCode) proc.kill('SIGKILL');
  console.log(`${pass} passed, ${fail} failed`);
  process.exit(fail === 0 && pass > 0 ? 0 : 1);
}

await main();
