// Rental rates screen: how many seconds a coin of each amount buys on a
// tablet (a coin with no matching rate buys the flat seconds per peso).
import { useState } from 'preact/hooks';
import { api } from '../lib/api.js';
import { Page, Section, Field, Toggle, Table, ActionButton, Notice, LoadState } from '../ui.jsx';
import { useLoad } from '../lib/load.js';
import { formatDuration, formatPesos } from '../lib/format.js';
import { useForm, num, useEditing } from '../lib/form_state.js';

const EMPTY = { amountPesos: '', minutes: '', bonusMinutes: '', label: '', sortOrder: 0, isActive: true };

// The rate record the routes take; durations are entered in minutes.
export function rateBody(v) {
  return {
    amountPesos: num(v.amountPesos),
    durationSecs: Math.round(num(v.minutes) * 60),
    bonusSecs: Math.round(num(v.bonusMinutes) * 60),
    label: v.label,
    sortOrder: num(v.sortOrder),
    isActive: !!v.isActive,
  };
}

function RateForm({ initial, editing, onDone }) {
  const f = useForm(initial);
  const submit = async () => {
    const body = rateBody(f.values);
    if (editing) await api('PUT', `/api/admin/rental/rates/${editing}`, body);
    else await api('POST', '/api/admin/rental/rates', body);
    onDone(
      `${editing ? 'Rate saved' : 'Rate added'}: a ${formatPesos(body.amountPesos)} coin buys ${formatDuration(body.durationSecs + body.bonusSecs)}` +
        (body.isActive ? '.' : ' (switched off).'),
    );
  };
  return (
    <form onSubmit={(e) => e.preventDefault()}>
      <div class="row">
        <Field label="Coin amount (pesos)" min="1" step="any" required invalidText="Enter a coin amount of at least ₱1."
          {...f.number('amountPesos')} inputMode="decimal" />
        <Field label="Minutes" min="1" step="any" required invalidText="Enter the minutes the coin buys, at least 1."
          {...f.number('minutes')} />
      </div>
      <div class="row">
        <Field label="Bonus minutes (optional)" min="0" step="any" {...f.number('bonusMinutes')} />
        <Field label="Order on the tablet" hint="Lower numbers are listed first" step="1" {...f.number('sortOrder')} />
      </div>
      <Field label="Label (optional)" maxLength={100} placeholder="₱5 = 30 minutes" {...f.text('label')} />
      <Toggle label="On sale" {...f.check('isActive')} />
      <div class="buttons">
        <ActionButton type="submit" kind="primary" onClick={submit}>{editing ? 'Save rate' : 'Add rate'}</ActionButton>
        {editing && <button type="button" class="btn" onClick={() => onDone('')}>Cancel</button>}
      </div>
    </form>
  );
}

export default function RentalRates() {
  const loaded = useLoad('/api/admin/rental/rates', []);
  const { data, error, reload } = loaded;
  const { editing, formKey, edit, done } = useEditing(reload);
  const [saved, setSaved] = useState('');
  const columns = [
    { key: 'amountPesos', label: 'Coin', render: (r) => formatPesos(r.amountPesos) },
    { key: 'durationSecs', label: 'Buys', render: (r) => `${formatDuration(r.durationSecs)}${r.bonusSecs ? ` + ${formatDuration(r.bonusSecs)} bonus` : ''}` },
    { key: 'label', label: 'Label' },
    {
      key: 'isActive',
      label: 'Status',
      render: (r) => (r.isActive ? <span class="badge badge-ok">On sale</span> : <span class="badge">Off</span>),
    },
    {
      key: 'actions', label: '', render: (r) => (
        <div class="buttons">
          <button type="button" class="btn btn-small" onClick={() => { setSaved(''); edit(r); }}>Edit</button>
          <ActionButton kind="danger small" confirm={`Delete the ${formatPesos(r.amountPesos)} rate?`}
            onClick={async () => { await api('DELETE', `/api/admin/rental/rates/${r.id}`); setSaved('Rate deleted.'); reload(); }}>Delete</ActionButton>
        </div>
      ),
    },
  ];
  const initial = editing
    ? { amountPesos: editing.amountPesos, minutes: editing.durationSecs / 60, bonusMinutes: (editing.bonusSecs || 0) / 60, label: editing.label || '', sortOrder: editing.sortOrder || 0, isActive: !!editing.isActive }
    : EMPTY;
  return (
    <Page title="Rental rates">
      <Section title={editing ? 'Edit rate' : 'New rate'}>
        <RateForm key={formKey} initial={initial} editing={editing?.id} onDone={(text) => { setSaved(text); done(); }} />
        {saved && <Notice kind="success">{saved}</Notice>}
      </Section>
      <Section title="Rates">
        <LoadState load={loaded} what="rental rates" />
        <Table columns={columns} rows={data?.rates} empty="No rates yet: each peso buys the flat number of seconds." />
      </Section>
    </Page>
  );
}
