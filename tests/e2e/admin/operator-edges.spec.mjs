// The operator's screens at a mid-range phone's size (360x800) where they
// used to leave the operator guessing: a screen not downloaded yet while the
// machine is frozen (SIGSTOP), the System screen moving under the thumb as
// its answer arrives, a freed coin slot that is kept for a waiting customer,
// the session forms' confirmations and refusals, and the set-up wizard's
// question, texts, targets and colours.
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = dirname(fileURLToPath(import.meta.url));
const AXE = join(HERE, '../../../admin/node_modules/axe-core/axe.min.js');
const WAIT_MS = 20000;
const PHONE = { width: 360, height: 800 };
const env = process.env;

// The program stopped as a hung board would be: connections are taken by
// the kernel and nothing answers until it is continued.
function freeze(bed, on) {
  const r = bed.run('kill', [on ? '-STOP' : '-CONT', env.QV_E2E_GW_PID]);
  if (r.code !== 0) throw new Error(`kill ${on ? '-STOP' : '-CONT'} failed: ${r.err}`);
}

// The sum of the page's layout shifts not caused by the operator's input.
async function layoutShift(page) {
  return page.evaluate(() => {
    for (const e of window.__shiftObserver.takeRecords()) if (!e.hadRecentInput) window.__shift.push(e.value);
    return window.__shift.reduce((a, e) => a + e, 0);
  });
}

async function axeViolations(page) {
  await page.addScriptTag({ path: AXE });
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}: ${v.help}`);
  });
}

// A claim of the coin slot from one of the bed's phones: [status, answer].
function claim(bed, ns, verb) {
  const out = bed.run('ip', ['netns', 'exec', ns, 'curl', '-s', '-m', '4', '-w', '\n%{http_code}', '-X', 'POST',
    '-H', 'Content-Type: application/json', `http://${bed.gwLan}:3000/api/portal/${verb}`]).out.trim().split('\n');
  const code = Number(out.pop());
  let body = null;
  try {
    body = JSON.parse(out.join('\n'));
  } catch {
    body = { raw: out.join('\n') };
  }
  return [code, body];
}

export const tests = [
  {
    viewports: ['phone'],
    name: 'a frozen machine: a screen not downloaded yet says so within the wait, and opens once it is back',
    timeoutMs: 60000,
    async run(t) {
      const { page, bed } = t;
      await page.setViewportSize(PHONE);
      await page.clock.install();
      await t.login();
      const notDownloaded = page.getByRole('alert').filter({ hasText: 'This screen could not be downloaded' });
      freeze(bed, true);
      try {
        await t.go('/updates');
        await page.getByText('Loading…').first().waitFor();
        for (let i = 0; i < 3 && !(await notDownloaded.isVisible()); i++) {
          await page.clock.fastForward(WAIT_MS + 1000);
          await notDownloaded.waitFor({ timeout: 2000 }).catch(() => {});
        }
        await notDownloaded.waitFor({ timeout: 1000 });
        await t.shot('screen not downloaded');
      } finally {
        freeze(bed, false);
      }
      // Back: the screen comes, by itself once its module arrives or on Try again.
      await notDownloaded.getByRole('button', { name: 'Try again' }).click({ timeout: 3000 }).catch(() => {});
      await page.getByRole('heading', { name: 'Updates and schedules' }).waitFor({ timeout: 15000 });
    },
  },
  {
    viewports: ['phone'],
    name: 'the System screen keeps its rows while the machine answers: layout shift below 0.1',
    async run(t) {
      const { page } = t;
      await page.setViewportSize(PHONE);
      await t.login();
      await page.evaluate(() => {
        window.__shift = [];
        window.__shiftObserver = new PerformanceObserver((l) => {
          for (const e of l.getEntries()) if (!e.hadRecentInput) window.__shift.push(e.value);
        });
        window.__shiftObserver.observe({ type: 'layout-shift' });
      });
      // The answer comes late, as on a slow link, after the screen is up.
      let release;
      const released = new Promise((r) => (release = r));
      await page.route('**/api/admin/system/info', async (route) => {
        await released;
        await route.continue().catch(() => {});
      });
      await t.go('/system');
      await page.getByRole('heading', { name: 'System' }).waitFor();
      await page.getByRole('button', { name: 'Restart the machine' }).waitFor();
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const before = await page.getByRole('button', { name: 'Restart the machine' }).boundingBox();
      const shiftBefore = await layoutShift(page);
      release();
      // In: the version number shows.
      await page.locator('.kv').filter({ hasText: /Version\s*\d/ }).waitFor();
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const after = await page.getByRole('button', { name: 'Restart the machine' }).boundingBox();
      const shift = (await layoutShift(page)) - shiftBefore;
      await t.shot('system loaded');
      await page.unroute('**/api/admin/system/info');
      console.log(`       layout shift when the answer came: ${shift.toFixed(3)}`);
      if (shift >= 0.1) throw new Error(`layout shift ${shift.toFixed(3)} when the answer came (Restart moved from y=${before.y} to y=${after.y})`);
    },
  },
  {
    viewports: ['phone'],
    name: 'a freed coin slot kept for the customer who waited shows as kept, not free',
    async run(t) {
      const { page, bed } = t;
      const second = env.QV_E2E_NS_CLIENT2;
      if (!second) throw new Error('the bed has no second phone (QV_E2E_NS_CLIENT2)');
      await page.setViewportSize(PHONE);
      await t.login();
      const [held] = claim(bed, env.QV_E2E_NS_CLIENT, 'claim-coinslot');
      if (held !== 200) throw new Error(`the first phone could not claim the slot: ${held}`);
      const [busy, busyAnswer] = claim(bed, second, 'claim-coinslot');
      if (busy !== 409 || busyAnswer.reserved !== false) throw new Error(`the waiting phone got ${busy} ${JSON.stringify(busyAnswer)}`);
      const [freed] = claim(bed, env.QV_E2E_NS_CLIENT, 'release-coinslot');
      if (freed !== 200) throw new Error(`release: ${freed}`);
      try {
        await t.go('/coinslot');
        const kept = page.getByTestId('coinslot-kept');
        await kept.waitFor();
        await page.getByRole('cell', { name: env.QV_E2E_CLIENT2_MAC }).waitFor();
        if (await page.getByTestId('coinslot-free').isVisible()) throw new Error('the screen says the slot is free while it is kept');
        await t.shot('coin slot kept');
      } finally {
        // The waiting customer takes its turn and lets go: nobody waits any more.
        claim(bed, second, 'claim-coinslot');
        claim(bed, second, 'release-coinslot');
      }
      await page.getByTestId('coinslot-free').waitFor({ timeout: 8000 });
    },
  },
  {
    viewports: ['phone'],
    name: 'the session forms: Add time confirms, a bad MAC is refused in the form and goes with the next success',
    async run(t) {
      const { page, bed } = t;
      await page.setViewportSize(PHONE);
      const batch = await bed.api('POST', '/api/admin/vouchers/generate', { count: 1, durationMins: 30, pricePesos: 0 });
      const res = bed.portalJSON('POST', '/api/portal/voucher', { code: batch.vouchers[0].code });
      if (res.success !== true) throw new Error('voucher redemption failed: ' + JSON.stringify(res));
      await t.login();
      await t.go('/sessions');
      const row = page.getByRole('row').filter({ hasText: bed.clientMac });
      try {
        await row.getByRole('button', { name: 'Add time' }).click();
        await page.getByLabel('Minutes').fill('7');
        await page.getByRole('button', { name: 'Add these minutes' }).click();
        await page.getByRole('status').filter({ hasText: `Added 7 minutes to ${bed.clientMac}.` }).waitFor();

        await row.getByRole('button', { name: 'Transfer' }).click();
        let sent = 0;
        await page.route('**/transfer', (r) => {
          sent++;
          return r.continue();
        });
        await page.getByLabel('New device MAC').fill('02:51:00:00:zz:01');
        await page.locator('form').filter({ has: page.getByLabel('New device MAC') })
          .getByRole('button', { name: 'Transfer', exact: true }).click();
        await page.getByText('Enter the MAC as six pairs').waitFor();
        if (sent !== 0) throw new Error('the bad MAC was sent to the machine');
        await t.shot('transfer bad mac');
        // Adding time again: the success takes the refused form away.
        await row.getByRole('button', { name: 'Add time' }).click();
        await page.getByLabel('Minutes').fill('1');
        await page.getByRole('button', { name: 'Add these minutes' }).click();
        await page.getByRole('status').filter({ hasText: 'Added 1 minute to' }).waitFor();
        if (await page.getByText('Enter the MAC as six pairs').isVisible()) throw new Error('the refusal stays under the success');
        await page.unroute('**/transfer');
      } finally {
        await bed.endClientSession();
      }
    },
  },
  {
    viewports: ['phone'],
    name: 'the Network screen and the wizard explain the modes in the same words, the status names the mode',
    async run(t) {
      const { page } = t;
      await page.setViewportSize(PHONE);
      await t.login();
      await t.go('/network');
      const modeRow = page.locator('.kv').filter({ hasText: 'Mode' }).first();
      await modeRow.waitFor();
      const shown = (await modeRow.locator('strong').textContent()).trim();
      if (shown !== 'Router') throw new Error(`the status row reads "${shown}"`);
      const screenHint = (await page.getByLabel('Network mode').locator('xpath=..').locator('.hint').textContent()).trim();
      const wizard = readFileSync(join(HERE, '../../../web/templates/setup/setup.html'), 'utf8');
      const wizardHint = /<small id="networkMode-help">([^<]*)<\/small>/.exec(wizard)[1].replace(/&#39;|&apos;/g, "'");
      if (screenHint !== wizardHint) throw new Error(`the screen says "${screenHint}", the wizard "${wizardHint}"`);
    },
  },
  {
    viewports: ['phone'],
    name: 'the set-up wizard: its question answered only for its values, its targets, texts and colours, no axe violation',
    timeoutMs: 60000,
    async run(t) {
      const { page, bed } = t;
      await page.setViewportSize(PHONE);
      bed.sql("DELETE FROM settings WHERE key = 'first_boot_complete'");
      const posted = [];
      try {
        await page.route('**/setup', (route) => {
          if (route.request().method() !== 'POST') return route.continue();
          posted.push(route.request().postDataJSON());
          return route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"held by the test"}' });
        });
        await t.waitFor(async () => {
          await page.goto('/setup');
          return page.locator('#qv-setup-form').isVisible();
        }, 'the wizard', 8000);

        const violations = await axeViolations(page);
        if (violations.length) throw new Error('axe on the wizard:\n' + violations.join('\n'));

        const box = await page.getByLabel('Show the passwords').boundingBox();
        if (box.width < 24 || box.height < 24) throw new Error(`"Show the passwords" is ${box.width}x${box.height}`);
        await page.getByText('0: the machine picks the channel itself.').waitFor();

        await page.getByLabel('Admin password').fill('Fresh-Start 2026');
        await page.getByLabel('Repeat the password').fill('Fresh-Start 2026');
        await page.getByLabel('Internet type').selectOption('static');
        await page.getByLabel('Internet address').fill('198.18.7.2');
        await page.getByLabel('Gateway').fill('');
        const finish = page.getByRole('button', { name: 'Finish setup' });
        const question = page.locator('#wanGateway-err').filter({ hasText: 'Without a gateway' });
        await finish.click();
        await question.waitFor();
        // Another address: the question is asked again for it.
        await page.getByLabel('Internet address').fill('198.18.7.3');
        await finish.click();
        await question.waitFor();
        // Another refusal between: the next press is not an answer either.
        await page.getByLabel('Repeat the password').fill('Fresh-Start 2027');
        await finish.click();
        await page.locator('#adminPassword2-err').filter({ hasText: 'The two passwords differ.' }).waitFor();
        await page.getByLabel('Repeat the password').fill('Fresh-Start 2026');
        await finish.click();
        await question.waitFor();
        if (posted.length) throw new Error('the wizard saved without the question answered');
        // The press right after the question, with its values: saved as it is.
        await finish.click();
        await t.waitFor(() => posted.length === 1, 'the wizard to send its values', 5000);
        if (posted[0].wanIp !== '198.18.7.3' || posted[0].wanGateway) throw new Error('sent: ' + JSON.stringify(posted[0]));
        await t.shot('wizard');
      } finally {
        await page.unroute('**/setup').catch(() => {});
        bed.sql("INSERT OR REPLACE INTO settings(key, value, category) VALUES ('first_boot_complete', 'true', 'system')");
      }
    },
  },
];
