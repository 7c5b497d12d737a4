// Every form of the operator's screens refuses a bad value on the phone:
// the note beside the field says why, the save button says some fields need
// a change, and no request leaves the browser.

const START = '2027-03-01';
const END = '2027-03-08';

// screen, the values typed (label -> text; the last is the bad one, unless
// `bad` names another), the button pressed, the note expected beside `bad`.
const CASES = [
  { screen: '/promotions', fill: { Name: 'Promo', Minutes: '60', 'First day': START, 'Ends on': END, 'Price (pesos)': '-5' },
    button: 'Add promotion', note: 'Enter a price above ₱0, in pesos and centavos.' },
  { screen: '/promotions', fill: { Name: 'Promo', 'Price (pesos)': '10', 'First day': START, 'Ends on': END, Minutes: '2.5' },
    button: 'Add promotion', note: 'Enter whole minutes, 1 or more.' },
  { screen: '/promotions', fill: { 'Price (pesos)': '10', Minutes: '60', 'First day': START, 'Ends on': END, Name: '' },
    button: 'Add promotion', note: 'Give the promotion a name.' },
  { screen: '/promotions', fill: { Name: 'Promo', 'Price (pesos)': '10', Minutes: '60', 'First day': END, 'Ends on': START },
    button: 'Add promotion', note: 'Choose an end day after the first day.' },
  { screen: '/prizes', fill: { Name: 'Prize', Value: '5', Weight: '0' }, button: 'Add prize', note: 'Enter a whole number, 1 or more.' },
  { screen: '/prizes', fill: { Weight: '10', Value: '5', Name: '' }, button: 'Add prize', note: 'Give the prize a name.' },
  { screen: '/prizes', fill: { Name: 'Prize', Weight: '10', Value: '-3' }, button: 'Add prize', note: 'Enter a whole number, 0 or more.' },
  { screen: '/port-priority', fill: { 'Add ports': '70000/tcp' }, button: 'Add',
    note: 'Write a port or range and the protocol, like 27015/tcp or 5000-5500/udp (ports 1 to 65535).' },
  { screen: '/port-priority', fill: { 'Add ports': '5500-5000/udp' }, button: 'Add',
    note: 'Write a port or range and the protocol, like 27015/tcp or 5000-5500/udp (ports 1 to 65535).' },
  { screen: '/port-priority', fill: { 'Device address': '192.168.1.300' }, button: /^(Turn on DMZ|Change host)$/,
    note: 'Enter an address like 10.0.1.2 (four numbers from 0 to 255).' },
  { screen: '/theme', fill: { 'Accent code': '#12345' }, button: 'Save theme',
    note: 'Write the colour as # and six digits or letters a to f, like #22c55e.' },
  { screen: '/pppoe', fill: { 'Pool start': '10.0.1' }, button: 'Save server settings',
    note: 'Enter an address like 10.0.1.2 (four numbers from 0 to 255).' },
  { screen: '/pppoe', fill: { 'User name': 'ann', Password: 'pw', 'Paid until': '2027-01-01T10:00', VLAN: '5000' },
    button: 'Add subscriber', note: 'Enter a VLAN from 0 to 4094.' },
  { screen: '/pppoe', fill: { Password: 'pw', 'Paid until': '2027-01-01T10:00', 'User name': 'o"brien' },
    button: 'Add subscriber', note: 'Quotes, backslashes and line breaks cannot be used here.' },
  { screen: '/pppoe', fill: { 'User name': 'ann', Password: 'pw', 'Paid until': '2027-01-01T10:00', 'Download limit (kbit/s)': '-1' },
    button: 'Add subscriber', note: 'Enter whole kbit/s, 0 or more.' },
  { screen: '/pppoe', fill: { 'User name': 'ann', Password: 'pw', 'Paid until': '' },
    button: 'Add subscriber', note: 'Choose the day and time the account is paid until.' },
  { screen: '/updates', fill: { 'Or a cron expression': '0 25 * * *' }, button: 'Add schedule',
    note: 'The hour field must be *, or numbers from 0 to 23.' },
  { screen: '/updates', fill: { 'Or a cron expression': '0 3 * *' }, button: 'Add schedule',
    note: 'Write five fields: minute hour day month weekday, like 0 3 * * *.' },
];

export const tests = [
  {
    name: 'each form refuses a bad value beside the field and sends nothing',
    timeoutMs: 120000,
    async run(t) {
      if (t.viewport !== 'phone') return;
      const { page } = t;
      const sent = [];
      page.on('request', (r) => {
        if (r.method() !== 'GET' && new URL(r.url()).pathname.startsWith('/api/')) sent.push(`${r.method()} ${new URL(r.url()).pathname}`);
      });
      await t.login();
      for (const c of CASES) {
        const labels = Object.keys(c.fill);
        const bad = c.bad || labels[labels.length - 1];
        const where = `${c.screen} ${bad}=${JSON.stringify(c.fill[bad])}`;
        await t.go(c.screen);
        await page.reload();
        for (const label of labels) {
          const input = page.getByLabel(label, { exact: true });
          await input.waitFor();
          await input.fill(c.fill[label]);
        }
        const before = sent.length;
        await page.getByRole('button', { name: c.button, exact: typeof c.button === 'string' }).click();
        const field = page.locator('.field', { has: page.getByLabel(bad, { exact: true }) });
        try {
          await field.locator('.field-error').getByText(c.note, { exact: true }).waitFor({ timeout: 5000 });
        } catch (e) {
          const shown = await field.locator('.field-error').allTextContents();
          throw new Error(`${where}: expected "${c.note}" beside the field, saw ${JSON.stringify(shown)}`);
        }
        // Nothing is in flight: a request would have left with the click.
        await page.waitForTimeout(200);
        if (sent.length !== before) throw new Error(`${where}: sent ${sent.slice(before).join(', ')}`);
      }
      await t.shot('form refused');
    },
  },
  {
    name: 'good addresses and cron lines pass the same checks and are sent',
    async run(t) {
      if (t.viewport !== 'phone') return;
      const { page, bed } = t;
      await t.login();
      // The PPPoE settings as sent (the answer is given here, so the
      // machine's own pool stays as it is).
      await t.go('/pppoe');
      let body = null;
      await page.route('**/api/admin/pppoe/config', (route) => {
        body = route.request().postDataJSON();
        return route.fulfill({ status: 200, contentType: 'application/json', body: '{"status":"ok"}' });
      });
      await page.getByLabel('Pool start', { exact: true }).fill('10.0.1.20');
      await page.getByLabel('Pool end', { exact: true }).fill('10.0.1.200');
      await page.getByRole('button', { name: 'Save server settings' }).click();
      await page.getByText('Server settings saved.').waitFor();
      await page.unroute('**/api/admin/pppoe/config');
      if (!body || body.ipPoolStart !== '10.0.1.20' || body.ipPoolEnd !== '10.0.1.200' || body.localIP !== '')
        throw new Error('sent ' + JSON.stringify(body));

      await t.go('/updates');
      await page.getByLabel('Or a cron expression', { exact: true }).fill('15 4 * * 1-5');
      await page.getByRole('button', { name: 'Add schedule' }).click();
      let made = null;
      await t.waitFor(async () => {
        made = (await bed.api('GET', '/api/admin/schedules')).find((r) => r.cronExpr === '15 4 * * 1-5');
        return made;
      }, 'the schedule to be stored', 5000);
      await bed.api('DELETE', `/api/admin/schedules/${made.id}`);
    },
  },
];
