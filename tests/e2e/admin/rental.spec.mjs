// Tablet rental in the browser: pairing a tablet and driving it over its
// socket, a customer's prepaid balance, and a printed voucher batch.

function card(page, name) {
  return page.locator('article', { hasText: name });
}

export const tests = [
  {
    name: 'a tablet is paired, unlocked and locked from its card, and its session is counted',
    async run(t) {
      const { page, bed } = t;
      const name = `Counter tablet ${t.viewport}`;
      await t.login();
      await t.go('/rental');
      await page.getByLabel('Tablet name').fill(name);
      await page.getByRole('button', { name: 'Create pairing code' }).click();
      // Shown in groups of four to read aloud; the code itself has no blanks.
      const shown = page.getByTestId('pairing-code');
      const code = (await shown.textContent()).replace(/\s+/g, '');
      if (!/^([0-9a-f]{4} ){3}[0-9a-f]{4}$/.test((await shown.locator('span').first().textContent()).trim())) {
        throw new Error('the pairing code is not grouped: ' + (await shown.textContent()));
      }
      await page.getByRole('button', { name: 'Copy the code' }).click();
      await page.getByRole('button', { name: 'Copied' }).waitFor();
      if (!/^[0-9a-f]{64}$/.test(code)) throw new Error('pairing code shown as ' + code);

      // The tablet claims the code, then opens its socket from a page of its own.
      const paired = bed.portalJSON('POST', '/api/rental/pair', { pairing_token: code, machine_uuid: `e2e-tablet-${t.viewport}` });
      if (!paired.device_token) throw new Error('pairing failed: ' + JSON.stringify(paired));
      const tablet = await page.context().newPage();
      await tablet.goto('/api/health');
      await tablet.evaluate((tok) => new Promise((resolve, reject) => {
        window.frames_ = [];
        const ws = new WebSocket(`ws://${location.host}/ws/phone`, ['rental_token', tok]);
        ws.onmessage = (e) => window.frames_.push(JSON.parse(e.data));
        ws.onopen = () => resolve();
        ws.onerror = () => reject(new Error('tablet socket refused'));
        window.ws_ = ws;
      }), paired.device_token);
      const frames = () => tablet.evaluate(() => window.frames_.map((f) => f.event));

      await t.go('/rental/rates');
      await t.go('/rental');
      const c = card(page, name);
      await c.getByText('online').waitFor();
      await c.getByLabel('Minutes').fill('30');
      await c.getByLabel('Paid (pesos)').fill('20');
      await c.getByRole('button', { name: 'Unlock' }).click();
      await t.waitFor(async () => (await frames()).includes('phone:unlock'), 'the unlock to reach the tablet', 5000);
      const unlock = await tablet.evaluate(() => window.frames_.find((f) => f.event === 'phone:unlock').data);
      if (unlock.seconds !== 1800) throw new Error('tablet unlocked for ' + unlock.seconds + ' s');
      await c.getByText(/In use, 29m|In use, 30m/).waitFor();
      await t.shot('tablet in use');

      await c.getByRole('button', { name: 'Pause' }).click();
      await c.getByText('(paused)').waitFor();
      await c.getByRole('button', { name: 'Resume' }).click();
      await c.getByRole('button', { name: 'Lock' }).click();
      await c.getByText('Idle').waitFor();
      await t.waitFor(async () => (await frames()).includes('phone:lock'), 'the lock to reach the tablet', 5000);

      await t.go('/rental/revenue');
      const session = page.locator('tbody tr', { hasText: name });
      await session.filter({ hasText: '₱20' }).first().waitFor();
      await t.shot('revenue');

      await t.go('/rental');
      await c.getByText('Rename or unpair').click();
      await c.getByRole('button', { name: 'Unpair' }).click();
      await c.waitFor({ state: 'detached' });
      await tablet.close();
    },
  },
  {
    name: 'a rental customer is topped up and corrected, and an overdraft is refused',
    async run(t) {
      const { page } = t;
      const phone = t.viewport === 'phone' ? '09170000001' : '09170000002';
      await t.login();
      await t.go('/rental/customers');
      await page.getByLabel('Phone number').fill(phone);
      await page.getByLabel('Name').fill(`Ana ${t.viewport}`);
      await page.getByLabel('PIN').fill('12');
      await page.getByRole('button', { name: 'Add customer' }).click();
      // Refused beside the field, before anything is sent.
      await page.getByRole('alert').filter({ hasText: 'Enter a PIN of 4 to 32 characters.' }).waitFor();
      await page.getByLabel('PIN').fill('1234');
      await page.getByRole('button', { name: 'Add customer' }).click();
      await page.getByText(`Customer Ana ${t.viewport} added.`).waitFor();
      const entry = page.locator('tbody tr', { hasText: phone });
      await entry.getByRole('button', { name: 'Manage' }).click();

      const detail = page.locator('section', { hasText: 'Top up or correct' });
      await detail.getByLabel('Minutes').fill('30');
      await detail.getByRole('button', { name: 'Add time' }).click();
      await detail.getByRole('heading', { name: `Ana ${t.viewport} · 30m left` }).waitFor();
      await detail.locator('tbody tr', { hasText: 'topup_admin' }).waitFor();
      await detail.getByLabel('Minutes').fill('10');
      await detail.getByRole('button', { name: 'Remove time' }).click();
      await detail.getByRole('heading', { name: `Ana ${t.viewport} · 20m left` }).waitFor();
      // A bad number is refused beside the field, before the question and
      // before anything is sent, as the main button does.
      const sent = [];
      const onRequest = (r) => { if (r.method() === 'POST' && r.url().includes('/adjust')) sent.push(r.url()); };
      const asked = [];
      const onDialog = (d) => asked.push(d.message());
      page.on('request', onRequest);
      page.on('dialog', onDialog);
      const minutes = detail.locator('.field', { has: page.getByLabel('Minutes', { exact: true }) });
      for (const bad of ['2.5', '0', '']) {
        await detail.getByLabel('Minutes').fill(bad);
        await detail.getByRole('button', { name: 'Remove time' }).click();
        await minutes.locator('.field-error').getByText('Enter whole minutes, 1 or more.', { exact: true }).waitFor({ timeout: 5000 });
        await detail.getByRole('alert').filter({ hasText: 'Some fields need a change: see the notes beside them.' }).waitFor();
      }
      await page.waitForTimeout(200);
      page.off('request', onRequest);
      page.off('dialog', onDialog);
      if (sent.length || asked.length) throw new Error(`a refused removal sent ${sent.length} request(s) and asked ${JSON.stringify(asked)}`);
      await t.shot('remove time refused');
      await detail.getByRole('heading', { name: `Ana ${t.viewport} · 20m left` }).waitFor();
      await detail.getByLabel('Minutes').fill('100');
      await detail.getByRole('button', { name: 'Remove time' }).click();
      await detail.getByRole('alert').filter({ hasText: 'Insufficient balance' }).waitFor();
      await detail.getByRole('heading', { name: `Ana ${t.viewport} · 20m left` }).waitFor();
      await t.shot('customer');

      await detail.getByRole('button', { name: 'Delete account' }).click();
      await entry.waitFor({ state: 'detached' });
    },
  },
  {
    name: 'a batch of rental vouchers is made, printed and one code revoked',
    async run(t) {
      const { page, bed } = t;
      const before = await bed.api('GET', '/api/admin/rental/vouchers/stats');
      await t.login();
      await t.go('/rental/vouchers');
      await page.getByLabel('How many').fill('3');
      await page.getByLabel('Minutes each').fill('45');
      await page.getByRole('button', { name: 'Make vouchers' }).click();
      await page.getByRole('heading', { name: 'This batch' }).waitFor();
      await page.getByText('3 vouchers made, 45m of tablet time each.').waitFor();
      const rows = page.locator('tbody tr');
      await t.waitFor(async () => (await rows.count()) === 3, 'the three vouchers of the batch', 5000);
      const cards = await page.locator('.voucher-sheet .voucher-card .code').allTextContents();
      if (cards.length !== 3 || !cards.every((c) => /^QXRV-[2-9A-Z]{4}-[2-9A-Z]{4}$/.test(c))) throw new Error('sheet holds ' + cards.join(' '));
      await page.getByRole('button', { name: 'Print this batch' }).click();
      if ((await page.evaluate(() => window.__printed)) !== 1) throw new Error('the sheet was not printed');
      await page.emulateMedia({ media: 'print' });
      await t.shot('voucher sheet');
      await page.emulateMedia({ media: 'screen' });

      await rows.first().getByRole('button', { name: 'Revoke' }).click();
      await rows.first().getByText('revoked').waitFor();
      await t.waitFor(() => page.locator('.voucher-sheet .voucher-card').count().then((n) => n === 2), 'the revoked code off the sheet', 5000);
      const after = await bed.api('GET', '/api/admin/rental/vouchers/stats');
      if (after.total !== before.total + 3 || after.revoked !== before.revoked + 1) {
        throw new Error(`stats went from ${JSON.stringify(before)} to ${JSON.stringify(after)}`);
      }
    },
  },
  {
    name: 'a rental rate is added, edited in place and deleted',
    async run(t) {
      const { page, bed } = t;
      const amount = t.viewport === 'phone' ? '7' : '9';
      await t.login();
      await t.go('/rental/rates');
      await page.getByLabel('Coin amount (pesos)').fill(amount);
      await page.getByLabel('Minutes', { exact: true }).fill('40');
      await page.getByLabel('Bonus minutes').fill('5');
      await page.getByRole('button', { name: 'Add rate' }).click();
      await page.getByText(`Rate added: a ₱${amount} coin buys 45m.`).waitFor();
      const entry = page.locator('tbody tr', { hasText: `₱${amount}` });
      await entry.getByText('40m + 5m bonus').waitFor();

      await entry.getByRole('button', { name: 'Edit' }).click();
      await page.getByRole('heading', { name: 'Edit rate' }).waitFor();
      if ((await page.getByLabel('Minutes', { exact: true }).inputValue()) !== '40') throw new Error('the edit form lost the minutes');
      await page.getByLabel('Minutes', { exact: true }).fill('45');
      await page.getByRole('button', { name: 'Save rate' }).click();
      await page.getByRole('heading', { name: 'New rate' }).waitFor();
      await entry.getByText('45m + 5m bonus').waitFor();
      const stored = (await bed.api('GET', '/api/admin/rental/rates')).rates.find((r) => r.amountPesos === Number(amount));
      if (stored.durationSecs !== 2700 || stored.bonusSecs !== 300 || !stored.isActive) throw new Error('stored ' + JSON.stringify(stored));
      await entry.getByRole('button', { name: 'Delete' }).click();
      await entry.waitFor({ state: 'detached' });
    },
  },
];

