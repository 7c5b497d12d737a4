// Every device the machine has seen, newest first, with block and unblock.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../lib/api.js';
import { fetchAllPages, matchesFilter } from '../lib/forms.js';
import { formatBytes, formatDuration, formatPesos, formatTime } from '../lib/format.js';
import { ActionButton, FilterBox, LoadState, Page, Section, Table } from '../ui.jsx';
import { useLoad } from '../lib/load.js';

const LIMIT = 25;

export default function Clients() {
  const [page, setPage] = useState(1);
  const list = useLoad(`/api/admin/clients?page=${page}&limit=${LIMIT}`, [page]);
  const d = list.data;
  const pages = d ? Math.max(1, Math.ceil(d.total / LIMIT)) : 1;
  // Filtering looks through every device, not only this page: all of them
  // are fetched once when the operator starts typing.
  const [filter, setFilter] = useState('');
  const [everyone, setEveryone] = useState({ rows: null, error: null, seq: 0 });
  const filtering = filter.trim() !== '';
  useEffect(() => {
    if (!filtering || everyone.rows) return undefined;
    let live = true;
    fetchAllPages('/api/admin/clients', 'clients').then(
      (rows) => live && setEveryone((e) => ({ ...e, rows, error: null })),
      (error) => live && setEveryone((e) => ({ ...e, error })),
    );
    return () => (live = false);
  }, [filtering, everyone.seq]);
  const everyoneLoad = {
    data: everyone.rows,
    error: everyone.error,
    loading: filtering && !everyone.rows && !everyone.error,
    reload: () => setEveryone((e) => ({ rows: null, error: null, seq: e.seq + 1 })),
  };

  const set = (mac, verb) => async () => {
    await api('POST', `/api/admin/clients/${encodeURIComponent(mac)}/${verb}`);
    if (everyone.rows) everyoneLoad.reload();
    await list.reload();
  };
  const shown = filtering
    ? everyone.rows && everyone.rows.filter((c) => matchesFilter([c.mac, c.ipAddress, c.hostname, c.vendor], filter))
    : d
      ? d.clients
      : null;

  const columns = [
    {
      key: 'mac',
      label: 'Device',
      render: (c) => (
        <span>
          <strong>{c.hostname || c.mac}</strong>
          <br />
          <small class="muted">
            {[c.hostname ? c.mac : '', c.ipAddress, c.vendor].filter(Boolean).join(' · ')}
          </small>
        </span>
      ),
    },
    { key: 'lastSeen', label: 'Last seen', render: (c) => formatTime(c.lastSeen) },
    { key: 'totalSpent', label: 'Spent', render: (c) => formatPesos(c.totalSpent) },
    { key: 'totalTimeSecs', label: 'Time used', render: (c) => formatDuration(c.totalTimeSecs) },
    { key: 'totalDataBytes', label: 'Data used', render: (c) => formatBytes(c.totalDataBytes) },
    {
      key: 'isBlocked',
      label: 'Status',
      render: (c) =>
        c.isBlocked ? <span class="badge badge-bad">Blocked</span> : <span class="badge badge-ok">Allowed</span>,
    },
    {
      key: 'actions',
      label: 'Actions',
      render: (c) =>
        c.isBlocked ? (
          <ActionButton kind="small" onClick={set(c.mac, 'unblock')}>Unblock</ActionButton>
        ) : (
          <ActionButton kind="danger small" onClick={set(c.mac, 'block')}
            confirm={`Block ${c.mac}? It is disconnected now and its session ends.`}>Block</ActionButton>
        ),
    },
  ];

  return (
    <Page title="Clients" actions={<ActionButton onClick={list.reload}>Refresh</ActionButton>}>
      <LoadState load={list} what="clients" />
      <Section>
        {d && d.total > 0 && (
          <FilterBox label="Find a device" placeholder="MAC, IP address or name" value={filter} onInput={setFilter} />
        )}
        {filtering && <LoadState load={everyoneLoad} what="devices" />}
        <Table columns={columns} rows={shown}
          empty={filtering ? `No device matches “${filter.trim()}”.` : 'No device has connected yet.'} />
        {!filtering && d && d.total > LIMIT && (
          <div class="buttons pager">
            <button class="btn btn-small" disabled={page <= 1} onClick={() => setPage(page - 1)}>Previous</button>
            <span class="muted">
              Page {page} of {pages} · {d.total} devices
            </span>
            <button class="btn btn-small" disabled={page >= pages} onClick={() => setPage(page + 1)}>Next</button>
          </div>
        )}
      </Section>
    </Page>
  );
}
