// Rental revenue screen: today's totals, the totals per day and the list of
// rental sessions, for all tablets or one.
import { useState } from 'preact/hooks';
import { Page, Section, Select, Table, Notice, LoadState } from '../ui.jsx';
import { useLoad } from '../lib/load.js';
import { formatDuration, formatPesos, formatTime } from '../lib/format.js';

export default function RentalRevenue() {
  const tablets = useLoad('/api/admin/rental/tablets', []);
  const [tablet, setTablet] = useState('');
  const [days, setDays] = useState('30');
  const q = tablet ? `tablet_id=${encodeURIComponent(tablet)}` : '';
  const today = useLoad(`/api/admin/rental/revenue/today?${q}`, [tablet]);
  const daily = useLoad(`/api/admin/rental/revenue/daily?days=${days}&${q}`, [tablet, days]);
  const sessions = useLoad(`/api/admin/rental/sessions?limit=100&${q}`, [tablet]);
  const names = Object.fromEntries((tablets.data?.tablets || []).map((t) => [t.id, t.name]));
  const t = today.data;
  const rows = daily.data ? daily.data.daily || [] : null;
  const best = Math.max(1, ...(rows || []).map((r) => r.pesosCollected || 0));

  const dayColumns = [
    { key: 'date', label: 'Day' },
    { key: 'pesosCollected', label: 'Pesos', render: (r) => (
      <span class="bar-cell"><i style={{ width: `${(100 * (r.pesosCollected || 0)) / best}%` }} />{formatPesos(r.pesosCollected)}</span>
    ) },
    { key: 'sessionCount', label: 'Sessions' },
    { key: 'totalSeconds', label: 'Time sold', render: (r) => formatDuration(r.totalSeconds) },
    { key: 'coinsInserted', label: 'Coins' },
  ];
  const sessionColumns = [
    { key: 'startedAt', label: 'Started', render: (r) => formatTime(r.startedAt) },
    { key: 'tabletId', label: 'Tablet', render: (r) => names[r.tabletId] || `#${r.tabletId}` },
    { key: 'purchasedSeconds', label: 'Time', render: (r) => formatDuration(r.purchasedSeconds) },
    { key: 'pesosCollected', label: 'Pesos', render: (r) => formatPesos(r.pesosCollected) },
    { key: 'endedAt', label: 'Ended', render: (r) => (r.endedAt ? `${formatTime(r.endedAt)} (${r.endReason})` : '—') },
  ];
  const options = [{ value: '', label: 'All tablets' }, ...(tablets.data?.tablets || []).map((x) => ({ value: String(x.id), label: x.name }))];

  return (
    <Page title="Rental revenue">
      <div class="row">
        <Select label="Tablet" options={options} value={tablet} onInput={(e) => setTablet(e.target.value)} />
        <Select label="Period" options={[{ value: '7', label: 'Last 7 days' }, { value: '30', label: 'Last 30 days' }, { value: '90', label: 'Last 90 days' }]} value={days} onInput={(e) => setDays(e.target.value)} />
      </div>
      <LoadState load={today} what="takings today" />
      <LoadState load={daily} what="daily takings" />
      <LoadState load={sessions} what="rental sessions" />
      {t && (
        <div class="figures">
          <div class="figure"><div class="label">Today</div><div class="value">{formatPesos(t.pesosCollected)}</div></div>
          <div class="figure"><div class="label">Sessions</div><div class="value">{t.sessionCount}</div></div>
          <div class="figure"><div class="label">Time sold</div><div class="value">{formatDuration(t.totalSeconds)}</div></div>
          <div class="figure"><div class="label">Coins</div><div class="value">{t.coinsInserted}</div></div>
        </div>
      )}
      <Section title="By day">
        <Table columns={dayColumns} rows={rows} empty="No rentals in this period." />
      </Section>
      <Section title="Sessions">
        <Table columns={sessionColumns} rows={sessions.data?.sessions} empty="No rental sessions yet." />
      </Section>
    </Page>
  );
}
