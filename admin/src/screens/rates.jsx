// The price list: timer and data rates, created, edited and deleted.
import { useState } from 'preact/hooks';
import { api } from '../lib/api.js';
import { rateBody } from '../lib/forms.js';
import { formatDuration, formatPesos } from '../lib/format.js';
import { ActionButton, Field, LoadState, Notice, Page, Reveal, Section, Select, Table } from '../ui.jsx';
import { useLoad } from '../lib/load.js';

const EMPTY = { rateType: 'time', amountPesos: '', durationMins: '', dataLimitMb: '', speedLimitKbps: '', promoLabel: '', sortOrder: '' };

function toForm(r) {
  const s = (v) => (v === null || v === undefined || v === 0 ? '' : String(v));
  return {
    rateType: r.rateType || 'time',
    amountPesos: String(r.amountPesos ?? ''),
    durationMins: s(r.durationMins),
    dataLimitMb: s(r.dataLimitMb),
    speedLimitKbps: s(r.speedLimitKbps),
    promoLabel: r.promoLabel || '',
    sortOrder: s(r.sortOrder),
  };
}

export default function Rates() {
  const list = useLoad('/api/admin/timer-rates');
  const [editing, setEditing] = useState(null); // null, 'new' or a rate
  const [saved, setSaved] = useState('');

  const remove = (r) => async () => {
    await api('DELETE', `/api/admin/timer-rates/${r.id}`);
    setSaved('Rate deleted.');
    await list.reload();
  };

  const all = list.data;
  const onSale = all ? all.filter((r) => r.isActive) : null;
  const off = all ? all.filter((r) => !r.isActive) : null;

  const columns = [
    { key: 'amountPesos', label: 'Price', render: (r) => <strong data-testid="rate-price">{formatPesos(r.amountPesos)}</strong> },
    {
      key: 'durationMins',
      label: 'Gives',
      render: (r) =>
        r.rateType === 'data'
          ? `${r.dataLimitMb || 0} MB (valid ${formatDuration(r.durationMins * 60)})`
          : formatDuration(r.durationMins * 60) + (r.dataLimitMb ? `, up to ${r.dataLimitMb} MB` : ''),
    },
    { key: 'speedLimitKbps', label: 'Speed limit', render: (r) => (r.speedLimitKbps ? r.speedLimitKbps + ' kbps' : 'Default') },
    { key: 'promoLabel', label: 'Label' },
    {
      key: 'isActive',
      label: 'Status',
      render: (r) => (r.isActive ? <span class="badge badge-ok">On sale</span> : <span class="badge">Off</span>),
    },
    {
      key: 'actions',
      label: 'Actions',
      render: (r) => (
        <div class="buttons">
          <button class="btn btn-small" onClick={() => { setSaved(''); setEditing(r); }}>Edit</button>
          <ActionButton kind="danger small" onClick={remove(r)} confirm={`Delete the ${formatPesos(r.amountPesos)} rate?`}>
            Delete
          </ActionButton>
        </div>
      ),
    },
  ];

  return (
    <Page
      title="Rates"
      actions={<button class="btn btn-primary" onClick={() => { setSaved(''); setEditing('new'); }}>New rate</button>}
    >
      <LoadState load={list} what="rates" />
      {saved && <Notice kind="success">{saved}</Notice>}
      {editing && (
        <Reveal key={editing === 'new' ? 'new' : editing.id}>
        <RateForm
          rate={editing === 'new' ? null : editing}
          onCancel={() => setEditing(null)}
          recheck={list.reload}
          onSaved={async (text) => {
            setEditing(null);
            setSaved(text);
            await list.reload();
          }}
        />
        </Reveal>
      )}
      <Section title="On sale">
        <Table columns={columns} rows={onSale} empty="No rate is on sale. Customers cannot buy time until you add one." />
      </Section>
      {off && off.length > 0 && (
        <details class="section folded" data-testid="rates-off">
          <summary>Switched off ({off.length}): not shown on the portal</summary>
          <Table columns={columns} rows={off} />
        </details>
      )}
    </Page>
  );
}

function RateForm({ rate, onCancel, onSaved, recheck }) {
  const [form, setForm] = useState(rate ? toForm(rate) : EMPTY);
  const set = (k) => (e) => setForm({ ...form, [k]: e.currentTarget.value });
  const isData = form.rateType === 'data';
  const save = async () => {
    const body = rateBody(form);
    if (rate) {
      await api('PUT', `/api/admin/timer-rates/${rate.id}`, body);
      await onSaved('Rate saved. The portal shows it now.');
    } else {
      await api('POST', '/api/admin/timer-rates', body);
      await onSaved('Rate added. The portal shows it now.');
    }
  };
  return (
    <Section title={rate ? 'Edit rate' : 'New rate'}>
      <form onSubmit={(e) => e.preventDefault()}>
        <Select label="Kind" value={form.rateType} onChange={set('rateType')}
          options={[{ value: 'time', label: 'Time' }, { value: 'data', label: 'Data' }]} />
        <div class="row">
          <Field label="Price (pesos)" name="amountPesos" type="number" min="1" max="100000" step="any" inputmode="decimal"
            required={!rate} invalidText="Enter a price of at least ₱1." value={form.amountPesos} onInput={set('amountPesos')} />
          <Field label={isData ? 'Valid for (minutes)' : 'Minutes'} name="durationMins" type="number" min="1" max="525600" step="1"
            inputmode="numeric" hint={isData ? 'Empty: one day.' : undefined} required={!isData && !rate}
            invalidText="Enter a whole number of minutes, at least 1." 
            value={form.durationMins} onInput={set('durationMins')} />
        </div>
        <div class="row">
          <Field label={isData ? 'Data (MB)' : 'Data cap (MB, optional)'} name="dataLimitMb" type="number" min="1" step="1"
            inputmode="numeric" required={isData && !rate} value={form.dataLimitMb} onInput={set('dataLimitMb')} />
          <Field label="Speed limit (kbps, optional)" name="speedLimitKbps" type="number" min="1" step="1" inputmode="numeric"
            value={form.speedLimitKbps} onInput={set('speedLimitKbps')} />
        </div>
        <div class="row">
          <Field label="Label (optional)" name="promoLabel" maxlength="40" value={form.promoLabel} onInput={set('promoLabel')} />
          <Field label="Order on the portal" name="sortOrder" type="number" inputmode="numeric"
            value={form.sortOrder} onInput={set('sortOrder')} />
        </div>
        {rate && (
          <p class="hint">
            Saving changes only the fields you fill in; an emptied field keeps its old value. To take a rate off sale,
            delete it.
          </p>
        )}
        <div class="buttons">
          <ActionButton type="submit" kind="primary" onClick={save} recheck={recheck}>Save rate</ActionButton>
          <button type="button" class="btn" onClick={onCancel}>Cancel</button>
        </div>
      </form>
    </Section>
  );
}
