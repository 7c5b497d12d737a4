// The operator's screens when the machine stops answering: a phone whose
// Wi-Fi dropped, a board that hangs. The connection stays open and no
// answer comes, then the machine comes back and carries out what it was
// sent. Each button that makes something says so within the wait, shows
// what was made once the machine answers again, and is not pressed twice
// into a second batch.
//
// The machine "freezes" as the request that makes something reaches it:
// from then on every request under /api/admin is held in the browser;
// thawed, each goes on to the real program (the one the page gave up on is
// carried out all the same, as a late answer would be). The page's clock
// is Playwright's, so the 20-second wait passes at once.

const WAIT_MS = 20000;

// The screens whose buttons make something, with what they make.
const CREATIONS = [
  {
    what: 'a voucher batch',
    screen: '/vouchers',
    button: 'Make vouchers',
    makes: /\/api\/admin\/vouchers\/generate$/,
    async fill(page) {
      await page.getByLabel('How many').fill('3');
      await page.getByLabel('Minutes each').fill('17');
    },
    count: async (bed) => (await bed.api('GET', '/api/admin/vouchers?limit=1')).total,
    made: 3,
    // The codes the machine made show in the list.
    shown: (answer) => answer.vouchers.map((v) => v.code),
  },
  {
    what: 'a rate',
    screen: '/rates',
    button: 'Save rate',
    makes: /\/api\/admin\/timer-rates$/,
    async fill(page) {
      await page.getByRole('button', { name: 'New rate' }).click();
      await page.getByLabel('Price (pesos)').fill('97');
      await page.getByLabel('Minutes', { exact: true }).fill('971');
    },
    count: async (bed) => (await bed.api('GET', '/api/admin/timer-rates')).length,
    made: 1,
    shown: () => ['₱97'],
    async cleanUp(bed) {
      for (const r of await bed.api('GET', '/api/admin/timer-rates')) {
        if (r.amountPesos === 97 && r.durationMins === 971) await bed.api('DELETE', `/api/admin/timer-rates/${r.id}`);
      }
    },
  },
  {
    what: 'a cash collection',
    screen: '/collections',
    button: 'Record collection',
    makes: /\/api\/admin\/collections$/,
    async fill(page) {
      // An amount other than the cash on hand is asked about first: the
      // question's own button sends it then.
      await page.getByLabel('Amount taken out (pesos)').fill('0.5');
      await page.getByLabel('Collected by').fill('Frozen Test');
    },
    confirm: /^Record ₱/,
    count: async (bed) => (await bed.api('GET', '/api/admin/collections?limit=100')).length,
    made: 1,
    shown: () => ['Frozen Test'],
  },
  {
    what: 'a rental voucher batch',
    screen: '/rental/vouchers',
    button: 'Make vouchers',
    makes: /\/api\/admin\/rental\/vouchers\/generate$/,
    async fill(page) {
      await page.getByLabel('How many').fill('2');
      await page.getByLabel('Minutes each').fill('33');
    },
    count: async (bed) => (await bed.api('GET', '/api/admin/rental/vouchers/stats')).total,
    made: 2,
    shown: (answer) => (answer.vouchers || []).map((v) => v.code),
  },
];

export const tests = CREATIONS.map((c) => ({
  name: `a frozen machine: making ${c.what} says so within the wait, then shows what was made, and makes it once`,
  timeoutMs: 90000,
  async run(t) {
    const { page, bed } = t;
    await page.clock.install();
    await t.login();
    await t.go(c.screen);
    await page.getByRole('button', { name: c.button }).or(page.getByRole('button', { name: 'New rate' })).first().waitFor();
    await page.locator('.loading').first().waitFor({ state: 'detached' }).catch(() => {});
    const before = await c.count(bed);

    let frozen = false;
    let thaw;
    const thawed = new Promise((r) => (thaw = r));
    const sent = [];
    const answers = [];
    await page.route('**/api/admin/**', async (route) => {
      const req = route.request();
      const making = req.method() !== 'GET' && c.makes.test(new URL(req.url()).pathname);
      if (making) sent.push(req.url());
      if (making) frozen = true;
      if (!frozen) return route.continue();
      await thawed;
      if (!making) return route.continue().catch(() => {});
      // The machine, back, carries out the request the page gave up on.
      const res = await route.fetch().catch(() => null);
      answers.push(res ? await res.json().catch(() => null) : null);
      if (res) await route.fulfill({ response: res }).catch(() => {});
    });

    try {
      await c.fill(page);
      let button = page.getByRole('button', { name: c.button });
      await button.click();
      if (c.confirm) {
        button = page.getByRole('button', { name: c.confirm });
        await button.click();
      }
      await t.waitFor(() => sent.length === 1, 'the request to reach the machine as it freezes', 5000);

      // The wait passes: the operator reads that the machine is not
      // answering and that it may still be done; the button waits too.
      const late = page.getByRole('alert').filter({ hasText: `The machine did not answer within ${WAIT_MS / 1000} seconds. It may still do this` });
      for (let i = 0; i < 3 && !(await late.isVisible()); i++) {
        await page.clock.fastForward(WAIT_MS + 1000);
        await late.waitFor({ timeout: 2000 }).catch(() => {});
      }
      await late.waitFor({ timeout: 1000 });
      await late.getByText('Checking what the machine made').waitFor();
      await t.shot(`frozen ${c.what}`);
      if (!(await button.isDisabled())) throw new Error('the button can be pressed again while nobody knows what was made');
      await button.click({ force: true, timeout: 1000 }).catch(() => {});

      // Back: the list is read again, then the button is free.
      frozen = false;
      thaw();
      await page.getByRole('alert').filter({ hasText: 'The list now shows what it made: check it before you try again.' }).waitFor({ timeout: 15000 });
      await t.waitFor(async () => !(await button.isDisabled()), 'the button free again', 5000);
      const answer = answers[0];
      if (!answer) throw new Error('the held request was not carried out');
      for (const text of c.shown(answer)) await page.getByText(text, { exact: false }).first().waitFor();
      await t.shot(`thawed ${c.what}`);

      const after = await c.count(bed);
      if (after !== before + c.made) throw new Error(`${c.what}: ${before} before, ${after} after (made once: ${c.made})`);
      if (sent.length !== 1) throw new Error(`${sent.length} requests to make ${c.what}`);
    } finally {
      frozen = false;
      thaw();
      await page.unroute('**/api/admin/**').catch(() => {});
      if (c.cleanUp) await c.cleanUp(bed).catch(() => {});
    }
  },
}));
