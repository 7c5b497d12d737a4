// The portal's extras from the operator's side: a customer's chat message
// arriving live and the answer reaching the customer, a spin-wheel prize and
// a promotion offered on the portal, and the theme's preset and colours.

// A local calendar day n days from today, as a date input holds it.
function day(n) {
  const d = new Date();
  d.setDate(d.getDate() + n);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

export const tests = [
  {
    name: 'a customer chat message arrives live and the operator answer reaches the portal',
    async run(t) {
      const { page, bed } = t;
      const mac = bed.clientMac.toUpperCase();
      await t.login();
      await t.go('/chat');
      await page.getByRole('heading', { name: 'Conversations' }).waitFor();
      // The customer writes from the phone until the screen's socket, which
      // opens on its own time, shows a message arriving live.
      const words = `Coins stuck in the slot (${t.viewport})`;
      const conv = page.getByRole('button', { name: new RegExp(`${mac}.*\\(\\d+ new\\)`) });
      let sent = 0;
      await t.waitFor(async () => {
        const res = bed.portalJSON('POST', '/api/portal/chat', { message: `${words} #${++sent}` });
        if (res.sender !== 'client') throw new Error('customer message refused: ' + JSON.stringify(res));
        return conv.waitFor({ timeout: 1000 }).then(() => true, () => false);
      }, 'a customer message arriving live', 10000);
      await conv.click();
      const log = page.locator('.chat-log');
      await log.getByText(`${words} #${sent}`).waitFor();

      const answer = `On my way (${t.viewport})`;
      await page.getByLabel('Reply').fill(answer);
      await page.getByRole('button', { name: 'Send' }).click();
      await log.getByText(answer).waitFor();
      // Read, the conversation stays in the list.
      await page.getByRole('button', { name: new RegExp(`^${mac}( · [^(]*)?$`) }).waitFor();
      await t.shot('chat');
      const seen = bed.portalJSON('GET', '/api/portal/chat?limit=5');
      if (!Array.isArray(seen) || !seen.some((m) => m.sender === 'operator' && m.message === answer)) {
        throw new Error('the answer did not reach the portal: ' + JSON.stringify(seen));
      }
      await t.waitFor(async () => (await bed.api('GET', '/api/admin/chat/unread')).unreadCount === 0, 'the conversation marked read', 5000);
    },
  },
  {
    name: 'a spin-wheel prize is offered on the portal, switched off and deleted',
    async run(t) {
      const { page, bed } = t;
      const name = `Free 15 minutes ${t.viewport}`;
      const onPortal = () => {
        const prizes = bed.portalJSON('GET', '/api/portal/spin/prizes');
        return Array.isArray(prizes) && prizes.some((p) => p.name === name);
      };
      await t.login();
      await t.go('/prizes');
      await page.getByTestId('wheel-switch').getByText('only while it is switched on').waitFor();
      const form = page.locator('section', { hasText: 'New prize' });
      await form.getByLabel('Name').fill(name);
      await form.getByLabel('Kind').selectOption('time');
      await form.getByLabel('Value').fill('15');
      await form.getByLabel('Weight').fill('30');
      await form.getByRole('button', { name: 'Add prize' }).click();
      const entry = page.locator('tbody tr', { hasText: name });
      await entry.getByText(/% \(weight 30\)/).waitFor();
      await t.waitFor(onPortal, 'the prize on the portal', 5000);
      await t.shot('prizes');

      await entry.getByRole('button', { name: 'Switch off' }).click();
      await entry.getByRole('button', { name: 'Switch on' }).waitFor();
      await t.waitFor(() => !onPortal(), 'the prize off the portal', 5000);
      await entry.getByRole('button', { name: 'Delete' }).click();
      await entry.waitFor({ state: 'detached' });
    },
  },
  {
    name: 'a promotion is shown on the portal in its dates, repriced, switched off and deleted',
    async run(t) {
      const { page, bed } = t;
      const name = `Weekend promo ${t.viewport}`;
      const listed = () => {
        const promos = bed.portalJSON('GET', '/api/portal/promo-rates');
        return Array.isArray(promos) ? promos.find((p) => p.name === name) : undefined;
      };
      await t.login();
      await t.go('/promotions');
      const form = page.locator('section', { hasText: 'New promotion' });
      await form.getByLabel('Name').fill(name);
      await form.getByLabel('Price (pesos)').fill('10');
      await form.getByLabel('Minutes').fill('120');
      await form.getByLabel('First day').fill(day(-1));
      await form.getByLabel('Ends on').fill(day(-1));
      await form.getByRole('button', { name: 'Add promotion' }).click();
      await form.locator('.field', { has: page.getByLabel('Ends on', { exact: true }) }).locator('.field-error')
        .filter({ hasText: 'Choose an end day after the first day.' }).waitFor();
      await form.getByLabel('Ends on').fill(day(2));
      await form.getByRole('button', { name: 'Add promotion' }).click();
      const entry = page.locator('tbody tr', { hasText: name });
      await entry.getByText('on the portal now').waitFor();
      await t.waitFor(() => listed()?.pesos === 10, 'the promotion on the portal', 5000);

      await entry.getByRole('button', { name: 'Edit' }).click();
      await page.getByLabel('Price (pesos)').fill('15');
      await page.getByRole('button', { name: 'Save promotion' }).click();
      await entry.getByText('₱15').waitFor();
      await t.waitFor(() => listed()?.pesos === 15, 'the new price on the portal', 5000);
      await t.shot('promotions');

      await entry.getByRole('button', { name: 'Switch off' }).click();
      await entry.getByText('switched off').waitFor();
      await t.waitFor(() => !listed(), 'the promotion off the portal', 5000);
      await entry.getByRole('button', { name: 'Delete' }).click();
      await entry.waitFor({ state: 'detached' });
    },
  },
  {
    name: 'a theme preset is chosen, then a custom accent is refused until it is a colour',
    async run(t) {
      const { page, bed } = t;
      await t.login();
      await t.go('/theme');
      await page.locator('section', { hasText: 'Coin screen' })
        .getByText('as plain text: markup such as HTML tags is not used').waitFor();
      await page.getByRole('button', { name: 'Ocean Breeze' }).click();
      await page.getByLabel('Title', { exact: true }).fill('Drop a coin');
      await page.getByRole('button', { name: 'Save theme' }).click();
      await page.getByText('Theme saved.', { exact: false }).waitFor();
      let theme = await bed.api('GET', '/api/admin/theme');
      if (theme.template !== 'ocean-breeze' || theme.accent !== '#0ea5e9' || theme.coinScreenTitle !== 'Drop a coin') {
        throw new Error('stored ' + JSON.stringify(theme));
      }
      const accent = page.getByLabel('Accent code');
      await accent.fill('#12345');
      await page.getByRole('button', { name: 'Save theme' }).click();
      await page.locator('.field', { has: accent }).locator('.field-error')
        .filter({ hasText: 'Write the colour as # and six digits or letters a to f' }).waitFor();
      await accent.fill('#123456');
      await page.getByRole('button', { name: 'Save theme' }).click();
      await t.waitFor(async () => {
        theme = await bed.api('GET', '/api/admin/theme');
        return theme.template === 'custom' && theme.accent === '#123456' && theme.background === '#090b0f';
      }, 'the custom theme stored', 5000);
      const preview = await page.getByLabel('Portal preview').innerHTML();
      if (!/rgb\(18, 52, 86\)|#123456/.test(preview)) throw new Error('the preview does not use the accent');
      await t.shot('theme');
      await bed.api('PUT', '/api/admin/theme', { template: 'default' });
    },
  },
];

