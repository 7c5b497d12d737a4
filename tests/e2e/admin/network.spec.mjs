// Network administration in the browser: the DMZ and game-port priority as
// nftables rules in the gateway, PPPoE subscriber accounts, and schedules.
import { spawnSync } from 'node:child_process';

const env = process.env;

// The gateway's firewall as nft prints it (in the program's network namespace).
function ruleset() {
  const r = spawnSync('nsenter', ['-t', env.QV_E2E_GW_PID, '-n', '--', 'nft', 'list', 'table', 'inet', 'quelvano'], { timeout: 10000 });
  if (r.error || r.status !== 0) throw new Error('nft failed: ' + (r.error?.message || r.stderr));
  return r.stdout.toString();
}

function section(page, title) {
  return page.locator('section').filter({ has: page.getByRole('heading', { name: title, exact: true }) });
}

export const tests = [
  {
    name: 'the DMZ host and game-port priority become firewall rules and go again',
    async run(t) {
      const { page } = t;
      const host = t.viewport === 'phone' ? '10.0.0.50' : '10.0.0.51';
      await t.login();
      await t.go('/port-priority');
      const dmz = section(page, 'DMZ host');
      await dmz.getByLabel('Device address').fill(host);
      await dmz.getByRole('button', { name: /Turn on DMZ|Change host/ }).click();
      await dmz.getByText(`DMZ is on, forwarding to ${host}.`).waitFor();
      await t.waitFor(() => ruleset().includes(host), 'the DMZ rules for the host', 5000);
      await dmz.getByRole('button', { name: 'Turn off' }).click();
      await dmz.getByText('DMZ is off.').waitFor();
      await t.waitFor(() => !ruleset().includes(host), 'the DMZ rules to go', 5000);

      const pp = section(page, 'Game port priority');
      await pp.getByLabel('Add ports').fill('5000-5100');
      await pp.getByRole('button', { name: 'Add', exact: true }).click();
      // A rule without its protocol is refused beside the field, never listed.
      await pp.locator('.field-error').filter({ hasText: 'like 27015/tcp or 5000-5500/udp' }).waitFor();
      if (await pp.getByRole('button', { name: 'Remove 5000-5100' }).count()) throw new Error('a bad port rule was listed');
      await pp.getByLabel('Add ports').fill('27015/tcp');
      await pp.getByRole('button', { name: 'Add', exact: true }).click();
      await pp.getByRole('switch', { name: 'Prioritise game traffic' }).check({ force: true });
      await pp.getByRole('button', { name: 'Save port priority' }).click();
      await pp.getByText('Port priority saved.').waitFor();
      await t.waitFor(() => /game_priority[\s\S]*27015/.test(ruleset()), 'the game-priority rule for 27015/tcp', 5000);
      await t.shot('port priority');
      await pp.getByRole('switch', { name: 'Prioritise game traffic' }).uncheck({ force: true });
      await pp.getByRole('button', { name: 'Save port priority' }).click();
      await t.waitFor(() => !ruleset().includes('game_priority'), 'the game-priority chain to go', 5000);
    },
  },
  {
    name: 'a PPPoE subscriber is added with its paid-until time, switched off and deleted',
    async run(t) {
      const { page, bed } = t;
      const user = `e2e-${t.viewport}`;
      await t.login();
      await t.go('/pppoe');
      const form = section(page, 'New subscriber');
      await form.getByLabel('User name').fill(user);
      await form.getByLabel('Password').fill("it's-secret");
      await form.getByLabel('Plan').fill('10 Mbps monthly');
      await form.getByLabel('Download limit (kbit/s)').fill('10240');
      await form.getByLabel('Paid until').fill('2030-01-31T23:59');
      await form.getByRole('button', { name: 'Add subscriber' }).click();
      await form.locator('.field', { has: page.getByLabel('Password', { exact: true }) }).locator('.field-error')
        .filter({ hasText: 'Quotes, backslashes and line breaks cannot be used here.' }).waitFor();
      await form.getByLabel('Password').fill('secret-42');
      await form.getByRole('button', { name: 'Add subscriber' }).click();

      const entry = page.locator('tbody tr', { hasText: user });
      await entry.filter({ hasText: '10 Mbps monthly' }).waitFor();
      const stored = (await bed.api('GET', '/api/admin/subscribers')).find((s) => s.username === user);
      const local = await page.evaluate(() => new Date('2030-01-31T23:59').getTime());
      if (new Date(stored.expiresAt).getTime() !== local || stored.speedDownKbps !== 10240) {
        throw new Error('stored ' + JSON.stringify(stored));
      }
      await t.shot('subscribers');
      await entry.getByRole('button', { name: 'Switch off' }).click();
      await entry.filter({ hasText: 'off' }).getByRole('button', { name: 'Switch on' }).waitFor();
      await entry.getByRole('button', { name: 'Delete' }).click();
      await entry.waitFor({ state: 'detached' });
    },
  },
  {
    name: 'a weekly backup schedule is added as a cron expression and deleted',
    async run(t) {
      const { page, bed } = t;
      await t.login();
      await t.go('/updates');
      const s = section(page, 'Schedules');
      await s.getByLabel('Action').selectOption('backup');
      await s.getByLabel('Time').fill('03:30');
      await s.getByLabel('Days').selectOption('0');
      await s.getByRole('button', { name: 'Add schedule' }).click();
      const entry = s.locator('tbody tr', { hasText: 'Every Sunday at 03:30' });
      await entry.waitFor();
      const rows = await bed.api('GET', '/api/admin/schedules');
      if (!rows.some((r) => r.action === 'backup' && r.cronExpr === '30 3 * * 0')) throw new Error('stored ' + JSON.stringify(rows));
      await entry.getByRole('button', { name: 'Delete' }).click();
      await entry.waitFor({ state: 'detached' });
    },
  },
  {
    name: 'the network form shows the live status and refuses a bad VLAN without applying',
    async run(t) {
      const { page, bed } = t;
      const before = await bed.api('GET', '/api/admin/network');
      await t.login();
      await t.go('/network');
      const status = section(page, 'Status');
      await status.getByText(`${before.status.lan.interface} ${before.status.lan.ip}`).waitFor();
      await page.getByLabel('Machine address').inputValue().then((v) => {
        if (v !== before.config.lan.ip) throw new Error('LAN address field holds ' + v);
      });
      await page.getByLabel('Connection type').selectOption('dhcp');
      await page.getByLabel('VLAN').fill('4095');
      await page.getByRole('button', { name: 'Save and apply' }).click();
      // Refused beside the field, before anything is sent.
      await page.getByRole('alert').filter({ hasText: 'Enter a VLAN from 0 (none) to 4094.' }).waitFor();
      const after = await bed.api('GET', '/api/admin/network');
      if (JSON.stringify(after.config) !== JSON.stringify(before.config)) throw new Error('the refused form changed the configuration');
      await t.shot('network');
    },
  },
  {
    name: 'a client count that failed reads "Could not be counted" with its reason folded, never 0',
    async run(t) {
      const { page, bed } = t;
      const real = await bed.api('GET', '/api/admin/network');
      const why = 'The connected clients could not be counted (read dhcp leases: open /tmp/dhcp.leases: No such file or directory).';
      const failed = { ...real, status: { ...real.status, clientCount: 0, clientCountError: why } };
      await t.login();
      await page.route('**/api/admin/network', (route) =>
        route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(failed) }));
      try {
        await t.go('/network');
        const status = section(page, 'Status');
        const row = status.locator('.kv', { hasText: 'Connected clients' });
        await row.getByText('Could not be counted').waitFor();
        if (/\b0\b/.test(await row.innerText())) throw new Error('the failed count reads ' + (await row.innerText()));
        const details = status.locator('details.technical');
        if (!(await details.getByText(why).isHidden())) throw new Error('the reason is not folded');
        await details.locator('summary').click();
        await details.getByText(why).waitFor();
        await t.shot('network count failed');
      } finally {
        await page.unroute('**/api/admin/network');
      }
    },
  },
];
