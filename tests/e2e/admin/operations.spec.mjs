// The operator's maintenance in the browser: a theme background uploaded,
// served to customers and removed; a backup downloaded, checked and
// restored; a walled-garden domain reaching the firewall.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const env = process.env;

// A 1x1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
);

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { timeout: 10000, ...opts });
  if (r.error) throw new Error(`${cmd} failed: ${r.error.message}`);
  return r;
}

// A file as the program sees it, inside its own mount namespace.
function programFile(path) {
  const r = run('nsenter', ['-t', env.QV_E2E_GW_PID, '-m', '--', 'cat', path]);
  if (r.status !== 0) throw new Error(`cannot read ${path}: ${r.stderr}`);
  return r.stdout;
}

// The calls the stand-ins (reboot among them) recorded so far.
function standinCalls() {
  const environ = readFileSync(`/proc/${env.QV_E2E_GW_PID}/environ`, 'utf8').split('\0');
  const entry = environ.find((e) => e.startsWith('QV_STANDIN_LOG='));
  if (!entry) throw new Error('the program has no stand-in log');
  try {
    return readFileSync(entry.slice('QV_STANDIN_LOG='.length), 'utf8');
  } catch {
    return '';
  }
}

function section(page, title) {
  return page.locator('section').filter({ has: page.getByRole('heading', { name: title, exact: true }) });
}

export const tests = [
  {
    name: 'a theme background is uploaded, served to customers and removed',
    async run(t) {
      const { page, bed } = t;
      await bed.api('DELETE', '/api/admin/theme/delete/background');
      await t.login();
      await t.go('/theme');
      const bg = section(page, 'Background image');
      await bg.getByText('Background image: none').waitFor();

      // A file of another kind is refused with the server's sentence.
      await bg.getByLabel('Choose an image').setInputFiles({ name: 'notes.gif', mimeType: 'image/gif', buffer: PNG });
      await bg.getByRole('button', { name: 'Upload' }).click();
      await bg.getByRole('alert').filter({ hasText: 'Only jpg, png, and webp files are allowed' }).waitFor();

      await bg.getByLabel('Choose an image').setInputFiles({ name: 'Shop Front.PNG', mimeType: 'image/png', buffer: PNG });
      await bg.getByRole('button', { name: 'Upload' }).click();
      await bg.getByText('Background image: background.png').waitFor();
      const style = await page.getByLabel('Portal preview').getAttribute('style');
      if (!style.includes('/theme/background.png')) throw new Error('the preview does not show the image: ' + style);
      await t.shot('background uploaded');

      // The customer's phone gets the very bytes that were uploaded.
      const served = bed.client(['curl', '-s', '-m', '4', '-o', '-', '-w', '\n%{http_code}', `http://${bed.gwLan}:3000/theme/background.png`], 8000).out;
      if (!served.endsWith('\n200') || served.length < PNG.length) throw new Error('background not served: ' + served.slice(-40));
      const theme = await bed.api('GET', '/api/admin/theme');
      if (theme.backgroundImage !== 'background.png') throw new Error('configuration names ' + theme.backgroundImage);

      await bg.getByRole('button', { name: 'Remove' }).click();
      await bg.getByText('Background image: none').waitFor();
      const after = bed.client(['curl', '-s', '-m', '4', '-o', '/dev/null', '-w', '%{http_code}', `http://${bed.gwLan}:3000/theme/background.png`], 8000).out;
      if (after !== '404') throw new Error('removed background still answers ' + after);
    },
  },
  {
    name: 'a backup is downloaded and a restore puts its files back, restarts the machine and waits for it before the sign-in',
    timeoutMs: 90000,
    async run(t) {
      const { page, bed } = t;
      const before = await bed.api('GET', '/api/admin/settings');
      const original = String(before.portal_name);
      await t.login();
      await t.go('/system');
      await page.getByRole('heading', { name: 'System' }).waitFor();
      // Headings go down one level at a time (axe's heading-order).
      const levels = await page.locator('main h1, main h2, main h3, main h4, main h5, main h6')
        .evaluateAll((hs) => hs.map((h) => Number(h.tagName[1])));
      for (let i = 1; i < levels.length; i++) {
        if (levels[i] > levels[i - 1] + 1) throw new Error('the System screen skips a heading level: ' + levels.join(' '));
      }
      await t.shot('system');

      const [download] = await Promise.all([
        page.waitForEvent('download', { timeout: 20000 }),
        page.getByRole('button', { name: 'Download a backup' }).click(),
      ]);
      await page.getByText(/Backup saved \(\d+ KB\)\./).waitFor();
      const dir = mkdtempSync(join(tmpdir(), 'qv-restore-'));
      try {
        const archive = join(dir, 'backup.tar.gz');
        await download.saveAs(archive);
        if (!/^quelvano-backup-\d{14}\.tar\.gz$/.test(download.suggestedFilename())) {
          throw new Error('backup file named ' + download.suggestedFilename());
        }
        const list = run('tar', ['-tzf', archive]).stdout.toString().split('\n');
        for (const want of ['quelvano-backup/config/quelvano.json', 'quelvano-backup/data/quelvano.db']) {
          if (!list.includes(want)) throw new Error(`backup lacks ${want}: ${list.slice(0, 12).join(' ')}`);
        }

        run('tar', ['-xzf', archive, '-C', dir]);
        const saved = JSON.parse(readFileSync(join(dir, 'quelvano-backup/config/quelvano.json'), 'utf8'));
        if (saved.portal?.title !== original) throw new Error('backup holds the title ' + saved.portal?.title);
        // The archive to restore, less the two folders the test bed lends the
        // program from the source tree (the application and the web files).
        const toRestore = join(dir, 'restore.tar.gz');
        run('tar', ['-czf', toRestore, '-C', dir, '--exclude=quelvano-backup/admin', '--exclude=quelvano-backup/web', 'quelvano-backup']);

        // A change made after the backup.
        const changed = `Renamed ${t.viewport} shop`;
        await t.go('/settings');
        await page.getByLabel('Portal name').fill(changed);
        await page.getByRole('button', { name: 'Save settings' }).click();
        await page.getByText('Settings saved.').waitFor();
        await t.waitFor(() => JSON.parse(programFile('/opt/quelvano/config/quelvano.json')).portal.title === changed,
          'the new name in the configuration file', 5000);

        const reboots = (standinCalls().match(/reboot/g) || []).length;
        await t.go('/system');
        const restore = section(page, 'Backup and restore');
        // Without a file the operator is told so and nothing is sent.
        await restore.getByRole('button', { name: 'Restore backup' }).click();
        await restore.getByRole('alert').filter({ hasText: 'Choose a backup file first.' }).waitFor();

        // The bed's reboot is a stand-in: the machine going away and coming
        // back is played by its health check, which fails until told.
        let away = false;
        let askedWhileAway = 0;
        await page.route('**/api/health', (route) => {
          if (!away) return route.continue();
          askedWhileAway++;
          return route.abort('connectionrefused');
        });
        await restore.getByLabel('Backup file to restore').setInputFiles(toRestore);
        away = true;
        await restore.getByRole('button', { name: 'Restore backup' }).click();
        // Only the waiting screen is left: nothing can be changed on a
        // machine about to restart.
        const waiting = page.getByTestId('restarting');
        await waiting.getByRole('heading', { name: 'The machine is restarting' }).waitFor({ timeout: 15000 });
        const done = await waiting.getByText(/Restored \d+ files\. The machine restarts to use them\./).textContent();
        if (Number(/Restored (\d+)/.exec(done)[1]) < 2) throw new Error('restore reported ' + done);
        if (await page.locator('.shell, nav, .nav').count()) throw new Error('the screens stay usable while the machine restarts');
        await t.shot('restarting');
        const onDisk = JSON.parse(programFile('/opt/quelvano/config/quelvano.json'));
        if (onDisk.portal.title !== original) throw new Error('restore left the title ' + onDisk.portal.title);
        // The database is not written under the running program: it waits, staged, for the next start.
        programFile('/opt/quelvano/data/quelvano.db.restore');
        await t.waitFor(() => (standinCalls().match(/reboot/g) || []).length > reboots, 'the reboot after the restore', 5000);
        // Still away: the screen keeps waiting; back: the sign-in.
        await t.waitFor(() => askedWhileAway >= 2, 'the waiting screen asking the machine', 10000);
        if (!(await waiting.isVisible())) throw new Error('the waiting screen left while the machine was away');
        away = false;
        await page.getByRole('button', { name: 'Sign in' }).waitFor({ timeout: 10000 });
        await page.unroute('**/api/health');
        await t.login(undefined, false);
        await t.go('/system');

        // An archive that is not gzip is refused with the server's sentence.
        const junk = join(dir, 'junk.tar.gz');
        writeFileSync(junk, 'not an archive');
        await restore.getByLabel('Backup file to restore').setInputFiles(junk);
        await restore.getByRole('button', { name: 'Restore backup' }).click();
        await restore.getByRole('alert').filter({ hasText: /invalid gzip archive/i }).waitFor();
      } finally {
        rmSync(dir, { recursive: true, force: true });
        // The running program still holds the changed name in memory.
        await bed.api('PUT', '/api/admin/settings', { portal_name: original }).catch(() => {});
      }
    },
  },
  {
    name: 'a walled-garden domain is listed with its address and reaches the firewall set',
    async run(t) {
      const { page, bed } = t;
      const domain = bed.wanHost; // an address literal resolves to itself
      for (const e of await bed.api('GET', '/api/admin/walled-garden')) {
        if (e.domain === domain) await bed.api('DELETE', `/api/admin/walled-garden/${e.id}`);
      }
      const inSet = () => run('nsenter', ['-t', env.QV_E2E_GW_PID, '-n', '--', 'nft', 'list', 'set', 'inet', 'quelvano', 'walled_garden'])
        .stdout.toString().includes(domain);
      await t.login();
      await t.go('/walled-garden');
      await page.getByLabel('Domain').fill(domain);
      await page.getByRole('button', { name: 'Add' }).click();
      const entry = page.locator('tbody tr', { hasText: domain });
      await entry.waitFor();
      await t.waitFor(inSet, 'the address in the walled-garden set', 5000);
      // The same domain again is refused with the server's sentence (409).
      await page.getByLabel('Domain').fill(domain);
      await page.getByRole('button', { name: 'Add' }).click();
      await page.getByRole('alert').filter({ hasText: 'already on the list' }).waitFor();
      await t.shot('walled garden');
      await entry.getByRole('button', { name: 'Remove' }).click();
      await entry.waitFor({ state: 'detached' });
      await t.waitFor(() => !inSet(), 'the address to leave the set', 5000);
    },
  },
  {
    name: 'the system log is read with the chosen length, and update failures are explained',
    async run(t) {
      const { page } = t;
      await t.login();
      await t.go('/logs');
      await page.locator('pre.logs').waitFor();
      await page.getByLabel('Show').selectOption('300');
      await t.waitFor(() => /logread.*-l.*300/.test(standinCalls()), 'logread asked for 300 lines', 5000);

      await t.go('/updates');
      // The update service is out of reach on the test bed: the reason is
      // shown (once: the check waits out the connection time-out).
      if (t.viewport === 'desktop') {
        await page.getByRole('button', { name: 'Check for updates' }).click();
        await page.locator('.notice-error').filter({ hasText: /manifest/ }).waitFor({ timeout: 20000 });
      }
      // No earlier version is kept on a fresh machine.
      await page.getByRole('button', { name: 'Roll back' }).click();
      await page.getByRole('alert').filter({ hasText: 'No previous version to rollback to' }).waitFor();
      await t.shot('updates');
    },
  },
  {
    name: 'free time switched on in the settings is granted to a customer, and refused once off',
    async run(t) {
      const { page, bed } = t;
      await bed.endClientSession();
      await t.login();
      await t.go('/settings');
      await page.getByRole('switch', { name: 'Offer free minutes once a day' }).check({ force: true });
      await page.getByLabel('Free minutes', { exact: true }).fill('7');
      await page.getByRole('button', { name: 'Save settings' }).click();
      await page.getByText('Settings saved.').waitFor();
      // Once a day per device: the first run's claim is granted, a later one
      // is told it was used, and either way the feature is on.
      const claim = bed.portalJSON('POST', '/api/portal/free-time');
      if (!(claim.success === true && claim.durationMins === 7) && claim.error !== 'free time already claimed today') {
        throw new Error('free time claim answered ' + JSON.stringify(claim));
      }
      await bed.endClientSession();

      await page.getByRole('switch', { name: 'Offer free minutes once a day' }).uncheck({ force: true });
      await page.getByRole('button', { name: 'Save settings' }).click();
      await page.getByText('Settings saved.').waitFor();
      const refused = bed.portalJSON('POST', '/api/portal/free-time');
      if (refused.error !== 'free time is not enabled') throw new Error('with free time off the claim answered ' + JSON.stringify(refused));
    },
  },
];


