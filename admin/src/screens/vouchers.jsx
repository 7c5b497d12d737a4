// Voucher batches: generate a batch, print it as a sheet of cut-out cards,
// browse and filter the codes, revoke one.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../lib/api.js';
import { fetchBatch, voucherBatchBody } from '../lib/forms.js';
import { formatDuration, formatPesos, formatTime } from '../lib/format.js';
import { ActionButton, Field, LoadState, Notice, Page, Section, Select, Table } from '../ui.jsx';
import { useLoad } from '../lib/load.js';

const LIMIT = 50;

export default function Vouchers() {
  const [filter, setFilter] = useState({ used: '', batch: '' });
  const [page, setPage] = useState(1);
  const [sheet, setSheet] = useState(null); // vouchers to print
  const [notice, setNotice] = useState('');
  const q = new URLSearchParams({ page: String(page), limit: String(LIMIT) });
  if (filter.used) q.set('used', filter.used);
  if (filter.batch) q.set('batch_id', filter.batch);
  const list = useLoad('/api/admin/vouchers?' + q.toString(), [q.toString()]);
  // The printed cards name the machine and its Wi-Fi.
  const settings = useLoad('/api/admin/settings');
  const d = list.data;
  const pages = d ? Math.max(1, Math.ceil(d.total / LIMIT)) : 1;

  // Printing starts once the sheet is on the page.
  useEffect(() => {
    if (!sheet) return;
    const t = setTimeout(() => window.print(), 50);
    return () => clearTimeout(t);
  }, [sheet]);

  const printBatch = (batchId) => async () => setSheet(await fetchBatch(batchId));
  const revoke = (v) => async () => {
    await api('POST', `/api/admin/vouchers/${v.id}/revoke`);
    setNotice(`Voucher ${v.code} revoked.`);
    await list.reload();
  };

  const columns = [
    { key: 'code', label: 'Code', render: (v) => <code class="code" data-testid="voucher-code">{v.code}</code> },
    {
      key: 'durationMins',
      label: 'Gives',
      render: (v) => formatDuration(v.durationMins * 60) + (v.dataLimitMb ? `, ${v.dataLimitMb} MB` : ''),
    },
    { key: 'pricePesos', label: 'Price', render: (v) => formatPesos(v.pricePesos) },
    {
      key: 'isUsed',
      label: 'Status',
      render: (v) =>
        v.isUsed ? (
          <span class="badge">{v.usedByMac ? 'Used by ' + v.usedByMac : 'Revoked'}</span>
        ) : (
          <span class="badge badge-ok">Unused</span>
        ),
    },
    { key: 'createdAt', label: 'Made', render: (v) => formatTime(v.createdAt) },
    {
      key: 'actions',
      label: 'Actions',
      render: (v) => (
        <div class="buttons">
          <button class="btn btn-small" onClick={() => { setPage(1); setFilter({ ...filter, batch: v.batchId }); }}>
            Batch
          </button>
          {!v.isUsed && (
            <ActionButton kind="danger small" onClick={revoke(v)} confirm={`Revoke voucher ${v.code}? It can no longer be used.`}>
              Revoke
            </ActionButton>
          )}
        </div>
      ),
    },
  ];

  // After a batch that got no answer in time: every batch, newest first,
  // so whatever the machine made is on top.
  const recheck = async () => {
    const first = await api('GET', `/api/admin/vouchers?page=1&limit=${LIMIT}`);
    setPage(1);
    setFilter({ used: '', batch: '' });
    list.reload();
    return first;
  };

  return (
    <Page title="Vouchers">
      <Generate
        recheck={recheck}
        onGenerated={async (res) => {
          setNotice(`${res.count} vouchers made.`);
          setPage(1);
          setFilter({ used: '', batch: res.batchId });
        }}
        onPrint={(vs) => setSheet([...vs])}
      />
      {notice && (
        <div class="no-print">
          <Notice kind="success">{notice}</Notice>
        </div>
      )}
      <Section title="Codes">
        <div class="row no-print">
          <Select label="Show" value={filter.used} onChange={(e) => { setPage(1); setFilter({ ...filter, used: e.currentTarget.value }); }}
            options={[{ value: '', label: 'All' }, { value: 'false', label: 'Unused' }, { value: 'true', label: 'Used or revoked' }]} />
        </div>
        {filter.batch && (
          <div class="buttons no-print batch-bar">
            <span class="muted">Showing one batch.</span>
            <ActionButton kind="primary" onClick={printBatch(filter.batch)}>Print this batch</ActionButton>
            <button class="btn" onClick={() => setFilter({ ...filter, batch: '' })}>All batches</button>
          </div>
        )}
        <LoadState load={list} what="vouchers" />
        <Table columns={columns} rows={d ? d.vouchers : null} empty="No vouchers match." />
        {d && d.total > LIMIT && (
          <div class="buttons pager">
            <button class="btn btn-small" disabled={page <= 1} onClick={() => setPage(page - 1)}>Previous</button>
            <span class="muted">Page {page} of {pages} · {d.total} vouchers</span>
            <button class="btn btn-small" disabled={page >= pages} onClick={() => setPage(page + 1)}>Next</button>
          </div>
        )}
      </Section>
      {sheet && <VoucherSheet vouchers={sheet} machine={sheetNames(settings.data)} />}
    </Page>
  );
}

function Generate({ onGenerated, onPrint, recheck }) {
  const [form, setForm] = useState({ count: '10', durationMins: '60', pricePesos: '10', dataLimitMb: '', speedLimitKbps: '' });
  const [last, setLast] = useState(null);
  const set = (k) => (e) => setForm({ ...form, [k]: e.currentTarget.value });
  const make = async () => {
    const body = voucherBatchBody(form);
    const res = await api('POST', '/api/admin/vouchers/generate', body);
    setLast(res);
    await onGenerated(res);
  };
  return (
    <Section title="Make vouchers">
      <form onSubmit={(e) => e.preventDefault()} class="no-print">
        <div class="row">
          <Field label="How many" name="count" type="number" required min="1" max="500" step="1" inputmode="numeric" invalidText="Make between 1 and 500 vouchers at a time." value={form.count} onInput={set('count')} />
          <Field label="Minutes each" name="durationMins" type="number" required min="1" max="2147483647" step="1" inputmode="numeric" invalidText="Enter whole minutes, 1 or more." value={form.durationMins} onInput={set('durationMins')} />
          <Field label="Price (pesos)" name="pricePesos" type="number" min="0" step="any" inputmode="decimal" invalidText="Enter a price of ₱0 or more." value={form.pricePesos} onInput={set('pricePesos')} />
        </div>
        <div class="row">
          <Field label="Data cap (MB, optional)" name="dataLimitMb" type="number" min="1" max="2147483647" step="1" inputmode="numeric" invalidText="Enter whole megabytes, 1 or more, or leave it empty." value={form.dataLimitMb} onInput={set('dataLimitMb')} />
          <Field label="Speed limit (kbps, optional)" name="speedLimitKbps" type="number" min="1" max="2147483647" step="1" inputmode="numeric" invalidText="Enter whole kbit/s, 1 or more, or leave it empty." value={form.speedLimitKbps} onInput={set('speedLimitKbps')} />
        </div>
        <div class="buttons">
          <ActionButton type="submit" kind="primary" onClick={make} recheck={recheck}>Make vouchers</ActionButton>
          {last && (
            <button type="button" class="btn" onClick={() => onPrint(last.vouchers || [])}>
              Print these {last.count}
            </button>
          )}
        </div>
      </form>
    </Section>
  );
}

// The names a customer looks for on a card: the machine's and, when the
// settings hold one, the Wi-Fi network's.
export function sheetNames(s) {
  const text = (v) => (v === null || v === undefined ? '' : String(v).trim());
  return { name: text(s && (s.machineName || s.portal_name)), ssid: text(s && s.ssid) };
}

export function VoucherSheet({ vouchers, machine }) {
  const { name, ssid } = machine || {};
  return (
    <div class="voucher-sheet" data-testid="voucher-sheet">
      {vouchers.map((v) => (
        <div class="voucher-card" key={v.id}>
          <div class="voucher-machine">{name || 'Wi-Fi voucher'}</div>
          {ssid && <div>Wi-Fi: <strong>{ssid}</strong></div>}
          <div class="code">{v.code}</div>
          <div>
            {formatDuration(v.durationMins * 60)}
            {v.dataLimitMb ? ` · ${v.dataLimitMb} MB` : ''}
            {v.pricePesos ? ` · ${formatPesos(v.pricePesos)}` : ''}
          </div>
          <small>
            Join {ssid ? `the Wi-Fi “${ssid}”` : 'this Wi-Fi'}, open any web page, type the code under “Have a voucher?”
            and press Redeem.
          </small>
        </div>
      ))}
    </div>
  );
}
