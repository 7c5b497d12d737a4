// System screen: the machine's vital signs and remote access, backup
// download and restore, reboot and factory reset.
import { useState } from 'preact/hooks';
import { api, token, ApiError, describeProblem } from '../lib/api.js';
import { diskText } from '../lib/format.js';
import { Page, Section, Toggle, ActionButton, Notice, LoadState, Technical } from '../ui.jsx';
import { useLoad } from '../lib/load.js';
import { formatBytes } from '../lib/format.js';
import { awaitRestart } from '../lib/restart.js';

// "24682112 kB" as /proc/meminfo writes it -> "23.5 GB"; other text as it is.
export function kbText(s) {
  const m = /^(\d+)\s*kB$/i.exec((s || '').trim());
  return m ? formatBytes(Number(m[1]) * 1024) : s || '';
}

// Saves a Blob as a file through a temporary link.
function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// The backup route streams an archive, not JSON, so it is fetched here with
// the token in the header; its failures become the same ApiError as api()'s.
async function downloadBackup() {
  let res;
  try {
    res = await fetch('/api/admin/system/backup', { method: 'POST', headers: { Authorization: `Bearer ${token()}` } });
  } catch {
    throw new ApiError(0, 'The machine could not be reached.');
  }
  if (!res.ok) {
    if (res.status === 401) {
      await api('GET', '/api/admin/system/info'); // lets api() handle the expired login
    }
    throw new ApiError(res.status, 'The backup could not be made.');
  }
  const blob = await res.blob();
  const stamp = new Date().toISOString().slice(0, 19).replace(/[-:T]/g, '');
  saveBlob(blob, `quelvano-backup-${stamp}.tar.gz`);
  return blob.size;
}

// The Machine section keeps the same rows while its answer comes (each
// value "…", a Details line reserved under Storage and under the cloud's
// check-ins), so the buttons further down do not move under the thumb
// when it arrives. A failed cloud check-in is explained in its Details.
function Info() {
  const loaded = useLoad('/api/admin/system/info', []);
  const { data, error, reload } = loaded;
  const waiting = !data && !error;
  const d = data || {};
  const ra = d.remoteAccess || {};
  const hb = ra.heartbeat;
  // tall: a row whose value may take two lines on a phone keeps room for
  // two, whether it takes them or not.
  const row = (label, value, tall) => (
    <div class={tall ? 'kv kv-tall' : 'kv'}>
      <span>{label}</span>
      <strong>{waiting ? '…' : value === '' || value == null ? '—' : String(value)}</strong>
    </div>
  );
  // The Details lines keep their room while loading and when they have nothing to show.
  const details = (text) => (!waiting && text ? <Technical text={text} /> : <div class="technical-reserved" aria-hidden="true" />);
  const cloudProblem =
    hb && !hb.ok && hb.message
      ? describeProblem(hb.message, 'The machine could not reach the cloud. Check its internet connection; it tries again by itself.') +
        '\n\n' + hb.message
      : '';
  let checkIns = 'none yet';
  if (hb) checkIns = `${hb.count ?? 0}, the last one ${hb.ok ? 'succeeded' : 'failed'}`;
  return (
    <Section title="Machine">
      {error && <LoadState load={loaded} what="system information" />}
      {waiting && <p class="loading visually-hidden" role="status">Loading system information…</p>}
      {row('Version', d.version)}
      {row('Up for', d.uptime)}
      {row('Memory', d.memTotal ? `${kbText(d.memUsed) || '?'} used of ${kbText(d.memTotal)}` : '')}
      {row('Storage', diskText(d.diskInfo), true)}
      {details(d.diskInfo)}
      {row('CPU temperature', d.cpuTemp)}
      {row('Remote access', ra.connected ? `connected${ra.ip ? ` as ${ra.ip}` : ''}` : 'not connected', true)}
      {row('Cloud check-ins', checkIns, true)}
      {details(cloudProblem)}
      <button type="button" class="btn btn-small" onClick={reload}>Refresh</button>
    </Section>
  );
}

function BackupRestore() {
  const [done, setDone] = useState('');
  const [file, setFile] = useState(null);
  const backup = async () => {
    setDone('');
    const size = await downloadBackup();
    setDone(`Backup saved (${Math.round(size / 1024)} KB).`);
  };
  const restore = async () => {
    setDone('');
    if (!file) throw new ApiError(400, 'Choose a backup file first.');
    const fd = new FormData();
    fd.append('backup', file);
    // Up to 50 MB over the shop's Wi-Fi: a longer wait than other calls.
    const res = await api('POST', '/api/admin/system/restore', fd, { waitMs: 300000 });
    awaitRestart(`Restored ${res.filesRestored} files. The machine restarts to use them.`);
  };
  return (
    <Section title="Backup and restore">
      <p class="hint">A backup holds the settings, the database and the portal theme.</p>
      <ActionButton kind="primary" onClick={backup}>Download a backup</ActionButton>
      <label class="field">
        <span>Backup file to restore</span>
        <input type="file" name="backup" accept=".tar.gz,.tgz,application/gzip" onChange={(e) => setFile(e.target.files?.[0] || null)} />
      </label>
      <ActionButton kind="danger" confirm="Restore this backup? It replaces the current settings and data, then the machine restarts." onClick={restore}>
        Restore backup
      </ActionButton>
      {done && <Notice kind="success">{done}</Notice>}
    </Section>
  );
}

function Power() {
  const [sure, setSure] = useState(false);
  const reboot = async () => {
    await api('POST', '/api/admin/system/reboot');
    awaitRestart('Customers reconnect by themselves in about a minute.');
  };
  const reset = async () => {
    await api('POST', '/api/admin/system/factory-reset', { confirm: true });
    awaitRestart('Factory reset done. The machine restarts into the first-time setup; its sign-in then leads there.');
  };
  return (
    <Section title="Restart and reset">
      <ActionButton confirm="Restart the machine now? Customers are offline until it is back." onClick={reboot}>Restart the machine</ActionButton>
      <h3>Factory reset</h3>
      <p class="hint">Deletes the database: sales, sessions, vouchers, rates and the admin password. The network settings, theme and backups stay.</p>
      <Toggle label="I understand that all sales and settings data is deleted" checked={sure} onChange={setSure} />
      {sure && (
        <ActionButton kind="danger" confirm="Erase all data and restart? This cannot be undone." onClick={reset}>Erase everything</ActionButton>
      )}
    </Section>
  );
}

export default function System() {
  return (
    <Page title="System">
      <Info />
      <BackupRestore />
      <Power />
    </Page>
  );
}
