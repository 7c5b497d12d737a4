// The portal's extras from the operator's side: a customer's chat message
// arriving live and the answer reaching the customer, and a spin-wheel prize
// offered on the portal, switched off and deleted.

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
];
