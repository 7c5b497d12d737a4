// Changing the operator password while signed in.
import { useState } from 'preact/hooks';
import { api, setToken } from '../lib/api.js';
import { ActionButton, Field, Notice, Page, Section } from '../ui.jsx';
import { MIN_PASSWORD_CHARS, passwordProblem } from '../lib/forms.js';

export default function Password() {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [again, setAgain] = useState('');
  const [done, setDone] = useState(false);
  const submit = async () => {
    setDone(false);
    if (next !== again) throw new Error('The two new passwords do not match.');
    const short = passwordProblem(next);
    if (short) throw new Error(short);
    const res = await api('POST', '/api/admin/settings/password', { current, new: next });
    // Tokens from before the change may end with it; a new one, when the
    // machine gives it, keeps this device signed in.
    if (res && typeof res.token === 'string' && res.token) setToken(res.token);
    setCurrent('');
    setNext('');
    setAgain('');
    setDone(true);
  };
  return (
    <Page title="Change password">
      <Section>
        <form onSubmit={(e) => e.preventDefault()}>
          <Field label="Current password" type="password" autocomplete="current-password" required
            value={current} onInput={(e) => setCurrent(e.currentTarget.value)} />
          <Field label="New password" type="password" autocomplete="new-password"
            hint={`At least ${MIN_PASSWORD_CHARS} characters.`} validate={passwordProblem}
            value={next} onInput={(e) => setNext(e.currentTarget.value)} />
          <Field label="New password again" type="password" autocomplete="new-password"
            value={again} onInput={(e) => setAgain(e.currentTarget.value)} />
          <ActionButton type="submit" kind="primary" onClick={submit} disabled={!next}>
            Change password
          </ActionButton>
        </form>
        {done && (
          <Notice kind="success">
            Password changed. Other phones and computers signed in with the old password must sign in again.
          </Notice>
        )}
      </Section>
    </Page>
  );
}
