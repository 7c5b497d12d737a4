// How much longer than on a four-core machine with nothing else running the
// browser tests may take here: 1 with four cores or more, 2 with two, 3 with
// one, and at most 3 while the machine is busy with other work (its load
// over the last minute, in cores, above half of them). QV_E2E_TIME_FACTOR
// sets it. Run on its own: `node time_factor.mjs SECONDS` prints SECONDS
// scaled by it, rounded up.
import { availableParallelism, cpus, loadavg } from 'node:os';

export function timeFactor() {
  const set = Number(process.env.QV_E2E_TIME_FACTOR);
  if (set > 0) return set;
  const cores = typeof availableParallelism === 'function' ? availableParallelism() : cpus().length;
  let factor = Math.max(1, Math.min(3, 4 / Math.max(1, cores)));
  // Others' work takes cores away: scale by how much the load exceeds half.
  const load = loadavg()[0];
  if (load > cores / 2) factor = Math.min(3, factor * Math.min(2, load / (cores / 2)));
  return Math.round(factor * 10) / 10;
}

if (process.argv[1] && process.argv[1].endsWith('time_factor.mjs')) {
  console.log(Math.ceil(Number(process.argv[2] || 0) * timeFactor()));
}
