// Display helpers shared by every screen: money, durations, byte counts, times.

export function formatPesos(n) {
  const v = Number(n);
  if (!Number.isFinite(v)) return '₱0';
  const whole = Number.isInteger(v);
  const text = Math.abs(v).toLocaleString('en-PH', {
    minimumFractionDigits: whole ? 0 : 2,
    maximumFractionDigits: 2,
  });
  return (v < 0 ? '-₱' : '₱') + text;
}

export function formatDuration(seconds) {
  let s = Math.floor(Number(seconds));
  if (!Number.isFinite(s) || s <= 0) return '0s';
  const d = Math.floor(s / 86400);
  s -= d * 86400;
  const h = Math.floor(s / 3600);
  s -= h * 3600;
  const m = Math.floor(s / 60);
  s -= m * 60;
  const parts = [];
  if (d) parts.push(d + 'd');
  if (h) parts.push(h + 'h');
  if (m) parts.push(m + 'm');
  if (s && !d) parts.push(s + 's');
  return parts.slice(0, 2).join(' ');
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(n) {
  let v = Number(n);
  if (!Number.isFinite(v) || v <= 0) return '0 B';
  let i = 0;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  const digits = i === 0 || v >= 100 ? 0 : v >= 10 ? 1 : 2;
  return v.toFixed(digits) + ' ' + UNITS[i];
}

// Accepts unix seconds, unix milliseconds, an ISO/RFC 3339 text or a
// "YYYY-MM-DD HH:MM:SS" text as SQLite writes it; shows local time.
export function parseTime(value) {
  if (value === null || value === undefined || value === '') return null;
  if (typeof value === 'number') {
    return new Date(value < 1e12 ? value * 1000 : value);
  }
  const text = String(value).trim();
  if (/^\d+$/.test(text)) return parseTime(Number(text));
  const d = new Date(/^\d{4}-\d\d-\d\d \d/.test(text) ? text.replace(' ', 'T') : text);
  return Number.isNaN(d.getTime()) ? null : d;
}

export function formatTime(unixOrIso) {
  const d = parseTime(unixOrIso);
  if (!d || d.getFullYear() < 1971) return '—';
  const now = new Date();
  const sameDay = d.toDateString() === now.toDateString();
  const time = d.toLocaleTimeString('en-PH', { hour: '2-digit', minute: '2-digit' });
  if (sameDay) return time;
  const date = d.toLocaleDateString('en-PH', {
    month: 'short',
    day: 'numeric',
    year: d.getFullYear() === now.getFullYear() ? undefined : 'numeric',
  });
  return date + ' ' + time;
}

// The "df -h /" line ("/dev/root 7.2G 3.1G 3.8G 45% /") as a sentence.
export function diskText(line) {
  const w = String(line || '').trim().split(/\s+/);
  if (w.length < 5 || !/%$/.test(w[4])) return line || '';
  return `${w[2]} used of ${w[1]} (${w[4]}), ${w[3]} free`;
}

// The network status's client count as shown: a count that failed keeps 0
// for older readers and says why in clientCountError.
export function clientCountText(status) {
  const s = status || {};
  if (s.clientCountError || !Number.isInteger(s.clientCount) || s.clientCount < 0) {
    return { text: 'Could not be counted', detail: s.clientCountError || '' };
  }
  return { text: String(s.clientCount), detail: '' };
}

// Slot 0 is the machine's own coin acceptor (the network acceptors feed it
// too); other numbers are extra slots the portal named.
export function slotName(n) {
  return Number(n) === 0 ? 'Main coin slot' : `Coin slot ${n}`;
}

// A long code in groups of `size` characters that can be read aloud
// ("3f9a 01bc ..."), `perLine` groups to a line.
export function codeGroups(code, size = 4, perLine = 4) {
  const text = String(code || '').replace(/\s+/g, '');
  const groups = text.match(new RegExp(`.{1,${size}}`, 'g')) || [];
  const lines = [];
  for (let i = 0; i < groups.length; i += perLine) lines.push(groups.slice(i, i + perLine).join(' '));
  return lines;
}

// Where an unclaimed coin came from: {"board": id} of a network acceptor,
// or {"source": "slot:<n>"} of a coin slot.
export function coinSource(c) {
  if (c && c.board) return `Network coin acceptor ${c.board}`;
  const m = /^slot:(\d+)$/.exec((c && c.source) || '');
  if (m) return slotName(m[1]);
  return (c && c.source) || 'Coin slot';
}

// The labels under a chart's bars, one per date ("YYYY-MM-DD", oldest
// first), each bar `barPx` CSS pixels wide: the day alone, with its month
// on the first label shown and where a new month starts. When labels would
// run into each other (about 7 px a character, 4 px between) every second,
// third… is shown, counting back from the newest bar, which always has one.
export function dayAxisLabels(dates, barPx, charPx = 7, gapPx = 4) {
  const last = dates.length - 1;
  const labelsFor = (step) => {
    let shownMonth = '';
    return dates.map((d, i) => {
      if ((last - i) % step !== 0) return '';
      const [, m, day] = d.split('-');
      const label = m !== shownMonth ? Number(m) + '/' + Number(day) : String(Number(day));
      shownMonth = m;
      return label;
    });
  };
  const fits = (labels, step) => {
    let prev = '';
    for (const l of labels) {
      if (!l) continue;
      if (prev && step * barPx < ((prev.length + l.length) * charPx) / 2 + gapPx) return false;
      prev = l;
    }
    return true;
  };
  for (let step = 1; ; step++) {
    const labels = labelsFor(step);
    if (step >= dates.length || fits(labels, step)) return labels;
  }
}

// The value axis of a chart of pesos whose highest bar is `max`: about four
// round steps (1, 2 or 5 times a power of ten, at least ₱1) from 0 up to the
// first step at or above the highest bar, so a grid line always marks it.
export function pesoAxis(max, steps = 4) {
  const m = Number.isFinite(Number(max)) && Number(max) > 0 ? Number(max) : 0;
  const rough = Math.max(1, m / steps);
  const power = 10 ** Math.floor(Math.log10(rough));
  const step = [1, 2, 5, 10].map((f) => f * power).find((s) => s >= rough - 1e-9);
  const top = Math.max(step, Math.ceil(m / step - 1e-9) * step);
  const splits = [];
  for (let v = 0; v <= top + step / 2; v += step) splits.push(Math.round(v * 100) / 100);
  return { top, splits };
}
