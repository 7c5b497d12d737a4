// Rental vouchers screen: batches of prepaid tablet-time codes, their counts,
// revoking unused codes and a printable sheet of a batch.
import { useState } from 'preact/hooks';
import { api } from '../lib/api.js';
import { Page, Section, Field, Table, ActionButton, Notice, LoadState } from '../ui.jsx';
import { useLoad } from '../lib/load.js';
import { formatDuration, formatPesos, formatTime } from '../lib/format.js';
import { num, localToRFC3339 } from '../lib/form_state.js';

export function voucherState(v) {
  if (v.isUsed) return 'used';
  if (v.isRevoked) return 'revoked';
  if (v.expiresAt && new Date(v.expiresAt) < new Date()) return 'expired';
  return 'unused';
}

export function generateBody(v) {
  const body = {
    count: Math.round(num(v.count)),
    durationSecs: Math.round(num(v.minutes) * 60),
    bonusSecs: Math.round(num(v.bonusMinutes) * 60),
    pricePesos: num(v.pricePesos),
  };
  const exp = localToRFC3339(v.expiresAt);
  if (exp) body.expiresAt = exp;
  return body;
}

function Sheet({ vouchers }) {
  return (
    <div class="voucher-sheet">
      {vouchers.map((v) => (
        <div class="voucher-card" key={v.id}>
          <div class="code">{v.code}</div>
          <div>{formatDuration((v.durationSecs || 0) + (v.bonusSecs || 0))} of tablet time</div>
          {v.pricePesos > 0 && <div>{formatPesos(v.pricePesos)}</div>}
          {v.expiresAt && <small>Use before {formatTime(v.expiresAt)}</small>}
        </div>
      ))}
    </div>
  );
}

const STATE_BADGE = { unused: ['Unused', 'badge-ok'], used: ['Used', ''], revoked: ['Revoked', ''], expired: ['Expired', 'badge-warn'] };

function StateBadge({ state }) {
  const [text, cls] = STATE_BADGE[state] || [state, ''];
  return <span class={'badge ' + cls}>{text}</span>;
}

export default function RentalVouchers() {
  const [batch, setBatch] = useState('');
  const list = useLoad(`/api/admin/rental/vouchers?limit=200${batch ? `&batch_id=${encodeURIComponent(batch)}` : ''}`, [batch]);
  const stats = useLoad('/api/admin/rental/vouchers/stats', []);
  const [form, setForm] = useState({ count: 10, minutes: 60, bonusMinutes: 0, pricePesos: 20, expiresAt: '' });
  const set = (k) => (e) => setForm({ ...form, [k]: e.target.value });
  const reload = () => { list.reload(); stats.reload(); };

  // After a batch that got no answer in time: the latest vouchers of every
  // batch, so whatever the machine made shows.
  const recheck = async () => {
    const latest = await api('GET', '/api/admin/rental/vouchers?limit=200');
    setBatch('');
    reload();
    return latest;
  };

  const [made, setMade] = useState('');
  const generate = async () => {
    setMade('');
    const body = generateBody(form);
    const res = await api('POST', '/api/admin/rental/vouchers/generate', body);
    setBatch(res.batch_id);
    setMade(`${res.count ?? body.count} vouchers made, ${formatDuration(body.durationSecs + body.bonusSecs)} of tablet time each. They are listed below, ready to print.`);
    stats.reload();
  };
  const columns = [
    { key: 'code', label: 'Code', render: (r) => <code>{r.code}</code> },
    { key: 'time', label: 'Time', render: (r) => formatDuration((r.durationSecs || 0) + (r.bonusSecs || 0)) },
    { key: 'pricePesos', label: 'Price', render: (r) => formatPesos(r.pricePesos) },
    { key: 'state', label: 'Status', render: (r) => <StateBadge state={voucherState(r)} /> },
    { key: 'createdAt', label: 'Made', render: (r) => formatTime(r.createdAt) },
    {
      key: 'actions', label: '', render: (r) => (voucherState(r) === 'unused'
        ? <ActionButton kind="danger small" confirm={`Revoke ${r.code}?`} onClick={async () => { await api('POST', `/api/admin/rental/vouchers/${r.id}/revoke`); reload(); }}>Revoke</ActionButton>
        : null),
    },
  ];
  const s = stats.data;
  const rows = list.data ? list.data.vouchers || [] : null;

  return (
    <Page title="Rental vouchers">
      {s && (
        <div class="figures no-print">
          <div class="figure"><div class="label">Total</div><div class="value">{s.total}</div></div>
          <div class="figure"><div class="label">Unused</div><div class="value">{s.unused}</div></div>
          <div class="figure"><div class="label">Used</div><div class="value">{s.used}</div></div>
          <div class="figure"><div class="label">Revoked</div><div class="value">{s.revoked}</div></div>
          <div class="figure"><div class="label">Sold value used</div><div class="value">{formatPesos(s.revenueIfUsed)}</div></div>
        </div>
      )}
      <Section title="Make a batch">
        <form onSubmit={(e) => e.preventDefault()} class="no-print">
          <div class="row">
            <Field label="How many" type="number" min="1" max="1000" step="1" required inputMode="numeric" value={form.count} onInput={set('count')} />
            <Field label="Minutes each" type="number" min="1" step="any" required inputMode="numeric" value={form.minutes} onInput={set('minutes')} />
            <Field label="Price (pesos)" type="number" min="0" step="any" inputMode="decimal" value={form.pricePesos} onInput={set('pricePesos')} />
          </div>
          <div class="row">
            <Field label="Bonus minutes (optional)" type="number" min="0" step="any" inputMode="numeric" value={form.bonusMinutes} onInput={set('bonusMinutes')} />
            <Field label="Valid until (optional)" hint="Empty: never expires" type="datetime-local" value={form.expiresAt} onInput={set('expiresAt')} />
          </div>
          <div class="buttons">
            <ActionButton type="submit" kind="primary" onClick={generate} recheck={recheck}>Make vouchers</ActionButton>
          </div>
        </form>
        {made && (
          <div class="no-print">
            <Notice kind="success">{made}</Notice>
          </div>
        )}
      </Section>
      <Section title={batch ? 'This batch' : 'Latest vouchers'}>
        <LoadState load={list} what="vouchers" />
        <div class="buttons">
          {batch && <button type="button" class="btn btn-small" onClick={() => setBatch('')}>Show all</button>}
          {batch && rows && rows.length > 0 && <button type="button" class="btn btn-small" onClick={() => window.print()}>Print this batch</button>}
        </div>
        <Table columns={columns} rows={rows} empty="No vouchers yet." />
      </Section>
      {batch && rows && <Sheet vouchers={rows.filter((v) => voucherState(v) === 'unused')} />}
    </Page>
  );
}
