// PPPoE screen: the access server (status, on/off, interface and address
// pool) and the subscriber accounts with their plans, expiry and sessions.
import { useState } from 'preact/hooks';
import { api } from '../lib/api.js';
import { Page, Section, Field, Select, Table, ActionButton, Notice, LoadState } from '../ui.jsx';
import { useLoad } from '../lib/load.js';
import { formatTime } from '../lib/format.js';
import { ipv4Problem } from '../lib/forms.js';
import { useForm, num, localToRFC3339, toLocalInput, useEditing } from '../lib/form_state.js';

const NEW_SUB = {
  username: '', password: '', planName: '', speedDownKbps: '', speedUpKbps: '',
  marketSpeedDownKbps: '', marketSpeedUpKbps: '', expiresAt: '', vlanId: '',
};

// The create and update bodies share these keys; numbers are sent as numbers.
export function subscriberBody(v) {
  return {
    username: v.username,
    password: v.password,
    planName: v.planName,
    speedDownKbps: num(v.speedDownKbps),
    speedUpKbps: num(v.speedUpKbps),
    marketSpeedDownKbps: num(v.marketSpeedDownKbps),
    marketSpeedUpKbps: num(v.marketSpeedUpKbps),
    expiresAt: localToRFC3339(v.expiresAt),
    vlanId: num(v.vlanId),
  };
}

function Server() {
  const status = useLoad('/api/admin/pppoe/status', []);
  const ifaces = useLoad('/api/admin/pppoe/interfaces', []);
  const f = useForm({ interface: '', ipPoolStart: '', ipPoolEnd: '', localIP: '' });
  const [saved, setSaved] = useState('');
  const s = status.data;

  const toggle = async () => {
    // Starting or stopping the PPPoE server runs commands (up to 30 s each).
    await api('POST', '/api/admin/pppoe/toggle', { enabled: !s?.enabled }, { waitMs: 60000 });
    status.reload();
  };
  const saveConfig = async () => {
    setSaved('');
    await api('PUT', '/api/admin/pppoe/config', f.values);
    setSaved('Server settings saved.');
    status.reload();
  };
  const options = [{ value: '', label: 'Keep the current interface' }, ...(ifaces.data || []).map((i) => ({ value: i, label: i }))];

  return (
    <Section title="Server">
      <LoadState load={status} what="PPPoE status" />
      {s && (
        <div class="figures">
          <div class="figure"><div class="label">Server</div><div class="value">{s.running ? 'running' : s.enabled ? 'enabled, not running' : 'off'}</div></div>
          <div class="figure"><div class="label">Interface</div><div class="value">{s.interface || '—'}</div></div>
          <div class="figure"><div class="label">Subscribers</div><div class="value">{s.totalSubs ?? 0}</div></div>
          <div class="figure"><div class="label">Active</div><div class="value">{s.activeSubs ?? 0}</div></div>
          <div class="figure"><div class="label">Connected</div><div class="value">{s.connectedSubs ?? 0}</div></div>
        </div>
      )}
      <ActionButton kind={s?.enabled ? 'danger' : 'primary'} confirm={s?.enabled ? 'Stop the PPPoE server? Connected subscribers are cut off.' : undefined} onClick={toggle}>
        {s?.enabled ? 'Turn the server off' : 'Turn the server on'}
      </ActionButton>
      <h3>Server settings</h3>
      <p class="hint">Empty fields keep their current value. A new interface restarts a running server.</p>
      <form onSubmit={(e) => e.preventDefault()}>
        <Select label="Interface" options={options} {...f.text('interface')} />
        <Field label="Pool start" placeholder="10.0.1.2" inputMode="decimal" validate={ipv4Problem} {...f.text('ipPoolStart')} />
        <Field label="Pool end" placeholder="10.0.1.254" inputMode="decimal" validate={ipv4Problem} {...f.text('ipPoolEnd')} />
        <Field label="Server address" placeholder="10.0.1.1" inputMode="decimal" validate={ipv4Problem} {...f.text('localIP')} />
        <ActionButton kind="primary" type="submit" onClick={saveConfig}>Save server settings</ActionButton>
      </form>
      {saved && <Notice kind="success">{saved}</Notice>}
    </Section>
  );
}

// Speeds in whole kbit/s, as the account's columns hold them.
const SPEED = { step: '1', min: '0', max: '10000000', invalidText: 'Enter whole kbit/s, 0 or more.' };

// The PPP secrets file cannot hold quotes, backslashes or line breaks.
function accountTextProblem(text) {
  return /["'\\\r\n]/.test(text) ? 'Quotes, backslashes and line breaks cannot be used here.' : '';
}

function SubscriberForm({ initial, onDone, editing }) {
  const f = useForm(initial);
  const submit = async () => {
    if (editing) {
      const body = subscriberBody(f.values);
      if (!body.expiresAt) delete body.expiresAt;
      await api('PUT', `/api/admin/subscribers/${editing}`, body);
    } else {
      await api('POST', '/api/admin/subscribers', subscriberBody(f.values));
    }
    onDone();
  };
  return (
    <form onSubmit={(e) => e.preventDefault()}>
      <Field label="User name" required autocomplete="off" autocapitalize="off" maxLength={64} validate={accountTextProblem}
        invalidText="Enter a user name (up to 64 characters)." {...f.text('username')} />
      <Field label="Password" required={!editing} autocomplete="off" maxLength={64} validate={accountTextProblem}
        invalidText="Enter a password (up to 64 characters)." {...f.text('password')} />
      <Field label="Plan" placeholder="10 Mbps monthly" {...f.text('planName')} />
      <Field label="Download limit (kbit/s)" hint="0 for no limit" {...SPEED} {...f.number('speedDownKbps')} />
      <Field label="Upload limit (kbit/s)" hint="0 for no limit" {...SPEED} {...f.number('speedUpKbps')} />
      <Field label="Advertised download (kbit/s)" {...SPEED} {...f.number('marketSpeedDownKbps')} />
      <Field label="Advertised upload (kbit/s)" {...SPEED} {...f.number('marketSpeedUpKbps')} />
      <Field label="Paid until" type="datetime-local" required={!editing} invalidText="Choose the day and time the account is paid until." {...f.text('expiresAt')} />
      <Field label="VLAN" hint="0 for none" step="1" min="0" max="4094" invalidText="Enter a VLAN from 0 to 4094." {...f.number('vlanId')} />
      <div class="buttons">
        <ActionButton kind="primary" onClick={submit}>{editing ? 'Save subscriber' : 'Add subscriber'}</ActionButton>
        {editing && <button type="button" class="btn btn-small" onClick={() => onDone(true)}>Cancel</button>}
      </div>
    </form>
  );
}

function Subscribers() {
  const loaded = useLoad('/api/admin/subscribers', []);
  const { data, error, reload } = loaded;
  const { editing, formKey, edit, done } = useEditing(reload);

  const setActive = async (r, on) => {
    await api('PUT', `/api/admin/subscribers/${r.id}`, { isActive: on });
    reload();
  };
  const columns = [
    { key: 'username', label: 'User' },
    { key: 'planName', label: 'Plan' },
    { key: 'speed', label: 'Limit', render: (r) => `${r.speedDownKbps || '∞'} / ${r.speedUpKbps || '∞'} kbit/s` },
    { key: 'expiresAt', label: 'Paid until', render: (r) => formatTime(r.expiresAt) },
    { key: 'state', label: 'State', render: (r) => (!r.isActive ? 'off' : r.assignedIP ? `online ${r.assignedIP}` : 'offline') },
    {
      key: 'actions', label: '', render: (r) => (
        <div class="buttons">
          <button type="button" class="btn btn-small" onClick={() => edit(r)}>Edit</button>
          <ActionButton onClick={() => setActive(r, !r.isActive)}>{r.isActive ? 'Switch off' : 'Switch on'}</ActionButton>
          {r.assignedIP && (
            <ActionButton confirm={`Disconnect ${r.username}?`} onClick={async () => { await api('POST', `/api/admin/subscribers/${r.id}/disconnect`); reload(); }}>Disconnect</ActionButton>
          )}
          <ActionButton kind="danger" confirm={`Delete the account ${r.username}?`} onClick={async () => { await api('DELETE', `/api/admin/subscribers/${r.id}`); reload(); }}>Delete</ActionButton>
        </div>
      ),
    },
  ];
  const initial = editing
    ? {
      ...NEW_SUB,
      ...Object.fromEntries(Object.keys(NEW_SUB).map((k) => [k, editing[k] ?? ''])),
      expiresAt: toLocalInput(editing.expiresAt),
    }
    : NEW_SUB;

  return (
    <>
      <Section title={editing ? `Edit ${editing.username}` : 'New subscriber'}>
        <SubscriberForm key={formKey} initial={initial} editing={editing?.id} onDone={done} />
      </Section>
      <Section title="Subscribers">
        <LoadState load={loaded} what="subscribers" />
        <Table columns={columns} rows={data} empty="No subscribers yet." />
      </Section>
    </>
  );
}

export default function PPPoE() {
  return (
    <Page title="PPPoE">
      <Server />
      <Subscribers />
    </Page>
  );
}
