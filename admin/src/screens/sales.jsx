// Sales by period (today, 8 days, a month, a year) with a chart per day.
import { useState } from 'preact/hooks';
import { DailyChart } from '../chart.jsx';
import { fillDays, localDate } from '../lib/dates.js';
import { formatPesos } from '../lib/format.js';
import { LoadState, Page, Section, Table } from '../ui.jsx';
import { useLoad } from '../lib/load.js';

const PERIODS = [
  { value: 'today', label: 'Today' },
  { value: 'week', label: '8 days' },
  { value: 'month', label: 'Month' },
  { value: 'year', label: 'Year' },
];

export default function Sales() {
  const [period, setPeriod] = useState('week');
  const report = useLoad('/api/admin/sales?period=' + period, [period]);
  const r = report.data;
  const days = r ? fillDays(r.data, r.startDate, localDate(new Date()), (x) => x.totalIncome) : [];

  return (
    <Page title="Sales">
      <div class="segmented" role="tablist">
        {PERIODS.map((p) => (
          <button key={p.value} role="tab" aria-selected={p.value === period}
            class={'btn btn-small' + (p.value === period ? ' btn-primary' : '')} onClick={() => setPeriod(p.value)}>
            {p.label}
          </button>
        ))}
      </div>
      <LoadState load={report} what="sales" />
      {r && (
        <>
          <div class="figures">
            <div class="figure">
              <div class="label">Sales</div>
              <div class="value" data-testid="sales-total">{formatPesos(r.totalIncome)}</div>
            </div>
            <div class="figure">
              <div class="label">Sessions sold</div>
              <div class="value">{r.totalSessions}</div>
            </div>
          </div>
          {days.length > 1 && (
            <Section title="Per day">
              <DailyChart days={days.length > 62 ? days.slice(-62) : days} label="Sales per day" />
            </Section>
          )}
          <Section title="Days">
            <Table
              rows={[...(r.data || [])].reverse()}
              empty="No sales in this period."
              columns={[
                { key: 'date', label: 'Date' },
                { key: 'coinTotal', label: 'Coin sales', render: (x) => formatPesos(x.coinTotal) },
                { key: 'voucherTotal', label: 'Vouchers', render: (x) => formatPesos(x.voucherTotal) },
                { key: 'digital', label: 'E-wallets', render: (x) => formatPesos((x.gcashTotal || 0) + (x.mayaTotal || 0)) },
                { key: 'totalIncome', label: 'Total', render: (x) => <strong>{formatPesos(x.totalIncome)}</strong> },
                { key: 'totalSessions', label: 'Sessions' },
              ]}
            />
          </Section>
        </>
      )}
    </Page>
  );
}
