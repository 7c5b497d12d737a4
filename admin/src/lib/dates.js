// Calendar helpers for the daily sales figures: local dates as the server
// writes them ("YYYY-MM-DD") and a day-by-day series with the empty days.

// Local date "YYYY-MM-DD", n days before `from`.
export function localDate(from, back = 0) {
  const d = new Date(from.getFullYear(), from.getMonth(), from.getDate() - back);
  const p = (v) => String(v).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate());
}

// One entry per date from `start` to `end` inclusive (both "YYYY-MM-DD"),
// taking each date's value from rows and 0 where a day had no sales.
export function fillDays(rows, start, end, pick) {
  const byDate = new Map();
  for (const r of rows || []) byDate.set(r.date, (byDate.get(r.date) || 0) + Number(pick(r) || 0));
  const out = [];
  const [y, m, d] = start.split('-').map(Number);
  for (let i = 0; i < 400; i++) {
    const date = localDate(new Date(y, m - 1, d + i));
    if (date > end) break;
    out.push({ date, value: byDate.get(date) || 0 });
  }
  return out;
}
