// Coin slot tools: who holds the slot and how much they dropped, releasing
// a stuck slot, and the network coin acceptors (approve, block, remove).
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api.js';
import { formatDuration, formatPesos, formatTime } from '../format.js';
import { ActionButton, LoadState, Notice, Page, Section, Table, useLoad } from '../ui.jsx';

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
  const deviceRows = Array.isArray(devices.data) ? devices.data : [];

  return (
    <Page title="Coin slot">
      <Section title="Now">
        <LoadState load={status} what="coin slot" />
        {s && !s.held && <p data-testid="coinslot-free">The coin slot is free.</p>}
        {slots.length > 0 && (
          <Table
            columns={[
              { key: 'slot', label: 'Slot' },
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
            { key: 'coinCount', label: 'Coins' },
            { key: 'status', label: 'Status', render: (x) => <span class={'badge ' + (x.status === 'approved' ? 'badge-ok' : x.status === 'blocked' ? 'badge-bad' : 'badge-warn')}>{x.status}</span> },
            { key: 'lastSeen', label: 'Last seen', render: (x) => formatTime(x.lastHeartbeat) },
            {
              key: 'actions',
              label: 'Actions',
              render: (x) => (
                <div class="buttons">
                  {x.status !== 'approved' && <ActionButton kind="small" onClick={device(x.id, 'approve')}>Approve</ActionButton>}
                  {x.status !== 'blocked' && <ActionButton kind="small" onClick={device(x.id, 'block')}>Block</ActionButton>}
                  <ActionButton kind="danger small" onClick={device(x.id, '', 'DELETE')} confirm="Remove this coin acceptor?">Remove</ActionButton>
                </div>
              ),
            },
          ]}
        />
      </Section>
    </Page>
  );
}
