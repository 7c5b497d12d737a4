// The application shell: the sign-in wall, the navigation built from the
// screen list (a bottom bar and drawer on phones, a side bar on desktops),
// and the hash router that shows one screen at a time.
import { useEffect, useState } from 'preact/hooks';
import { onTokenChange, token, setToken } from './lib/api.js';
import { onRestartChange, restartPending } from './lib/restart.js';
import { matchScreen, navigate, useRoute } from './lib/router.js';
import { screens } from './screens/index.js';
import { Login, ForgotPassword, ResetPassword } from './screens/login.jsx';

const PHONE_BAR = ['/dashboard', '/sessions', '/vouchers', '/sales'];

function groupsOf(list) {
  const groups = [];
  for (const s of list) {
    if (s.hidden) continue;
    let g = groups.find((x) => x.name === s.group);
    if (!g) groups.push((g = { name: s.group, items: [] }));
    g.items.push(s);
  }
  return groups;
}

function resetTokenFromLocation() {
  // The mailed reset link opens /admin/reset-password?token=...
  if (!/\/reset-password\/?$/.test(location.pathname)) return null;
  return new URLSearchParams(location.search).get('token') || '';
}

export function App() {
  const [tok, setTok] = useState(token());
  const route = useRoute();
  const [drawer, setDrawer] = useState(false);
  const [resetToken, setResetToken] = useState(resetTokenFromLocation);

  const [restarting, setRestarting] = useState(restartPending());

  useEffect(() => onTokenChange(setTok), []);
  useEffect(() => onRestartChange(setRestarting), []);
  useEffect(() => setDrawer(false), [route.path]);

  if (restarting) return <Restarting wait={restarting} />;

  if (resetToken !== null || route.path === '/reset-password') {
    const done = () => {
      setResetToken(null);
      history.replaceState(null, '', location.pathname.replace(/reset-password\/?$/, '') + '#/login');
      navigate('/login');
    };
    return (
      <ResetPassword
        initialToken={resetToken ?? route.query.get('token') ?? ''}
        onDone={done}
      />
    );
  }

  if (!tok) {
    if (route.path === '/forgot-password') return <ForgotPassword />;
    return <Login />;
  }

  const screen = matchScreen(screens, route.path);
  if (!screen) {
    navigate(screens[0].path);
    return null;
  }
  const Screen = screen.component;
  const groups = groupsOf(screens);
  const bar = PHONE_BAR.map((p) => screens.find((s) => s.path === p)).filter(Boolean);

  return (
    <div class="shell">
      <aside class={'nav' + (drawer ? ' open' : '')} aria-label="Main menu">
        <div class="brand">Quelvano</div>
        {groups.map((g) => (
          <div class="nav-group" key={g.name}>
            <div class="nav-group-name">{g.name}</div>
            {g.items.map((s) => (
              <a
                key={s.path}
                href={'#' + s.path}
                class={s === screen ? 'active' : ''}
                aria-current={s === screen ? 'page' : undefined}
              >
                {s.title}
              </a>
            ))}
          </div>
        ))}
        <div class="nav-group">
          <button class="linklike" onClick={() => setToken(null)}>
            Sign out
          </button>
        </div>
      </aside>
      {drawer && <div class="scrim" onClick={() => setDrawer(false)} />}
      <div class="content">
        <Screen key={screen.path} route={route} />
      </div>
      <nav class="tabbar" aria-label="Quick menu">
        {bar.map((s) => (
          <a key={s.path} href={'#' + s.path} class={s === screen ? 'active' : ''}>
            {s.title}
          </a>
        ))}
        <button class={drawer ? 'active' : ''} onClick={() => setDrawer(!drawer)} aria-expanded={drawer}>
          More
        </button>
      </nav>
    </div>
  );
}

// While the machine restarts, this is all there is: a change made now would
// be lost with the restart.
function Restarting({ wait }) {
  useEffect(() => {
    document.title = 'Restarting · Quelvano';
  }, []);
  return (
    <main class="auth" data-testid="restarting">
      <div class="auth-card" role="status" aria-live="polite">
        <div class="brand">Quelvano</div>
        <h1>
          <span class="spinner" aria-hidden="true" /> The machine is restarting
        </h1>
        {wait.message && <p>{wait.message}</p>}
        <p class="hint">
          This page waits for it and then asks you to sign in again. Until then nothing can be changed here: a change
          made now would be lost.
        </p>
        {wait.slow && (
          <p class="notice notice-warn">
            It is taking longer than usual. Check that this phone is still on the machine's Wi-Fi; if the machine
            stays silent, switch it off and on again.
          </p>
        )}
      </div>
    </main>
  );
}
