// axe-core (admin/node_modules/axe-core) over the sign-in, every screen of
// the administration once its data has loaded, and the portal's pages as the
// customer's phone gets them (landing, held coin slot, status, a refusal):
// no violation of any rule axe runs by default.
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const ADMIN = join(dirname(fileURLToPath(import.meta.url)), '../../../admin');
const AXE = join(ADMIN, 'node_modules/axe-core/axe.min.js');
// The screens as the application lists them (its list imports the screens'
// JSX, which node does not read): path and title of each entry.
const screens = [...readFileSync(join(ADMIN, 'src/screens/index.js'), 'utf8')
  .matchAll(/\{ path: '([^']+)', title: '([^']+)'/g)].map((m) => ({ path: m[1], title: m[2] }));

// The violations on the page as it is now, one line each: rule, impact,
// the first few elements it names.
async function axeViolations(page, where) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: AXE });
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}` +
      `${v.nodes.length > 3 ? ` and ${v.nodes.length - 3} more` : ''}: ${v.help}`);
  });
  return found.map((f) => `${where}: ${f}`);
}

function report(all) {
  if (all.length) throw new Error(`${all.length} axe violation(s):\n` + all.join('\n'));
}

// The portal page the customer's phone got, shown at the program's own
// address so that its style sheet loads; its scripts stay out (they would
// speak for the gateway's browser, not for the phone).
async function portalPage(t, html, where) {
  const { page } = t;
  await page.route('**/static/*.js*', (r) => r.abort());
  await page.route(`${t.base}/__customer-page`, (r) => r.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }));
  await page.goto('/__customer-page');
  await page.waitForLoadState('load');
  await page.unroute(`${t.base}/__customer-page`);
  return axeViolations(page, where);
}

export const tests = [
  {
    name: 'axe finds no violation on the sign-in and on every screen',
    timeoutMs: 120000,
    async run(t) {
      const { page } = t;
      const all = [];
      await page.goto('/admin/');
      await page.getByLabel('Password').waitFor();
      all.push(...(await axeViolations(page, 'sign-in')));
      await t.login();
      let before = null;  // the heading of the screen before
      for (const s of screens) {
        await t.go(s.path);
        // The screen is up once its heading replaced the one before, and
        // loaded once no loading line or busy control is left.
        const heading = await t.waitFor(() => page.evaluate((prev) => {
          const h = document.querySelector('.page-head h1');
          return h && h.textContent && h.textContent !== prev ? h.textContent : null;
        }, before), `the ${s.title} screen`, 10000);
        before = heading;
        await t.waitFor(async () => (await page.locator('.loading, [aria-busy="true"]').count()) === 0,
          `the ${s.title} screen to load`, 10000);
        all.push(...(await axeViolations(page, s.title)));
      }
      report(all);
    },
  },
  {
    name: 'axe finds no violation on the portal pages a customer gets',
    timeoutMs: 90000,
    async run(t) {
      const { bed } = t;
      const portal = `http://${bed.gwLan}`;
      const form = ['-X', 'POST', '-H', 'Content-Type: application/x-www-form-urlencoded', '-d', 'x=1'];
      const all = [];
      await bed.endClientSession();
      all.push(...(await portalPage(t, bed.portalPage(), 'landing page')));
      all.push(...(await portalPage(t, bed.curl(`${portal}/api/portal/voucher`, ['-X', 'POST', '-H',
        'Content-Type: application/x-www-form-urlencoded', '-d', 'code=NOPE-0000']), 'refusal page')));
      const held = bed.curl(`${portal}/api/portal/claim-coinslot?slot=0`, form);
      if (!held.includes('release-coinslot')) throw new Error('claim: ' + held.slice(0, 300));
      bed.coin(5);
      all.push(...(await portalPage(t, bed.portalPage(), 'held coin page')));
      bed.curl(`${portal}/api/portal/release-coinslot?slot=0`, form);
      const status = await t.waitFor(() => {
        const p = bed.portalPage();
        return p.includes('data-page="status"') && p;
      }, 'the status page after the coins', 8000);
      all.push(...(await portalPage(t, status, 'status page')));
      await bed.endClientSession();
      report(all);
    },
  },
];
