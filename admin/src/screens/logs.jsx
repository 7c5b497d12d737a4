// Logs screen: the tail of the system log.
import { useState } from 'preact/hooks';
import { Page, Select, Notice, LoadState } from '../ui.jsx';
import { useLoad } from '../lib/load.js';

const SIZES = ['100', '300', '1000'].map((n) => ({ value: n, label: `Last ${n} lines` }));

export default function Logs() {
  const [lines, setLines] = useState('100');
  const loaded = useLoad(`/api/admin/system/logs?lines=${lines}`, [lines]);
  const { data, error, loading, reload } = loaded;
  return (
    <Page title="Logs" actions={<button type="button" class="btn btn-small" onClick={reload}>Refresh</button>}>
      <Select label="Show" options={SIZES} value={lines} onInput={(e) => setLines(e.target.value)} />
      <LoadState load={loaded} what="log" />
      {loading && !data && <p>Loading…</p>}
      {data && <pre class="logs">{data.logs || 'The log is empty.'}</pre>}
    </Page>
  );
}
