// What the forms send: the operator's typed texts turned into the request
// bodies the server takes, and the paged look-up of a whole voucher batch.
import { api } from './api.js';

// The form's texts as the rate record the server takes; empty optional
// numbers are null, whole-number fields are truncated, non-numbers refused.
export function rateBody(form) {
  const num = (v) => (v === '' || v === null || v === undefined ? null : Number(v));
  const body = {
    rateType: form.rateType || 'time',
    amountPesos: num(form.amountPesos) ?? 0,
    durationMins: Math.trunc(num(form.durationMins) ?? 0),
    dataLimitMb: num(form.dataLimitMb),
    speedLimitKbps: num(form.speedLimitKbps),
    promoLabel: form.promoLabel || '',
    sortOrder: Math.trunc(num(form.sortOrder) ?? 0),
  };
  for (const k of ['amountPesos', 'durationMins', 'dataLimitMb', 'speedLimitKbps', 'sortOrder']) {
    if (body[k] !== null && !Number.isFinite(body[k])) throw new Error('Prices, minutes and limits must be numbers.');
  }
  if (body.dataLimitMb !== null) body.dataLimitMb = Math.trunc(body.dataLimitMb);
  if (body.speedLimitKbps !== null) body.speedLimitKbps = Math.trunc(body.speedLimitKbps);
  return body;
}

// The batch form's texts as the generate request; empty limits are null.
export function voucherBatchBody(form) {
  const int = (v) => (v === '' || v === undefined || v === null ? null : Math.trunc(Number(v)));
  const body = {
    count: int(form.count) ?? 0,
    durationMins: int(form.durationMins) ?? 0,
    pricePesos: form.pricePesos === '' || form.pricePesos === undefined ? 0 : Number(form.pricePesos),
    dataLimitMb: int(form.dataLimitMb),
    speedLimitKbps: int(form.speedLimitKbps),
  };
  if (Object.values(body).some((x) => x !== null && !Number.isFinite(x))) throw new Error('Enter numbers only.');
  if (body.count < 1 || body.count > 500) throw new Error('Make between 1 and 500 vouchers at a time.');
  return body;
}

// Every voucher of one batch, page by page (a batch holds up to 500).
export async function fetchBatch(batchId, get = (p) => api('GET', p)) {
  const all = [];
  for (let page = 1; page <= 20; page++) {
    const res = await get(`/api/admin/vouchers?batch_id=${encodeURIComponent(batchId)}&page=${page}&limit=100`);
    const got = (res && res.vouchers) || [];
    all.push(...got);
    if (got.length < 100 || all.length >= res.total) break;
  }
  return all;
}

// Whether a listed row matches what the operator typed in a filter box:
// every word of the query is found in one of the row's texts (MAC
// addresses also match without separators or with dashes).
export function matchesFilter(texts, query) {
  const words = String(query || '').trim().toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return true;
  const hay = texts
    .filter((t) => t !== null && t !== undefined && t !== '')
    .map((t) => String(t).toLowerCase())
    .flatMap((t) => [t, t.replace(/[:-]/g, '')]);
  return words.every((w) => {
    const bare = w.replace(/[:-]/g, '');
    return hay.some((h) => h.includes(w) || (bare && h.includes(bare)));
  });
}

// Every row of a paged list (page by page, 100 at a time, up to `most`).
export async function fetchAllPages(path, key, get = (p) => api('GET', p), most = 2000) {
  const all = [];
  const sep = path.includes('?') ? '&' : '?';
  for (let page = 1; all.length < most; page++) {
    const res = await get(`${path}${sep}page=${page}&limit=100`);
    const got = (res && res[key]) || [];
    all.push(...got);
    if (got.length < 100 || all.length >= res.total) break;
  }
  return all;
}

// The checks of typed texts the browser's own constraints cannot make; each
// answers '' for a good text, else the sentence shown beside the field.

// A game port rule as the firewall takes it: "27015/tcp" or
// "5000-5500/udp", ports 1 to 65535, the range low to high.
export function portSpecProblem(text) {
  const m = /^(\d{1,5})(?:-(\d{1,5}))?\/(tcp|udp)$/.exec(String(text).trim());
  const bad = 'Write a port or range and the protocol, like 27015/tcp or 5000-5500/udp (ports 1 to 65535).';
  if (!m) return bad;
  const low = Number(m[1]);
  const high = m[2] === undefined ? low : Number(m[2]);
  if (low < 1 || high > 65535 || low > high) return bad;
  return '';
}

// The machine takes a new operator password of 8 characters or more,
// counted as characters (an emoji is one), not as UTF-16 units or bytes.
export const MIN_PASSWORD_CHARS = 8;
export function passwordProblem(text) {
  return Array.from(String(text)).length < MIN_PASSWORD_CHARS
    ? `The new password must be at least ${MIN_PASSWORD_CHARS} characters long.`
    : '';
}

// A dotted IPv4 address, each part 0 to 255.
export function ipv4Problem(text) {
  const parts = String(text).trim().split('.');
  const ok = parts.length === 4 && parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255);
  return ok ? '' : 'Enter an address like 10.0.1.2 (four numbers from 0 to 255).';
}

const CRON_RANGES = [[0, 59], [0, 23], [1, 31], [1, 12], [0, 7]];
const CRON_NAMES = ['minute', 'hour', 'day of the month', 'month', 'weekday'];

// Five cron fields as the scheduler reads them: each a comma list of *,
// a number, or a range a-b, any of them with /step.
export function cronProblem(text) {
  const fields = String(text).trim().split(/\s+/).filter(Boolean);
  if (fields.length !== 5) return 'Write five fields: minute hour day month weekday, like 0 3 * * *.';
  const inRange = (s, lo, hi) => /^\d{1,4}$/.test(s) && Number(s) >= lo && Number(s) <= hi;
  for (let i = 0; i < 5; i++) {
    const [lo, hi] = CRON_RANGES[i];
    const good = fields[i].split(',').every((item) => {
      const [base, step, extra] = item.split('/');
      if (extra !== undefined || (step !== undefined && !inRange(step, 1, hi))) return false;
      if (base === '*') return true;
      const [a, b, more] = base.split('-');
      if (more !== undefined) return false;
      if (b === undefined) return inRange(a, lo, hi);
      return inRange(a, lo, hi) && inRange(b, lo, hi) && Number(a) <= Number(b);
    });
    if (!good) return `The ${CRON_NAMES[i]} field must be *, or numbers from ${lo} to ${hi}.`;
  }
  return '';
}

const DOMAIN = /^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*\.?$/;

// The site's name in what the operator typed or pasted: a domain as it is,
// or the host of a link ("https://www.example.com/page" -> "www.example.com",
// also without the scheme: "www.example.com/page"). '' when there is none.
export function domainOf(text) {
  let t = String(text || '').trim();
  if (!t) return '';
  if (!DOMAIN.test(t)) {
    const withScheme = /^[a-z][a-z0-9+.-]*:\/\//i.test(t) ? t : 'http://' + t;
    let host = '';
    try {
      const u = new URL(withScheme);
      if (u.protocol === 'http:' || u.protocol === 'https:') host = u.hostname;
    } catch {
      host = '';
    }
    t = host;
  }
  return t.length <= 253 && DOMAIN.test(t) ? t : '';
}
