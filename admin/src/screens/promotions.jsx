// Promotions screen: dated offers shown on the portal from their start day
// up to (not including) their end day. They are display only: what a coin
// buys still comes from the rates.
import { api } from '../lib/api.js';
import { Page, Section, Field, Table, ActionButton, Notice, LoadState } from '../ui.jsx';
import { useLoad } from '../lib/load.js';
import { formatPesos } from '../lib/format.js';
import { useForm, num, utcDay, useEditing } from '../lib/form_state.js';

const EMPTY = { name: '', pesos: '', minutes: '', dataMb: '', startDate: '', endDate: '', description: '' };

export function promoBody(v) {
  return {
    name: v.name.trim(),
    pesos: num(v.pesos),
    minutes: num(v.minutes),
    dataMb: num(v.dataMb),
    startDate: v.startDate,
    endDate: v.endDate,
    description: v.description,
  };
}

// Whether the portal shows the promotion now: active, from 00:00 of the start
// day to 00:00 of the end day.
export function promoRunning(p, now = new Date()) {
  return !!p.isActive && new Date(p.startDate) <= now && now < new Date(p.endDate);
}

// The day after a YYYY-MM-DD day, as YYYY-MM-DD: the earliest end day.
export function nextDay(day) {
  const t = Date.parse(day + 'T00:00:00Z');
  return Number.isFinite(t) ? new Date(t + 86400000).toISOString().slice(0, 10) : undefined;
}

function PromoForm({ initial, editing, onDone }) {
  const f = useForm(initial);
  const submit = async () => {
    if (editing) await api('PUT', `/api/admin/promo-rates/${editing}`, promoBody(f.values));
    else await api('POST', '/api/admin/promo-rates', promoBody(f.values));
    onDone();
  };
  return (
    <form onSubmit={(e) => e.preventDefault()}>
      <Field label="Name" required maxLength={100} placeholder="Weekend promo" invalidText="Give the promotion a name." {...f.text('name')} />
      <Field label="Price (pesos)" required step="0.01" min="0.01" max="1000000" invalidText="Enter a price above ₱0, in pesos and centavos." {...f.number('pesos')} />
      <Field label="Minutes" required step="1" min="1" max="2147483647" invalidText="Enter whole minutes, 1 or more." {...f.number('minutes')} />
      <Field label="Data (MB)" hint="0 for none" step="1" min="0" max="2147483647" invalidText="Enter whole megabytes, 0 or more." {...f.number('dataMb')} />
      <Field label="First day" type="date" required invalidText="Choose the first day." {...f.text('startDate')} />
      <Field label="Ends on" type="date" required min={f.values.startDate ? nextDay(f.values.startDate) : undefined}
        invalidText="Choose an end day after the first day." hint="The promotion stops at the start of this day" {...f.text('endDate')} />
      <Field label="Description" maxLength={200} {...f.text('description')} />
      <div class="buttons">
        <ActionButton kind="primary" onClick={submit}>{editing ? 'Save promotion' : 'Add promotion'}</ActionButton>
        {editing && <button type="button" class="btn btn-small" onClick={onDone}>Cancel</button>}
      </div>
    </form>
  );
}

export default function Promotions() {
  const loaded = useLoad('/api/admin/promo-rates', []);
  const { data, error, reload } = loaded;
  const { editing, formKey, edit, done } = useEditing(reload);

  const columns = [
    { key: 'name', label: 'Name' },
    { key: 'offer', label: 'Offer', render: (r) => `${formatPesos(r.pesos)} · ${r.minutes} min${r.dataMb ? ` · ${r.dataMb} MB` : ''}` },
    { key: 'dates', label: 'Dates', render: (r) => `${utcDay(r.startDate)} → ${utcDay(r.endDate)}` },
    { key: 'state', label: 'Shown', render: (r) => (promoRunning(r) ? 'on the portal now' : r.isActive ? 'not in its dates' : 'switched off') },
    {
      key: 'actions', label: '', render: (r) => (
        <div class="buttons">
          <button type="button" class="btn btn-small" onClick={() => edit(r)}>Edit</button>
          <ActionButton onClick={async () => { await api('PUT', `/api/admin/promo-rates/${r.id}`, { isActive: !r.isActive }); reload(); }}>
            {r.isActive ? 'Switch off' : 'Switch on'}
          </ActionButton>
          <ActionButton kind="danger" confirm={`Delete the promotion ${r.name}?`} onClick={async () => { await api('DELETE', `/api/admin/promo-rates/${r.id}`); reload(); }}>Delete</ActionButton>
        </div>
      ),
    },
  ];
  const initial = editing
    ? { ...EMPTY, ...editing, startDate: utcDay(editing.startDate), endDate: utcDay(editing.endDate), description: editing.description || '' }
    : EMPTY;

  return (
    <Page title="Promotions">
      <Section title={editing ? `Edit ${editing.name}` : 'New promotion'}>
        <PromoForm key={formKey} initial={initial} editing={editing?.id} onDone={done} />
      </Section>
      <Section title="Promotions">
        <LoadState load={loaded} what="promotions" />
        <Table columns={columns} rows={data} empty="No promotions yet." />
      </Section>
    </Page>
  );
}
