// The building blocks every screen is made of: page and section frames,
// responsive tables, form fields, buttons that show progress and failures,
// notices, and what a loader's failure shows (the loader: lib/load.js).
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError } from './lib/api.js';

export function Page({ title, actions, children }) {
  useEffect(() => {
    document.title = title ? title + ' · Quelvano' : 'Quelvano';
  }, [title]);
  return (
    <main class="page">
      <header class="page-head">
        <h1>{title}</h1>
        {actions && <div class="page-actions">{actions}</div>}
      </header>
      {children}
    </main>
  );
}

export function Section({ title, children }) {
  return (
    <section class="section">
      {title && <h2>{title}</h2>}
      {children}
    </section>
  );
}

// `rows` null or undefined: the list is not in (loading or failed), and the
// screen's LoadState says so; only a loaded list that is empty says `empty`.
export function Table({ columns, rows, empty }) {
  if (rows === null || rows === undefined) return null;
  if (rows.length === 0) {
    return <p class="empty">{empty || 'Nothing here yet.'}</p>;
  }
  const cell = (col, row) => (col.render ? col.render(row) : fmtCell(row[col.key]));
  return (
    <div class="table-wrap">
      <table class="table">
        <thead>
          <tr>
            {columns.map((c) => (
              <th key={c.key}>{c.label || <span class="visually-hidden">Actions</span>}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((row, i) => (
            <tr key={row.id ?? row.mac ?? i}>
              {columns.map((c) => (
                <td key={c.key} data-label={c.label}>
                  {cell(c, row)}
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function fmtCell(v) {
  if (v === null || v === undefined || v === '') return '—';
  if (typeof v === 'boolean') return v ? 'Yes' : 'No';
  return String(v);
}

let fieldSeq = 0;
function useFieldId(id) {
  const ref = useRef(null);
  if (ref.current === null) ref.current = id || 'f' + ++fieldSeq;
  return ref.current;
}

// A labelled input. The browser's own check of its constraints (required,
// min, max, type, pattern) shows beside it when the form is submitted, in
// the field's `invalidText` when given; `validate(text)` adds a check of
// its own (its sentence, '' when the text is good) that the form's check
// counts the same way; `error` is a sentence from the server about this
// field.
export function Field({ label, hint, id, error, invalidText, validate, ...inputProps }) {
  const fid = useFieldId(id);
  const [invalid, setInvalid] = useState('');
  const input = useRef(null);
  const Tag = inputProps.type === 'textarea' ? 'textarea' : 'input';
  const props = { ...inputProps };
  if (Tag === 'textarea') delete props.type;
  const own = (el) => {
    if (el && validate) el.setCustomValidity(el.value === '' && !el.required ? '' : validate(el.value) || '');
  };
  useEffect(() => own(input.current));
  const onInput = props.onInput;
  props.onInput = (e) => {
    own(e.currentTarget);
    if (invalid && e.currentTarget.validity.valid) setInvalid('');
    if (onInput) onInput(e);
  };
  props.onInvalid = (e) => {
    e.preventDefault();
    const el = e.currentTarget;
    setInvalid((el.validity.customError && el.validationMessage) || invalidText || el.validationMessage || 'Check this value.');
  };
  const shown = invalid || error;
  return (
    <div class={'field' + (shown ? ' field-bad' : '')}>
      <label for={fid}>{label}</label>
      <Tag id={fid} ref={input} aria-invalid={shown ? 'true' : undefined} aria-describedby={shown ? fid + '-err' : undefined} {...props} />
      {shown && (
        <small class="field-error" id={fid + '-err'} role="alert">
          {shown}
        </small>
      )}
      {hint && <small class="hint">{hint}</small>}
    </div>
  );
}

export function Select({ label, options, hint, id, ...selectProps }) {
  const fid = useFieldId(id);
  return (
    <div class="field">
      <label for={fid}>{label}</label>
      <select id={fid} {...selectProps}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
      {hint && <small class="hint">{hint}</small>}
    </div>
  );
}

export function Toggle({ label, checked, onChange, disabled }) {
  return (
    <label class="toggle">
      <input
        type="checkbox"
        role="switch"
        checked={!!checked}
        disabled={disabled}
        onChange={(e) => onChange && onChange(e.currentTarget.checked)}
      />
      <span class="toggle-track" aria-hidden="true" />
      <span>{label}</span>
    </label>
  );
}

// A button whose async onClick shows progress, disables it while it runs,
// and shows a thrown error's sentence beside it. `confirm` is asked first.
// `kind`: "primary", "danger", "small", or several ("danger small").
// A form's submit and primary buttons check the form's fields before they
// run; `checks` says so for another button of the form (true) or not (false).
// `recheck`: for a button that makes something (a batch, a record). When the
// machine did not answer in time the thing may still be made, so the button
// stays disabled while recheck() reloads the list it lands in (asked again
// until it resolves with data, then once more a moment later, since the late
// request may be carried out just after the machine answers again), and only
// then may be pressed again.
export function ActionButton({ onClick, confirm, children, kind, type, disabled, title, checks, recheck }) {
  const [busy, setBusy] = useState(false);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState('');
  const [detail, setDetail] = useState('');
  const mounted = useRef(true);
  useEffect(() => () => (mounted.current = false), []);

  // Reloads until the list is in twice; a refused or late reload waits a moment.
  const settle = async () => {
    setChecking(true);
    for (let reads = 0; ; ) {
      let ok = null;
      try {
        ok = await recheck();
      } catch {
        ok = null;
      }
      if (!mounted.current) return;
      if (ok && ++reads === 2) break;
      await new Promise((r) => setTimeout(r, ok ? 1500 : 2000));
      if (!mounted.current) return;
    }
    setChecking(false);
    setError('The machine did not answer in time. The list now shows what it made: check it before you try again.');
  };

  const run = async (e) => {
    const form = e && e.currentTarget ? e.currentTarget.form : null;
    if (e && type === 'submit') e.preventDefault();
    // A form's save checks the form's own constraints first: each bad field
    // says why beside it, nothing is asked and nothing is sent.
    if (form && (checks ?? (type === 'submit' || /\bprimary\b/.test(kind || '')))) {
      if (!form.checkValidity()) {
        const bad = form.querySelector(':invalid');
        if (bad && bad.focus) bad.focus();
        setError('Some fields need a change: see the notes beside them.');
        return;
      }
    }
    if (busy || checking) return;
    if (confirm && !window.confirm(confirm)) return;
    setError('');
    setDetail('');
    setBusy(true);
    let late = false;
    try {
      await onClick();
    } catch (err) {
      if (mounted.current) {
        late = !!(recheck && err instanceof ApiError && err.timedOut);
        setError(late ? err.message + ' Checking what the machine made…' : errorSentence(err));
        setDetail(technicalText(err));
      }
    } finally {
      if (mounted.current) setBusy(false);
    }
    if (late) await settle();
  };
  return (
    <span class="action">
      <button
        type={type || 'button'}
        class={['btn', ...(kind ? kind.split(' ').map((k) => 'btn-' + k) : [])].join(' ')}
        onClick={run}
        disabled={busy || checking || disabled}
        aria-busy={busy || checking ? 'true' : 'false'}
        title={title}
      >
        {(busy || checking) && <span class="spinner" aria-hidden="true" />}
        {children}
      </button>
      {error && (
        <span class="action-error" role="alert">
          {error}
        </span>
      )}
      {detail && <Technical text={detail} />}
    </span>
  );
}

export function errorSentence(err) {
  if (err instanceof ApiError) return err.message;
  if (err && typeof err.message === 'string' && err.message) return err.message;
  return 'Something went wrong. Please try again.';
}

// What the server or browser said, word for word, when the sentence shown
// is ours: one tap away for whoever helps the operator.
export function technicalText(err) {
  if (err instanceof ApiError) return err.detail || '';
  return '';
}

export function Technical({ text }) {
  if (!text) return null;
  return (
    <details class="technical">
      <summary>Details</summary>
      <pre>{text}</pre>
    </details>
  );
}

export function Notice({ kind, children }) {
  if (!children) return null;
  return (
    <div class={'notice notice-' + (kind || 'info')} role={kind === 'error' ? 'alert' : 'status'}>
      {children}
    </div>
  );
}

// Shows the loader's error or a loading line, or nothing once data is in.
// A failure offers to try again; the list below it stays away (see Table).
export function LoadState({ load, what }) {
  if (load.error) {
    return (
      <div class="notice notice-error load-failed" role="alert">
        <p>
          {what ? `Could not load the ${what}. ` : ''}
          {errorSentence(load.error)}
        </p>
        <Technical text={technicalText(load.error)} />
        <button type="button" class="btn" onClick={() => load.reload()}>
          Try again
        </button>
      </div>
    );
  }
  if (load.loading && load.data === null) return <p class="loading">Loading {what || ''}…</p>;
  return null;
}

// Wraps a form that opens on a button press somewhere down a long list, and
// brings it into view when it appears (on a phone it would open off screen).
export function Reveal({ children }) {
  const ref = useRef(null);
  useEffect(() => {
    if (ref.current && ref.current.scrollIntoView) ref.current.scrollIntoView({ block: 'start', behavior: 'smooth' });
  }, []);
  return <div ref={ref}>{children}</div>;
}

// The filter box above a list; the screen filters its rows with
// matchesFilter (forms.js).
export function FilterBox({ value, onInput, label, placeholder }) {
  return (
    <div class="filter" role="search">
      <Field label={label || 'Filter'} type="search" placeholder={placeholder} autocapitalize="off" autocomplete="off"
        spellcheck={false} value={value} onInput={(e) => onInput(e.currentTarget.value)} />
    </div>
  );
}

// Copies text to the clipboard: the clipboard API where the page may use it
// (https or localhost), else a selected hidden text area, as plain http on
// the machine's LAN needs.
export async function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) {
    await navigator.clipboard.writeText(text);
    return;
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  const ok = document.execCommand('copy');
  area.remove();
  if (!ok) throw new Error('This browser did not allow copying. Press and hold the code to copy it.');
}

// A button that copies `text` and says so for a moment.
export function CopyButton({ text, label }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return undefined;
    const t = setTimeout(() => setCopied(false), 2500);
    return () => clearTimeout(t);
  }, [copied]);
  return (
    <ActionButton onClick={async () => { await copyText(text); setCopied(true); }}>
      {copied ? 'Copied' : label || 'Copy'}
    </ActionButton>
  );
}
