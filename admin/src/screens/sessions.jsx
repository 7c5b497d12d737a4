// Live sessions with the operator's actions: pause, resume, extend,
// transfer to another device, turn into a voucher, kick, block; and the
// merge of two sessions. Remaining time follows the admin socket's ticks.
import { useEffect, useState } from 'preact/hooks';
import { adminSocket, api } from '../lib/api.js';
import { formatBytes, formatDuration, formatTime } from '../lib/format.js';
import { matchesFilter } from '../lib/forms.js';
import { ActionButton, Field, FilterBox, LoadState, Notice, Page, Reveal, Section, Table } from '../ui.jsx';
import { useLoad } from '../lib/load.js';

const enc = encodeURIComponent;

export default function Sessions() {
  const list = useLoad('/api/admin/sessions');
  const [live, setLive] = useState({});
  const [open, setOpen] = useState(null); // {mac, kind: 'extend'|'transfer'}
  const [notice, setNotice] = useState(null);
  const [filter, setFilter] = useState('');

  useEffect(
    () =>
      adminSocket((msg) => {
        const d = msg && msg.data;
        if (msg.event === 'session:tick' && d && d.mac) {
          setLive((m) => ({ ...m, [d.mac]: d.remainingSecs }));
        } else if (typeof msg.event === 'string' && msg.event.startsWith('session:')) {
          list.reload();
        }
      }),
    [list.reload],
  );

  const act = (mac, verb, body) => async () => {
    await api('POST', `/api/admin/sessions/${enc(mac)}/${verb}`, body);
    await list.reload();
  };
  // A success closes any open form (its refusals go with it) and says what was done.
  const succeeded = (text) => {
    setOpen(null);
    setNotice({ kind: 'success', text });
  };
  const openForm = (form) => {
    setNotice(null);
    setOpen(form);
  };
  const toVoucher = (mac) => async () => {
    const v = await api('POST', `/api/admin/sessions/${enc(mac)}/to-voucher`);
    succeeded(`The time left is now voucher ${v && v.code}. Give this code to the customer.`);
    await list.reload();
  };
  const block = (mac) => async () => {
    await api('POST', `/api/admin/clients/${enc(mac)}/block`);
    succeeded(`${mac} is blocked and disconnected.`);
    await list.reload();
  };

  const all = list.data;
  const rows = all ? all.filter((s) => matchesFilter([s.mac, s.ipAddress, s.client && s.client.hostname, s.voucherCode, s.type], filter)) : null;
  const columns = [
    {
      key: 'mac',
      label: 'Device',
      render: (s) => (
        <span>
          <strong>{(s.client && s.client.hostname) || s.mac}</strong>
          <br />
          <small class="muted">
            {s.client && s.client.hostname ? s.mac + ' · ' : ''}
            {s.ipAddress}
          </small>
        </span>
      ),
    },
    {
      key: 'remainingSecs',
      label: 'Time left',
      render: (s) => (
        <span data-testid="remaining">
          {formatDuration(live[s.mac] ?? s.remainingSecs)}
          {s.isPaused && <span class="badge badge-warn"> paused</span>}
        </span>
      ),
    },
    {
      key: 'data',
      label: 'Data',
      render: (s) => formatBytes(s.dataUsedBytes) + (s.dataLimitBytes ? ' of ' + formatBytes(s.dataLimitBytes) : ''),
    },
    { key: 'type', label: 'Paid by' },
    { key: 'startedAt', label: 'Started', render: (s) => formatTime(s.startedAt) },
    {
      key: 'actions',
      label: 'Actions',
      render: (s) => (
        <div class="row-actions">
          {s.isPaused ? (
            <ActionButton kind="small" onClick={act(s.mac, 'resume')}>Resume</ActionButton>
          ) : (
            <ActionButton kind="small" onClick={act(s.mac, 'pause')}>Pause</ActionButton>
          )}
          <button class="btn btn-small" onClick={() => openForm({ mac: s.mac, kind: 'extend' })}>Add time</button>
          <button class="btn btn-small" onClick={() => openForm({ mac: s.mac, kind: 'transfer' })}>Transfer</button>
          <ActionButton kind="small" onClick={toVoucher(s.mac)}
            confirm={`Turn the time left of ${s.mac} into a voucher code? The session ends.`}>To voucher</ActionButton>
          <div class="danger-zone">
            <ActionButton kind="danger small" onClick={act(s.mac, 'kick')} confirm={`Disconnect ${s.mac} and end its session?`}>Kick</ActionButton>
            <ActionButton kind="danger small" onClick={block(s.mac)}
              confirm={`Block ${s.mac}? It is disconnected now and its session ends.`}>Block</ActionButton>
          </div>
        </div>
      ),
    },
  ];

  return (
    <Page title="Sessions" actions={<ActionButton onClick={list.reload}>Refresh</ActionButton>}>
      <LoadState load={list} what="sessions" />
      {notice && <Notice kind={notice.kind}>{notice.text}</Notice>}
      {open && (
        <Reveal key={open.kind + open.mac}>
          {open.kind === 'extend' && (
            <Extend mac={open.mac} onCancel={() => setOpen(null)}
              onDone={(text) => { succeeded(text); list.reload(); }} />
          )}
          {open.kind === 'transfer' && (
            <Transfer mac={open.mac} onCancel={() => setOpen(null)}
              onDone={(text) => { succeeded(text); list.reload(); }} />
          )}
        </Reveal>
      )}
      <Section>
        {all && all.length > 0 && (
          <FilterBox label="Find a session" placeholder="MAC, IP address or voucher code" value={filter} onInput={setFilter} />
        )}
        <Table columns={columns} rows={rows}
          empty={all && all.length > 0 ? `No session matches “${filter.trim()}”.` : 'No one is online right now.'} />
      </Section>
      <Merge sessions={all || []} onDone={list.reload} />
    </Page>
  );
}

function Extend({ mac, onDone, onCancel }) {
  const [minutes, setMinutes] = useState('30');
  const save = async () => {
    const n = Number(minutes);
    if (!Number.isInteger(n) || n <= 0) throw new Error('Enter a whole number of minutes above zero.');
    await api('POST', `/api/admin/sessions/${enc(mac)}/extend`, { minutes: n });
    onDone(`Added ${n} minute${n === 1 ? '' : 's'} to ${mac}.`);
  };
  return (
    <Section title={`Add time to ${mac}`}>
      <form class="row" onSubmit={(e) => e.preventDefault()}>
        <Field label="Minutes" type="number" min="1" inputmode="numeric" value={minutes}
          onInput={(e) => setMinutes(e.currentTarget.value)} />
        <div class="buttons field">
          <ActionButton type="submit" kind="primary" onClick={save}>Add these minutes</ActionButton>
          <button type="button" class="btn" onClick={onCancel}>Cancel</button>
        </div>
      </form>
    </Section>
  );
}

// "aa-bb-cc-dd-ee-ff" or "AA:BB:CC:DD:EE:FF", spaces around allowed.
export function macProblem(text) {
  return /^\s*[0-9a-f]{2}([:-][0-9a-f]{2}){5}\s*$/i.test(text)
    ? ''
    : 'Enter the MAC as six pairs of the digits 0-9 and letters A-F, like AA:BB:CC:DD:EE:FF.';
}

function Transfer({ mac, onDone, onCancel }) {
  const [newMac, setNewMac] = useState('');
  const [newIp, setNewIp] = useState('');
  const save = async () => {
    const target = newMac.trim().toUpperCase().replace(/-/g, ':');
    await api('POST', `/api/admin/sessions/${enc(mac)}/transfer`, { newMac: target, newIp: newIp.trim() });
    onDone(`The session of ${mac} moved to ${target}.`);
  };
  return (
    <Section title={`Move the session of ${mac} to another device`}>
      <form onSubmit={(e) => e.preventDefault()}>
        <div class="row">
          <Field label="New device MAC" placeholder="AA:BB:CC:DD:EE:FF" value={newMac} required
            autocapitalize="characters" spellcheck={false} validate={macProblem}
            onInput={(e) => setNewMac(e.currentTarget.value)} />
          <Field label="New device IP (optional)" placeholder="10.0.0.120" value={newIp}
            onInput={(e) => setNewIp(e.currentTarget.value)} />
        </div>
        <div class="buttons">
          <ActionButton type="submit" kind="primary" onClick={save} disabled={!newMac}>Transfer</ActionButton>
          <button type="button" class="btn" onClick={onCancel}>Cancel</button>
        </div>
      </form>
    </Section>
  );
}

function Merge({ sessions, onDone }) {
  const [source, setSource] = useState('');
  const [target, setTarget] = useState('');
  const [done, setDone] = useState(false);
  if (sessions.length < 2 && !done) return null;
  const save = async () => {
    setDone(false);
    await api('POST', '/api/admin/sessions/merge', { sourceMAC: source, targetMAC: target });
    setDone(true);
    await onDone();
  };
  const options = [{ value: '', label: 'Choose a device' }, ...sessions.map((s) => ({ value: s.mac, label: s.mac }))];
  return (
    <Section title="Merge two sessions">
      <p class="muted">The time left on the first device is added to the second; the first goes offline.</p>
      <div class="row">
        <SelectMac label="From" options={options} value={source} onChange={setSource} />
        <SelectMac label="Into" options={options} value={target} onChange={setTarget} />
      </div>
      <ActionButton kind="primary" onClick={save} disabled={!source || !target}
        confirm="Merge these two sessions?">Merge</ActionButton>
      {done && <Notice kind="success">Sessions merged.</Notice>}
    </Section>
  );
}

function SelectMac({ label, options, value, onChange }) {
  return (
    <div class="field">
      <label>
        {label}
        <select value={value} onChange={(e) => onChange(e.currentTarget.value)}>
          {options.map((o) => (
            <option key={o.value} value={o.value}>{o.label}</option>
          ))}
        </select>
      </label>
    </div>
  );
}
