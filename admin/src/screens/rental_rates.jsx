// Rental rates screen: how many seconds a coin of each amount buys on a
// tablet (a coin with no matching rate buys the flat seconds per peso).
import { api } from '../api.js';
import { Page, Section, Field, Toggle, Table, ActionButton, useLoad, Notice } from '../ui.jsx';
import { formatDuration, formatPesos } from '../format.js';
import { useForm, num, useEditing } from './form_state.js';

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
    if (editing) await api('PUT', `/api/admin/rental/rates/${editing}`, rateBody(f.values));
    else await api('POST', '/api/admin/rental/rates', rateBody(f.values));
    onDone();
  };
  return (
    <form onSubmit={(e) => e.preventDefault()}>
      <Field label="Coin amount (pesos)" min="0" step="0.01" {...f.number('amountPesos')} />
      <Field label="Minutes" min="1" {...f.number('minutes')} />
      <Field label="Bonus minutes" min="0" {...f.number('bonusMinutes')} />
      <Field label="Label" maxLength={100} placeholder="₱5 = 30 minutes" {...f.text('label')} />
      <Field label="Order" hint="Lower numbers are listed first" {...f.number('sortOrder')} />
      <Toggle label="In use" {...f.check('isActive')} />
      <div class="buttons">
        <ActionButton kind="primary" onClick={submit}>{editing ? 'Save rate' : 'Add rate'}</ActionButton>
        {editing && <button type="button" class="btn btn-small" onClick={onDone}>Cancel</button>}
      </div>
    </form>
  );
}

export default function RentalRates() {
  const { data, error, reload } = useLoad('/api/admin/rental/rates', []);
  const { editing, formKey, edit, done } = useEditing(reload);
  const columns = [
    { key: 'amountPesos', label: 'Coin', render: (r) => formatPesos(r.amountPesos) },
    { key: 'durationSecs', label: 'Buys', render: (r) => `${formatDuration(r.durationSecs)}${r.bonusSecs ? ` + ${formatDuration(r.bonusSecs)} bonus` : ''}` },
    { key: 'label', label: 'Label' },
    { key: 'isActive', label: 'In use', render: (r) => (r.isActive ? 'yes' : 'no') },
    {
      key: 'actions', label: '', render: (r) => (
        <div class="buttons">
          <button type="button" class="btn btn-small" onClick={() => edit(r)}>Edit</button>
          <ActionButton kind="danger" confirm="Delete this rate?" onClick={async () => { await api('DELETE', `/api/admin/rental/rates/${r.id}`); reload(); }}>Delete</ActionButton>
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
        <RateForm key={formKey} initial={initial} editing={editing?.id} onDone={done} />
      </Section>
      <Section title="Rates">
        {error && <Notice kind="error">{error.message}</Notice>}
        <Table columns={columns} rows={data?.rates || []} empty="No rates yet: each peso buys the flat number of seconds." />
      </Section>
    </Page>
  );
}
