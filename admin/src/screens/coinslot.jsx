// Coin slot tools: who holds the slot and how much they dropped, releasing
// a stuck slot, and the network coin acceptors (approve, block, remove).
import { useEffect, useState } from 'preact/hooks';
import { api } from '../lib/api.js';
import { coinSource, formatDuration, formatPesos, formatTime, slotName } from '../lib/format.js';
import { ActionButton, LoadState, Notice, Page, Section, Table } from '../ui.jsx';
import { useLoad } from '../lib/load.js';

export default function Coinslot() {
  const status = useLoad('/api/admin/coinslot/status');
  const devices = useLoad('/api/admin/esp32/devices');
  const [released, setReleased] = useState('');

  useEffect(() => {
    const t = setInterval(() => !document.hidden && status.reload(), 3000);
    return () => clearInterval(t);
  }, [status.reload]);

  const release = async () => {
    const res = await api('POST', '/api/admin/coinslot/force-release');
    setReleased(
      res && res.status === 'released'
        ? 'The coin slot was released; the coins dropped so far were turned into time.'
        : 'Nobody was holding the coin slot.',
    );
    await status.reload();
  };
  const device = (id, verb, method = 'POST') => async () => {
    await api(method, `/api/admin/esp32/devices/${id}${verb ? '/' + verb : ''}`);
    await devices.reload();
  };

  const s = status.data;
  const slots = (s && s.slots) || [];
  const kept = (s && s.reservations) || [];
  const deviceRows = devices.data ? (Array.isArray(devices.data) ? devices.data : []) : null;

  return (
    <Page title="Coin slot">
      <Section title="Now">
        <LoadState load={status} what="coin slot" />
        {s && !s.held && kept.length === 0 && <p data-testid="coinslot-free">The coin slot is free.</p>}
        {kept.length > 0 && (
          <>
            <p data-testid="coinslot-kept">
              Nobody holds the coin slot, but it is kept for the customer who has waited longest: other customers
              are told it is in use until that customer's turn ends.
            </p>
            <Table
              columns={[
                { key: 'slot', label: 'Slot', render: (x) => slotName(x.slot) },
                { key: 'for', label: 'Kept for', render: (x) => x.for },
                { key: 'remainingSecs', label: 'Turn ends in', render: (x) => formatDuration(x.remainingSecs) },
              ]}
              rows={kept.map((x) => ({ ...x, id: 'kept' + x.slot + x.for }))}
            />
          </>
        )}
        {slots.length > 0 && (
          <Table
            columns={[
              { key: 'slot', label: 'Slot', render: (x) => slotName(x.slot) },
              { key: 'mac', label: 'Held by', render: (x) => x.mac + (x.ip ? ' · ' + x.ip : '') },
              { key: 'accumulated', label: 'Dropped', render: (x) => formatPesos(x.accumulated) },
              { key: 'remainingSecs', label: 'Hold ends in', render: (x) => formatDuration(x.remainingSecs) },
            ]}
            rows={slots.map((x) => ({ ...x, id: x.slot + x.mac }))}
          />
        )}
        <ActionButton kind="danger" onClick={release}
          confirm="Release the coin slot now? Coins already dropped are turned into time for the customer.">
          Release the slot
        </ActionButton>
        {released && <Notice kind="success">{released}</Notice>}
      </Section>
      <Unclaimed />
      <Section title="Network coin acceptors">
        <LoadState load={devices} what="devices" />
        <Table
          rows={deviceRows}
          empty="No network coin acceptor has registered."
          columns={[
            {
              key: 'deviceId',
              label: 'Device',
              render: (x) => (
                <span>
                  <strong>{x.name || x.deviceId}</strong>
                  {x.name && x.deviceId && (
                    <>
                      <br />
                      <small class="muted">{x.deviceId}{x.firmwareVer ? ' · firmware ' + x.firmwareVer : ''}</small>
                    </>
                  )}
                </span>
              ),
            },
            { key: 'ipAddress', label: 'Address', render: (x) => x.ipAddress || '—' },
            { key: 'coinCount', label: 'Pulses counted' },
            { key: 'status', label: 'Status', render: (x) => <span class={'badge ' + (x.status === 'approved' ? 'badge-ok' : x.status === 'blocked' ? 'badge-bad' : 'badge-warn')}>{x.status}</span> },
            { key: 'lastSeen', label: 'Last seen', render: (x) => formatTime(x.lastHeartbeat) },
            {
              key: 'actions',
              label: 'Actions',
              render: (x) => (
                <div class="row-actions">
                  {x.status !== 'approved' && <ActionButton kind="small" onClick={device(x.id, 'approve')}>Approve</ActionButton>}
                  <div class="danger-zone">
                    {x.status !== 'blocked' && (
                      <ActionButton kind="danger small" onClick={device(x.id, 'block')} confirm="Block this coin acceptor? Its coins are refused until you approve it again.">Block</ActionButton>
                    )}
                    <ActionButton kind="danger small" onClick={device(x.id, '', 'DELETE')} confirm="Remove this coin acceptor?">Remove</ActionButton>
                  </div>
                </div>
              ),
            },
          ]}
        />
      </Section>
    </Page>
  );
}

// Coins that arrived while nobody held the slot: in the cash box, but no
// customer got time for them.
function Unclaimed() {
  const load = useLoad('/api/admin/coinslot/unclaimed');
  const d = load.data;
  const rows = d ? d.unclaimed || [] : null;
  const pesos = d ? (typeof d.totalPesos === 'number' ? d.totalPesos : rows.reduce((sum, c) => sum + (Number(c.amount) || 0), 0)) : 0;
  const count = d ? (Number.isInteger(d.total) ? d.total : rows.length) : 0;
  return (
    <Section title="Unclaimed coins">
      <p class="hint">
        Coins dropped while nobody held the coin slot. They are in the cash box and counted in the cash on hand, but
        no customer got time for them: if a customer says the machine took their coin, find it here and add the time
        on the Sessions screen.
      </p>
      <LoadState load={load} what="unclaimed coins" />
      {d && (
        <p data-testid="unclaimed-total">
          <strong>{formatPesos(pesos)}</strong> in {count} {count === 1 ? 'coin' : 'coins'}
        </p>
      )}
      <Table
        rows={rows}
        empty="No unclaimed coins: every coin went to a customer."
        columns={[
          { key: 'created_at', label: 'When', render: (c) => formatTime(c.created_at) },
          { key: 'amount', label: 'Amount', render: (c) => <strong>{formatPesos(c.amount)}</strong> },
          { key: 'source', label: 'From', render: (c) => coinSource(c) },
        ]}
      />
    </Section>
  );
}
