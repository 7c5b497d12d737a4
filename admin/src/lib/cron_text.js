// Schedules in words: the form's time and weekday as the scheduler's
// five-field expression, and such an expression read back for the list.

export const DAYS = [
  { value: '*', label: 'Every day' },
  ...['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'].map((d, i) => ({ value: String(i), label: `Every ${d}` })),
];

// "03:30" and a weekday ("*" or 0-6) -> the five-field expression the
// scheduler understands (each field "*" or one number).
export function cronFor(time, weekday) {
  const m = /^(\d{1,2}):(\d{2})$/.exec(time || '');
  if (!m) return '';
  return `${Number(m[2])} ${Number(m[1])} * * ${weekday}`;
}

// A stored expression -> words, for the ones the form makes.
export function describeCron(expr) {
  const f = (expr || '').trim().split(/\s+/);
  if (f.length !== 5 || !/^\d+$/.test(f[0]) || !/^\d+$/.test(f[1]) || f[2] !== '*' || f[3] !== '*') return expr;
  const at = `${String(f[1]).padStart(2, '0')}:${String(f[0]).padStart(2, '0')}`;
  const day = DAYS.find((d) => d.value === f[4]);
  return day ? `${day.label} at ${at}` : expr;
}
