// Cash on hand since the last emptying of the coin box, recording a
// collection, and the list of past collections.
import { useState } from 'preact/hooks';
import { api } from '../lib/api.js';
import { formatPesos, formatTime } from '../lib/format.js';
import { ActionButton, Field, LoadState, Notice, Page, Section, Table } from '../ui.jsx';
import { useLoad } from '../lib/load.js';

const AMOUNT_NEEDED = 'Enter the amount you took out, above zero.';
const WHO_NEEDED = 'Enter who emptied the coin box.';

export default function Collections() {
  const onhand = useLoad('/api/admin/collections/onhand');
  const list = useLoad('/api/admin/collections?limit=50');
  const [form, setForm] = useState({ amountCollected: '', collectedBy: '', notes: '' });
  const [done, setDone] = useState('');
  // An amount other than the cash on hand waits here until the operator says it is right.
  const [asking, setAsking] = useState(null);
  const set = (k) => (e) => setForm({ ...form, [k]: e.currentTarget.value });
  const o = onhand.data;

  const check = async () => {
    setDone('');
    setAsking(null);
    const amount = Number(form.amountCollected);
    // Compare with the figure as it is now, not as the screen first loaded it.
    const now = await onhand.reload();
    const cash = now ? now.onHandCash : o ? o.onHandCash : null;
    if (cash === null || cash === undefined || Math.abs(amount - cash) >= 0.005) {
      setAsking({ amount, cash });
      return;
    }
    await record(amount);
  };

  // A collection that got no answer in time may still be recorded: the
  // list and the cash on hand are read again before another can be.
  const recheck = async () => {
    const [rows] = await Promise.all([list.reload(), onhand.reload()]);
    return rows;
  };

  // The question stays open until the record is in, so a failure shows at
  // its button.
  const record = async (amount) => {
    const row = await api('POST', '/api/admin/collections', {
      amountCollected: amount,
      collectedBy: form.collectedBy.trim(),
      notes: form.notes,
    });
    setAsking(null);
    setForm({ amountCollected: '', collectedBy: form.collectedBy, notes: '' });
    const [after] = await Promise.all([onhand.reload(), list.reload()]);
    const diff = row ? amount - row.coinTotal : 0;
    setDone(
      `Collection of ${formatPesos(amount)} recorded.` +
        (row && Math.abs(diff) >= 0.01
          ? ` That is ${formatPesos(Math.abs(diff))} ${diff > 0 ? 'more' : 'less'} than the ${formatPesos(row.coinTotal)} the coin sales add up to.`
          : '') +
        (after ? ` Cash in the box is now ${formatPesos(after.onHandCash)}.` : ''),
    );
  };

  return (
    <Page title="Collections">
      <LoadState load={onhand} what="cash on hand" />
      {o && (
        <div class="figures">
          <div class="figure">
            <div class="label">Cash in the box</div>
            <div class="value" data-testid="onhand-cash">{formatPesos(o.onHandCash)}</div>
          </div>
          <div class="figure">
            <div class="label">E-wallets</div>
            <div class="value">{formatPesos(o.digitalTotal)}</div>
          </div>
          <div class="figure">
            <div class="label">Vouchers</div>
            <div class="value">{formatPesos(o.voucherTotal)}</div>
          </div>
          <div class="figure">
            <div class="label">All sales</div>
            <div class="value">{formatPesos(o.totalRevenue)}</div>
          </div>
        </div>
      )}
      {o && (
        <p class="muted">
          {o.lastCollectionAt ? 'Since the last collection, ' + formatTime(o.lastCollectionAt) + '.' : 'No collection recorded yet: all sales so far.'}
        </p>
      )}
      <Section title="Record a collection">
        <form onSubmit={(e) => e.preventDefault()}>
          <div class="row">
            <Field label="Amount taken out (pesos)" name="amountCollected" type="number" min="0" step="any" required
              inputmode="decimal" invalidText={AMOUNT_NEEDED} validate={(t) => (Number(t) > 0 ? '' : AMOUNT_NEEDED)}
              value={form.amountCollected} onInput={set('amountCollected')} />
            <Field label="Collected by" name="collectedBy" maxlength="100" required invalidText={WHO_NEEDED}
              validate={(t) => (t.trim() ? '' : WHO_NEEDED)} value={form.collectedBy} onInput={set('collectedBy')} />
          </div>
          <Field label="Notes" name="notes" type="textarea" maxlength="500" rows="2" value={form.notes} onInput={set('notes')} />
          <ActionButton type="submit" kind="primary" onClick={check} recheck={recheck}>Record collection</ActionButton>
        </form>
        {asking && (
          <div class="notice notice-warn" role="alertdialog" aria-label="Check the amount" data-testid="collection-check">
            <p>
              You typed <strong>{formatPesos(asking.amount)}</strong>, but the cash in the box should be{' '}
              <strong>{asking.cash === null || asking.cash === undefined ? 'unknown' : formatPesos(asking.cash)}</strong>
              {asking.cash !== null && asking.cash !== undefined && (
                <> ({formatPesos(Math.abs(asking.amount - asking.cash))} {asking.amount > asking.cash ? 'more' : 'less'})</>
              )}
              . A collection cannot be undone once recorded.
            </p>
            <div class="buttons">
              <ActionButton kind="primary" onClick={() => record(asking.amount)} recheck={recheck}>
                Record {formatPesos(asking.amount)}
              </ActionButton>
              <button type="button" class="btn" onClick={() => setAsking(null)}>Change the amount</button>
            </div>
          </div>
        )}
        {done && <Notice kind="success">{done}</Notice>}
      </Section>
      <Section title="Past collections">
        <LoadState load={list} what="collections" />
        <Table
          rows={list.data}
          empty="No collection recorded yet."
          columns={[
            { key: 'createdAt', label: 'When', render: (c) => formatTime(c.createdAt) },
            { key: 'amountCollected', label: 'Taken out', render: (c) => <strong>{formatPesos(c.amountCollected)}</strong> },
            { key: 'coinTotal', label: 'Coin sales', render: (c) => formatPesos(c.coinTotal) },
            { key: 'collectedBy', label: 'By' },
            { key: 'notes', label: 'Notes' },
          ]}
        />
      </Section>
    </Page>
  );
}
