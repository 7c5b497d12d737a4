// The operator's password: the first-login hand-off to the setup wizard,
// the mailed reset link's page, and changing the password while signed in.

export const tests = [
  {
    name: 'a machine without a password sends the operator to the setup wizard',
    async run(t) {
      const { page } = t;
      // The answer the program gives before the wizard has run (this bed's
      // machine is set up, so the answer is played back).
      await page.route('**/api/admin/login', (route) =>
        route.fulfill({
          status: 401,
          contentType: 'application/json',
          body: JSON.stringify({ error: 'no password configured — please complete the setup wizard first', redirect: '/setup' }),
        }),
      );
      await page.goto('/admin/');
      await page.getByLabel('Password').fill('anything');
      const wizard = page.waitForRequest((r) => r.isNavigationRequest() && new URL(r.url()).pathname === '/setup', { timeout: 8000 });
      await page.getByRole('button', { name: 'Sign in' }).click();
      await wizard;
    },
  },
  {
    name: 'the mailed reset link opens the new-password form and shows the refusal',
    async run(t) {
      const { page } = t;
      await page.goto('/admin/reset-password?token=not-a-mailed-token');
      await page.getByRole('heading', { name: 'Set a new password' }).waitFor();
      // Seven characters, and four emoji (eight UTF-16 units): both short.
      for (const short of ['abcdef1', '\u{1F642}'.repeat(4)]) {
        await page.getByLabel('New password', { exact: true }).fill(short);
        await page.getByLabel('New password again').fill(short);
        await page.getByRole('button', { name: 'Change password' }).click();
        await page.getByRole('alert').filter({ hasText: 'at least 8 characters' }).first().waitFor();
      }
      await page.getByLabel('New password', { exact: true }).fill('abcdef12');
      await page.getByLabel('New password again').fill('abcdef12');
      await page.getByRole('button', { name: 'Change password' }).click();
      // No reset was requested on this machine: the program refuses the token.
      await page.getByRole('alert').filter({ hasText: 'Invalid or expired reset token' }).waitFor();
      await t.shot('reset');
    },
  },
  {
    name: 'the password is changed, used to sign in, and changed back',
    async run(t) {
      const { page } = t;
      const original = process.env.QV_E2E_ADMIN_PASSWORD;
      const next = original + '-' + t.viewport;
      const change = async (from, to) => {
        await t.go('/password');
        await page.getByLabel('Current password').fill(from);
        await page.getByLabel('New password', { exact: true }).fill(to);
        await page.getByLabel('New password again').fill(to);
        await page.getByRole('button', { name: 'Change password' }).click();
        await page.getByText('Password changed.').waitFor();
      };
      await t.login();
      await t.go('/password');
      // Too short is refused beside the field before anything is sent.
      await page.getByLabel('Current password').fill(original);
      await page.getByLabel('New password', { exact: true }).fill('short12');
      await page.getByLabel('New password again').fill('short12');
      await page.getByRole('button', { name: 'Change password' }).click();
      await page.locator('.field-error').filter({ hasText: 'The new password must be at least 8 characters long.' }).waitFor();
      await page.getByLabel('Current password').fill('wrong-current');
      await page.getByLabel('New password', { exact: true }).fill(next);
      await page.getByLabel('New password again').fill(next);
      await page.getByRole('button', { name: 'Change password' }).click();
      await page.getByRole('alert').filter({ hasText: 'Current password is incorrect' }).waitFor();

      await change(original, next);
      try {
        if (t.viewport === 'phone') await page.getByRole('button', { name: 'More' }).click();
        await page.getByRole('button', { name: 'Sign out' }).click();
        await t.login(next, false);
      } finally {
        // Whatever failed above, the next tests sign in with the original.
        await t.bed.api('POST', '/api/admin/settings/password', { current: next, new: original }, next).catch(() => {});
      }
      await t.bed.api('GET', '/api/admin/dashboard');
    },
  },
];
