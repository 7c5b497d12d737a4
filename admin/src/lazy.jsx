// Screens fetched on first use: a component that shows a loading line while
// its module arrives, then the module's default export; a failed fetch
// (the link dropped) offers to try again.
import { useEffect, useState } from 'preact/hooks';

export function lazyScreen(load) {
  let loaded = null;
  let pending = null;
  const fetchModule = () => {
    if (!pending) {
      pending = load().then(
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
