// The wait after a restart the operator asked for: it ends only once the
// machine went away and answers again.
import { test } from 'node:test';
import assert from 'node:assert/strict';

globalThis.sessionStorage = { getItem: () => null, setItem: () => {}, removeItem: () => {} };
const { untilBack } = await import('../src/lib/restart.js');

test('the wait after a restart ends only once the machine went away and answers again', async () => {
  const run = async (answers, slowAfter = 1e9) => {
    let clock = 0;
    let asked = 0;
    let slow = 0;
    await untilBack({
      answers: async () => answers[Math.min(asked++, answers.length - 1)],
      sleep: async (ms) => (clock += ms),
      now: () => clock,
      pollMs: 1000,
      slowMs: slowAfter,
      onSlow: () => slow++,
    });
    return { asked, slow };
  };
  assert.deepEqual(await run([true, true, false, false, true]), { asked: 5, slow: 0 });
  assert.deepEqual(await run([false, true]), { asked: 2, slow: 0 });
  // Still answering for a long while: said once, and the wait goes on.
  assert.deepEqual(await run([true, true, true, true, false, true], 2500), { asked: 6, slow: 1 });
});
