// Fails when the built administration application, as a browser that takes
// gzip receives it, exceeds the budget (default 150 KB), so the first screen
// stays quick on a 1 Mbit/s link. The file server sends a file's gzip copy
// ("name.gz", written by the build) when there is one no older than the
// file, else the file itself: each file counts the bytes so sent. Fails too
// when a script, style or page over 1 KiB has no copy. Prints each file's size.
//   node tests/e2e/admin/bundle_size.mjs DIST_DIR [BUDGET_BYTES]
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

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
const missing = [];
for (const f of all.sort()) {
  if (f.endsWith('.gz')) continue;
  const copy = `${f}.gz`;
  let sent = statSync(f).size;
  let how = 'as is';
  if (all.includes(copy) && statSync(copy).mtimeMs >= statSync(f).mtimeMs) {
    sent = statSync(copy).size;
    how = 'gzip';
  } else if (/\.(html|css|js|mjs|json|svg)$/.test(f) && sent > 1024) {
    missing.push(relative(dist, f));
  }
  total += sent;
  console.log(`${String(sent).padStart(8)}  ${how.padEnd(5)}  ${relative(dist, f)}`);
}
console.log(`${String(total).padStart(8)}  total sent to a browser that takes gzip (budget ${budget})`);
if (missing.length > 0) {
  console.error(`bundle_size: sent without compression (no gzip copy from the build): ${missing.join(', ')}`);
  process.exit(1);
}
if (total > budget) {
  console.error(`bundle_size: ${total} bytes sent is over the budget of ${budget}`);
  process.exit(1);
}
