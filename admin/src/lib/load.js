// The data loader every screen reads the server through.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { api } from './api.js';

// Loads `path` with GET whenever deps change; reload() fetches again and
// resolves with the new data once it is in (null when the fetch failed). A late answer for an old path is dropped.
export function useLoad(path, deps = []) {
  const [state, setState] = useState({ data: null, error: null, loading: !!path });
  const seq = useRef(0);
  const load = useCallback(async () => {
    if (!path) return;
    const mine = ++seq.current;
    setState((s) => ({ ...s, loading: true }));
    try {
      const data = await api('GET', path);
      if (mine === seq.current) setState({ data, error: null, loading: false });
      return data;
    } catch (err) {
      if (mine === seq.current) setState((s) => ({ data: s.data, error: err, loading: false }));
      return null;
    }
  }, [path, ...deps]);
  useEffect(() => {
    load();
    return () => {
      seq.current++;
    };
  }, [load]);
  return { data: state.data, error: state.error, loading: state.loading, reload: load };
}
