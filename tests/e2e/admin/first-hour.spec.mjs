// A new operator's first hour on a phone and a desktop: what the screens
// download, forms that refuse bad values beside the field, failures told
// apart from empty lists, sentences in place of machine text, touch targets
// a finger can hit, filters, printed vouchers, money asked about before it
// is recorded, and a dashboard that keeps still while it loads.

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const money = (text) => Number(String(text).replace(/[^0-9.\-]/g, ''));

function section(page, title) {
  return page.locator('section, details').filter({ has: page.getByRole('heading', { name: title, exact: true }) });
}

// A voucher session for the customer, made through the admin API and
// redeemed from the customer's phone.
async function customerOnline(t, minutes = 30) {
  const batch = await t.bed.api('POST', '/api/admin/vouchers/generate', { count: 1, durationMins: minutes, pricePesos: 0 });
  const res = t.bed.portalJSON('POST', '/api/portal/voucher', { code: batch.vouchers[0].code });
  if (res.success !== true) throw new Error('voucher redemption failed: ' + JSON.stringify(res));
  await t.waitFor(() => t.bed.reachesWan(), 'the customer to reach the internet', 8000);
}

// Every visible control of the page smaller than 44x44 CSS pixels.
async function smallTargets(page) {
  return page.evaluate(() => {
    const out = [];
    const controls = document.querySelectorAll(
      'button, a[href], summary, select, label.toggle, input:not([type=checkbox]):not([type=radio]):not([type=hidden])',
    );
    for (const el of controls) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || r.right <= 0 || r.left >= innerWidth) continue;
      if (getComputedStyle(el).visibility === 'hidden') continue;
      if (r.width < 44 || r.height < 44) {
        const name = (el.getAttribute('aria-label') || el.textContent || el.name || '').trim().replace(/\s+/g, ' ').slice(0, 30);
        out.push(`${el.tagName.toLowerCase()} "${name}" ${Math.round(r.width)}x${Math.round(r.height)}`);
      }
    }
    return out;
  });
}

async function expectTargets(t, where) {
  if (t.viewport !== 'phone') return;
  const small = await smallTargets(t.page);
  if (small.length) throw new Error(`controls under 44x44 px on ${where}: ${small.join('; ')}`);
}

export const tests = [
  {
    name: 'the sign-in screen fetches no screen, the icons are served, and a machine without a cloud account says what to do',
    async run(t) {
      const { page } = t;
      const scripts = [];
      page.on('request', (r) => {
        if (r.resourceType() === 'script') scripts.push(new URL(r.url()).pathname);
      });
      await page.goto('/admin/');
      await page.getByLabel('Password').waitFor();
      await page.waitForLoadState('networkidle');
      const screens = scripts.filter((p) => /\/assets\/(dashboard|sessions|clients|rates|vouchers|coinslot|sales|collections|settings|network|system|updates|rental|theme|chat|pppoe)[-_.]/.test(p));
      if (screens.length) throw new Error('the sign-in screen downloaded screens: ' + screens.join(', '));
      for (const [path, type] of [['/admin/icon.svg', 'svg'], ['/admin/icon-192.png', 'png'], ['/admin/manifest.webmanifest', '']]) {
        const res = await page.request.get(path);
        if (res.status() !== 200) throw new Error(`${path} answered ${res.status()}`);
        if (type && !(res.headers()['content-type'] || '').includes(type)) throw new Error(`${path} served as ${res.headers()['content-type']}`);
      }
      const manifest = await (await page.request.get('/admin/manifest.webmanifest')).json();
      if (manifest.start_url !== '/admin/' || !manifest.icons.some((i) => i.sizes === '512x512')) throw new Error('manifest ' + JSON.stringify(manifest));
      const linked = await page.evaluate(() => [...document.querySelectorAll('link[rel=icon], link[rel=manifest]')].map((l) => l.getAttribute('href')));
      if (!linked.includes('/admin/icon.svg') || !linked.includes('/admin/manifest.webmanifest')) throw new Error('index links ' + linked.join(' '));
      await expectTargets(t, 'the sign-in screen');

      // The machine limits reset requests per address: the phone asks, the
      // desktop (the same address, later) would only meet the limit.
      if (t.viewport !== 'phone') return;
      await page.getByRole('link', { name: 'Forgot password?' }).click();
      await page.getByRole('button', { name: 'Send reset link' }).click();
      const why = page.getByTestId('not-linked');
      await why.getByText('not linked to a Quelvano Cloud account').waitFor();
      await why.getByText('Sign in with the password chosen at set-up').waitFor();
      await expectTargets(t, 'the forgotten-password screen');
      await t.shot('forgot password not linked');
    },
  },
  {
    name: 'settings refuse bad values beside the field and save nothing; bandwidth 0 says what it means',
    async run(t) {
      const { page, bed } = t;
      const before = await bed.api('GET', '/api/admin/settings');
      await t.login();
      await t.go('/settings');
      await page.getByLabel('Page after login').fill('www.google.com');
      await page.getByLabel('Free minutes', { exact: true }).fill('-10');
      await page.getByRole('button', { name: 'Save settings' }).click();
      await page.getByText('Enter a full address beginning with http:// or https://, for example https://www.google.com.').waitFor();
      await page.getByText('Enter a whole number of minutes from 0 to 1440 (one day).').waitFor();
      await page.getByText('Some fields need a change').waitFor();
      await t.shot('settings refused');
      const after = await bed.api('GET', '/api/admin/settings');
      for (const k of ['portal_redirect_url', 'free_time_minutes']) {
        if (String(after[k] ?? '') !== String(before[k] ?? '')) throw new Error(`${k} was saved: ${after[k]}`);
      }
      // The announcement says its markup is not used (the portal shows it as text).
      await page.locator('.field', { has: page.getByLabel('Announcement') })
        .getByText('as plain text: markup such as HTML tags is not used').waitFor();
      await page.getByLabel('Total download').fill('0');
      await page.getByText('0 means the default: 100 Mbit/s.').waitFor();
      await page.getByLabel('Total download').fill('20000');
      await page.getByText('20 Mbit/s.').waitFor();
      await expectTargets(t, 'the settings screen');

      // The server's refusal (a sentence naming the setting) shows beside
      // that field and at the button.
      await page.reload();
      const refusal = 'Total download must be a whole number of kbit/s from 0 (the default, 100 Mbit/s) to 10000000.';
      await page.route('**/api/admin/settings', (route) =>
        route.request().method() === 'PUT'
          ? route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: refusal }) })
          : route.continue(),
      );
      await page.getByLabel('Total download').fill('123');
      await page.getByRole('button', { name: 'Save settings' }).click();
      const field = page.locator('.field', { has: page.getByLabel('Total download') });
      await field.locator('.field-error').getByText(refusal).waitFor();
      await page.locator('.action-error').getByText(refusal).waitFor();
      await page.unroute('**/api/admin/settings');

      // A good address saves, then the old one is put back.
      await page.reload();
      await page.getByLabel('Page after login').fill('https://www.google.com');
      await page.getByRole('button', { name: 'Save settings' }).click();
      await page.getByText('Settings saved.').waitFor();
      const saved = await bed.api('GET', '/api/admin/settings');
      if (saved.portal_redirect_url !== 'https://www.google.com') throw new Error('saved ' + saved.portal_redirect_url);
      await bed.api('PUT', '/api/admin/settings', { portal_redirect_url: String(before.portal_redirect_url ?? '') });
    },
  },
  {
    name: 'with the machine unreachable the lists show the failure and a retry, never their empty state',
    async run(t) {
      const { page } = t;
      await t.login();
      // Every screen's module first, so only the machine's answers fail.
      for (const path of ['/sessions', '/rates', '/collections', '/clients', '/network', '/vouchers', '/coinslot']) {
        await t.go(path);
        await page.locator('.page-head h1').waitFor();
      }
      await page.route('**/api/admin/**', (route) => route.abort('connectionrefused'));
      const cases = [
        ['/sessions', 'No one is online right now.'],
        ['/rates', 'No rate is on sale'],
        ['/collections', 'No collection recorded yet.'],
        ['/clients', 'No device has connected yet.'],
        ['/vouchers', 'No vouchers match.'],
        ['/coinslot', 'No network coin acceptor has registered.'],
        ['/network', 'Connected clients'],
      ];
      for (const [path, emptyText] of cases) {
        await t.go('/dashboard');
        await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
        await t.go(path);
        await page.getByRole('button', { name: 'Try again' }).first().waitFor();
        await page.getByText('The machine could not be reached.').first().waitFor();
        if (await page.getByText(emptyText).count()) throw new Error(`${path} says "${emptyText}" while offline`);
        if (path === '/sessions') await t.shot('sessions offline');
      }
      await t.go('/dashboard');
      await page.getByTestId('coinslot-unknown').waitFor();
      if (await page.getByTestId('coinslot-idle').count()) throw new Error('the dashboard says nobody uses the coin slot while offline');

      await t.go('/sessions');
      await page.getByRole('button', { name: 'Try again' }).first().waitFor();
      await page.unroute('**/api/admin/**');
      await page.getByRole('button', { name: 'Try again' }).first().click();
      await page.getByText('No one is online right now.').waitFor();
      if (await page.getByRole('button', { name: 'Try again' }).count()) throw new Error('the failure stayed after a good retry');
    },
  },
  {
    name: 'sessions and clients filter by MAC and IP; row actions are finger-sized with Kick and Block apart',
    timeoutMs: 90000,
    async run(t) {
      const { page, bed } = t;
      await customerOnline(t, 30);
      await t.login();
      await t.go('/sessions');
      const r = page.locator('tbody tr', { hasText: bed.clientMac });
      await r.waitFor();
      await expectTargets(t, 'the sessions screen');
      const apart = await r.evaluate((tr) => {
        const zone = tr.querySelector('.danger-zone');
        return !!zone && [...zone.querySelectorAll('button')].map((b) => b.textContent.trim()).join(',');
      });
      if (apart !== 'Kick,Block') throw new Error('the danger zone holds ' + apart);

      const filter = page.getByLabel('Find a session');
      await filter.fill(bed.clientMac.slice(-5).replace(':', ''));
      await r.waitFor();
      await filter.fill(bed.clientIp);
      await r.waitFor();
      await filter.fill('ZZ:ZZ');
      await page.getByText('No session matches “ZZ:ZZ”.').waitFor();
      if (await r.count()) throw new Error('the filter kept a row it does not match');
      await filter.fill('');
      await r.waitFor();
      await t.shot('sessions filter');

      await t.go('/clients');
      const c = page.locator('tbody tr', { hasText: bed.clientMac });
      await c.waitFor();
      await page.getByLabel('Find a device').fill(bed.clientMac.toLowerCase().replace(/:/g, '-'));
      await c.waitFor();
      await page.getByLabel('Find a device').fill('no-such-device');
      await page.getByText('No device matches “no-such-device”.').waitFor();
      await expectTargets(t, 'the clients screen');
      await bed.endClientSession();
    },
  },
  {
    name: 'every control of the main screens is at least 44x44 px on a phone',
    timeoutMs: 90000,
    async run(t) {
      const { page } = t;
      if (t.viewport !== 'phone') return;
      await t.login();
      await page.getByTestId('coinslot-idle').or(page.getByTestId('coinslot-held')).first().waitFor();
      await expectTargets(t, 'the dashboard');
      await page.getByRole('button', { name: 'More' }).click();
      await page.locator('.nav.open').waitFor();
      await expectTargets(t, 'the menu');
      await page.locator('.scrim').click({ position: { x: 380, y: 300 } });
      for (const [path, ready] of [
        ['/sales', 'Sales'],
        ['/rates', 'On sale'],
        ['/vouchers', 'Make vouchers'],
        ['/coinslot', 'Now'],
        ['/collections', 'Record a collection'],
        ['/port-priority', 'Game port priority'],
        ['/site-blocks', 'Block a domain'],
        ['/system', 'Machine'],
        ['/updates', 'Software update'],
        ['/rental', 'Pair a tablet'],
        ['/rental/customers', 'New customer'],
      ]) {
        await t.go(path);
        await page.getByRole('heading', { name: ready, exact: true }).first().waitFor();
        await page.locator('.loading').first().waitFor({ state: 'detached' }).catch(() => {});
        await sleep(300);
        await expectTargets(t, path);
      }
    },
  },
  {
    name: 'a site block whose name does not resolve says it blocks nothing yet and is looked up again from its row; a pasted link adds its site; a bad name is refused beside the field',
    timeoutMs: 90000,
    async run(t) {
      const { page } = t;
      const name = `nowhere-${t.viewport}.invalid`;
      await t.login();
      await t.go('/site-blocks');
      await page.getByLabel('Domain').fill('not a domain');
      await page.getByRole('button', { name: 'Add', exact: true }).click();
      await page.getByText('Enter a domain name, for example example.com, or paste a link to the site.').waitFor();
      await page.getByLabel('Domain').fill(name);
      await page.getByRole('button', { name: 'Add', exact: true }).click();
      await page.getByText(`${name} was added, but its name did not resolve, so it is not blocked yet.`).waitFor({ timeout: 60000 });
      const r = page.locator('tbody tr', { hasText: name });
      await r.getByText('Not blocked yet: the name did not resolve').waitFor();
      await t.shot('site block unresolved');
      // Looked up again from its row: still one row, said again.
      await r.getByRole('button', { name: 'Look up again' }).click();
      await page.getByText(`${name} was added, but its name did not resolve, so it is not blocked yet.`).waitFor({ timeout: 60000 });
      await t.waitFor(async () => (await page.locator('tbody tr', { hasText: name }).count()) === 1, 'one row for the name', 5000);
      await r.getByRole('button', { name: 'Look up again' }).waitFor();
      await r.getByRole('button', { name: 'Remove' }).click();
      await r.waitFor({ state: 'detached' });

      // A domain already listed, as the server refuses it.
      await page.route('**/api/admin/site-blocks', (route) =>
        route.request().method() === 'POST'
          ? route.fulfill({ status: 409, contentType: 'application/json', body: '{"error":"already on the list"}' })
          : route.continue(),
      );
      await page.getByLabel('Domain').fill('example.com');
      await page.getByRole('button', { name: 'Add', exact: true }).click();
      await page.getByRole('alert').filter({ hasText: 'That is already on the list.' }).waitFor();
      await page.unroute('**/api/admin/site-blocks');

      // An address literal resolves to itself: blocked at once, and said so.
      // Pasted as a link, the site's name is taken out of it.
      const addr = t.viewport === 'phone' ? '198.51.100.7' : '198.51.100.8';
      await page.getByLabel('Domain').fill(`https://${addr}/some/page?x=1`);
      await page.getByText(`Adds ${addr}`).waitFor();
      await page.getByRole('button', { name: 'Add', exact: true }).click();
      await page.getByText(`${addr} was added and is blocked now.`).waitFor();
      const ok = page.locator('tbody tr', { hasText: addr });
      await ok.waitFor();
      if (await ok.getByTestId('unresolved').count()) throw new Error('a resolved block is said to be unresolved');
      if (await ok.getByRole('button', { name: 'Look up again' }).count()) throw new Error('a resolved row offers a new look-up');
      const stored = (await t.bed.api('GET', '/api/admin/site-blocks')).map((b) => b.domain);
      if (!stored.includes(addr) || stored.some((d) => d.includes('/'))) throw new Error('stored ' + stored.join(' '));
      await ok.getByRole('button', { name: 'Remove' }).click();
      await ok.waitFor({ state: 'detached' });
    },
  },
  {
    name: 'a collection needs an amount and who took it out, said beside each field; one other than the cash on hand is asked about and not recorded until confirmed',
    async run(t) {
      const { page, bed } = t;
      const before = await bed.api('GET', '/api/admin/collections?limit=50');
      await t.login();
      await t.go('/collections');
      // Both fields are marked required and refused beside themselves.
      for (const label of ['Amount taken out (pesos)', 'Collected by']) {
        if (!(await page.getByLabel(label).evaluate((el) => el.required))) throw new Error(`${label} is not marked required`);
      }
      await page.getByLabel('Collected by').fill('   ');
      await page.getByRole('button', { name: 'Record collection' }).click();
      const beside = (label) => page.locator('.field', { has: page.getByLabel(label, { exact: true }) }).locator('.field-error');
      await beside('Amount taken out (pesos)').filter({ hasText: 'Enter the amount you took out, above zero.' }).waitFor();
      await page.getByLabel('Amount taken out (pesos)').fill('5');
      await page.getByRole('button', { name: 'Record collection' }).click();
      await beside('Collected by').filter({ hasText: 'Enter who emptied the coin box.' }).waitFor();
      await page.getByText('Some fields need a change: see the notes beside them.').waitFor();
      if (await page.getByTestId('collection-check').count()) throw new Error('a refused form was asked about');
      const onhand = money(await page.getByTestId('onhand-cash').textContent());
      const typed = onhand + 100000;
      await page.getByLabel('Amount taken out (pesos)').fill(String(typed));
      await page.getByLabel('Collected by').fill(`Check ${t.viewport}`);
      await page.getByRole('button', { name: 'Record collection' }).click();
      const ask = page.getByTestId('collection-check');
      await ask.waitFor();
      const text = await ask.textContent();
      const shown = (n) => '₱' + n.toLocaleString('en-PH', { maximumFractionDigits: 2 });
      if (!text.includes(shown(typed)) || !text.includes(shown(onhand))) throw new Error('the question shows ' + text);
      await t.shot('collection check');
      await ask.getByRole('button', { name: 'Change the amount' }).click();
      await ask.waitFor({ state: 'detached' });
      const after = await bed.api('GET', '/api/admin/collections?limit=50');
      if (after.length !== before.length) throw new Error('a collection was recorded without the answer');
    },
  },
  {
    name: 'rates on sale come first and the switched-off ones are folded apart',
    async run(t) {
      const { page, bed } = t;
      const rates = await bed.api('GET', '/api/admin/timer-rates');
      const on = rates.filter((r) => r.isActive).length;
      const off = rates.length - on;
      await t.login();
      await t.go('/rates');
      await page.getByRole('heading', { name: 'On sale', exact: true }).waitFor();
      const onSale = page.locator('section', { has: page.getByRole('heading', { name: 'On sale', exact: true }) }).locator('tbody tr');
      await t.waitFor(async () => (await onSale.count()) === on, `${on} rates on sale`, 5000);
      const folded = page.getByTestId('rates-off');
      if (off === 0) {
        if (await folded.count()) throw new Error('a switched-off heading with nothing switched off');
      } else {
        await folded.getByText(`Switched off (${off})`).waitFor();
        if (await folded.evaluate((d) => d.open)) throw new Error('the switched-off rates are not folded');
        await folded.locator('summary').click();
        await t.waitFor(async () => (await folded.locator('tbody tr').count()) === off, `${off} switched-off rates`, 5000);
      }
      await t.shot('rates');
    },
  },
  {
    name: 'printed vouchers name the machine and say how to use a code; the notice stays off the page',
    async run(t) {
      const { page, bed } = t;
      const s = await bed.api('GET', '/api/admin/settings');
      const name = String(s.machineName || s.portal_name || '').trim() || 'Wi-Fi voucher';
      const ssid = String(s.ssid || '').trim();
      await t.login();
      await t.go('/vouchers');
      await page.getByLabel('How many').fill('2');
      await page.getByRole('button', { name: 'Make vouchers' }).click();
      const notice = page.getByText('2 vouchers made.');
      await notice.waitFor();
      await page.getByRole('button', { name: 'Print these 2' }).click();
      await t.waitFor(() => page.evaluate(() => window.__printed === 1), 'the print dialog', 5000);
      await page.emulateMedia({ media: 'print' });
      const card = page.locator('.voucher-card').first();
      await card.waitFor();
      const text = await card.textContent();
      if (!text.includes(name) || !text.includes('open any web page') || (ssid && !text.includes(ssid))) throw new Error('the card reads ' + text);
      if (await notice.isVisible()) throw new Error('the notice is on the printed page');
      await t.shot('voucher sheet');
      await page.emulateMedia({ media: 'screen' });
    },
  },
  {
    name: 'the coin slot screen lists the unclaimed coins with their total',
    async run(t) {
      const { page } = t;
      await t.login();
      // The answer as the server's route gives it.
      const at = new Date().toISOString();
      await page.route('**/api/admin/coinslot/unclaimed', (route) =>
        route.fulfill({
          status: 200,
          contentType: 'application/json',
          body: JSON.stringify({
            unclaimed: [
              { id: 7, amount: 5, board: 'e2e-esp32', created_at: at },
              { id: 6, amount: 1, source: 'slot:0', created_at: at },
            ],
            total: 2,
            totalPesos: 6,
          }),
        }),
      );
      await t.go('/coinslot');
      const s = section(page, 'Unclaimed coins');
      await s.getByTestId('unclaimed-total').getByText('₱6 in 2 coins').waitFor();
      await s.locator('tbody tr', { hasText: 'Network coin acceptor e2e-esp32' }).getByText('₱5').waitFor();
      await s.locator('tbody tr', { hasText: 'Main coin slot' }).waitFor();
      await t.shot('coin slot unclaimed');
      await page.unroute('**/api/admin/coinslot/unclaimed');

      await page.route('**/api/admin/coinslot/unclaimed', (route) =>
        route.fulfill({ status: 200, contentType: 'application/json', body: '{"unclaimed":[],"total":0}' }),
      );
      await page.reload();
      await section(page, 'Unclaimed coins').getByText('No unclaimed coins').waitFor();
    },
  },
  {
    name: 'the dashboard moves less than 0.1 (layout shift) while its figures and chart arrive',
    async run(t) {
      const { page } = t;
      await page.addInitScript(() => {
        window.__shift = 0;
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) if (!e.hadRecentInput) window.__shift += e.value;
        }).observe({ type: 'layout-shift', buffered: true });
      });
      await t.login();
      // A slow link: the figures and the coin slot answer late.
      await page.route('**/api/admin/dashboard', async (route) => {
        await sleep(1200);
        await route.continue();
      });
      await page.route('**/api/admin/coinslot/status', async (route) => {
        await sleep(700);
        await route.continue();
      });
      await page.reload();
      await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
      await page.locator('.chart canvas').waitFor({ timeout: 15000 });
      await page.getByTestId('coinslot-idle').or(page.getByTestId('coinslot-held')).first().waitFor();
      await sleep(500);
      const shift = await page.evaluate(() => window.__shift);
      console.log(`    measured [${t.viewport}]: dashboard layout shift ${shift.toFixed(3)}`);
      if (!(shift < 0.1)) throw new Error(`the dashboard shifted by ${shift.toFixed(3)}`);
      await t.shot('dashboard');
    },
  },
];
