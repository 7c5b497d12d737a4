// The hash router: "#/path?query" names the screen; nothing else lives in
// the URL (the token never does).
import { useEffect, useState } from 'preact/hooks';

export function parseHash(hash) {
  let h = (hash || '').replace(/^#/, '');
  if (!h.startsWith('/')) h = '/' + h;
  const q = h.indexOf('?');
  const path = (q < 0 ? h : h.slice(0, q)).replace(/\/+$/, '') || '/';
  const query = new URLSearchParams(q < 0 ? '' : h.slice(q + 1));
  return { path, query };
}

export function navigate(path) {
  if (location.hash !== '#' + path) location.hash = path;
}

export function useRoute() {
  const [route, setRoute] = useState(() => parseHash(location.hash));
  useEffect(() => {
    const on = () => setRoute(parseHash(location.hash));
    window.addEventListener('hashchange', on);
    return () => window.removeEventListener('hashchange', on);
  }, []);
  return route;
}

// The screen whose path is the route's path, or the longest one that is a
// prefix of it ("/vouchers/print" falls back to "/vouchers" when it has none).
export function matchScreen(screens, path) {
  let best = null;
  for (const s of screens) {
    if (s.path === path) return s;
    if (path.startsWith(s.path + '/') && (!best || s.path.length > best.path.length)) best = s;
  }
  return best;
}
