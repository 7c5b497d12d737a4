// A measurement, not a check: how long the sign-in screen and, after
// signing in, the dashboard take over a 1 Mbit/s link with 100 ms of
// latency and an empty cache. Runs only when QV_E2E_MEASURE is set; prints
// the figures.

const slowLink = { offline: false, latency: 100, downloadThroughput: 125000, uploadThroughput: 125000 };

export const tests = process.env.QV_E2E_MEASURE
  ? [
      {
        name: 'first screen over a 1 Mbit/s link (measurement)',
        async run(t) {
          const { page } = t;
          const cdp = await page.context().newCDPSession(page);
          await cdp.send('Network.enable');
          await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
          await cdp.send('Network.emulateNetworkConditions', slowLink);
          const start = Date.now();
          await page.goto('/admin/', { waitUntil: 'commit' });
          await page.getByLabel('Password').waitFor();
          const signIn = Date.now() - start;
          const before = Date.now();
          await t.login(process.env.QV_E2E_ADMIN_PASSWORD, false);
          await page.locator('.chart canvas').waitFor({ timeout: 20000 });
          console.log(`    measured [${t.viewport}]: sign-in screen usable after ${signIn} ms; ` +
            `dashboard with its chart ${Date.now() - before} ms after pressing Sign in`);
        },
      },
    ]
  : [];
