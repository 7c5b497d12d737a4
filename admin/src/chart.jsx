// A bar chart of pesos per day, drawn by uPlot, which is loaded on first use
// so the sign-in screen does not wait for it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { dayAxisLabels, formatPesos, pesoAxis } from './lib/format.js';

let uplotModule = null;
function loadUplot() {
  if (!uplotModule) {
    uplotModule = Promise.all([import('uplot'), import('uplot/dist/uPlot.min.css')]).then(([m]) => m.default);
  }
  return uplotModule;
}

// days: [{date: "YYYY-MM-DD", value: number}], oldest first.
export function DailyChart({ days, label }) {
  const box = useRef(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let plot = null;
    let observer = null;
    let cancelled = false;
    loadUplot()
      .then((uPlot) => {
        const el = box.current;
        if (cancelled || !el) return;
        const xs = days.map((_, i) => i);
        const dates = days.map((d) => d.date);
        const ys = days.map((d) => d.value);
        const width = () => Math.max(240, el.clientWidth);
        const axis = pesoAxis(Math.max(0, ...ys));
        const opts = {
          width: width(),
          height: 200,
          legend: { show: false },
          cursor: { show: false },
          scales: { x: { time: false, range: [-0.6, days.length - 0.4] }, y: { range: () => [0, axis.top] } },
          axes: [
            {
              // Thinned to what fits the plot's width (u.bbox is in device pixels).
              values: (u, splits) => {
                const labels = dayAxisLabels(dates, u.bbox.width / (window.devicePixelRatio || 1) / Math.max(1, days.length));
                return splits.map((i) => (Number.isInteger(i) && labels[i] !== undefined ? labels[i] : ''));
              },
              splits: () => xs,
              grid: { show: false },
            },
            { values: (u, splits) => splits.map((v) => formatPesos(v)), splits: () => axis.splits, size: 60 },
          ],
          series: [
            {},
            {
              label,
              fill: 'rgba(15,118,110,0.75)',
              stroke: '#0f766e',
              paths: uPlot.paths.bars({ size: [0.7, 60] }),
              points: { show: false },
            },
          ],
        };
        plot = new uPlot(opts, [xs, ys], el);
        observer = new ResizeObserver(() => plot && plot.setSize({ width: width(), height: 200 }));
        observer.observe(el);
      })
      .catch(() => setFailed(true));
    return () => {
      cancelled = true;
      if (observer) observer.disconnect();
      if (plot) plot.destroy();
      plot = null;
    };
  }, [JSON.stringify(days)]);
  if (failed) return null;
  return (
    <div
      class="chart"
      ref={box}
      role="img"
      aria-label={label + ': ' + days.map((d) => d.date + ' ' + formatPesos(d.value)).join(', ')}
    />
  );
}
