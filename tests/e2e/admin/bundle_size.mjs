// Fails when the built administration application, every file of
// admin/dist gzipped on its own (as the browser fetches them), exceeds the
// budget (default 150 KB), so the first screen stays quick on a 1 Mbit/s
// link. Prints each file's size.
//   node tests/e2e/admin/bundle_size.mjs DIST_DIR [BUDGET_BYTES]
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { gzipSync } from 'node:zlib';

const dist = process.argv[2];
const budget = Number(process.argv[3] || 150 * 1024);
if (!dist) {
  console.error('usage: bundle_size.mjs DIST_DIR [BUDGET_BYTES]');
  process.exit(2);
}

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}

let all;
try {
  all = files(dist);
} catch (err) {
  console.error(`bundle_size: cannot read ${dist}: ${err.message}`);
  process.exit(1);
}
if (!all.some((f) => f.endsWith('index.html'))) {
  console.error(`bundle_size: ${dist} holds no index.html`);
  process.exit(1);
}
let total = 0;
for (const f of all.sort()) {
  const gz = gzipSync(readFileSync(f), { level: 9 }).length;
  total += gz;
  console.log(`${String(gz).padStart(8)}  ${relative(dist, f)}`);
}
console.log(`${String(total).padStart(8)}  total gzipped (budget ${budget})`);
if (total > budget) {
  console.error(`bundle_size: ${total} bytes gzipped is over the budget of ${budget}`);
  process.exit(1);
}
