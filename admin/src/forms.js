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
