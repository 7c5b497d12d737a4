// The building blocks every screen is made of: page and section frames,
// responsive tables, form fields, buttons that show progress and failures,
// notices, and the data loader hook.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { api, ApiError } from './api.js';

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

export function Table({ columns, rows, empty }) {
  if (!rows || rows.length === 0) {
    return <p class="empty">{empty || 'Nothing here yet.'}</p>;
  }
  const cell = (col, row) => (col.render ? col.render(row) : fmtCell(row[col.key]));
  return (
    <div class="table-wrap">
      <table class="table">
        <thead>
          <tr>
            {columns.map((c) => (
              <th key={c.key}>{c.label}</th>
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

export function Field({ label, hint, id, ...inputProps }) {
  const fid = useFieldId(id);
  const Tag = inputProps.type === 'textarea' ? 'textarea' : 'input';
  const props = { ...inputProps };
  if (Tag === 'textarea') delete props.type;
  return (
    <div class="field">
      <label for={fid}>{label}</label>
      <Tag id={fid} {...props} />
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
export function ActionButton({ onClick, confirm, children, kind, type, disabled, title }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const mounted = useRef(true);
  useEffect(() => () => (mounted.current = false), []);

  const run = async (e) => {
    if (e && type === 'submit') e.preventDefault();
    if (busy) return;
    if (confirm && !window.confirm(confirm)) return;
    setError('');
    setBusy(true);
    try {
      await onClick();
    } catch (err) {
      if (mounted.current) setError(errorSentence(err));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };
  return (
    <span class="action">
      <button
        type={type || 'button'}
        class={['btn', ...(kind ? kind.split(' ').map((k) => 'btn-' + k) : [])].join(' ')}
        onClick={run}
        disabled={busy || disabled}
        aria-busy={busy ? 'true' : 'false'}
        title={title}
      >
        {busy && <span class="spinner" aria-hidden="true" />}
        {children}
      </button>
      {error && (
        <span class="action-error" role="alert">
          {error}
        </span>
      )}
    </span>
  );
}

export function errorSentence(err) {
  if (err instanceof ApiError) return err.message;
  if (err && typeof err.message === 'string' && err.message) return err.message;
  return 'Something went wrong. Please try again.';
}

export function Notice({ kind, children }) {
  if (!children) return null;
  return (
    <div class={'notice notice-' + (kind || 'info')} role={kind === 'error' ? 'alert' : 'status'}>
      {children}
    </div>
  );
}

// Loads `path` with GET whenever deps change; reload() fetches again and
// resolves when the new data is in. A late answer for an old path is dropped.
export function useLoad(path, deps = []) {
  const [state, setState] = useState({ data: null, error: null, loading: !!path });
  const seq = useRef(0);
  const load = useCallback(async () => {
    if (!path) return;
    const mine = ++seq.current;
    setState((s) => ({ ...s, loading: true }));
    try {
      const data = await api('GET', path);
      if (mine === seq.current) setState({ data, error: null, loading: false });
    } catch (err) {
      if (mine === seq.current) setState((s) => ({ data: s.data, error: err, loading: false }));
    }
  }, [path, ...deps]);
  useEffect(() => {
    load();
    return () => {
      seq.current++;
    };
  }, [load]);
  return { data: state.data, error: state.error, loading: state.loading, reload: load };
}

// Shows the loader's error or a loading line, or nothing once data is in.
export function LoadState({ load, what }) {
  if (load.error) return <Notice kind="error">{errorSentence(load.error)}</Notice>;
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
