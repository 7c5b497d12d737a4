// Rental customers screen: prepaid accounts (phone and PIN) with their
// balance of tablet time, top-ups and corrections, blocking and the ledger.
import { useState } from 'preact/hooks';
import { api } from '../lib/api.js';
import { Page, Section, Field, Toggle, Table, ActionButton, Notice, LoadState } from '../ui.jsx';
import { useLoad } from '../lib/load.js';
import { formatDuration, formatTime } from '../lib/format.js';
import { num } from '../lib/form_state.js';

// Minutes typed by the operator -> the signed seconds of a balance change.
export function adjustSeconds(minutes, direction) {
  const s = Math.round(Math.abs(num(minutes)) * 60);
  return direction === 'remove' ? -s : s;
}

function NewCustomer({ onDone }) {
  const [phone, setPhone] = useState('');
  const [name, setName] = useState('');
  const [pin, setPin] = useState('');
  const [added, setAdded] = useState('');
  const create = async () => {
    setAdded('');
    await api('POST', '/api/admin/rental/customers', { phone, name, pin });
    setAdded(`Customer ${name.trim() || phone} added. They sign in on a tablet with ${phone} and their PIN.`);
    setPhone(''); setName(''); setPin('');
    onDone();
  };
  return (
    <form onSubmit={(e) => e.preventDefault()}>
      <div class="row">
        <Field label="Phone number" type="tel" inputMode="tel" placeholder="09171234567" required maxLength={20}
          value={phone} onInput={(e) => setPhone(e.target.value)} />
        <Field label="Name (optional)" maxLength={100} value={name} onInput={(e) => setName(e.target.value)} />
      </div>
      <Field label="PIN" hint="4 to 32 characters; the customer types it on the tablet" type="password" autocomplete="new-password"
        inputMode="numeric" required minLength={4} maxLength={32} invalidText="Enter a PIN of 4 to 32 characters."
        value={pin} onInput={(e) => setPin(e.target.value)} />
      <div class="buttons">
        <ActionButton type="submit" kind="primary" onClick={create}>Add customer</ActionButton>
      </div>
      {added && <Notice kind="success">{added}</Notice>}
    </form>
  );
}

function CustomerDetail({ c, onChange }) {
  const ledger = useLoad(`/api/admin/rental/customers/${c.id}/ledger?limit=50`, [c.id, c.balanceSeconds]);
  const [minutes, setMinutes] = useState('');
  const [note, setNote] = useState('');
  const [name, setName] = useState(c.name || '');
  const [pin, setPin] = useState('');
  const [blocked, setBlocked] = useState(!!c.isBlocked);

  const adjust = (direction) => async () => {
    await api('POST', `/api/admin/rental/customers/${c.id}/adjust`, {
      deltaSeconds: adjustSeconds(minutes, direction),
      reason: direction === 'remove' ? 'correction_admin' : 'topup_admin',
      note,
    });
    setMinutes(''); setNote('');
    onChange();
  };
  const save = async () => {
    await api('PUT', `/api/admin/rental/customers/${c.id}`, { name, pin, isBlocked: blocked });
    setPin('');
    onChange();
  };
  const columns = [
    { key: 'createdAt', label: 'When', render: (r) => formatTime(r.createdAt) },
    { key: 'deltaSeconds', label: 'Change', render: (r) => `${r.deltaSeconds < 0 ? '−' : '+'}${formatDuration(Math.abs(r.deltaSeconds))}` },
    { key: 'reason', label: 'Reason', render: (r) => `${r.reason}${r.note ? ` · ${r.note}` : ''}` },
    { key: 'balanceAfter', label: 'Balance', render: (r) => formatDuration(r.balanceAfter) },
  ];
  return (
    <Section title={`${c.name || c.phone} · ${formatDuration(c.balanceSeconds)} left`}>
      <h4>Top up or correct</h4>
      <form onSubmit={(e) => e.preventDefault()}>
      <div class="row">
        <Field label="Minutes" type="number" required min="1" step="1" inputMode="numeric" invalidText="Enter whole minutes, 1 or more." value={minutes} onInput={(e) => setMinutes(e.target.value)} />
        <Field label="Note" maxLength={200} value={note} onInput={(e) => setNote(e.target.value)} />
      </div>
      <div class="buttons">
        <ActionButton kind="primary" onClick={adjust('add')}>Add time</ActionButton>
        <ActionButton checks confirm="Remove this time from the balance?" onClick={adjust('remove')}>Remove time</ActionButton>
      </div>
      </form>
      <h4>Account</h4>
      <Field label="Name" maxLength={100} value={name} onInput={(e) => setName(e.target.value)} />
      <Field label="New PIN" hint="Leave empty to keep the current PIN" type="password" autocomplete="new-password" value={pin} onInput={(e) => setPin(e.target.value)} />
      <Toggle label="Blocked" checked={blocked} onChange={setBlocked} />
      <div class="buttons">
        <ActionButton onClick={save}>Save account</ActionButton>
        <ActionButton kind="danger" confirm={`Delete the account of ${c.phone}? Its balance is lost.`} onClick={async () => { await api('DELETE', `/api/admin/rental/customers/${c.id}`); onChange(true); }}>Delete account</ActionButton>
      </div>
      <h4>History</h4>
      <LoadState load={ledger} what="balance changes" />
      <Table columns={columns} rows={ledger.data?.ledger} empty="No balance changes yet." />
    </Section>
  );
}

export default function RentalCustomers() {
  const loaded = useLoad('/api/admin/rental/customers', []);
  const { data, error, reload } = loaded;
  const [openId, setOpenId] = useState(null);
  const list = data ? data.customers || [] : null;
  const open = (list || []).find((c) => c.id === openId);
  const columns = [
    { key: 'phone', label: 'Phone' },
    { key: 'name', label: 'Name' },
    { key: 'balanceSeconds', label: 'Balance', render: (r) => formatDuration(r.balanceSeconds) },
    {
      key: 'isBlocked',
      label: 'Status',
      render: (r) => (r.isBlocked ? <span class="badge badge-bad">Blocked</span> : <span class="badge badge-ok">Allowed</span>),
    },
    { key: 'open', label: '', render: (r) => <button type="button" class="btn btn-small" onClick={() => setOpenId(r.id)}>Manage</button> },
  ];
  return (
    <Page title="Rental customers">
      <Section title="New customer">
        <NewCustomer onDone={reload} />
      </Section>
      <Section title="Customers">
        <LoadState load={loaded} what="customers" />
        <Table columns={columns} rows={list} empty="No customers yet." />
      </Section>
      {open && <CustomerDetail key={open.id} c={open} onChange={(gone) => { if (gone === true) setOpenId(null); reload(); }} />}
    </Page>
  );
}
