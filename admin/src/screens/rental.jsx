// Rental tablets screen: the paired tablets with their state, the commands
// that drive them (unlock, add time, pause, resume, lock), arming one for the
// next coin, renaming, unpairing and pairing a new tablet.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../lib/api.js';
import { Page, Section, Field, ActionButton, CopyButton, Notice, LoadState } from '../ui.jsx';
import { useLoad } from '../lib/load.js';
import { codeGroups, formatDuration, formatTime } from '../lib/format.js';
import { num } from '../lib/form_state.js';

// Seconds left of a tablet's session by its stored expiry, 0 when idle.
export function secondsLeft(tablet, now = Date.now()) {
  if (!tablet.activeSessionId || !tablet.sessionUnlockExpiresAt) return 0;
  return Math.max(0, Math.round((new Date(tablet.sessionUnlockExpiresAt).getTime() - now) / 1000));
}

function TabletCard({ t, armed, onChange }) {
  const [minutes, setMinutes] = useState('30');
  const [pesos, setPesos] = useState('');
  const [name, setName] = useState(t.name);
  const base = `/api/admin/rental/tablets/${t.id}`;
  const active = !!t.activeSessionId;
  const run = (path, body) => async () => { await api('POST', `${base}/${path}`, body); onChange(); };
  const time = () => ({ seconds: Math.round(num(minutes) * 60), pesos: num(pesos), coins: 0 });

  return (
    <article class="card tablet">
      <header>
        <h3>{t.name}</h3>
        <span class={t.isOnline ? 'badge badge-ok' : 'badge'}>{t.isOnline ? 'online' : 'offline'}</span>
        {armed && <span class="badge badge-warn">armed for the next coin</span>}
      </header>
      <p>
        Battery {t.batteryPct ?? 0} %{t.isCharging ? ' (charging)' : ''} · last seen {t.lastSeenAt ? formatTime(t.lastSeenAt) : 'never'}
      </p>
      <p>
        {active
          ? <>In use{t.sessionIsPaused ? ' (paused)' : ''}, {formatDuration(secondsLeft(t))} left</>
          : 'Idle'}
      </p>
      <form onSubmit={(e) => e.preventDefault()}>
      <div class="row">
        <Field label="Minutes" type="number" required min="1" step="1" inputMode="numeric" invalidText="Enter whole minutes, 1 or more." value={minutes} onInput={(e) => setMinutes(e.target.value)} />
        <Field label="Paid (pesos)" type="number" min="0" step="0.01" inputMode="decimal" invalidText="Enter pesos and centavos, 0 or more." value={pesos} onInput={(e) => setPesos(e.target.value)} />
      </div>
      <div class="buttons">
        {active
          ? <ActionButton kind="primary" onClick={() => run('add-time', time())()}>Add time</ActionButton>
          : <ActionButton kind="primary" onClick={() => run('unlock', time())()}>Unlock</ActionButton>}
        {active && !t.sessionIsPaused && <ActionButton onClick={run('pause')}>Pause</ActionButton>}
        {active && t.sessionIsPaused && <ActionButton onClick={run('resume')}>Resume</ActionButton>}
        {active && <ActionButton kind="danger" confirm={`Lock ${t.name} now and end its session?`} onClick={run('lock')}>Lock</ActionButton>}
        {!armed && (
          <ActionButton onClick={async () => { await api('POST', `/api/admin/rental/arm/${t.id}`); onChange(); }}>Arm for next coin</ActionButton>
        )}
      </div>
      </form>
      <details>
        <summary>Rename or unpair</summary>
        <Field label="Name" value={name} maxLength={100} onInput={(e) => setName(e.target.value)} />
        <div class="buttons">
          <ActionButton onClick={async () => { await api('POST', `${base}/rename`, { name }); onChange(); }}>Rename</ActionButton>
          <ActionButton kind="danger" confirm={`Unpair ${t.name}? It must be paired again to be used.`} onClick={async () => { await api('DELETE', base); onChange(); }}>Unpair</ActionButton>
        </div>
      </details>
    </article>
  );
}

function Pairing({ onChange }) {
  const [name, setName] = useState('');
  const [token, setToken] = useState(null);
  const create = async () => {
    const t = await api('POST', '/api/admin/rental/pairing', { name });
    setToken(t);
    setName('');
    onChange();
  };
  return (
    <Section title="Pair a tablet">
      <p class="hint">Create a pairing code and enter it on the tablet within 10 minutes.</p>
      <form class="row" onSubmit={(e) => e.preventDefault()}>
        <Field label="Tablet name" maxLength={100} placeholder="Tablet 1" value={name} onInput={(e) => setName(e.target.value)} />
        <ActionButton type="submit" kind="primary" onClick={create}>Create pairing code</ActionButton>
      </form>
      {token && (
        <Notice kind="success">
          Pairing code for {token.name} made; enter it on the tablet before {formatTime(token.expiresAt)}:
          <code class="token token-groups" data-testid="pairing-code" aria-label={token.token}>
            {codeGroups(token.token).map((line, i) => (
              <span key={i}>{line}</span>
            ))}
          </code>
          <CopyButton text={token.token} label="Copy the code" />
        </Notice>
      )}
    </Section>
  );
}

export default function Rental() {
  const tablets = useLoad('/api/admin/rental/tablets', []);
  const arm = useLoad('/api/admin/rental/arm', []);
  const [, tick] = useState(0);
  useEffect(() => {
    const id = setInterval(() => tick((n) => n + 1), 1000);
    const refresh = setInterval(() => { tablets.reload(); arm.reload(); }, 15000);
    return () => { clearInterval(id); clearInterval(refresh); };
  }, []);
  const reload = () => { tablets.reload(); arm.reload(); };
  const armedId = arm.data?.armed ? arm.data.tablet_id : null;
  const list = tablets.data?.tablets || [];

  return (
    <Page title="Tablets">
      <LoadState load={tablets} what="tablets" />
      {arm.data?.armed && (
        <Notice kind="info">
          The next coin goes to tablet {list.find((t) => t.id === armedId)?.name || armedId} (until {formatTime(arm.data.expires_at)}).{' '}
          <ActionButton onClick={async () => { await api('DELETE', '/api/admin/rental/arm'); reload(); }}>Disarm</ActionButton>
        </Notice>
      )}
      <div class="cards">
        {list.map((t) => <TabletCard key={t.id} t={t} armed={armedId === t.id} onChange={reload} />)}
      </div>
      {tablets.data && list.length === 0 && <p class="hint">No tablets paired yet.</p>}
      <Pairing onChange={reload} />
    </Page>
  );
}
