// Screens fetched on first use: a component that shows a loading line while
// its module arrives, then the module's default export; a failed fetch
// (the link dropped) or one with no answer within ANSWER_WAIT_MS (a machine
// that hangs keeps the connection open) offers to try again. A module that
// arrives after the wait is used all the same.
import { useEffect, useState } from 'preact/hooks';
import { ANSWER_WAIT_MS } from './lib/api.js';

// The module's promise, or a refusal once waitMs passed without it.
export function withinWait(promise, waitMs) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer within ${waitMs} ms`)), waitMs);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

export function lazyScreen(load) {
  let loaded = null;
  let pending = null;
  const fetchModule = () => {
    if (!pending) {
      const module = load();
      // A late module still becomes the screen when the operator tries again.
      module.then((m) => (loaded = m.default), () => {});
      pending = withinWait(module, ANSWER_WAIT_MS).then(
        (m) => (loaded = m.default),
        (err) => {
          pending = null;
          throw err;
        },
      );
    }
    return pending;
  };
  function Lazy(props) {
    const [, setReady] = useState(0);
    const [failed, setFailed] = useState(false);
    useEffect(() => {
      if (loaded) return;
      let live = true;
      fetchModule().then(
        () => live && setReady((n) => n + 1),
        () => live && setFailed(true),
      );
      return () => (live = false);
    }, [failed]);
    if (loaded) {
      const Screen = loaded;
      return <Screen {...props} />;
    }
    if (failed) {
      return (
        <main class="page">
          <div class="notice notice-error" role="alert">
            <p>This screen could not be downloaded. Check that this phone is on the machine's network.</p>
            <button type="button" class="btn" onClick={() => setFailed(false)}>Try again</button>
          </div>
        </main>
      );
    }
    return (
      <main class="page">
        <p class="loading">Loading…</p>
      </main>
    );
  }
  Lazy.preload = fetchModule;
  return Lazy;
}
