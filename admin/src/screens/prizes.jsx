// Spin-wheel prizes screen: the weighted prizes of the portal's wheel and the
// spins customers made. A spin only records the prize; the operator honours it.
import { api } from '../lib/api.js';
import { Page, Section, Field, Select, Table, ActionButton, Notice, LoadState } from '../ui.jsx';
import { useLoad } from '../lib/load.js';
import { formatTime } from '../lib/format.js';
import { useForm, num, useEditing } from '../lib/form_state.js';

const TYPES = [
  { value: 'time', label: 'Free minutes' },
  { value: 'data', label: 'Free megabytes' },
  { value: 'discount', label: 'Discount (percent)' },
  { value: 'nothing', label: 'Nothing' },
];
const EMPTY = { name: '', type: 'time', value: '', weight: 10, color: '#22c55e' };

// Each prize's chance in percent among the active prizes.
export function chances(prizes) {
  const active = prizes.filter((p) => p.isActive);
  const total = active.reduce((s, p) => s + Math.max(0, p.weight || 0), 0);
  const out = {};
  for (const p of prizes) out[p.id] = p.isActive && total > 0 ? (100 * Math.max(0, p.weight || 0)) / total : 0;
  return out;
}

// The update route takes column names.
export function prizeColumns(v) {
  return { name: v.name.trim(), type: v.type, value: num(v.value), weight: num(v.weight), color: v.color };
}

function PrizeForm({ initial, editing, onDone }) {
  const f = useForm(initial);
  const submit = async () => {
    const v = f.values;
    if (editing) await api('PUT', `/api/admin/spinwheel/prizes/${editing}`, prizeColumns(v));
    else await api('POST', '/api/admin/spinwheel/prizes', { name: v.name.trim(), type: v.type, value: num(v.value), weight: num(v.weight), color: v.color });
    onDone();
  };
  return (
    <form onSubmit={(e) => e.preventDefault()}>
      <Field label="Name" required maxLength={100} placeholder="5 Minutes Free" invalidText="Give the prize a name." {...f.text('name')} />
      <Select label="Kind" options={TYPES} {...f.text('type')} />
      <Field label="Value" hint="Minutes, megabytes or percent" required={f.values.type !== 'nothing'} step="1" min="0" max={f.values.type === 'discount' ? 100 : 1000000}
        invalidText={f.values.type === 'discount' ? 'Enter a percent from 0 to 100.' : 'Enter a whole number, 0 or more.'} {...f.number('value')} />
      <Field label="Weight" hint="Share of the draw; higher wins more often" required step="1" min="1" max="1000000" invalidText="Enter a whole number, 1 or more." {...f.number('weight')} />
      <Field label="Colour" type="color" {...f.text('color')} />
      <div class="buttons">
        <ActionButton kind="primary" onClick={submit}>{editing ? 'Save prize' : 'Add prize'}</ActionButton>
        {editing && <button type="button" class="btn btn-small" onClick={onDone}>Cancel</button>}
      </div>
    </form>
  );
}

export default function Prizes() {
  const loaded = useLoad('/api/admin/spinwheel/prizes', []);
  const { data, error, reload } = loaded;
  const history = useLoad('/api/admin/spinwheel/history?limit=50', []);
  const { editing, formKey, edit, done } = useEditing(reload);
  const pct = chances(data || []);

  const columns = [
    { key: 'name', label: 'Prize', render: (r) => <><span class="dot" style={{ background: r.color }} /> {r.name}</> },
    { key: 'type', label: 'Kind', render: (r) => `${r.type}${r.type !== 'nothing' ? ` ${r.value}` : ''}` },
    { key: 'weight', label: 'Chance', render: (r) => (r.isActive ? `${pct[r.id].toFixed(1)} % (weight ${r.weight})` : 'off') },
    {
      key: 'actions', label: '', render: (r) => (
        <div class="buttons">
          <button type="button" class="btn btn-small" onClick={() => edit(r)}>Edit</button>
          <ActionButton onClick={async () => { await api('PUT', `/api/admin/spinwheel/prizes/${r.id}`, { is_active: !r.isActive }); reload(); }}>
            {r.isActive ? 'Switch off' : 'Switch on'}
          </ActionButton>
          <ActionButton kind="danger" confirm={`Delete the prize ${r.name}?`} onClick={async () => { await api('DELETE', `/api/admin/spinwheel/prizes/${r.id}`); reload(); }}>Delete</ActionButton>
        </div>
      ),
    },
  ];
  const historyColumns = [
    { key: 'spunAt', label: 'When', render: (r) => formatTime(r.spunAt) },
    { key: 'clientMac', label: 'Customer' },
    { key: 'prizeName', label: 'Prize' },
  ];

  return (
    <Page title="Spin wheel">
      <p class="hint" data-testid="wheel-switch">
        Customers see the wheel on the portal only while it is switched on in the machine's configuration file
        (<code>"spinWheel": {'{'} "enabled": true {'}'}</code>, read when the machine starts). A new machine has it
        off: the prizes below are then kept, but not offered.
      </p>
      <Section title={editing ? `Edit ${editing.name}` : 'New prize'}>
        <PrizeForm key={formKey} initial={editing ? { ...EMPTY, ...editing } : EMPTY} editing={editing?.id} onDone={done} />
      </Section>
      <Section title="Prizes">
        <LoadState load={loaded} what="prizes" />
        <Table columns={columns} rows={data} empty="No prizes yet." />
      </Section>
      <Section title="Recent spins">
        <LoadState load={history} what="spins" />
        <Table columns={historyColumns} rows={history.data} empty="Nobody has spun yet." />
      </Section>
    </Page>
  );
}
