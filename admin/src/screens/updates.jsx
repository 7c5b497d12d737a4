// Updates and schedules screen: checking for and installing a new version
// with its progress, rolling back, and the scheduled reboots and backups.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, describeProblem } from '../lib/api.js';
import { Page, Section, Field, Select, Table, ActionButton, Notice, LoadState, Technical } from '../ui.jsx';
import { useLoad } from '../lib/load.js';
import { formatBytes, formatTime } from '../lib/format.js';
import { DAYS, cronFor, describeCron } from '../lib/cron_text.js';
import { cronProblem } from '../lib/forms.js';

const FINAL = new Set(['done', 'error', 'idle', '']);
const POLL_MS = 1000;
const POLL_LIMIT = 900; // 15 minutes of polling at most

function Update() {
  const [info, setInfo] = useState(null);
  const [progress, setProgress] = useState(null);
  const [polling, setPolling] = useState(false);
  const [msg, setMsg] = useState('');
  const polls = useRef(0);

  useEffect(() => {
    if (!polling) return undefined;
    let stop = false;
    const step = async () => {
      if (stop) return;
      polls.current += 1;
      try {
        const p = await api('GET', '/api/admin/update/progress');
        setProgress(p);
        if (FINAL.has(p?.status || '')) { setPolling(false); return; }
      } catch (e) {
        // The service restarts at the end of an update: keep asking until it is back.
        setProgress((cur) => ({ ...(cur || {}), message: 'Waiting for the machine to come back…' }));
      }
      if (polls.current >= POLL_LIMIT) { setPolling(false); return; }
      setTimeout(step, POLL_MS);
    };
    step();
    return () => { stop = true; };
  }, [polling]);

  const check = async () => {
    setMsg('');
    setInfo(await api('GET', '/api/admin/update/check'));
  };
  const install = async () => {
    await api('POST', '/api/admin/update/install', { version: info.version });
    polls.current = 0;
    setProgress({ status: 'checking', stage: 'checking', percent: 0, message: 'Starting…' });
    setPolling(true);
  };
  const rollback = async () => {
    const r = await api('POST', '/api/admin/update/rollback');
    setMsg(r?.message || 'Rolled back.');
  };

  return (
    <Section title="Software update">
      <ActionButton onClick={check}>Check for updates</ActionButton>
      {info && (
        <div>
          <p>Installed: v{info.currentVersion || '?'}{info.latestVersion ? ` · newest: v${info.latestVersion}` : ''}</p>
          {info.error && (
            <Notice kind="error">
              {describeProblem(info.error, 'The update server could not be asked. Check the machine\'s internet connection, then try again.')}
              <Technical text={info.error} />
            </Notice>
          )}
          {info.available && (
            <>
              <p>Version {info.version} is available ({formatBytes(info.size || info.bundleSize || 0)}).</p>
              {info.changelog && <pre class="changelog">{info.changelog}</pre>}
              <ActionButton kind="primary" confirm={`Install v${info.version}? The service restarts when it is done.`} onClick={install}>Install update</ActionButton>
            </>
          )}
          {!info.available && !info.error && <p>This machine is up to date.</p>}
        </div>
      )}
      {progress && progress.status && progress.status !== 'idle' && (
        <div class="progress-box" role="status">
          <progress max="100" value={progress.percent || 0} />
          <p>{progress.status === 'error' ? '' : progress.message}</p>
          {progress.status === 'error' && (
            <Notice kind="error">
              {describeProblem(progress.error || progress.message, 'The update failed and nothing was changed. Try again later; the machine keeps running the installed version.')}
              <Technical text={progress.error || progress.message} />
            </Notice>
          )}
          {progress.status === 'done' && <Notice kind="success">{progress.message}</Notice>}
        </div>
      )}
      <h3>Undo the last update</h3>
      <ActionButton kind="danger" confirm="Go back to the previous version? The service restarts." onClick={rollback}>Roll back</ActionButton>
      {msg && <Notice kind="success">{msg}</Notice>}
    </Section>
  );
}

function Schedules() {
  const loaded = useLoad('/api/admin/schedules', []);
  const { data, error, reload } = loaded;
  const [action, setAction] = useState('backup');
  const [time, setTime] = useState('03:00');
  const [day, setDay] = useState('*');
  const [custom, setCustom] = useState('');

  const add = async () => {
    const cronExpr = custom.trim() || cronFor(time, day);
    await api('POST', '/api/admin/schedules', { action, cronExpr });
    setCustom('');
    reload();
  };
  const columns = [
    { key: 'action', label: 'Action', render: (r) => (r.action === 'reboot' ? 'Restart' : 'Backup') },
    { key: 'cronExpr', label: 'When', render: (r) => describeCron(r.cronExpr) },
    { key: 'lastRunAt', label: 'Last run', render: (r) => (r.lastRunAt ? formatTime(r.lastRunAt) : 'not yet') },
    {
      key: 'actions', label: '', render: (r) => (
        <ActionButton kind="danger" confirm="Delete this schedule?" onClick={async () => { await api('DELETE', `/api/admin/schedules/${r.id}`); reload(); }}>Delete</ActionButton>
      ),
    },
  ];
  const pick = (set) => (e) => set(e?.target ? e.target.value : e);
  return (
    <Section title="Schedules">
      <p class="hint">The machine keeps its three newest scheduled backups. New or deleted schedules take effect after the next restart.</p>
      <LoadState load={loaded} what="schedules" />
      <Table columns={columns} rows={data} empty="Nothing scheduled." />
      <form onSubmit={(e) => e.preventDefault()}>
        <Select label="Action" options={[{ value: 'backup', label: 'Make a backup' }, { value: 'reboot', label: 'Restart the machine' }]} value={action} onInput={pick(setAction)} />
        <Field label="Time" type="time" required={!custom.trim()} invalidText="Choose a time." value={time} onInput={pick(setTime)} />
        <Select label="Days" options={DAYS} value={day} onInput={pick(setDay)} />
        <Field label="Or a cron expression" hint="Five fields, each * or one number: minute hour day month weekday" placeholder="0 3 * * *" autocapitalize="off" validate={cronProblem} value={custom} onInput={pick(setCustom)} />
        <ActionButton kind="primary" onClick={add}>Add schedule</ActionButton>
      </form>
    </Section>
  );
}

export default function Updates() {
  return (
    <Page title="Updates and schedules">
      <Update />
      <Schedules />
    </Page>
  );
}
