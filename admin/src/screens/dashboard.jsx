// Today's figures, the 8-day sales chart, the coin slot and the live feed
// of session events from the admin socket.
import { useEffect, useRef, useState } from 'preact/hooks';
import { adminSocket, api } from '../lib/api.js';
import { DailyChart } from '../chart.jsx';
import { fillDays, localDate } from '../lib/dates.js';
import { formatDuration, formatPesos, formatTime } from '../lib/format.js';
import { LoadState, Notice, Page, Section } from '../ui.jsx';
import { useLoad } from '../lib/load.js';

const EVENT_TEXT = {
  'session:start': (d) => `Session started for ${d.mac}` + (d.remainingSecs ? `: ${formatDuration(d.remainingSecs)}` : '') + (d.type ? ` (${d.type})` : ''),
  'session:extend': (d) => `${d.mac} added ${formatDuration(d.addedSecs)}`,
  'session:pause': (d) => `${d.mac} paused`,
  'session:resume': (d) => `${d.mac} resumed`,
  'session:kick': (d) => `${d.mac} disconnected`,
  'session:expire': (d) => `${d.mac} session ended`,
  'session:merge': (d) => `Sessions merged into ${d.targetMac || ''}`,
  'chat:message': (d) => `Message from ${d.mac || 'a customer'}`,
};

export function describeEvent(msg) {
  const f = EVENT_TEXT[msg && msg.event];
  if (!f) return null;
  try {
    return f((msg && msg.data) || {});
  } catch {
    return null;
  }
}

let eventSeq = 0;

export default function Dashboard() {
  const dash = useLoad('/api/admin/dashboard');
  const [events, setEvents] = useState([]);
  const [slots, setSlots] = useState(null);
  const [slotsFailed, setSlotsFailed] = useState(false);
  const reloadTimer = useRef(null);
  const pollNow = useRef(() => {});

  // Every session event may change the figures: refetch, at most every 1 s.
  useEffect(() => {
    const off = adminSocket((msg) => {
      const text = describeEvent(msg);
      if (!text) return;
      const id = ++eventSeq;
      setEvents((list) => [{ id, at: Date.now(), event: msg.event, text }, ...list].slice(0, 50));
      if (!reloadTimer.current) {
        reloadTimer.current = setTimeout(() => {
          reloadTimer.current = null;
          dash.reload();
          pollNow.current();
        }, 700);
      }
    });
    return () => {
      off();
      clearTimeout(reloadTimer.current);
      reloadTimer.current = null;
    };
  }, [dash.reload]);

  // The coin slot has no event of its own for the operator: poll it while
  // the dashboard is open, so coins being dropped show as they arrive.
  useEffect(() => {
    let stop = false;
    let timer = null;
    const poll = async () => {
      clearTimeout(timer);
      try {
        const s = await api('GET', '/api/admin/coinslot/status');
        if (!stop) {
          setSlots(s);
          setSlotsFailed(false);
        }
      } catch {
        if (!stop) setSlotsFailed(true);
      }
      if (!stop) timer = setTimeout(poll, document.hidden ? 10000 : 2000);
    };
    pollNow.current = poll;
    poll();
    return () => {
      stop = true;
      pollNow.current = () => {};
      clearTimeout(timer);
    };
  }, []);

  const d = dash.data;
  const today = localDate(new Date());
  const days = d ? fillDays(d.revenueChart, localDate(new Date(), 7), today, (r) => r.totalIncome) : [];
  const held = slots && slots.held ? slots.slots || [] : [];

  return (
    <Page title="Dashboard">
      {dash.error && <LoadState load={dash} what="figures" />}
      {d && d.apWarning && <Notice kind="warn">{d.apWarning}</Notice>}
      {/* The figures and the chart keep their place while the answer is on its
          way, so nothing below them moves when it arrives. */}
      {!(dash.error && !d) && (
        <>
          <div class="figures" aria-busy={d ? 'false' : 'true'}>
            <Figure label="Today's sales" value={d ? formatPesos(d.todayRevenue) : '…'} testid="today-revenue" />
            <Figure label="Cash on hand" value={d ? formatPesos(d.onHandCash) : '…'} testid="onhand" />
            <Figure label="Active sessions" value={d ? d.activeSessions : '…'} testid="active-sessions" />
            <Figure label="Clients" value={d ? d.totalClients : '…'} testid="total-clients" />
          </div>
          <Section title="Sales, last 8 days">
            {d ? <DailyChart days={days} label="Sales per day" /> : <div class="chart" aria-hidden="true" />}
          </Section>
        </>
      )}
      <Section title="Coin slot">
        {slotsFailed ? (
          <p class="muted" data-testid="coinslot-unknown">The coin slot could not be checked. It is asked again every few seconds.</p>
        ) : slots === null ? (
          <p class="muted" data-testid="coinslot-checking">Checking the coin slot…</p>
        ) : held.length === 0 ? (
          <p class="muted" data-testid="coinslot-idle">Nobody is using the coin slot.</p>
        ) : (
          <ul class="events" data-testid="coinslot-held">
            {held.map((s) => (
              <li key={s.slot + s.mac}>
                <span>
                  {s.mac} · {formatPesos(s.accumulated)} inserted
                </span>
                <span class="muted">{formatDuration(s.remainingSecs)} left</span>
              </li>
            ))}
          </ul>
        )}
      </Section>
      <Section title="Live">
        {events.length === 0 ? (
          <p class="muted">Sessions starting, ending and changing show here as they happen.</p>
        ) : (
          <ul class="events" data-testid="live-events">
            {events.map((e) => (
              <li key={e.id}>
                <span>{e.text}</span>
                <span class="muted">{formatTime(e.at)}</span>
              </li>
            ))}
          </ul>
        )}
      </Section>
    </Page>
  );
}

function Figure({ label, value, testid }) {
  return (
    <div class="figure">
      <div class="label">{label}</div>
      <div class="value" data-testid={testid}>
        {value}
      </div>
    </div>
  );
}
