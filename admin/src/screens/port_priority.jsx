// Port priority and DMZ screen: game ports that get priority marking, and
// the one LAN host that receives every connection from the internet.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../lib/api.js';
import { portSpecProblem, ipv4Problem } from '../lib/forms.js';
import { Page, Section, Field, Toggle, ActionButton, Notice, LoadState } from '../ui.jsx';
import { useLoad } from '../lib/load.js';

function PortPriority() {
  const load = useLoad('/api/admin/port-priority', []);
  const { data, error, reload } = load;
  const [enabled, setEnabled] = useState(false);
  const [ports, setPorts] = useState([]);
  const [next, setNext] = useState('');
  const [saved, setSaved] = useState('');
  useEffect(() => {
    if (data) {
      setEnabled(!!data.enabled);
      setPorts(data.gamePorts || []);
    }
  }, [data]);

  const save = async () => {
    setSaved('');
    await api('POST', '/api/admin/port-priority', { enabled, gamePorts: ports });
    setSaved('Port priority saved.');
    reload();
  };
  const addPort = () => {
    const p = next.trim();
    if (p && !ports.includes(p)) setPorts([...ports, p]);
    setNext('');
  };

  if (!data) return <Section title="Game port priority"><LoadState load={load} what="port priority" /></Section>;
  return (
    <Section title="Game port priority">
      <LoadState load={load} what="rules" />
      <p class="hint">Traffic to these ports is marked for priority, so games stay smooth when the line is busy.</p>
      <Toggle label="Prioritise game traffic" checked={enabled} onChange={setEnabled} />
      <ul class="chips">
        {ports.map((p) => (
          <li key={p}>
            <span>{p}</span>
            <button type="button" aria-label={`Remove ${p}`} onClick={() => setPorts(ports.filter((x) => x !== p))}>×</button>
          </li>
        ))}
      </ul>
      <form class="row" onSubmit={(e) => { e.preventDefault(); addPort(); }}>
        <Field label="Add ports" required autocapitalize="off" validate={portSpecProblem} hint="A port or range and the protocol, like 27015/tcp or 5000-5500/udp" value={next} onInput={(e) => setNext(e.target.value)} />
        <button type="submit" class="btn">Add</button>
      </form>
      <ActionButton kind="primary" onClick={save}>Save port priority</ActionButton>
      {saved && <Notice kind="success">{saved}</Notice>}
    </Section>
  );
}

function Dmz() {
  const load = useLoad('/api/admin/firewall/dmz', []);
  const { data, error, reload } = load;
  const [host, setHost] = useState('');
  useEffect(() => { if (data) setHost(data.hostIP || ''); }, [data]);

  const enable = async () => {
    await api('POST', '/api/admin/firewall/dmz', { enabled: true, hostIP: host.trim() });
    reload();
  };
  const disable = async () => {
    await api('POST', '/api/admin/firewall/dmz', { enabled: false, hostIP: '' });
    reload();
  };

  if (!data) return <Section title="DMZ host"><LoadState load={load} what="the DMZ" /></Section>;
  return (
    <Section title="DMZ host">
      <LoadState load={load} what="DMZ setting" />
      <p class="hint">Every connection from the internet is forwarded to this device on the LAN, for example a game console or a camera recorder.</p>
      <p>{data?.enabled ? <>DMZ is on, forwarding to <strong>{data.hostIP}</strong>.</> : 'DMZ is off.'}</p>
      <form onSubmit={(e) => e.preventDefault()}>
        <Field label="Device address" required validate={ipv4Problem} placeholder="192.168.1.50" inputMode="decimal" value={host} onInput={(e) => setHost(e.target.value)} />
        <div class="buttons">
          <ActionButton kind="primary" type="submit" onClick={enable}>{data?.enabled ? 'Change host' : 'Turn on DMZ'}</ActionButton>
          {data?.enabled && (
            <ActionButton kind="danger" confirm="Turn the DMZ off?" onClick={disable}>Turn off</ActionButton>
          )}
        </div>
      </form>
    </Section>
  );
}

export default function PortPriorityScreen() {
  return (
    <Page title="Port priority and DMZ">
      <PortPriority />
      <Dmz />
    </Page>
  );
}
