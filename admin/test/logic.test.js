// The application's own logic: display formats, the daily series of the
// charts, the form bodies, the batch look-up and the hash routes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { clientCountText, codeGroups, coinSource, dayAxisLabels, diskText, formatBytes, formatDuration, formatPesos, parseTime, pesoAxis, slotName } from '../src/lib/format.js';
import { fillDays, localDate } from '../src/lib/dates.js';
import { cronProblem, domainOf, fetchAllPages, fetchBatch, ipv4Problem, matchesFilter, passwordProblem, portSpecProblem, rateBody, voucherBatchBody } from '../src/lib/forms.js';
import { matchScreen, parseHash } from '../src/lib/router.js';
import { contrastRatio, previewButton } from '../src/lib/contrast.js';

test('durations, bytes and pesos read the way an operator expects', () => {
  const cases = [
    [formatDuration(0), '0s'],
    [formatDuration(-5), '0s'],
    [formatDuration(59), '59s'],
    [formatDuration(90), '1m 30s'],
    [formatDuration(3600), '1h'],
    [formatDuration(5430), '1h 30m'],
    [formatDuration(93784), '1d 2h'],
    [formatBytes(0), '0 B'],
    [formatBytes(1023), '1023 B'],
    [formatBytes(1536), '1.50 KB'],
    [formatBytes(5 * 1024 ** 3), '5.00 GB'],
    [formatBytes(2 ** 53), '8192 TB'],
    [formatPesos(5), '₱5'],
    [formatPesos(1234.5), '₱1,234.50'],
    [formatPesos(-3), '-₱3'],
    [formatPesos('abc'), '₱0'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test('times come as unix seconds, milliseconds, RFC 3339 or SQLite text', () => {
  const ms = Date.UTC(2026, 11, 16, 5, 30, 0);
  assert.equal(parseTime(ms / 1000).getTime(), ms);
  assert.equal(parseTime(ms).getTime(), ms);
  assert.equal(parseTime('2026-12-16T05:30:00Z').getTime(), ms);
  assert.equal(parseTime('2026-12-16T13:30:00+08:00').getTime(), ms);
  assert.equal(parseTime('2026-12-16 05:30:00Z').getTime(), ms);
  assert.equal(parseTime(''), null);
  assert.equal(parseTime('not a time'), null);
});

test('the daily series has every date, with 0 for days without sales', () => {
  const rows = [
    { date: '2026-02-27', totalIncome: 10 },
    { date: '2026-03-01', totalIncome: 7.5 },
    { date: '2026-03-02', totalIncome: 0 },
  ];
  assert.deepEqual(fillDays(rows, '2026-02-26', '2026-03-02', (r) => r.totalIncome), [
    { date: '2026-02-26', value: 0 },
    { date: '2026-02-27', value: 10 },
    { date: '2026-02-28', value: 0 },
    { date: '2026-03-01', value: 7.5 },
    { date: '2026-03-02', value: 0 },
  ]);
  // A row dated after the end (a clock set back) is not drawn.
  assert.equal(fillDays([{ date: '2026-03-09', totalIncome: 1 }], '2026-03-01', '2026-03-08', (r) => r.totalIncome).length, 8);
  assert.deepEqual(fillDays(null, '2026-01-01', '2025-12-31', (r) => r), []);
});

test('local dates step back over month and year ends', () => {
  assert.equal(localDate(new Date(2026, 0, 3), 7), '2025-12-27');
  assert.equal(localDate(new Date(2024, 2, 1), 1), '2024-02-29');
  assert.equal(localDate(new Date(2026, 11, 16, 23, 59)), '2026-12-16');
});

test('rate forms send numbers, null for empty limits, and refuse text', () => {
  assert.deepEqual(
    rateBody({ rateType: 'data', amountPesos: '20', durationMins: '', dataLimitMb: '500.7', speedLimitKbps: '', promoLabel: '', sortOrder: '' }),
    { rateType: 'data', amountPesos: 20, durationMins: 0, dataLimitMb: 500, speedLimitKbps: null, promoLabel: '', sortOrder: 0 },
  );
  assert.equal(rateBody({ amountPesos: '2.5', durationMins: '15.9' }).durationMins, 15);
  assert.equal(rateBody({ amountPesos: '5', durationMins: '10' }).rateType, 'time');
  assert.throws(() => rateBody({ amountPesos: 'five', durationMins: '10' }), /must be numbers/);
});

test('voucher batches send whole numbers and stay within 1 to 500', () => {
  assert.deepEqual(voucherBatchBody({ count: '3', durationMins: '60', pricePesos: '', dataLimitMb: '', speedLimitKbps: '512' }), {
    count: 3, durationMins: 60, pricePesos: 0, dataLimitMb: null, speedLimitKbps: 512,
  });
  assert.throws(() => voucherBatchBody({ count: '0', durationMins: '60' }), /between 1 and 500/);
  assert.throws(() => voucherBatchBody({ count: '501', durationMins: '60' }), /between 1 and 500/);
  assert.throws(() => voucherBatchBody({ count: '2', durationMins: 'x' }), /numbers only/);
});

test('a whole batch is fetched page by page and no further', async () => {
  const batch = Array.from({ length: 250 }, (_, i) => ({ id: i + 1 }));
  const asked = [];
  const get = async (path) => {
    asked.push(path);
    const page = Number(new URL(path, 'http://x').searchParams.get('page'));
    return { vouchers: batch.slice((page - 1) * 100, page * 100), total: batch.length };
  };
  const got = await fetchBatch('b-1', get);
  assert.equal(got.length, 250);
  assert.equal(asked.length, 3);
  assert.match(asked[0], /batch_id=b-1&page=1&limit=100$/);
  // Exactly a page's worth: stops once the total is reached.
  const hundred = batch.slice(0, 100);
  const calls = [];
  await fetchBatch('b-2', async (p) => (calls.push(p), { vouchers: hundred, total: 100 }));
  assert.equal(calls.length, 1);
});

test('hash routes name a screen, with queries and sub-paths falling back', () => {
  const screens = [{ path: '/dashboard' }, { path: '/vouchers' }, { path: '/rental' }, { path: '/rental/tablets' }];
  const r = parseHash('#/vouchers/?batch=abc');
  assert.equal(r.path, '/vouchers');
  assert.equal(r.query.get('batch'), 'abc');
  assert.equal(parseHash('').path, '/');
  assert.equal(parseHash('#dashboard').path, '/dashboard');
  assert.equal(matchScreen(screens, '/vouchers').path, '/vouchers');
  assert.equal(matchScreen(screens, '/rental/tablets/4').path, '/rental/tablets');
  assert.equal(matchScreen(screens, '/vouchersX'), null);
  assert.equal(matchScreen(screens, '/'), null);
});

test('a filter box matches MAC addresses with or without separators, IPs and codes, every word', () => {
  const row = ['AA:BB:CC:DD:EE:01', '10.0.0.57', 'Juan-phone', 'QXRV-ABCD-EFGH'];
  const cases = [
    ['', true],
    ['   ', true],
    ['ee:01', true],
    ['ee01', true],
    ['aa-bb-cc', true],
    ['10.0.0.57', true],
    ['10.0.0.5', true],
    ['10.0.0.58', false],
    ['juan', true],
    ['abcd-efgh', true],
    ['juan 10.0.0', true],
    ['juan 10.9', false],
  ];
  for (const [q, want] of cases) assert.equal(matchesFilter(row, q), want, q);
  assert.equal(matchesFilter([null, undefined, ''], 'x'), false);
});

test('every page of a paged list is fetched, and no more than it holds', async () => {
  const total = 230;
  const asked = [];
  const get = async (p) => {
    asked.push(p);
    const page = Number(new URL(p, 'http://x').searchParams.get('page'));
    const n = Math.max(0, Math.min(100, total - (page - 1) * 100));
    return { clients: Array.from({ length: n }, (_, i) => ({ mac: String((page - 1) * 100 + i) })), total };
  };
  const rows = await fetchAllPages('/api/admin/clients', 'clients', get);
  assert.equal(rows.length, 230);
  assert.deepEqual(asked, ['/api/admin/clients?page=1&limit=100', '/api/admin/clients?page=2&limit=100', '/api/admin/clients?page=3&limit=100']);
  assert.equal((await fetchAllPages('/api/admin/clients', 'clients', get, 150)).length, 200);
});

test('the disk line and slot numbers read as the operator knows them', () => {
  assert.equal(diskText('/dev/root        7.2G  3.1G  3.8G  45% /'), '3.1G used of 7.2G (45%), 3.8G free');
  assert.equal(diskText(''), '');
  assert.equal(diskText('odd output'), 'odd output');
  assert.equal(slotName(0), 'Main coin slot');
  assert.equal(slotName('0'), 'Main coin slot');
  assert.equal(slotName(2), 'Coin slot 2');
});

test('a new password needs 8 characters, counted as characters', () => {
  const refusal = 'The new password must be at least 8 characters long.';
  const cases = [
    ['', refusal],
    ['abcdef1', refusal],
    ['abcdef12', ''],
    ['\u{1F642}'.repeat(4), refusal], // 8 UTF-16 units, 4 characters
    ['\u{1F642}'.repeat(8), ''],
    ['ñandú-ok', ''],
    ['ñandú', refusal],
  ];
  for (const [pw, want] of cases) assert.equal(passwordProblem(pw), want, JSON.stringify(pw));
});

test('a client count that failed says so instead of 0', () => {
  const why = 'The connected clients could not be counted (read dhcp leases: open /tmp/dhcp.leases: No such file or directory).';
  const cases = [
    [{ clientCount: 3 }, { text: '3', detail: '' }],
    [{ clientCount: 0 }, { text: '0', detail: '' }],
    [{ clientCount: 0, clientCountError: why }, { text: 'Could not be counted', detail: why }],
    [{ clientCount: -1 }, { text: 'Could not be counted', detail: '' }],
    [{}, { text: 'Could not be counted', detail: '' }],
    [null, { text: 'Could not be counted', detail: '' }],
  ];
  for (const [status, want] of cases) assert.deepEqual(clientCountText(status), want, JSON.stringify(status));
});

test('a pairing code reads aloud in groups of four, and unclaimed coins name their source', () => {
  const code = '0123456789abcdef'.repeat(4);
  const lines = codeGroups(code);
  assert.equal(lines.length, 4);
  assert.equal(lines[0], '0123 4567 89ab cdef');
  assert.equal(lines.join('').replace(/ /g, ''), code);
  assert.deepEqual(codeGroups('abcdef'), ['abcd ef']);
  assert.deepEqual(codeGroups(''), []);
  assert.equal(coinSource({ board: 'esp-1' }), 'Network coin acceptor esp-1');
  assert.equal(coinSource({ source: 'slot:0' }), 'Main coin slot');
  assert.equal(coinSource({ source: 'slot:3' }), 'Coin slot 3');
  assert.equal(coinSource({}), 'Coin slot');
});

test('typed port rules, addresses and cron lines are judged as the machine reads them', () => {
  const good = [
    [portSpecProblem, ['27015/tcp', '5000-5500/udp', '1/tcp', '65535/udp', '0080/tcp', '7-7/udp']],
    [ipv4Problem, ['10.0.1.2', '0.0.0.0', '255.255.255.255', ' 192.168.1.50 ']],
    [cronProblem, ['0 3 * * *', '*/15 * * * *', '0 2 1,15 * 0-6', '30 4 * 1-12/2 7', '5/10 0 31 12 *']],
  ];
  const bad = [
    [portSpecProblem, ['', '27015', '27015/icmp', '0/tcp', '65536/tcp', '5500-5000/udp', '1-2-3/tcp', 'a/tcp', '27015/TCP']],
    [ipv4Problem, ['', '10.0.1', '10.0.1.256', '1.2.3.4.5', '10.0.1.a', '::1']],
    [cronProblem, ['', '0 3 * *', '0 3 * * * *', '60 * * * *', '0 24 * * *', '0 0 0 * *', '0 0 * 13 *', '0 0 * * 8',
      '*/0 * * * *', '5-1 * * * *', '1/2/3 * * * *', 'x * * * *', '0,,5 * * * *']],
  ];
  for (const [check, texts] of good) for (const s of texts) assert.equal(check(s), '', `${check.name}(${JSON.stringify(s)})`);
  for (const [check, texts] of bad) for (const s of texts) assert.notEqual(check(s), '', `${check.name}(${JSON.stringify(s)})`);
  assert.equal(cronProblem('0 25 * * *'), 'The hour field must be *, or numbers from 0 to 23.');
});

test('the sales chart has a grid line at or above its highest bar, on round steps', () => {
  for (const max of [0, 0.5, 1, 3, 7, 10, 99, 100, 101, 115, 1234, 98765]) {
    const { top, splits } = pesoAxis(max);
    assert.ok(top >= max, `top ${top} under ${max}`);
    assert.equal(splits[0], 0);
    assert.equal(splits[splits.length - 1], top, `the last grid line of ${max} is the top`);
    assert.ok(splits.length >= 2 && splits.length <= 6, `${max}: ${splits}`);
    const step = splits[1];
    assert.ok([1, 2, 5].includes(step / 10 ** Math.floor(Math.log10(step))), `${max}: step ${step}`);
  }
  assert.deepEqual(pesoAxis(115), { top: 150, splits: [0, 50, 100, 150] });
  assert.deepEqual(pesoAxis(100), { top: 100, splits: [0, 50, 100] });
});

test('a pasted link gives its site name; a domain stays as typed; other text gives none', () => {
  const cases = [
    ['example.com', 'example.com'],
    ['  Sub.Example.com ', 'Sub.Example.com'],
    ['https://www.example.com/page', 'www.example.com'],
    ['http://shop.example.ph:8080/a?b=c#d', 'shop.example.ph'],
    ['www.example.com/page?x=1', 'www.example.com'],
    ['HTTPS://WWW.EXAMPLE.COM', 'www.example.com'],
    ['https://user:pw@example.org/', 'example.org'],
    ['198.51.100.7', '198.51.100.7'],
    ['https://198.51.100.7/x', '198.51.100.7'],
    ['', ''],
    ['not a domain', ''],
    ['ftp://example.com/file', ''],
    ['https://', ''],
    ['-bad-.com', ''],
    ['javascript:alert(1)', ''],
  ];
  for (const [text, want] of cases) assert.equal(domainOf(text), want, JSON.stringify(text));
});

test("the theme preview's coin button reads as the portal's does", () => {
  const cases = [
    // accent, what the preview shows
    ['#1d4ed8', { background: '#1d4ed8', color: '#ffffff' }], // white reads as it is
    ['#2563eb', null], // darkened a little for white text
    ['#22c55e', null], // a light green: darker, or black text
    ['#facc15', { background: '#facc15', color: '#000000' }], // yellow: black text
    ['#ffffff', null], // white accent: darkened until white reads
    ['bad', { background: 'bad', color: '#ffffff' }],
  ];
  for (const [accent, want] of cases) {
    const got = previewButton(accent);
    if (want) assert.deepEqual(got, want, accent);
    if (accent !== 'bad') assert.ok(contrastRatio(got.color, got.background) >= 4.5, `${accent}: ${JSON.stringify(got)}`);
  }
  assert.equal(Math.round(contrastRatio('#000000', '#ffffff')), 21);
});

// The day labels under a chart's bars never run into each other: on a
// 360 px phone the plot is about 260 px wide, so 8 days each get a label
// and a month's bars get every few; the newest bar always has one, and the
// first label shown and each new month carry the month.
test('chart day labels fit beside each other at a phone width', () => {
  const days = (from, n) => Array.from({ length: n }, (_, i) => {
    const d = new Date(Date.UTC(2026, from[0] - 1, from[1] + i));
    return d.toISOString().slice(0, 10);
  });
  const week = days([11, 28], 8);
  assert.deepEqual(dayAxisLabels(week, 260 / 8), ['11/28', '29', '30', '12/1', '2', '3', '4', '5']);
  for (const [dates, plotPx] of [[week, 260], [days([11, 18], 31), 260], [days([10, 17], 62), 260], [days([11, 18], 31), 1100]]) {
    const bar = plotPx / dates.length;
    const labels = dayAxisLabels(dates, bar);
    assert.equal(labels.length, dates.length);
    assert.notEqual(labels[dates.length - 1], '', 'the newest bar has its label');
    const shown = labels.map((l, i) => [l, i]).filter(([l]) => l !== '');
    assert.match(shown[0][0], /^\d+\/\d+$/, 'the first label shown names its month');
    for (let k = 1; k < shown.length; k++) {
      const [a, i] = shown[k - 1];
      const [b, j] = shown[k];
      // Centres (j - i) bars apart; half of each label's width and a gap between.
      assert.ok((j - i) * bar >= (a.length * 7) / 2 + (b.length * 7) / 2 + 4, `"${a}" and "${b}" overlap at ${plotPx} px`);
    }
  }
});
