// The wait for the machine after a restart the operator asked for (a
// restore, a reboot): while it lasts the shell shows only the waiting
// screen, so nothing is changed on a machine about to go away; once the
// machine has gone and answers again the operator signs in afresh.
import { setToken } from './api.js';

const POLL_MS = 2000; // between two questions
const ASK_MS = 3000; // one question's bound
export const SLOW_MS = 180000; // after this the screen says what to do

let waiting = null; // { message, slow }
const listeners = new Set();

function notify() {
  for (const listener of listeners) listener(waiting);
}

export function restartPending() {
  return waiting;
}

export function onRestartChange(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// Whether the machine answers its health check within ASK_MS.
async function healthAnswers() {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), ASK_MS);
  try {
    const res = await fetch('/api/health', { cache: 'no-store', credentials: 'omit', signal: abort.signal });
    return res.ok;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

// Asks `answers()` every `pollMs` until the machine has stopped answering
// at least once and answers again (a machine that never went away is still
// about to); `onSlow` is called once when that takes longer than `slowMs`.
// `sleep` and `now` are the clock's, given by tests.
export async function untilBack({ answers = healthAnswers, sleep, now = Date.now, pollMs = POLL_MS, slowMs = SLOW_MS, onSlow }) {
  const pause = sleep || ((ms) => new Promise((r) => setTimeout(r, ms)));
  const start = now();
  let wentAway = false;
  let told = false;
  for (;;) {
    const up = await answers();
    if (!up) wentAway = true;
    else if (wentAway) return;
    if (!told && now() - start >= slowMs) {
      told = true;
      if (onSlow) onSlow();
    }
    await pause(pollMs);
  }
}

// Shows the waiting screen with `message` until the machine is back, then
// the sign-in.
export function awaitRestart(message) {
  if (waiting) return;
  waiting = { message, slow: false };
  notify();
  untilBack({
    onSlow: () => {
      waiting = { ...waiting, slow: true };
      notify();
    },
  }).then(() => {
    waiting = null;
    setToken(null);
    notify();
  });
}
