'use strict';
// The editor page in Chromium, timed in the page: a paragraph typed key by key from the
// keydown to the first animation frame whose canvas pixels around the cursor changed, and
// the bytes the page downloads while a sentence is typed against the raw pixels of the
// tiles it repaints. For bench_browser.sh, which builds what it needs and says how to run it.
//
// The stack is the browser tests' (tests/pages/stack.js): the real dovrelsvc console and
// the test WOPI host on loopback, Debian's Chromium through playwright-core. The document
// is copied into the host's folder, opened with the library page's Edit button and typed
// into at its start, so that every key moves the text after it.
//
// How a key is timed. A script added to the editor's frame before its own script runs
//  - marks every printable keydown on the typing field (performance.mark "key<n>") and keeps
//    the canvas pixels of a box around the cursor at that moment (the field the page keeps
//    at the cursor tells where it is);
//  - turns the blinking cursor off (document.hasFocus answers false, which is all the page
//    asks before drawing it), so that a change of those pixels is the document's own;
//  - runs a requestAnimationFrame loop which reads the box with getImageData. The page
//    draws only in animation frames, and its draw is always asked after this loop's next
//    frame was, so a change seen in one frame was drawn in the frame before: the mark
//    "drawn<n>" takes the time this loop ran in that frame (at most one frame early).
// The page's resource timings split each key into its input answer and the last tile
// answer before the pixels. A key waits until it is drawn (or KEY_WAIT_MS), then GAP_MS.
//
// The bytes: every tile, events and input request the page starts while the sentence is
// typed (DELAY_MS between keys) and until its tiles are quiet, with the response body sizes
// Chromium reports, against tiles fetched x 512 x 512 x 4.
//
//     DOVREL_SVC=<dovrelsvc> DOVREL_SAMPLES=<folder> node bench/bench_browser.js <document>
//
// Every loop is bounded in count and time; all traffic stays on 127.0.0.1.

const fs = require('node:fs');
const path = require('node:path');
const { startStack, launchBrowser } = require('../tests/pages/stack');

const TILE = 512;
const RAW_TILE = TILE * TILE * 4;
const OPEN_WAIT_MS = 120000;
const KEY_WAIT_MS = 5000;
const QUIET_MS = 1000;  // no tile request for this long: the sentence's repaints are over
const SETTLE_WAIT_MS = 15000;
const GAP_MS = Number(process.env.GAP_MS || 100);
const DELAY_MS = Number(process.env.DELAY_MS || 120);
const PARAGRAPH = 'Picking started on the north slope before eight, and by noon the crews had ' +
  'filled forty crates of early apples; the quinces stay on the trees until the first frost, ' +
  'when their scent fills the shed and the cider press runs late into the evening. ';
const SENTENCE = 'Pears go to the cold store on Friday. ';
const KEYS = Math.min(PARAGRAPH.length, Math.max(1, Number(process.env.KEYS || PARAGRAPH.length)));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function median(xs) {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

// Nearest rank: with fewer than 100 values, the largest.
function p99(xs) {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.max(0, Math.ceil(0.99 * s.length) - 1)];
}

const ms = (x) => (Number.isFinite(x) ? x.toFixed(1).padStart(7) : '      -');

// Runs in every frame before its scripts; does its work in the editor's frame only.
function probe() {
  if (!location.pathname.startsWith('/dv/edit')) return;
  document.hasFocus = () => false;
  performance.setResourceTimingBufferSize(100000);
  const B = { keys: [], frames: [], running: false };
  window.__bench = B;

  // The box around the cursor in canvas pixels: from 32 CSS pixels left of it to 64
  // right, 8 above to 40 below its top.
  function box() {
    const cv = document.getElementById('cv');
    const keys = document.getElementById('keys');
    if (!cv || !keys || !cv.width || !cv.height) return null;
    const c = cv.getBoundingClientRect();
    const k = keys.getBoundingClientRect();
    if (!c.width) return null;
    const s = cv.width / c.width;
    const x0 = Math.max(0, Math.floor((k.left - c.left - 32) * s));
    const y0 = Math.max(0, Math.floor((k.top - c.top - 8) * s));
    const x1 = Math.min(cv.width, Math.ceil((k.left - c.left + 64) * s));
    const y1 = Math.min(cv.height, Math.ceil((k.top - c.top + 40) * s));
    return x1 > x0 && y1 > y0 ? { x: x0, y: y0, w: x1 - x0, h: y1 - y0 } : null;
  }
  function pixels(b) {
    return document.getElementById('cv').getContext('2d').getImageData(b.x, b.y, b.w, b.h).data;
  }

  window.addEventListener('keydown', (e) => {
    if (!B.running || e.target.id !== 'keys' || e.key.length !== 1 || e.ctrlKey || e.altKey || e.metaKey) return;
    const n = B.keys.length;
    const b = box();
    const m = performance.mark(`key${n}`);
    B.keys.push({ t: m.startTime, box: b, snap: b ? pixels(b) : null, drawn: null });
  }, true);

  let ranAt = 0;  // when this loop ran in the frame before
  function tick() {
    const now = performance.now();
    for (let n = 0; n < B.keys.length; n++) {
      const k = B.keys[n];
      if (k.drawn !== null || !k.snap) continue;
      const d = pixels(k.box);
      let same = true;
      for (let i = 0; i < d.length; i++) {
        if (d[i] !== k.snap[i]) {
          same = false;
          break;
        }
      }
      if (same) continue;
      k.drawn = Math.max(k.t, ranAt);
      k.snap = null;
      performance.mark(`drawn${n}`, { startTime: k.drawn });
      performance.measure(`key${n}`, `key${n}`, `drawn${n}`);
    }
    if (B.frames.length < 100000) B.frames.push(now);
    ranAt = now;
    requestAnimationFrame(tick);
  }
  B.start = () => {
    if (B.running) return;
    B.running = true;
    requestAnimationFrame(tick);
  };
  // Per key: its time, the pixels' time, the input answer's end and the last tile
  // answer's end before the pixels, all from the key's mark.
  B.report = () => {
    const res = performance.getEntriesByType('resource').filter((e) => e.name.includes('/dv/s/'));
    const isA = (e, what) => new URL(e.name).pathname.endsWith(`/${what}`);
    return B.keys.map((k, n) => {
      const next = n + 1 < B.keys.length ? B.keys[n + 1].t : Infinity;
      const input = res.find((e) => isA(e, 'input') && e.startTime >= k.t && e.startTime < next);
      let tile = null;
      if (input && k.drawn !== null) {
        for (const e of res) {
          if (isA(e, 'tile') && e.startTime >= input.responseEnd - 1 && e.responseEnd <= k.drawn + 1) {
            tile = tile === null ? e.responseEnd : Math.max(tile, e.responseEnd);
          }
        }
      }
      return {
        drawn: k.drawn === null ? null : k.drawn - k.t,
        input: input ? input.responseEnd - k.t : null,
        tile: tile === null ? null : tile - k.t,
        box: k.box !== null,
      };
    });
  };
  B.frameMs = () => {
    const f = B.frames.slice(-600);
    const d = [];
    for (let i = 1; i < f.length; i++) d.push(f[i] - f[i - 1]);
    d.sort((a, b) => a - b);
    return d.length ? d[d.length >> 1] : NaN;
  };
}

// Presses Edit on the library page; the editor's frame once it has loaded.
async function openEditor(page, stack, file) {
  await page.goto(`${stack.hostUrl}/`);
  const row = page.locator(`tr:has(td:text-is("${file}"))`);
  const posted = page.waitForResponse((r) => r.url().startsWith(`${stack.svcUrl}/dv/edit`) &&
    r.request().method() === 'POST');
  await row.getByRole('button', { name: 'Edit', exact: true }).click();
  const response = await posted;
  if (response.status() !== 200) throw new Error(`Edit answered ${response.status()}: ${await response.text()}`);
  const frame = page.frame({ name: 'docframe' });
  await frame.waitForURL((u) => u.href.startsWith(`${stack.svcUrl}/dv/edit`), { waitUntil: 'load' });
  await frame.waitForSelector('body.edit');
  return frame;
}

// Waits until the canvas shows text (dark pixels), bounded.
async function painted(frame) {
  await frame.waitForSelector('#wait', { state: 'hidden', timeout: OPEN_WAIT_MS });
  await frame.waitForFunction(() => {
    const c = document.getElementById('cv');
    if (!c.width || !c.height) return false;
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let ink = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] < 384) ink++;
    return ink > 200;
  }, null, { timeout: OPEN_WAIT_MS, polling: 200 });
}

// Types text one key at a time, each after the one before was drawn (or KEY_WAIT_MS).
async function typeTimed(page, frame, text) {
  for (const ch of text) {
    const n = await frame.evaluate(() => window.__bench.keys.length);
    await page.keyboard.type(ch);
    await frame.waitForFunction((at) => {
      const k = window.__bench.keys[at];
      return !!k && k.drawn !== null;
    }, n, { timeout: KEY_WAIT_MS, polling: 10 }).catch(() => {});
    await sleep(GAP_MS);
  }
}

// The tile, events and input requests started while fn runs and until the tiles have
// been quiet for QUIET_MS (bounded), with their sizes.
async function countBytes(page, fn) {
  const started = new Set();
  let counting = true;
  let lastTile = Date.now();
  let tilesOut = 0;
  const kind = (url) => {
    const u = new URL(url);
    if (!u.pathname.startsWith('/dv/s/')) return null;
    const what = u.pathname.split('/').pop();
    return ['tile', 'events', 'input'].includes(what) ? what : null;
  };
  const done = [];
  const onRequest = (r) => {
    const what = kind(r.url());
    if (!counting || !what) return;
    started.add(r);
    if (what === 'tile') tilesOut++;
  };
  const onEnd = (r) => {
    if (!started.has(r)) return;
    const what = kind(r.url());
    if (what === 'tile') {
      tilesOut--;
      lastTile = Date.now();
    }
    done.push((async () => {
      const resp = await r.response().catch(() => null);
      const sizes = await r.sizes().catch(() => null);
      return { what, status: resp ? resp.status() : 0, body: sizes ? sizes.responseBodySize : 0,
        head: sizes ? sizes.responseHeadersSize : 0 };
    })());
  };
  page.on('request', onRequest);
  page.on('requestfinished', onEnd);
  page.on('requestfailed', onEnd);
  const t0 = Date.now();
  await fn();
  const deadline = Date.now() + SETTLE_WAIT_MS;
  while (Date.now() < deadline && (tilesOut > 0 || Date.now() - lastTile < QUIET_MS)) await sleep(50);
  counting = false;
  const t1 = Date.now();
  // The requests still out finish within their own timeouts; wait for them a while.
  const late = Date.now() + SETTLE_WAIT_MS;
  while (Date.now() < late && done.length < started.size) await sleep(50);
  page.off('request', onRequest);
  page.off('requestfinished', onEnd);
  page.off('requestfailed', onEnd);
  return { seconds: (t1 - t0) / 1000, rows: await Promise.all(done), unfinished: started.size - done.length };
}

async function main() {
  const doc = process.argv[2];
  if (!doc || !fs.existsSync(doc)) {
    process.stderr.write(`usage: node bench_browser.js <document> (not found: ${doc})\n`);
    process.exit(2);
  }
  const stack = await startStack({ conf: 'EnableEditing = 1\nThreads = 20' });
  let browser;
  try {
    // A copy of its own: editing saves into the host's folder by itself.
    const file = `bench-${path.basename(doc)}`;
    fs.copyFileSync(doc, path.join(stack.root, file));
    browser = await launchBrowser(stack);
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-US' });
    await context.addInitScript(probe);
    const page = await context.newPage();
    const opening = Date.now();
    const frame = await openEditor(page, stack, file);
    await painted(frame);
    const openMs = Date.now() - opening;
    const ratio = await frame.evaluate(() => window.devicePixelRatio);

    await frame.focus('#keys');
    await page.keyboard.press('Control+Home');
    await sleep(1000);
    await frame.evaluate(() => window.__bench.start());
    await sleep(200);

    const typing = Date.now();
    await typeTimed(page, frame, PARAGRAPH.slice(0, KEYS));
    const typedS = (Date.now() - typing) / 1000;
    const keys = await frame.evaluate(() => window.__bench.report());

    const from = keys.length;
    const bytes = await countBytes(page, async () => {
      await page.keyboard.type(SENTENCE, { delay: DELAY_MS });
      await frame.waitForFunction((n) => {
        const k = window.__bench.keys;
        return k.length >= n && k.slice(-1)[0].drawn !== null;
      }, from + SENTENCE.length, { timeout: SETTLE_WAIT_MS, polling: 50 }).catch(() => {});
    });
    const frameMs = await frame.evaluate(() => window.__bench.frameMs());
    report({ doc, openMs, ratio, typedS, keys, bytes, frameMs });
  } finally {
    if (browser) await browser.close();
    await stack.stop();
  }
}

function report({ doc, openMs, ratio, typedS, keys, bytes, frameMs }) {
  const drawn = keys.filter((k) => k.drawn !== null);
  const whole = drawn.filter((k) => k.input !== null && k.tile !== null);
  const line = (what, xs, note) => console.log(`  ${what.padEnd(24)} median ${ms(median(xs))} ms  p99 ${ms(p99(xs))} ms${note ? `  (${note})` : ''}`);
  console.log(`document                 ${path.basename(doc)} (window 1280 x 800 CSS pixels, device pixel ratio ${ratio})`);
  console.log(`open                     ${openMs} ms from Edit to the document painted`);
  console.log(`key -> changed pixels    ${keys.length} keys typed in ${typedS.toFixed(1)} s, ${drawn.length} seen drawn` +
    `, ${whole.length} with their input and tile answers (each key after the one before was drawn, + ${GAP_MS} ms)`);
  line('in the page', drawn.map((k) => k.drawn), 'keydown to the first frame with the changed pixels');
  line('  input answer', whole.map((k) => k.input), 'keydown to the last byte of POST input');
  line('  tile answer', whole.map((k) => k.tile), 'to the last byte of the last tile before the pixels');
  line('  the page\'s own part', whole.map((k) => k.drawn - k.tile), 'that tile\'s last byte to the frame');
  const share = whole.map((k) => k.drawn / k.tile);
  console.log(`  ratio                    median ${median(share).toFixed(2)}, p99 ${p99(share).toFixed(2)} (pixels / tile answer, key by key)`);
  console.log(`  frame interval           median ${ms(frameMs)} ms (the pixels' time is at most one frame early)`);

  const sum = (rows, f) => rows.reduce((s, r) => s + f(r), 0);
  const kinds = ['tile', 'events', 'input'];
  console.log(`bytes while typing       "${SENTENCE.trim()}" (${SENTENCE.length} keys, ${DELAY_MS} ms apart; ` +
    `${bytes.seconds.toFixed(1)} s until the tiles were quiet for ${QUIET_MS} ms)`);
  for (const what of kinds) {
    const rows = bytes.rows.filter((r) => r.what === what);
    const bad = rows.filter((r) => r.status !== 200).length;
    console.log(`  ${what.padEnd(8)} ${String(rows.length).padStart(4)} answers ${String(sum(rows, (r) => r.body)).padStart(10)} bytes` +
      ` of bodies, ${String(sum(rows, (r) => r.head)).padStart(7)} of headers${bad ? ` (${bad} not 200)` : ''}`);
  }
  const body = sum(bytes.rows, (r) => r.body);
  const head = sum(bytes.rows, (r) => r.head);
  const tiles = bytes.rows.filter((r) => r.what === 'tile' && r.status === 200).length;
  const raw = tiles * RAW_TILE;
  console.log(`  all      ${String(bytes.rows.length).padStart(4)} answers ${String(body).padStart(10)} bytes of bodies, ` +
    `${String(head).padStart(7)} of headers${bytes.unfinished ? ` (${bytes.unfinished} unfinished)` : ''}`);
  console.log(`  raw tiles repainted      ${tiles} x ${RAW_TILE} = ${raw} bytes`);
  if (body) {
    console.log(`  ratio                    raw / bodies ${(raw / body).toFixed(1)}, raw / (bodies + headers) ` +
      `${(raw / (body + head)).toFixed(1)}; bytes a key ${(body / SENTENCE.length).toFixed(0)}`);
  }
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
