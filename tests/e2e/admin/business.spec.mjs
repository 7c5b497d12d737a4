// The operator's business day in the browser: signing in, the price list
// reaching the portal, voucher batches printed and redeemed, coins shown
// live, sessions handled, a collection recorded, a client blocked.

const money = (text) => Number(String(text).replace(/[^0-9.\-]/g, ''));

// The row (a card on phones) of a table that holds `text`.
function row(page, text) {
  return page.locator('tbody tr', { hasText: text });
}

// A dashboard figure once the figures are in (a placeholder holds its place
// until then).
async function figure(t, testid) {
  const el = t.page.getByTestId(testid);
  const text = await t.waitFor(async () => {
    const v = await el.textContent();
    return /\d/.test(v) && v;
  }, `the dashboard figure ${testid}`, 8000);
  return money(text);
}

// A voucher session for the customer, made through the admin API and
// redeemed from the customer's phone.
async function customerOnline(t, minutes = 30) {
  const batch = await t.bed.api('POST', '/api/admin/vouchers/generate', { count: 1, durationMins: minutes, pricePesos: 0 });
  const res = t.bed.portalJSON('POST', '/api/portal/voucher', { code: batch.vouchers[0].code });
  if (res.success !== true) throw new Error('voucher redemption failed: ' + JSON.stringify(res));
  await t.waitFor(() => t.bed.reachesWan(), 'the customer to reach the internet', 8000);
}

export const tests = [
  {
    name: 'sign in, stay signed in, and go back to sign-in when the token is refused',
    async run(t) {
      const { page } = t;
      await page.goto('/admin/');
      await t.shot('login');
      await page.getByLabel('Password').fill('not-the-password');
      await page.getByRole('button', { name: 'Sign in' }).click();
      await page.getByRole('alert').filter({ hasText: 'Invalid password' }).waitFor();

      await t.login();
      if (page.url().includes('token') || page.url().includes('eyJ')) throw new Error('token in the URL: ' + page.url());
      const stored = await page.evaluate(() => Object.values(sessionStorage).join(' '));
      if (!/^eyJ/.test(stored)) throw new Error('token not kept in session storage');
      await t.shot('dashboard');

      await page.reload();
      await page.getByRole('heading', { name: 'Dashboard' }).waitFor();

      // A token the server no longer accepts: the next call answers 401
      // and the application forgets it and shows the sign-in.
      await page.evaluate(() => {
        for (const k of Object.keys(sessionStorage)) sessionStorage.setItem(k, 'eyJhbGciOiJIUzI1NiJ9.e30.bad');
      });
      await page.reload();
      await page.getByRole('heading', { name: 'Sign in' }).waitFor();
      const left = await page.evaluate(() => Object.keys(sessionStorage).length);
      if (left !== 0) throw new Error('the refused token was kept');

      // Forgotten password: the machine has no cloud account here, and the
      // operator reads why in a sentence.
      await page.getByRole('link', { name: 'Forgot password?' }).click();
      await page.getByRole('button', { name: 'Send reset link' }).click();
      const why = await page.getByRole('alert').textContent();
      if (!why || why.trim().split(/\s+/).length < 4) throw new Error('no sentence for the failed reset: ' + why);
    },
  },
  {
    name: 'a new rate, changed, shows on the portal and leaves it when deleted',
    async run(t) {
      const { page } = t;
      const price = t.viewport === 'phone' ? 23 : 27;
      await t.login();
      await t.go('/rates');
      await page.getByRole('button', { name: 'New rate' }).click();
      await page.getByLabel('Price (pesos)').fill(String(price));
      await page.getByLabel('Minutes', { exact: true }).fill('90');
      await page.getByRole('button', { name: 'Save rate' }).click();
      await page.getByText('Rate added.').waitFor();
      await row(page, `₱${price}`).waitFor();
      await t.waitFor(() => t.bed.portalPage().includes(`data-peso="${price}"`), 'the new rate on the portal', 6000);

      await row(page, `₱${price}`).getByRole('button', { name: 'Edit' }).click();
      await page.getByLabel('Price (pesos)').fill(String(price + 10));
      await page.getByRole('button', { name: 'Save rate' }).click();
      await page.getByText('Rate saved.').waitFor();
      await row(page, `₱${price + 10}`).waitFor();
      await t.waitFor(() => {
        const p = t.bed.portalPage();
        return p.includes(`data-peso="${price + 10}"`) && !p.includes(`data-peso="${price}"`);
      }, 'the changed price on the portal', 6000);
      await t.shot('rates');

      await row(page, `₱${price + 10}`).getByRole('button', { name: 'Delete' }).click();
      await page.getByText('Rate deleted.').waitFor();
      await t.waitFor(() => !t.bed.portalPage().includes(`data-peso="${price + 10}"`), 'the rate to leave the portal', 6000);
    },
  },
  {
    name: 'a voucher batch is printed and one code redeemed by the customer',
    async run(t) {
      const { page } = t;
      await t.login();
      await t.go('/vouchers');
      await page.getByLabel('How many').fill('3');
      await page.getByLabel('Minutes each').fill('5');
      await page.getByLabel('Price (pesos)').fill('5');
      await page.getByRole('button', { name: 'Make vouchers' }).click();
      await page.getByText('3 vouchers made.').waitFor();
      await t.waitFor(async () => (await page.getByTestId('voucher-code').count()) === 3, 'the batch listed', 5000);
      const codes = await page.getByTestId('voucher-code').allTextContents();
      if (!codes.every((c) => /^[A-Z0-9]{8}$/.test(c))) throw new Error('unexpected codes: ' + codes.join(','));

      await page.getByRole('button', { name: 'Print these 3' }).click();
      await t.waitFor(() => page.evaluate(() => window.__printed === 1), 'the print dialog', 3000);
      await page.emulateMedia({ media: 'print' });
      const cards = page.locator('.voucher-card');
      await t.waitFor(async () => (await cards.count()) === 3 && (await cards.first().isVisible()), 'the voucher sheet', 3000);
      const sheet = await page.getByTestId('voucher-sheet').textContent();
      for (const c of codes) if (!sheet.includes(c)) throw new Error(`code ${c} missing from the sheet`);
      if (await page.getByRole('button', { name: 'Make vouchers' }).isVisible()) throw new Error('the form is printed');
      await t.shot('voucher-sheet');
      await page.emulateMedia({ media: 'screen' });

      const res = t.bed.portalJSON('POST', '/api/portal/voucher', { code: codes[1].toLowerCase() });
      if (res.success !== true || res.durationMins !== 5) throw new Error('redemption: ' + JSON.stringify(res));
      await t.waitFor(() => t.bed.reachesWan(), 'the customer online with the voucher', 8000);

      await page.getByLabel('Show').selectOption('true');
      await row(page, codes[1]).getByText('Used by ' + t.bed.clientMac).waitFor();
      await t.shot('vouchers');
      await t.bed.endClientSession();
    },
  },
  {
    name: 'coins dropped by a customer show live on the dashboard',
    async run(t) {
      const { page } = t;
      await t.login();
      await page.getByTestId('coinslot-idle').waitFor();
      const before = await figure(t, 'today-revenue');

      const claim = t.bed.portalJSON('POST', '/api/portal/claim-coinslot');
      if (claim.success !== true) throw new Error('claim: ' + JSON.stringify(claim));
      t.bed.coin(2);
      await page.getByTestId('coinslot-held').filter({ hasText: '₱2 inserted' }).waitFor({ timeout: 8000 });
      await t.shot('coin-dropped');

      const done = t.bed.portalJSON('POST', '/api/portal/release-coinslot');
      if (done.success !== true) throw new Error('release: ' + JSON.stringify(done));
      await page.getByTestId('live-events').filter({ hasText: 'Session started for ' + t.bed.clientMac }).waitFor({ timeout: 8000 });
      await t.waitFor(async () => money(await page.getByTestId('today-revenue').textContent()) === before + 2,
        "today's sales to grow by the coins", 8000);
      await t.shot('coin-live');
      if (t.viewport === 'phone') await t.docShot('admin-phone-dashboard.png');
      await t.bed.endClientSession();
    },
  },
  {
    name: 'a stuck coin slot is released from the coin slot screen and the coins become time',
    async run(t) {
      const { page } = t;
      await t.login();
      await t.go('/coinslot');
      await page.getByTestId('coinslot-free').waitFor();
      const claim = t.bed.portalJSON('POST', '/api/portal/claim-coinslot');
      if (claim.success !== true) throw new Error('claim: ' + JSON.stringify(claim));
      t.bed.coin(1);
      const held = row(page, t.bed.clientMac);
      await held.getByText('₱1').waitFor({ timeout: 8000 });
      await t.shot('coinslot-held');
      await page.getByRole('button', { name: 'Release the slot' }).click();
      await page.getByText('The coin slot was released').waitFor();
      await page.getByTestId('coinslot-free').waitFor();
      await t.waitFor(() => t.bed.reachesWan(), 'the released coins to buy the customer time', 8000);
      // The network coin acceptor the bed registered is listed as approved.
      await row(page, 'e2e-esp32').getByText('approved').waitFor();
      await t.bed.endClientSession();
    },
  },
  {
    name: 'sales by period add up and draw their chart',
    async run(t) {
      const { page } = t;
      await t.login();
      const today = await figure(t, 'today-revenue');
      await t.go('/sales');
      await page.getByRole('tab', { name: '8 days' }).waitFor();
      await page.locator('.chart canvas').waitFor();
      await page.getByRole('tab', { name: 'Today' }).click();
      await t.waitFor(async () => money(await page.getByTestId('sales-total').textContent()) === today,
        "today's sales equal to the dashboard's", 5000);
      await page.getByRole('tab', { name: 'Year' }).click();
      await t.waitFor(async () => money(await page.getByTestId('sales-total').textContent()) >= today, 'the year total', 5000);
      await t.shot('sales');
    },
  },
  {
    name: 'a running session is paused, resumed, extended and kicked',
    async run(t) {
      const { page } = t;
      await customerOnline(t, 30);
      await t.login();
      await t.go('/sessions');
      const r = row(page, t.bed.clientMac);
      await r.waitFor();
      await r.getByRole('button', { name: 'Pause' }).click();
      await r.getByText('paused').waitFor();
      await t.waitFor(() => !t.bed.reachesWan(), 'the paused customer to be cut off', 8000);
      await r.getByRole('button', { name: 'Resume' }).click();
      await r.getByRole('button', { name: 'Pause' }).waitFor();
      await t.waitFor(() => t.bed.reachesWan(), 'the resumed customer back online', 8000);

      await r.getByRole('button', { name: 'Add time' }).click();
      await page.getByLabel('Minutes', { exact: true }).fill('60');
      await page.getByRole('button', { name: 'Add these minutes' }).click();
      await t.waitFor(async () => /1h/.test(await r.getByTestId('remaining').textContent()), 'the added hour', 8000);
      await t.shot('sessions');
      if (t.viewport === 'desktop') await t.docShot('admin-desktop-sessions.png');

      await r.getByRole('button', { name: 'Kick' }).click();
      await page.getByText('No one is online right now.').waitFor({ timeout: 8000 });
      await t.waitFor(() => !t.bed.reachesWan(), 'the kicked customer to be cut off', 8000);
    },
  },
  {
    name: 'the time left of a session becomes a voucher the customer redeems again',
    async run(t) {
      const { page } = t;
      await customerOnline(t, 45);
      await t.login();
      await t.go('/sessions');
      await row(page, t.bed.clientMac).getByRole('button', { name: 'To voucher' }).click();
      const notice = page.getByText(/The time left is now voucher [A-Z0-9]{8}\./);
      await notice.waitFor({ timeout: 8000 });
      const code = (await notice.textContent()).match(/voucher ([A-Z0-9]{8})\./)[1];
      await page.getByText('No one is online right now.').waitFor({ timeout: 8000 });
      await t.waitFor(() => !t.bed.reachesWan(), 'the customer to be cut off', 8000);
      const res = t.bed.portalJSON('POST', '/api/portal/voucher', { code });
      if (res.success !== true || res.durationMins < 44) throw new Error('redeeming the new voucher: ' + JSON.stringify(res));
      await t.waitFor(() => t.bed.reachesWan(), 'the customer back online', 8000);
      await t.bed.endClientSession();
    },
  },
  {
    name: 'a collection empties the cash on hand',
    async run(t) {
      const { page } = t;
      await t.login();
      await t.go('/collections');
      const onhand = money(await page.getByTestId('onhand-cash').textContent());
      const amount = onhand > 0 ? onhand : 1;
      const who = `E2E ${t.viewport}`;
      await page.getByLabel('Amount taken out (pesos)').fill(String(amount));
      await page.getByLabel('Collected by').fill(who);
      await page.getByLabel('Notes').fill('end of day');
      await page.getByRole('button', { name: 'Record collection' }).click();
      // An amount other than the cash on hand is asked about first.
      if (amount !== onhand) await page.getByTestId('collection-check').getByRole('button', { name: `Record ₱${amount}` }).click();
      await page.getByText(`Collection of ₱${amount} recorded.`).waitFor();
      await page.getByText('Cash in the box is now ₱0.').waitFor();
      await t.waitFor(async () => money(await page.getByTestId('onhand-cash').textContent()) === 0, 'the cash on hand to be 0', 5000);
      await row(page, who).waitFor();
      await t.shot('collections');

      // A refused entry is explained, not sent.
      await page.getByLabel('Amount taken out (pesos)').fill('0');
      await page.getByRole('button', { name: 'Record collection' }).click();
      await page.getByRole('alert').filter({ hasText: 'above zero' }).waitFor();
    },
  },
  {
    name: 'a blocked client loses access',
    async run(t) {
      const { page } = t;
      await customerOnline(t, 30);
      await t.login();
      await t.go('/clients');
      const r = row(page, t.bed.clientMac);
      await r.getByRole('button', { name: 'Block' }).click();
      await r.getByText('Blocked').waitFor();
      await t.waitFor(() => !t.bed.reachesWan(), 'the blocked customer to be cut off', 8000);
      await t.shot('clients');
      await r.getByRole('button', { name: 'Unblock' }).click();
      await r.getByText('Allowed').waitFor();
    },
  },
];
