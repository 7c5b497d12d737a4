// Network screen: the live status of LAN and WAN, and the form that replaces
// the network section and runs the network set-up script.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../lib/api.js';
import { Page, Section, Field, Select, Toggle, ActionButton, Notice, LoadState, Technical } from '../ui.jsx';
import { useLoad } from '../lib/load.js';
import { clientCountText } from '../lib/format.js';
import { useForm, num } from '../lib/form_state.js';

// The set-up wizard (web/templates/setup/setup.html) names and explains
// the modes in the same words.
const MODES = [
  { value: 'bridge', label: 'Bridge' },
  { value: 'router', label: 'Router' },
];
export const MODE_HINT =
  "Router: customers join this machine's own Wi-Fi. Bridge: customers join access points plugged into its customer port.";

// The mode as the form names it ("router" -> "Router").
export function modeLabel(mode) {
  const m = MODES.find((o) => o.value === mode);
  return m ? m.label : mode;
}
const WAN_TYPES = [
  { value: 'dhcp', label: 'DHCP (automatic)' },
  { value: 'static', label: 'Static address' },
  { value: 'pppoe', label: 'PPPoE (ISP login)' },
];

const EMPTY = {
  mode: '',
  wan: { interface: '', type: 'dhcp', ip: '', netmask: '', gateway: '', dns: '', pppoeUser: '', pppoePass: '', vlan: 0 },
  lan: { interface: '', ip: '', netmask: '', dhcpStart: '', dhcpEnd: '' },
  hotspot: { ssid: '', password: '', channel: 0, hidden: false },
};

// The body of the apply route: the form's sections, numbers as numbers.
export function networkBody(v) {
  return {
    mode: v.mode,
    wan: { ...v.wan, vlan: num(v.wan.vlan) },
    lan: { ...v.lan },
    hotspot: { ...v.hotspot, channel: num(v.hotspot.channel), hidden: !!v.hotspot.hidden },
  };
}

function withOption(options, value) {
  return !value || options.some((o) => o.value === value) ? options : [...options, { value, label: value }];
}

function Status({ status }) {
  if (!status) return null;
  const clients = clientCountText(status);
  const row = (label, value) => (
    <div class="kv"><span>{label}</span><strong>{value === '' || value == null ? '—' : String(value)}</strong></div>
  );
  return (
    <Section title="Status">
      {row('Mode', modeLabel(status.mode))}
      {row('LAN', `${status.lan?.interface ?? ''} ${status.lan?.ip ?? ''} (${status.lan?.status ?? ''})`)}
      {row('WAN', `${status.wan?.interface ?? ''} ${status.wan?.ip ?? ''} via ${status.wan?.type ?? ''}`)}
      {row('Gateway', status.wan?.gateway)}
      {status.wan?.type === 'pppoe' && row('PPPoE link', status.wan?.pppoeUp ? 'up' : 'down')}
      {row('Connected clients', clients.text)}
      <Technical text={clients.detail} />
      {row('Devices seen', status.uniqueMacCount)}
      {row('SSID', status.ssid)}
    </Section>
  );
}

export default function Network() {
  const load = useLoad('/api/admin/network', []);
  const { data, error, reload } = load;
  const [ready, setReady] = useState(false);
  const f = useForm(EMPTY);
  useEffect(() => {
    if (data?.config) {
      const c = data.config;
      f.reset({
        mode: c.mode ?? '',
        wan: { ...EMPTY.wan, ...(c.wan || {}) },
        lan: { ...EMPTY.lan, ...(c.lan || {}) },
        hotspot: { ...EMPTY.hotspot, ...(c.hotspot || {}) },
      });
      setReady(true);
    }
  }, [data]);
  const v = f.values;

  const apply = async () => {
    // The machine runs its network script (up to 30 s) before it answers.
    await api('POST', '/api/admin/network/apply', networkBody(v), { waitMs: 60000 });
    reload();
  };

  // The form appears once the stored values are in, so nothing typed is overwritten by them.
  if (!ready) return <Page title="Network"><LoadState load={load} what="the network settings" /></Page>;
  return (
    <Page title="Network">
      <LoadState load={load} what="network settings" />
      <Status status={data?.status} />
      <form onSubmit={(e) => e.preventDefault()}>
      <Section title="Mode">
        <Select label="Network mode" options={withOption(MODES, v.mode)} hint={MODE_HINT} {...f.text('mode')} />
      </Section>
      <Section title="Internet (WAN)">
        <Field label="Interface" hint="For example eth0" {...f.text('wan.interface')} />
        <Select label="Connection type" options={WAN_TYPES} {...f.text('wan.type')} />
        {v.wan.type === 'static' && (
          <>
            <Field label="IP address" {...f.text('wan.ip')} />
            <Field label="Netmask" {...f.text('wan.netmask')} />
            <Field label="Gateway" {...f.text('wan.gateway')} />
          </>
        )}
        {v.wan.type === 'pppoe' && (
          <>
            <Field label="PPPoE user name" autocomplete="off" {...f.text('wan.pppoeUser')} />
            <Field label="PPPoE password" type="password" autocomplete="new-password" {...f.text('wan.pppoePass')} />
          </>
        )}
        <Field label="DNS servers" hint="Separated by commas" {...f.text('wan.dns')} />
        <Field label="VLAN" hint="0 for none, up to 4094" min="0" max="4094" step="1"
          invalidText="Enter a VLAN from 0 (none) to 4094." {...f.number('wan.vlan')} />
      </Section>
      <Section title="Customers (LAN)">
        <Field label="Interface" hint="For example br-lan" {...f.text('lan.interface')} />
        <Field label="Machine address" {...f.text('lan.ip')} />
        <Field label="Netmask" {...f.text('lan.netmask')} />
        <Field label="First DHCP address" {...f.text('lan.dhcpStart')} />
        <Field label="Last DHCP address" {...f.text('lan.dhcpEnd')} />
      </Section>
      <Section title="Wi-Fi">
        <Field label="SSID" maxLength={32} {...f.text('hotspot.ssid')} />
        <Field label="Wi-Fi password" type="password" autocomplete="new-password" hint="Empty for an open hotspot" {...f.text('hotspot.password')} />
        <Field label="Channel" hint="0 for automatic" min="0" max="196" step="1"
          invalidText="Enter a channel from 0 (automatic) to 196." {...f.number('hotspot.channel')} />
        <Toggle label="Hide the SSID" {...f.check('hotspot.hidden')} />
      </Section>
      <div class="buttons">
        <ActionButton type="submit" onClick={apply} confirm="Apply these network settings? Customers may lose the connection for a moment." kind="primary">
          Save and apply
        </ActionButton>
      </div>
      </form>
    </Page>
  );
}
