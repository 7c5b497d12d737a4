// Settings screen: portal texts, billing mode, Wi-Fi name and channel,
// bandwidth defaults, the anti-hotspot rule and free time. Only the keys the
// operator changed are sent, each as text, as the settings route expects.
import { useEffect, useState } from 'preact/hooks';
import { api, ApiError } from '../lib/api.js';
import { Page, Section, Field, Select, Toggle, ActionButton, Notice, LoadState } from '../ui.jsx';
import { useLoad } from '../lib/load.js';
import { useForm } from '../lib/form_state.js';
import { settingsToForm, changedSettings, fieldOfSentence } from '../lib/settings_form.js';

const BILLING = [
  { value: 'time', label: 'By time (minutes)' },
  { value: 'data', label: 'By data (megabytes)' },
];

export default function Settings() {
  const load = useLoad('/api/admin/settings', []);
  const { data, error, reload } = load;
  const [loaded, setLoaded] = useState(null);
  const [saved, setSaved] = useState('');
  const [bad, setBad] = useState({});
  const f = useForm(settingsToForm({}));
  useEffect(() => {
    if (data) {
      const form = settingsToForm(data);
      setLoaded(form);
      f.reset(form);
    }
  }, [data]);

  const save = async () => {
    setSaved('');
    const body = changedSettings(loaded || {}, f.values);
    if (Object.keys(body).length === 0) {
      setSaved('Nothing to save.');
      return;
    }
    setBad({});
    try {
      await api('PUT', '/api/admin/settings', body);
    } catch (err) {
      // The server's sentence names the field it refused: show it there too.
      const key = err instanceof ApiError && err.status === 400 ? fieldOfSentence(err.message) : '';
      if (key) setBad({ [key]: err.message });
      throw err;
    }
    setSaved('Settings saved.');
    reload();
  };
  const at = (key) => ({ ...f.text(key), error: bad[key] });

  // The form appears once the stored values are in, so nothing typed is overwritten by them.
  if (!loaded) return <Page title="Settings"><LoadState load={load} what="settings" /></Page>;
  return (
    <Page title="Settings">
      <LoadState load={load} what="settings" />
      <form onSubmit={(e) => e.preventDefault()} noValidate={false}>
        <Section title="Portal">
          <Field label="Portal name" required maxLength={64} {...at('portal_name')} />
          <Field label="Announcement" hint="Shown on the portal's pages as plain text: markup such as HTML tags is not used and shows as typed." type="textarea" rows="2" maxLength={1000}
            {...at('portal_announcement')} />
          <Field label="Page after login" hint="Address customers are sent to once connected, for example https://www.google.com. Empty: none."
            type="url" pattern="[Hh][Tt][Tt][Pp][Ss]?://.+" inputMode="url" autocapitalize="off"
            invalidText="Enter a full address beginning with http:// or https://, for example https://www.google.com."
            {...at('portal_redirect_url')} />
          <Select label="Billing" options={BILLING} {...f.text('billing_mode')} />
        </Section>
        <Section title="Free time">
          <Toggle label="Offer free minutes once a day" {...f.check('free_time_enabled')} />
          <Field label="Free minutes" hint="0 gives the default, 10 minutes" type="number" min="0" max="1440" step="1"
            inputMode="numeric" invalidText="Enter a whole number of minutes from 0 to 1440 (one day)."
            {...at('free_time_minutes')} />
        </Section>
        <Section title="Wi-Fi">
          <Field label="SSID" hint="Takes effect the next time the network is applied" maxLength={32} {...at('ssid')} />
          <Field label="Channel" hint="0 picks a channel automatically" type="number" min="0" max="196" step="1"
            inputMode="numeric" invalidText="Enter a channel from 0 (automatic) to 196." {...at('wifi_channel')} />
          <Toggle label="Block shared hotspots (tethering)" {...f.check('anti_hotspot')} />
        </Section>
        <Section title="Bandwidth (kbit/s)">
          <p class="hint">0 keeps the built-in default, said beside each field.</p>
          <Bandwidth label="Total download" zero="0 means the default: 100 Mbit/s." {...at('global_down_kbps')} />
          <Bandwidth label="Total upload" zero="0 means the same as the total download." {...at('global_up_kbps')} />
          <Bandwidth label="Per customer download" zero="0 means up to the total download." {...at('default_user_down_kbps')} />
          <Bandwidth label="Per customer upload" zero="0 means no upload limit." {...at('default_user_up_kbps')} />
        </Section>
        <div class="buttons">
          <ActionButton type="submit" onClick={save} kind="primary">Save settings</ActionButton>
          {saved && <Notice kind="success">{saved}</Notice>}
        </div>
      </form>
    </Page>
  );
}

// A bandwidth field that says what its value means: 0 is the default.
function Bandwidth({ label, zero, value, ...props }) {
  const n = Number(value);
  const meaning =
    value === '' || n === 0
      ? zero
      : Number.isFinite(n) && n >= 1000
        ? `${(n / 1000).toLocaleString('en-PH', { maximumFractionDigits: 1 })} Mbit/s.`
        : '';
  return (
    <Field label={label} type="number" min="0" max="10000000" step="1" inputMode="numeric"
      invalidText="Enter a whole number of kbit/s from 0 (the default) to 10000000." hint={meaning} value={value} {...props} />
  );
}
