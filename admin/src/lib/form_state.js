// Form state shared by the operations screens: one object of field values,
// bound to inputs by name, with nested paths ("wan.ip") for sectioned forms.
import { useState } from 'preact/hooks';

function getPath(obj, path) {
  return path.split('.').reduce((o, k) => (o == null ? undefined : o[k]), obj);
}

function setPath(obj, path, value) {
  const keys = path.split('.');
  const out = { ...obj };
  let cur = out;
  for (let i = 0; i < keys.length - 1; i++) {
    cur[keys[i]] = { ...(cur[keys[i]] || {}) };
    cur = cur[keys[i]];
  }
  cur[keys[keys.length - 1]] = value;
  return out;
}

// What an input change event (or a plain value from a component) carries.
export function eventValue(e) {
  if (e && typeof e === 'object' && e.target) {
    return e.target.type === 'checkbox' ? e.target.checked : e.target.value;
  }
  return e;
}

// useForm(initial) -> {values, set(path, v), reset(v), text(path), number(path), check(path)}
// text/number/check give the props of a Field, a number Field and a Toggle.
export function useForm(initial) {
  const [values, setValues] = useState(initial);
  const set = (path, v) => setValues((cur) => setPath(cur, path, v));
  const text = (path) => ({
    name: path,
    value: getPath(values, path) ?? '',
    onInput: (e) => set(path, String(eventValue(e))),
  });
  const number = (path) => ({
    name: path,
    type: 'number',
    inputMode: 'numeric',
    value: getPath(values, path) ?? '',
    onInput: (e) => {
      const raw = String(eventValue(e));
      set(path, raw === '' ? '' : Number(raw));
    },
  });
  const check = (path) => ({
    checked: !!getPath(values, path),
    onChange: (e) => set(path, !!eventValue(e)),
  });
  return { values, set, reset: setValues, text, number, check };
}

// Numbers typed into a form come back as '' when cleared; the server wants 0.
export function num(v) {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
}

const pad = (n) => String(n).padStart(2, '0');

// "2026-01-31T23:59" from a datetime-local input -> RFC 3339 text with the
// browser's own offset ("2026-01-31T23:59:00+08:00"); '' stays ''.
export function localToRFC3339(local) {
  if (!local) return '';
  const d = new Date(local);
  if (Number.isNaN(d.getTime())) return '';
  const off = -d.getTimezoneOffset();
  const sign = off >= 0 ? '+' : '-';
  const a = Math.abs(off);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}${sign}${pad(Math.floor(a / 60))}:${pad(a % 60)}`;
}

// A time stamp from the server -> the value of a datetime-local input.
export function toLocalInput(stamp) {
  if (!stamp) return '';
  const d = new Date(stamp);
  if (Number.isNaN(d.getTime()) || d.getFullYear() < 1971) return '';
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// A time stamp -> "YYYY-MM-DD" of its UTC day (the promotions' dates are days at 00:00 UTC).
export function utcDay(stamp) {
  if (!stamp) return '';
  const d = new Date(stamp);
  return Number.isNaN(d.getTime()) ? '' : d.toISOString().slice(0, 10);
}

// The new-or-edit form of a list screen: which row is being edited (null for
// a new one) and a key that remounts the form with fresh values.
// done() closes the form and reloads the list.
export function useEditing(reload) {
  const [editing, setEditing] = useState(null);
  const [formKey, setFormKey] = useState(0);
  const edit = (row) => { setEditing(row); setFormKey((k) => k + 1); };
  const done = () => { setEditing(null); setFormKey((k) => k + 1); reload(); };
  return { editing, formKey, edit, done };
}
