// Settings screen: portal texts, billing mode, Wi-Fi name and channel,
// bandwidth defaults, the anti-hotspot rule and free time. Only the keys the
// operator changed are sent, each as text, as the settings route expects.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api.js';
import { Page, Section, Field, Select, Toggle, ActionButton, useLoad, Notice, LoadState } from '../ui.jsx';
import { useForm } from './form_state.js';
import { settingsToForm, changedSettings } from './settings_form.js';

const BILLING = [
  { value: 'time', label: 'By time (minutes)' },
  { value: 'data', label: 'By data (megabytes)' },
];

export default function Settings() {
  const load = useLoad('/api/admin/settings', []);
  const { data, error, reload } = load;
  const [loaded, setLoaded] = useState(null);
  const [saved, setSaved] = useState('');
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
    await api('PUT', '/api/admin/settings', body);
    setSaved('Settings saved.');
    reload();
  };

  // The form appears once the stored values are in, so nothing typed is overwritten by them.
  if (!loaded) return <Page title="Settings"><LoadState load={load} what="settings" /></Page>;
  return (
    <Page title="Settings">
      {error && <Notice kind="error">{error.message}</Notice>}
      <Section title="Portal">
        <Field label="Portal name" {...f.text('portal_name')} />
        <Field label="Announcement" hint="Shown on the portal's first page" {...f.text('portal_announcement')} />
        <Field label="Page after login" hint="Address customers are sent to once connected" type="url" {...f.text('portal_redirect_url')} />
        <Select label="Billing" options={BILLING} {...f.text('billing_mode')} />
      </Section>
      <Section title="Free time">
        <Toggle label="Offer free minutes once a day" {...f.check('free_time_enabled')} />
        <Field label="Free minutes" type="number" min="1" inputMode="numeric" {...f.text('free_time_minutes')} />
      </Section>
      <Section title="Wi-Fi">
        <Field label="SSID" hint="Takes effect the next time the network is applied" maxLength={32} {...f.text('ssid')} />
        <Field label="Channel" type="number" min="0" inputMode="numeric" {...f.text('wifi_channel')} />
        <Toggle label="Block shared hotspots (tethering)" {...f.check('anti_hotspot')} />
      </Section>
      <Section title="Bandwidth (kbit/s)">
        <Field label="Total download" type="number" inputMode="numeric" {...f.text('global_down_kbps')} />
        <Field label="Total upload" type="number" inputMode="numeric" {...f.text('global_up_kbps')} />
        <Field label="Per customer download" type="number" inputMode="numeric" {...f.text('default_user_down_kbps')} />
        <Field label="Per customer upload" type="number" inputMode="numeric" {...f.text('default_user_up_kbps')} />
      </Section>
      <div class="buttons">
        <ActionButton onClick={save} kind="primary">Save settings</ActionButton>
        {saved && <Notice kind="success">{saved}</Notice>}
      </div>
    </Page>
  );
}
