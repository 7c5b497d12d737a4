// The request layer: what reaches the server, what the operator reads when
// a call fails, and the sign-out on a refused token.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const store = new Map();
globalThis.sessionStorage = {
  getItem: (k) => (store.has(k) ? store.get(k) : null),
  setItem: (k, v) => store.set(k, String(v)),
  removeItem: (k) => store.delete(k),
};
const { api, ApiError, operatorMessage, describeProblem, setToken, token, onTokenChange } = await import('../src/lib/api.js');

function fakeFetch(status, body) {
  const calls = [];
  globalThis.fetch = async (url, init) => {
    calls.push({ url, init });
    return { ok: status >= 200 && status < 300, status, text: async () => body };
  };
  return calls;
}

test('the token rides in the Authorization header and session storage, never in the URL', async () => {
  setToken('tok-1');
  const calls = fakeFetch(200, '{"a":1}');
  assert.deepEqual(await api('POST', '/api/admin/timer-rates', { amountPesos: 5 }), { a: 1 });
  assert.equal(calls[0].url, '/api/admin/timer-rates');
  assert.equal(calls[0].init.headers.Authorization, 'Bearer tok-1');
  assert.equal(calls[0].init.headers['Content-Type'], 'application/json');
  assert.equal(calls[0].init.body, '{"amountPesos":5}');
  assert.deepEqual([...store.values()], ['tok-1']);
});

test('uploads go as FormData without a JSON content type; an empty answer is null', async () => {
  setToken('tok-1');
  const calls = fakeFetch(200, '');
  const form = new FormData();
  form.append('file', 'x');
  assert.equal(await api('POST', '/api/admin/theme/upload/background', form), null);
  assert.equal(calls[0].init.body, form);
  assert.equal(calls[0].init.headers['Content-Type'], undefined);
});

test('a 401 on an admin route forgets the token and tells the shell', async () => {
  setToken('tok-2');
  let seen = 'unset';
  const off = onTokenChange((t) => (seen = t));
  fakeFetch(401, '{"error":"invalid or expired token"}');
  await assert.rejects(api('GET', '/api/admin/dashboard'), (e) => e instanceof ApiError && e.status === 401);
  off();
  assert.equal(token(), null);
  assert.equal(seen, null);
  assert.equal(store.size, 0);
});

test('a wrong current password when changing it keeps the operator signed in', async () => {
  setToken('tok-3');
  fakeFetch(401, '{"error":"current password is incorrect"}');
  const err = await api('POST', '/api/admin/settings/password', { current: 'x', new: 'y' }).catch((e) => e);
  assert.equal(err.status, 401);
  assert.equal(err.message, 'Current password is incorrect');
  assert.equal(token(), 'tok-3');
});

test('a wrong password at sign-in is not a sign-out and keeps the server sentence and body', async () => {
  setToken(null);
  fakeFetch(401, '{"error":"no password configured — please complete the setup wizard first","redirect":"/setup"}');
  const err = await api('POST', '/api/admin/login', { password: 'x' }).catch((e) => e);
  assert.equal(err.status, 401);
  assert.equal(err.message, 'No password configured — please complete the setup wizard first');
  assert.equal(err.body.redirect, '/setup');
});

test('a network failure is status 0 with its own sentence', async () => {
  globalThis.fetch = async () => {
    throw new TypeError('Failed to fetch');
  };
  const err = await api('GET', '/api/admin/sales').catch((e) => e);
  assert.equal(err.status, 0);
  assert.match(err.message, /could not be reached/);
});

test('server texts are shown when they read as sentences, replaced when they do not', () => {
  const cases = [
    [422, 'no active session for MAC AA:BB:CC:DD:EE:FF', 'No active session for MAC AA:BB:CC:DD:EE:FF'],
    [400, 'count must be between 1 and 500', 'Count must be between 1 and 500'],
    [500, '<html><body>Internal</body></html>', 'The machine failed to do that. Try again, or check the logs.'],
    [404, '404 page not found', '404 page not found'],
    [400, 'EINVAL', 'The machine did not accept that request.'],
    [503, '', 'The machine is busy or that service is not running.'],
    [418, undefined, 'The machine did not accept that request.'],
    [507, 'x'.repeat(400) + ' y', 'The machine failed to do that. Try again, or check the logs.'],
  ];
  for (const [status, text, want] of cases) assert.equal(operatorMessage(status, text), want, `${status} ${text}`);
});

test('a refusal that says how long to wait is told in seconds or minutes', async () => {
  for (const [secs, want] of [[1, /try again in 1 s\.$/], [89, /in 89 s\.$/], [300, /in 5 min\.$/]]) {
    fakeFetch(429, JSON.stringify({ error: 'too many login attempts, please try again later', retryAfterSecs: secs }));
    const err = await api('POST', '/api/admin/login', { password: 'x' }).catch((e) => e);
    assert.equal(err.status, 429);
    assert.match(err.message, want);
  }
  // Without a wait the server's sentence or the generic one stands.
  fakeFetch(429, JSON.stringify({ error: 'too many requests' }));
  const err = await api('GET', '/api/admin/sessions').catch((e) => e);
  assert.equal(err.message, 'Too many requests');
});

test('answers passed on from elsewhere become sentences of what to do; the server words stay in detail', async () => {
  const cases = [
    [502, "failed to fetch manifest: GET https://updates.example/manifest.json: Couldn't resolve host name", /could not reach the internet/],
    [502, 'heartbeat: Post "https://cloud.example/api": dial tcp: i/o timeout', /did not answer in time/],
    [409, 'already on the list', /^That is already on the list\.$/],
    [500, 'sqlite: UNIQUE constraint failed: site_blocks.domain', /already on the list/],
    [500, 'open /opt/x: no space left on device', /storage is full/],
    [502, 'proxy: upstream: reset by peer: EPIPE', /^A service the machine depends on did not answer\.$/],
  ];
  for (const [status, text, want] of cases) assert.match(operatorMessage(status, text), want, text);

  fakeFetch(502, JSON.stringify({ error: cases[0][1] }));
  const err = await api('GET', '/api/admin/update/check').catch((e) => e);
  assert.match(err.message, /could not reach the internet/);
  assert.equal(err.detail, '502: ' + cases[0][1]);
  fakeFetch(400, '{"error":"Free minutes must be a whole number from 1 to 1440 (one day)."}');
  const plain = await api('PUT', '/api/admin/settings', {}).catch((e) => e);
  assert.equal(plain.message, 'Free minutes must be a whole number from 1 to 1440 (one day).');
  assert.equal(plain.detail, '');

  assert.equal(describeProblem('', 'x'), '');
  assert.match(describeProblem("curl: (6) Could not resolve host: cloud", 'fallback'), /could not reach the internet/);
  assert.equal(describeProblem('exit status 1: E42: xyz', 'The check failed.'), 'The check failed.');
});

test('a refused token leaves the reason for the sign-in screen; the next sign-in clears it', async () => {
  const { signOutReason } = await import('../src/lib/api.js');
  setToken('tok-9');
  assert.equal(signOutReason(), '');
  fakeFetch(401, '{"error":"invalid or expired token"}');
  await api('GET', '/api/admin/sessions').catch(() => {});
  assert.equal(signOutReason(), 'refused');
  setToken('tok-10');
  assert.equal(signOutReason(), '');
});

// A machine that keeps the connection open and never answers.
function frozenFetch() {
  const calls = [];
  globalThis.fetch = (url, init) => {
    calls.push({ url, init });
    return new Promise((_, reject) => {
      init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
    });
  };
  return calls;
}

test('a machine that does not answer is given up on within the wait, said apart for reads and changes', async () => {
  setToken('tok-5');
  frozenFetch();
  const read = await api('GET', '/api/admin/vouchers', undefined, { waitMs: 30 }).catch((e) => e);
  assert.ok(read instanceof ApiError && read.timedOut && read.status === 0);
  assert.match(read.message, /did not answer within 0 seconds\. Check that this phone is on its Wi-Fi/);
  const made = await api('POST', '/api/admin/vouchers/generate', { count: 3 }, { waitMs: 1000 }).catch((e) => e);
  assert.ok(made.timedOut);
  assert.equal(made.message, 'The machine did not answer within 1 second. It may still do this once it answers again: check before you try again.');
  assert.equal(token(), 'tok-5', 'no answer is not a refusal: the operator stays signed in');
  // A network failure is not a late answer.
  globalThis.fetch = async () => {
    throw new TypeError('Failed to fetch');
  };
  const down = await api('GET', '/api/admin/vouchers').catch((e) => e);
  assert.equal(down.timedOut, false);
  assert.match(down.message, /could not be reached/);
});
