// The sign-in wall: login (with the first-login hand-off to the setup
// wizard), the forgotten-password request and the mailed reset link.
import { useState } from 'preact/hooks';
import { api, ApiError, setToken, signOutReason } from '../lib/api.js';
import { ActionButton, Field, Notice } from '../ui.jsx';
import { MIN_PASSWORD_CHARS, passwordProblem } from '../lib/forms.js';

function Card({ title, children }) {
  return (
    <main class="auth">
      <div class="auth-card">
        <div class="brand">Quelvano</div>
        <h1>{title}</h1>
        {children}
      </div>
    </main>
  );
}

export function Login() {
  const [password, setPassword] = useState('');
  const submit = async () => {
    try {
      const res = await api('POST', '/api/admin/login', { password });
      if (!res || !res.token) throw new ApiError(500, 'The machine did not return a sign-in token.');
      setToken(res.token);
    } catch (err) {
      // No password anywhere yet: the setup wizard comes first.
      if (err instanceof ApiError && err.status === 401 && err.body && err.body.redirect === '/setup') {
        window.location.assign('/setup');
        return;
      }
      throw err;
    }
  };
  return (
    <Card title="Sign in">
      {signOutReason() === 'refused' && (
        <Notice kind="info">
          You were signed out: the sign-in expired, or the password was changed on another device. Sign in again.
        </Notice>
      )}
      <form onSubmit={(e) => e.preventDefault()}>
        <Field
          label="Password"
          type="password"
          autocomplete="current-password"
          value={password}
          onInput={(e) => setPassword(e.currentTarget.value)}
          autofocus
        />
        <ActionButton type="submit" kind="primary" onClick={submit} disabled={!password}>
          Sign in
        </ActionButton>
      </form>
      <p class="auth-alt">
        <a class="touch-link" href="#/forgot-password">Forgot password?</a>
      </p>
    </Card>
  );
}

export function ForgotPassword() {
  const [sent, setSent] = useState(null);
  const [unlinked, setUnlinked] = useState(false);
  const request = async () => {
    try {
      const res = await api('POST', '/api/admin/forgot-password');
      setSent(res || {});
    } catch (err) {
      // Without a cloud account nobody can be mailed: say what to do instead.
      if (err instanceof ApiError && err.status === 400 && /linked|license/i.test(err.message)) {
        setUnlinked(true);
        return;
      }
      throw err;
    }
  };
  return (
    <Card title="Forgot password">
      {unlinked ? (
        <div class="notice notice-warn" role="alert" data-testid="not-linked">
          <p>
            This machine is not linked to a Quelvano Cloud account, so it cannot mail you a reset link.
          </p>
          <p>
            Sign in with the password chosen at set-up, or ask whoever installed the machine. To use reset links
            later, link the machine to your cloud account (its license key and cloud address) once you are signed in.
          </p>
        </div>
      ) : sent ? (
        <Notice kind="success">
          {sent.message || 'A password reset link has been sent to your email.'}
          {sent.email_hint ? ' (' + sent.email_hint + ')' : ''}
        </Notice>
      ) : (
        <>
          <p>
            A reset link is mailed to the e-mail address of the cloud account this machine is linked
            to. Open it on a device connected to this machine's network.
          </p>
          <ActionButton kind="primary" onClick={request}>
            Send reset link
          </ActionButton>
        </>
      )}
      <p class="auth-alt">
        <a class="touch-link" href="#/login">Back to sign in</a>
      </p>
    </Card>
  );
}

export function ResetPassword({ initialToken, onDone }) {
  const [resetToken, setResetToken] = useState(initialToken || '');
  const [password, setPassword] = useState('');
  const [again, setAgain] = useState('');
  const [done, setDone] = useState(false);
  const submit = async () => {
    if (password !== again) throw new Error('The two passwords do not match.');
    const short = passwordProblem(password);
    if (short) throw new Error(short);
    await api('POST', '/api/admin/reset-password', { token: resetToken, newPassword: password });
    setDone(true);
  };
  return (
    <Card title="Set a new password">
      {done ? (
        <>
          <Notice kind="success">Your password was changed. Sign in with the new one.</Notice>
          <button class="btn btn-primary" onClick={onDone}>
            Go to sign in
          </button>
        </>
      ) : (
        <form onSubmit={(e) => e.preventDefault()}>
          {!initialToken && (
            <Field
              label="Reset code from the e-mail"
              value={resetToken}
              onInput={(e) => setResetToken(e.currentTarget.value)}
            />
          )}
          <Field
            label="New password"
            type="password"
            autocomplete="new-password"
            hint={`At least ${MIN_PASSWORD_CHARS} characters.`}
            validate={passwordProblem}
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
          <Field
            label="New password again"
            type="password"
            autocomplete="new-password"
            value={again}
            onInput={(e) => setAgain(e.currentTarget.value)}
          />
          <ActionButton type="submit" kind="primary" onClick={submit} disabled={!resetToken || !password}>
            Change password
          </ActionButton>
        </form>
      )}
    </Card>
  );
}
