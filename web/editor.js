'use strict';
// The editor page and the reading view of a text or a workbook (the page written by
// edit_frame_page). LibreOffice paints the document on the server in square tiles of 512
// canvas pixels; this script fetches the tiles in sight into a cache, paints them on one
// canvas the size of the window, draws the cursor, the selection and a workbook's cell
// cursor and headers over and beside them, and sends what the user does as lines of
// input, in order, one request at a time. Everything it asks goes to its own session's
// addresses (/dv/s/<id>/...), nothing else.
//
// The body tells the mode: data-kind="sheet" for a workbook, data-mode="read" for a
// reading view. The texts it shows come from the "ui-texts" JSON element in the page's
// language; every text from the server or the document is put in as text, never markup.
//
// Sizes: a tile is 512 canvas pixels; tileTw is its side in twips (7680 at 100 % on a
// screen of one canvas pixel to a CSS pixel, 15 twips to a CSS pixel). A tile answer
// comes packed: 16 bands of 32 rows, each with its number (which the page names back in
// `z`, so that an unchanged band costs 9 bytes) and, when it changed, its pixels in a run
// code decoded here. Nothing is drawn outside one animation frame.
(() => {
  const body = document.body;
  const $ = (id) => document.getElementById(id);
  const SID = body.dataset.sid || '';
  const SHEET = body.dataset.kind === 'sheet';
  const READ = body.dataset.mode === 'read';
  const BASE = `/dv/s/${SID}/`;
  const TILE = 512;
  const BAND = 32;
  const BANDS = TILE / BAND;
  const S = Math.min(2, Math.max(1, window.devicePixelRatio || 1));
  const ZOOMS = [0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3];
  const TW_MAX = 1073741823;
  const SHEET_CSS_MAX = 8000000;
  const POLL_MS = 1500;
  const HURRY_MS = [350, 450, 700];
  const LINES_MAX = 48;
  const BEACON_LINES_MAX = 64; // the most lines the server takes in one input request
  const TILE_TRIES = 41;
  const MAC = /Mac|iPhone|iPad/.test(navigator.platform || '');
  const K = {
    down: 1024, up: 1025, left: 1026, right: 1027, home: 1028, end: 1029, pgup: 1030, pgdn: 1031,
    enter: 1280, escape: 1281, tab: 1282, backspace: 1283, del: 1286, f2: 769,
    shift: 0x1000, ctrl: 0x2000,
  };
  const FONT_COLORS = ['000000', '434343', '666666', '999999', 'b7b7b7', 'd9d9d9', 'efefef', 'ffffff',
    'c00000', 'e53935', 'f57c00', 'fbc02d', '43a047', '00897b', '1e88e5', '5e35b1', '7f0000', 'ad1457',
    'bf5b17', '827717', '1b5e20', '006d75', '0d47a1', '311b92'];
  const MARK_COLORS = ['ffff00', '00ff00', '00ffff', 'ff00ff', 'ffc000', 'ff9999', 'c6e0b4', 'bdd7ee',
    'd9d9d9', 'ffe699', 'f8cbad', 'e2c4f0'];
  const SIZES = ['8', '9', '10', '10.5', '11', '12', '14', '16', '18', '20', '22', '24', '26', '28', '36',
    '48', '72'];

  // --- texts -------------------------------------------------------------------------------

  let TEXTS = {};
  try {
    TEXTS = JSON.parse(($('ui-texts') || {}).textContent || '{}');
  } catch { TEXTS = {}; }
  // The text of a js. key with {1} and {2} replaced; a missing text shows its key.
  function tx(key, a, b) {
    const t = TEXTS[`js.${key}`];
    let s = typeof t === 'string' ? t : `js.${key}`;
    if (a !== undefined) s = s.split('{1}').join(String(a));
    if (b !== undefined) s = s.split('{2}').join(String(b));
    return s;
  }

  // --- elements ------------------------------------------------------------------------------

  const paper = $('paper');
  const sheetBox = $('sheet');
  const cv = $('cv');
  const ctx = cv.getContext('2d');
  const keys = $('keys');
  const clip = $('clip');
  const waitEl = $('wait');
  const endedEl = $('ended');
  const statusEl = $('status');
  const pal = $('pal');
  const ribbon = $('ribbon');
  const fx = $('fx');
  const namebox = $('namebox');
  const colhdr = $('colhdr');
  const rowhdr = $('rowhdr');
  const corner = $('corner');
  const tabsEl = $('s-sheets');
  // The canvas stays over the window while the document box scrolls beneath it.
  cv.style.position = 'absolute';

  // --- page state ------------------------------------------------------------------------------

  const P = {
    opened: false, ended: false, docW: 0, docH: 0, gen: 0, vs: 0,
    cur: null, sel: [], st: {}, cell: null, addr: '', fx: '', fxro: false, part: 0, sheets: [],
    unsaved: false, pages: [],
  };
  let tileTw = 7680;
  let zoomMode = 'auto';  // auto | fit | set
  let grid = 0;  // grows with every new grid (zoom, sheet): answers for an older one are dropped
  const tiles = new Map();
  let layW = 1;  // the document box in CSS pixels (a workbook's grows beyond its size)
  let layH = 1;
  let ox = 0;  // the document's left edge in the box, CSS pixels (a narrow document is centred)
  let lastScroll = [0, 0];

  const ppt = () => TILE / tileTw;  // canvas pixels per twip
  const cssPerTw = () => TILE / tileTw / S;
  const zoomOf = (ttw) => (TILE / ttw) * 15 / S;
  const ttwOf = (zoom) => Math.max(1, Math.round(TILE * 15 / (zoom * S)));
  const TTW_MIN = ttwOf(3);
  const TTW_MAX = ttwOf(0.3);

  // --- requests ---------------------------------------------------------------------------------

  // One request below the session; null when the page has ended (or ends with this answer).
  async function call(method, path, opts = {}) {
    if (P.ended) return null;
    let res;
    try {
      res = await fetch(BASE + path, {
        method, cache: 'no-store', credentials: 'same-origin', body: opts.body,
        headers: opts.type ? { 'Content-Type': opts.type } : undefined,
      });
    } catch {
      return { status: 0, res: null };
    }
    if (res.status === 410 || res.status === 404 || res.status === 401) {
      let j = null;
      try { j = await res.json(); } catch { j = null; }
      end(res.status, j);
      return null;
    }
    return { status: res.status, res };
  }

  // Requests other than tiles and the poll go one at a time, in the input's lane, so that
  // a page holds at most four requests of its document: two tiles, the poll and this one.
  let lane = Promise.resolve();
  function inLane(fn) {
    const p = lane.then(fn, fn);
    lane = p.catch(() => {});
    return p;
  }

  async function json(r) {
    try { return await r.res.json(); } catch { return null; }
  }

  // --- opening ---------------------------------------------------------------------------------

  const WHY = {
    locked: 'open_locked', here: 'open_here', refused: 'open_refused', full: 'open_full',
    farm: 'open_farm', sheets: 'open_sheets', kind: 'open_kind', draw: 'open_draw',
  };

  async function open() {
    const about = $('about');
    if (about) about.textContent = body.dataset.product || '';
    for (let tries = 0; ; tries++) {
      const r = await call('POST', 'load');
      if (!r) return;
      const j = r.status === 200 ? await json(r) : null;
      if (j && j.ok && j.w > 0 && j.h > 0) {
        opened(j);
        return;
      }
      if (j && j.again && tries < 12) {
        await sleep(700);
        continue;
      }
      if (READ) {
        location.replace(BASE + 'pdfview');
        return;
      }
      failOpen(tx((j && WHY[j.why]) || 'open_failed'));
      return;
    }
  }

  function failOpen(text) {
    if (waitEl) waitEl.hidden = true;
    showEnded(text);
    P.ended = true;
  }

  function opened(j) {
    P.opened = true;
    P.docW = j.w;
    P.docH = j.h;
    if (waitEl) waitEl.hidden = true;
    if (SHEET) {
      zoomMode = 'set';
      tileTw = ttwOf(1);
    }
    layout(true);
    layout(false);  // a scroll bar may have come with the first layout
    if (!SHEET) paper.scrollLeft = Math.max(0, (paper.scrollWidth - paper.clientWidth) / 2);
    focusDoc();
    if (!READ) askLists();
    if (!SHEET) askPages();
    if (SHEET) askHeaders();
    hurry();
    poll();
    pump();
    draw();
  }

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  // --- zoom and layout -----------------------------------------------------------------------------

  // The window's top and middle in twips, kept across a new zoom.
  function anchor() {
    const k = cssPerTw();
    return [(paper.scrollLeft - ox + paper.clientWidth / 2) / k, paper.scrollTop / k];
  }

  function fitTw() {
    const win = Math.floor(paper.clientWidth * S);
    return win > 0 ? Math.ceil(TILE * P.docW / win) : tileTw;
  }

  // Sets the grid for the zoom mode (first: the document was just opened), keeping the
  // window's top and middle where they were.
  function layout(first) {
    if (!P.opened) return;
    const keep = first ? null : anchor();
    let ttw = tileTw;
    if (zoomMode === 'fit') ttw = fitTw();
    else if (zoomMode === 'auto') ttw = Math.max(ttwOf(1), fitTw());
    ttw = Math.min(TTW_MAX, Math.max(TTW_MIN, ttw));
    const fresh = ttw !== tileTw;
    if (fresh) {
      tileTw = ttw;
      newGrid();
    }
    if (keep) keepPlace(keep, fresh);
    else size();
    showZoom();
    placed();
  }

  // Scrolls to keep a place (twips: the middle of the window's width, its top) at the
  // zoom just set; a workbook's grid is laid out anew around it when the grid is new.
  function keepPlace(keep, fresh) {
    if (SHEET && fresh) layW = layH = 1;
    const k = cssPerTw();
    if (!SHEET) size();
    const sl = Math.max(0, keep[0] * k + ox - paper.clientWidth / 2);
    const st = Math.max(0, keep[1] * k);
    if (SHEET) size(sl, st);
    paper.scrollLeft = sl;
    paper.scrollTop = st;
  }

  // The document box's size and the centring of a narrow document.
  // sl, st: the scroll position the workbook's grid must reach beyond (the current one
  // when not given).
  function size(sl = paper.scrollLeft, st = paper.scrollTop) {
    const k = cssPerTw();
    if (SHEET) {
      const w = paper.clientWidth || 800;
      const h = paper.clientHeight || 600;
      const needW = Math.max(P.docW * k, sl + 3 * w);
      const needH = Math.max(P.docH * k, st + 3 * h);
      if (needW > layW || needH > layH || layW > SHEET_CSS_MAX) {
        layW = Math.min(SHEET_CSS_MAX, Math.max(layW, Math.ceil(needW / w) * w));
        layH = Math.min(SHEET_CSS_MAX, Math.max(layH, Math.ceil(needH / h) * h));
      }
      layW = Math.min(layW, TW_MAX * k);
      layH = Math.min(layH, TW_MAX * k);
      ox = 0;
    } else {
      const px = Math.ceil(P.docW * ppt());
      layW = px / S;
      layH = Math.ceil(P.docH * ppt()) / S;
      const win = Math.floor(paper.clientWidth * S);
      ox = px < win ? Math.floor((win - px) / 2) / S : 0;
    }
    sheetBox.style.width = `${layW + ox}px`;
    sheetBox.style.height = `${layH}px`;
  }

  // The document's extent in twips (a workbook's laid-out grid).
  function extentTw() {
    if (!SHEET) return [P.docW, P.docH];
    const k = cssPerTw();
    return [Math.min(TW_MAX, Math.floor(layW / k)), Math.min(TW_MAX, Math.floor(layH / k))];
  }

  // A new grid (another zoom or sheet): the cache goes, and answers for the old one are
  // dropped. A workbook's headers, kept in twips, are drawn at the new zoom until theirs
  // come.
  function newGrid() {
    grid++;
    tiles.clear();
  }

  function setZoom(mode, zoom) {
    zoomMode = mode;
    if (mode === 'set') {
      const ttw = Math.min(TTW_MAX, Math.max(TTW_MIN, ttwOf(zoom)));
      if (ttw !== tileTw) {
        const keep = anchor();
        tileTw = ttw;
        newGrid();
        keepPlace(keep, true);
      }
      showZoom();
      placed();
    } else {
      layout(false);
    }
    if (SHEET) askHeaders();
    focusDoc();
  }

  function zoomStep(dir) {
    const z = zoomOf(tileTw);
    let next = null;
    if (dir > 0) next = ZOOMS.find((s) => s > z * 1.01);
    else next = [...ZOOMS].reverse().find((s) => s < z / 1.01);
    if (next !== undefined && next !== null) setZoom('set', next);
  }

  function showZoom() {
    const z = $('z-val');
    if (z) z.textContent = `${Math.round(zoomOf(tileTw) * 100)} %`;
  }

  // The window moved or changed size: the canvas follows, tiles and headers are asked.
  function placed() {
    if (!P.opened) return;
    if (SHEET) size();
    const cw = Math.max(1, Math.min(Math.floor(paper.clientWidth * S), Math.ceil(layW * S)));
    const ch = Math.max(1, Math.min(Math.floor(paper.clientHeight * S), Math.ceil(layH * S)));
    if (cv.width !== cw || cv.height !== ch) {
      cv.width = cw;
      cv.height = ch;
      cv.style.width = `${cw / S}px`;
      cv.style.height = `${ch / S}px`;
    }
    const v = view();
    cv.style.left = `${v.x / S + ox}px`;
    cv.style.top = `${v.y / S}px`;
    dropFar();
    pump();
    if (SHEET && (lastScroll[0] !== v.x || lastScroll[1] !== v.y)) askHeaders();
    lastScroll = [v.x, v.y];
    pageShown();
    redraw();
  }

  // The window in canvas pixels of the document.
  function view() {
    const x = Math.max(0, Math.round(Math.max(0, paper.scrollLeft - ox) * S));
    const y = Math.max(0, Math.round(paper.scrollTop * S));
    return { x, y, w: cv.width, h: cv.height };
  }

  // --- tiles -----------------------------------------------------------------------------------

  const HEX = Array.from({ length: 256 }, (_, i) => i.toString(16).padStart(2, '0'));

  function tileAt(i, j) {
    const key = `${i},${j}`;
    let t = tiles.get(key);
    if (!t) {
      t = { i, j, cv: null, nums: null, want: 1, got: 0, busy: false, tries: 0, until: 0 };
      tiles.set(key, t);
    }
    return t;
  }

  // The tile positions under the canvas and one more on every side.
  function wantedRange() {
    const v = view();
    const [ew, eh] = extentTw();
    const imax = Math.max(0, Math.ceil(ew / tileTw) - 1);
    const jmax = Math.max(0, Math.ceil(eh / tileTw) - 1);
    return {
      i0: Math.max(0, Math.floor(v.x / TILE) - 1), i1: Math.min(imax, Math.floor((v.x + v.w - 1) / TILE) + 1),
      j0: Math.max(0, Math.floor(v.y / TILE) - 1), j1: Math.min(jmax, Math.floor((v.y + v.h - 1) / TILE) + 1),
    };
  }

  let tilesBusy = 0;
  let pumpTimer = 0;

  // Starts tile requests, two at a time, nearest the cursor (or the window's middle) first.
  function pump() {
    if (!P.opened || P.ended) return;
    const r = wantedRange();
    const now = performance.now();
    const v = view();
    let fx0 = (v.x + v.w / 2) / TILE;
    let fy0 = (v.y + v.h / 2) / TILE;
    const c = SHEET && P.cell && P.cell[0] ? P.cell : P.cur;
    if (c && c[0]) {
      const px = c[1] * ppt();
      const py = c[2] * ppt();
      if (px >= v.x && px < v.x + v.w && py >= v.y && py < v.y + v.h) {
        fx0 = px / TILE;
        fy0 = py / TILE;
      }
    }
    const todo = [];
    let soonest = Infinity;
    for (let j = r.j0; j <= r.j1; j++) {
      for (let i = r.i0; i <= r.i1; i++) {
        const t = tileAt(i, j);
        if (t.busy || t.got === t.want || t.tries >= TILE_TRIES) continue;
        if (t.until > now) {
          soonest = Math.min(soonest, t.until);
          continue;
        }
        todo.push([Math.abs(i + 0.5 - fx0) + Math.abs(j + 0.5 - fy0), t]);
      }
    }
    todo.sort((a, b) => a[0] - b[0]);
    for (const [, t] of todo) {
      if (tilesBusy >= 2) break;
      fetchTile(t);
    }
    if (soonest < Infinity && !pumpTimer) {
      pumpTimer = setTimeout(() => { pumpTimer = 0; pump(); }, Math.max(10, soonest - now));
    }
  }

  async function fetchTile(t) {
    t.busy = true;
    tilesBusy++;
    const want = t.want;
    const g = grid;
    const z = t.nums ? t.nums.join('') : '0';
    const q = `tile?part=0&x=${t.i * tileTw}&y=${t.j * tileTw}&tw=${tileTw}&th=${tileTw}&cw=${TILE}&ch=${TILE}&z=${z}`;
    let ok = false;
    const r = await call('GET', q);
    if (r && r.status === 200) {
      let buf = null;
      try { buf = await r.res.arrayBuffer(); } catch { buf = null; }
      if (g !== grid) {
        tilesBusy--;
        pump();
        return;  // an answer for another grid
      }
      const packed = buf ? unpack(new Uint8Array(buf), t.nums) : null;
      if (packed) {
        paintTile(t, packed);
        t.got = want;
        t.tries = 0;
        t.until = 0;
        ok = true;
      } else {
        t.nums = null;  // next time every band comes
      }
    } else if (!r) {
      tilesBusy--;
      return;
    }
    if (g === grid && !ok) {
      t.tries++;
      t.until = performance.now() + Math.min(3000, 300 * t.tries);
    }
    t.busy = false;
    tilesBusy--;
    if (ok) redraw();
    pump();
  }

  // A packed tile: 16 bands, each its number (8 bytes), whether data follows (1 byte) and
  // then its length (4 bytes) and run-coded pixels. null for an answer that is not right.
  function unpack(u, have) {
    if (u.length < 1 || u[0] !== BANDS) return null;
    let at = 1;
    const nums = [];
    const parts = [];
    for (let b = 0; b < BANDS; b++) {
      if (at + 9 > u.length) return null;
      let num = '';
      for (let k = 0; k < 8; k++) num += HEX[u[at + k]];
      const flag = u[at + 8];
      at += 9;
      if (flag === 0) {
        if (!have || have[b] !== num) return null;
        parts.push(null);
      } else if (flag === 1) {
        if (at + 4 > u.length) return null;
        const n = ((u[at] << 24) | (u[at + 1] << 16) | (u[at + 2] << 8) | u[at + 3]) >>> 0;
        at += 4;
        if (at + n > u.length) return null;
        const px = runDecode(u, at, at + n, TILE * BAND);
        if (!px) return null;
        parts.push(px);
        at += n;
      } else {
        return null;
      }
      nums.push(num);
    }
    return at === u.length ? { nums, parts } : null;
  }

  // The RGBA bytes of one band from its run code; null unless the code is exactly `pixels`.
  function runDecode(u, at, end, pixels) {
    const out = new Uint8ClampedArray(pixels * 4);
    const lim = out.length;
    let o = 0;
    while (at < end) {
      const c = u[at++];
      if (c < 64) {
        const n = c + 1;
        if (at + 4 > end || o + n * 4 > lim) return null;
        const r = u[at], g = u[at + 1], b = u[at + 2], a = u[at + 3];
        at += 4;
        for (let k = 0; k < n; k++) {
          out[o++] = r; out[o++] = g; out[o++] = b; out[o++] = a;
        }
      } else if (c < 128) {
        const n = (c - 63) * 4;
        if (o + n > lim) return null;
        out.fill(255, o, o + n);
        o += n;
      } else if (c < 192) {
        const n = (c - 127) * 4;
        if (at + n > end || o + n > lim) return null;
        out.set(u.subarray(at, at + n), o);
        at += n;
        o += n;
      } else {
        const n = c - 191;
        if (at + n > end || o + n * 4 > lim) return null;
        for (let k = 0; k < n; k++) {
          const g = u[at++];
          out[o++] = g; out[o++] = g; out[o++] = g; out[o++] = 255;
        }
      }
    }
    return o === lim ? out : null;
  }

  function paintTile(t, packed) {
    if (!t.cv) {
      t.cv = document.createElement('canvas');
      t.cv.width = TILE;
      t.cv.height = TILE;
    }
    const c = t.cv.getContext('2d');
    for (let b = 0; b < BANDS; b++) {
      const px = packed.parts[b];
      if (px) c.putImageData(new ImageData(px, TILE, BAND), 0, b * BAND);
    }
    t.nums = packed.nums;
  }

  // With more than 60 tiles kept, those farther than two tiles from the window go.
  function dropFar() {
    if (tiles.size <= 60) return;
    const v = view();
    const i0 = Math.floor(v.x / TILE) - 2, i1 = Math.floor((v.x + v.w) / TILE) + 2;
    const j0 = Math.floor(v.y / TILE) - 2, j1 = Math.floor((v.y + v.h) / TILE) + 2;
    for (const [key, t] of tiles) {
      if (!t.busy && (t.i < i0 || t.i > i1 || t.j < j0 || t.j > j1)) tiles.delete(key);
    }
  }

  // Marks the tiles over the given rectangles (twips, four numbers each), or every tile,
  // out of date.
  function invalidate(rects) {
    for (const t of tiles.values()) {
      let hit = rects === null;
      if (!hit) {
        const x0 = t.i * tileTw, y0 = t.j * tileTw;
        for (let k = 0; k + 3 < rects.length; k += 4) {
          if (rects[k] < x0 + tileTw && rects[k] + rects[k + 2] > x0 &&
            rects[k + 1] < y0 + tileTw && rects[k + 1] + rects[k + 3] > y0) {
            hit = true;
            break;
          }
        }
      }
      if (hit) {
        t.want++;
        t.tries = 0;
        t.until = 0;
      }
    }
    pump();
  }

  // --- drawing ---------------------------------------------------------------------------------

  let drawQueued = false;
  let blinkOn = true;
  function redraw() {
    if (drawQueued) return;
    drawQueued = true;
    requestAnimationFrame(draw);
  }

  function draw() {
    drawQueued = false;
    if (!P.opened) return;
    const v = view();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.fillStyle = SHEET ? '#ffffff' : '#e8e8e8';
    ctx.fillRect(0, 0, cv.width, cv.height);
    const r = wantedRange();
    for (let j = r.j0; j <= r.j1; j++) {
      for (let i = r.i0; i <= r.i1; i++) {
        const t = tiles.get(`${i},${j}`);
        const x = i * TILE - v.x, y = j * TILE - v.y;
        if (t && t.cv) ctx.drawImage(t.cv, x, y);
        else if (SHEET || !P.pages.length) {
          ctx.fillStyle = '#ffffff';
          ctx.fillRect(x, y, TILE, TILE);
        }
      }
    }
    const k = ppt();
    const X = (tw) => Math.round(tw * k) - v.x;
    const Y = (tw) => Math.round(tw * k) - v.y;
    if (!SHEET && P.pages.length) {
      ctx.strokeStyle = '#c8c6c4';
      ctx.lineWidth = 1;
      for (let n = 0; n + 3 < P.pages.length; n += 4) {
        const x = X(P.pages[n]), y = Y(P.pages[n + 1]);
        const w = Math.round(P.pages[n + 2] * k), h = Math.round(P.pages[n + 3] * k);
        if (y > v.h || y + h < 0) continue;
        ctx.strokeRect(x - 0.5, y - 0.5, w + 1, h + 1);
      }
    }
    if (P.sel.length) {
      const path = new Path2D();
      for (let n = 0; n + 3 < P.sel.length; n += 4) {
        const x = X(P.sel[n]), y = Y(P.sel[n + 1]);
        path.rect(x, y, Math.max(1, X(P.sel[n] + P.sel[n + 2]) - x), Math.max(1, Y(P.sel[n + 1] + P.sel[n + 3]) - y));
      }
      ctx.fillStyle = SHEET ? 'rgba(0,140,149,0.14)' : 'rgba(0,140,149,0.28)';
      ctx.fill(path);
      if (SHEET) {
        ctx.strokeStyle = 'rgba(0,109,117,0.7)';
        ctx.lineWidth = 1;
        ctx.stroke(path);
      }
    }
    if (SHEET && P.cell && P.cell[0]) {
      const c = P.cell;
      const x = X(c[1]), y = Y(c[2]);
      ctx.strokeStyle = '#006d75';
      ctx.lineWidth = 2 * S;
      ctx.strokeRect(x, y, X(c[1] + c[3]) - x, Y(c[2] + c[4]) - y);
    }
    if (P.cur && P.cur[0] && blinkOn && hasFocus() && !READ) {
      const c = P.cur;
      ctx.fillStyle = '#000000';
      ctx.fillRect(X(c[1]), Y(c[2]), 1.4 * S, Math.max(1, Math.round(c[4] * k)));
    }
    if (SHEET) drawHeaders();
  }

  const hasFocus = () => document.hasFocus() && (document.activeElement === keys || document.activeElement === paper);
  setInterval(() => {
    blinkOn = !blinkOn;
    if (P.cur && P.cur[0]) redraw();
  }, 530);

  // --- applying answers --------------------------------------------------------------------------

  let selTimer = 0;
  let selText = null;  // the selection's text, fetched when the selection rests
  let keysMoved = false;  // a reading view follows the cursor only where keys moved it

  function sync(j, own) {
    if (!j || P.ended) return;
    if (Array.isArray(j.doc) && j.doc[0] > 0 && j.doc[1] > 0 && (j.doc[0] !== P.docW || j.doc[1] !== P.docH)) {
      P.docW = j.doc[0];
      P.docH = j.doc[1];
      layout(false);
      if (!SHEET) askPages();
    }
    if (typeof j.gen === 'number' && j.gen >= P.gen) {
      if (j.was === P.gen) {
        if (Array.isArray(j.inval) && j.inval.length) invalidate(j.inval);
      } else if (j.gen !== P.gen) {
        invalidate(null);
      }
      if (SHEET && j.gen !== P.gen) askHeaders();
      P.gen = j.gen;
    }
    if ('unsaved' in j || typeof j.gen === 'number') setUnsaved(!!j.unsaved);
    if (typeof j.vs === 'number' && j.vs >= P.vs) {
      P.vs = j.vs;
      if (Array.isArray(j.cur) && j.cur.length === 5) {
        P.cur = j.cur;
        P.sel = Array.isArray(j.sel) ? j.sel : [];
        P.st = j.st && typeof j.st === 'object' ? j.st : {};
        if (SHEET) {
          P.cell = Array.isArray(j.cell) && j.cell.length === 5 ? j.cell : null;
          P.addr = typeof j.addr === 'string' ? j.addr : '';
          P.fx = typeof j.fx === 'string' ? j.fx : '';
          P.fxro = j.fxro === true;
          if (Array.isArray(j.sheets)) sheetsArrived(typeof j.part === 'number' ? j.part : 0, j.sheets);
          showCell();
        }
        showStates();
        selectionChanged();
        placeKeys();
        if (own && (!READ || keysMoved)) bringIntoView();
        keysMoved = false;
        redraw();
      }
    }
  }

  function placeKeys() {
    const c = SHEET && P.cell && P.cell[0] ? P.cell : P.cur;
    const field = keys || clip;
    if (!field || !c) return;
    const k = cssPerTw();
    field.style.left = `${Math.max(0, c[1] * k + ox)}px`;
    field.style.top = `${Math.max(0, c[2] * k)}px`;
  }

  function bringIntoView() {
    let c = P.cur;
    if (SHEET && P.cell && P.cell[0]) c = P.cell;
    if (!c || !c[0]) return;
    const k = cssPerTw();
    const m = SHEET ? 4 : 20;
    const x = c[1] * k + ox, y = c[2] * k;
    const w = SHEET ? c[3] * k : 0, h = c[4] * k;
    if (SHEET) {
      size();  // grow the grid first
    }
    const W = paper.clientWidth, H = paper.clientHeight;
    let sl = paper.scrollLeft, st = paper.scrollTop;
    const fitW = w + 2 * m <= W, fitH = h + 2 * m <= H;
    if (x - m < sl) sl = x - m;
    else if (x + (fitW ? w : 0) + m > sl + W) sl = x + (fitW ? w : 0) + m - W;
    if (y - m < st) st = y - m;
    else if (y + (fitH ? h : 0) + m > st + H) st = y + (fitH ? h : 0) + m - H;
    if (sl !== paper.scrollLeft || st !== paper.scrollTop) {
      paper.scrollLeft = Math.max(0, sl);
      paper.scrollTop = Math.max(0, st);
    }
  }

  // --- status line and hints ------------------------------------------------------------------

  let hintTimer = 0;
  let hinting = false;
  function setUnsaved(u) {
    P.unsaved = u;
    if (!hinting && statusEl && !P.ended && !READ) statusEl.textContent = tx(u ? 'unsaved' : 'saved_all');
  }
  function hint(text) {
    if (!statusEl || P.ended) return;
    statusEl.textContent = text;
    hinting = true;
    clearTimeout(hintTimer);
    hintTimer = setTimeout(() => {
      hinting = false;
      if (P.ended) return;
      statusEl.textContent = READ ? '' : tx(P.unsaved ? 'unsaved' : 'saved_all');
    }, 5000);
  }

  // --- ending ------------------------------------------------------------------------------------

  function showEnded(text) {
    if (!endedEl) return;
    endedEl.textContent = text;
    endedEl.hidden = false;
  }

  function end(status, j) {
    if (P.ended) return;
    P.ended = true;
    closePal();
    clearTimeout(pollTimer);
    queue.length = 0;
    if (statusEl) statusEl.textContent = '';
    if (READ) {
      if (status === 410) {
        location.replace(BASE + 'pdfview');
        return;
      }
      showEnded(tx('read_expired'));
      return;
    }
    const parts = [];
    if (status === 410) {
      parts.push(tx(j && j.why === 'host' ? 'stopped_host' : 'stopped_failed'));
      const saved = j && typeof j.saved === 'number' ? j.saved : -1;
      if (saved < 0) parts.push(tx('lost_all'));
      else parts.push(tx('lost_since', saved < 90 ? tx('ago_seconds', saved) : tx('ago_minutes', Math.round(saved / 60))));
    } else {
      parts.push(tx('session_ended'));
      if (P.unsaved) parts.push(tx('maybe_unsaved'));
    }
    parts.push(tx('close_reopen'));
    showEnded(parts.join(' '));
    P.unsaved = false;
  }

  // --- polling -------------------------------------------------------------------------------------

  let pollTimer = 0;
  let polling = false;
  let hurries = [];
  function schedulePoll() {
    clearTimeout(pollTimer);
    if (P.ended) return;
    const ms = hurries.length ? hurries.shift() : POLL_MS;
    pollTimer = setTimeout(poll, ms);
  }
  function hurry() {
    hurries = HURRY_MS.slice();
    if (!polling) schedulePoll();
  }
  async function poll() {
    clearTimeout(pollTimer);
    if (polling || P.ended || !P.opened) return;
    polling = true;
    const r = await call('GET', `events?vs=${P.vs}`);
    if (r && r.status === 200) sync(await json(r), false);
    polling = false;
    schedulePoll();
  }

  // --- the input queue ---------------------------------------------------------------------------

  const queue = [];  // { line } | { save: true } | { paste: text }
  let sending = false;

  function enc(v) {
    return encodeURIComponent(String(v));
  }
  function push(item) {
    if (P.ended || !P.opened) return;
    if (READ && (item.save || item.paste !== undefined)) return;
    if (item.move) {
      const last = queue[queue.length - 1];
      if (last && last.move) {
        queue[queue.length - 1] = item;
        return;
      }
    }
    queue.push(item);
    send();
  }
  function line(text, extra) {
    if (!extra || !extra.noCommit) commitFx();
    push({ line: text, move: extra && extra.move });
  }
  function keyLine(code, ch) {
    line(`t=k&a=0&b=${ch || 0}&c=${code}`, { noCommit: true });
    line(`t=k&a=1&b=${ch || 0}&c=${code}`, { noCommit: true });
  }
  function uno(cmd) {
    line(`t=u&a=${enc(cmd)}`);
  }
  function arg(type, value) {
    line(`t=a&a=${type}&b=${enc(value)}`);
  }

  async function send() {
    if (sending || !queue.length || P.ended) return;
    sending = true;
    let items;
    let r;
    await inLane(async () => {
      if (!queue.length || P.ended) return;
      [items, r] = await sendOne();
    });
    if (!items) {
      sending = false;
      return;
    }
    if (!r) {
      sending = false;
      return;
    }
    if (r.status === 503) {
      queue.unshift(...items);
      await sleep(400);
    } else if (r.status === 200) {
      hurry();
    }
    sending = false;
    send();
  }

  // Sends the head of the queue: a save, a paste, or up to 48 lines.
  async function sendOne() {
    let items;
    let r;
    if (queue[0].save) {
      items = queue.splice(0, 1);
      r = await call('POST', 'save');
      if (r && r.status === 200) saveAnswer(await json(r));
      else if (r && r.status !== 503) hint(tx('not_saved'));
    } else if (queue[0].paste !== undefined) {
      items = queue.splice(0, 1);
      r = await call('POST', `paste?vs=${P.vs}`, { body: items[0].paste, type: 'text/plain; charset=utf-8' });
      if (r && r.status === 200) sync(await json(r), true);
    } else {
      let n = 0;
      while (n < queue.length && n < LINES_MAX && queue[n].line !== undefined) n++;
      items = queue.splice(0, n);
      r = await call('POST', `input?vs=${P.vs}`, {
        body: items.map((x) => x.line).join('\n'), type: 'application/x-www-form-urlencoded',
      });
      if (r && r.status === 200) sync(await json(r), true);
    }
    return [items, r];
  }

  function save() {
    if (READ) return;
    hint(tx('saving'));
    push({ save: true });
  }
  const SAVE_WHY = { write: 'unsaved_write', conflict: 'unsaved_conflict', size: 'unsaved_size',
    denied: 'unsaved_denied', host: 'unsaved_host' };
  function saveAnswer(j) {
    if (j && j.ok) {
      P.unsaved = false;
      hint(tx('saved'));
    } else if (j && SAVE_WHY[j.why]) {
      hint(tx('not_saved_why', tx(SAVE_WHY[j.why])));
    } else {
      hint(tx('not_saved'));
    }
  }

  // --- keys ----------------------------------------------------------------------------------------

  function focusDoc() {
    if (P.ended) return;
    const f = keys || paper;
    try { f.focus({ preventScroll: true }); } catch { /* gone */ }
  }

  function resetKeys() {
    if (!keys) return;
    keys.value = ' ';
    keys.setSelectionRange(1, 1);
  }

  // Typed text: a key pressed and released per UTF-16 unit; long text or text outside the
  // basic plane goes as a paste.
  function typeText(text) {
    if (!text) return;
    if (text.length > 64 || /[\uD800-\uDFFF]/.test(text)) {
      pasteText(text);
      return;
    }
    commitFx();
    for (const c of text) {
      const u = c.charCodeAt(0);
      if (c === '\n' || c === '\r') enterKey(0);
      else if (c === '\t') keyLine(K.tab, SHEET ? 0 : 9);
      else if (u >= 32 && u !== 127) keyLine(0, u);
    }
  }

  function enterKey(mods) {
    keyLine(K.enter | mods, SHEET || mods ? 0 : 13);
  }

  function cellEdited() {
    return SHEET && P.cell && !P.cell[0] && P.cur && P.cur[0];
  }

  const NAV = {
    ArrowDown: K.down, ArrowUp: K.up, ArrowLeft: K.left, ArrowRight: K.right, Home: K.home,
    End: K.end, PageUp: K.pgup, PageDown: K.pgdn,
  };

  // A key in the document (the typing field, or the paper of a reading view); true when
  // the page handled it.
  function docKey(e) {
    const ctrl = MAC ? e.metaKey : e.ctrlKey;
    const k = e.key;
    if (ctrl && !e.altKey && k.length === 1) {
      const l = k.toLowerCase();
      if (l === 's') { save(); return true; }
      if (l === 'p' && READ) { print(); return true; }
      if (l === 'a') { uno('.uno:SelectAll'); return true; }
      if (READ) {
        if (l === 'c') { readCopy(); return false; }
        return false;
      }
      const cmds = { b: '.uno:Bold', i: '.uno:Italic', u: '.uno:Underline', y: '.uno:Redo' };
      if (l === 'z') { uno(e.shiftKey ? '.uno:Redo' : '.uno:Undo'); return true; }
      if (cmds[l]) { uno(cmds[l]); return true; }
      return false;
    }
    let code = NAV[k];
    if (code !== undefined) {
      if (MAC && e.metaKey) {
        if (k === 'ArrowLeft') code = K.home;
        else if (k === 'ArrowRight') code = K.end;
        else if (k === 'ArrowUp') code = K.home | K.ctrl;
        else if (k === 'ArrowDown') code = K.end | K.ctrl;
      } else if (MAC ? e.altKey : e.ctrlKey) {
        code |= K.ctrl;
      } else if (e.altKey) {
        return false;
      }
      if (e.shiftKey) code |= K.shift;
      if (READ && !SHEET && !(code & K.shift)) return false;  // the browser scrolls the paper
      keysMoved = true;
      keyLine(code, 0);
      return true;
    }
    if (e.altKey || e.ctrlKey || e.metaKey) return false;
    if (k === 'Tab') {
      if (e.shiftKey && !SHEET) return false;
      if (READ && !SHEET) return false;
      keysMoved = true;
      keyLine(K.tab | (e.shiftKey ? K.shift : 0), SHEET || e.shiftKey ? 0 : 9);
      return true;
    }
    if (k === 'Enter') {
      if (READ && !SHEET) return false;
      keysMoved = true;
      enterKey(e.shiftKey ? K.shift : 0);
      return true;
    }
    if (READ) return false;
    if (k === 'Escape') { keyLine(K.escape, 0); return true; }
    if (k === 'Backspace') {
      if (SHEET && !cellEdited()) {
        keyLine(K.del, 0);
        keyLine(K.f2, 0);
      } else {
        keyLine(K.backspace, 0);
      }
      return true;
    }
    if (k === 'Delete') { keyLine(K.del, 0); return true; }
    if (k === 'F2' && SHEET) { keyLine(K.f2, 0); return true; }
    return false;
  }

  let draft = null;  // the input method's draft in the document
  let composedJust = false;
  if (keys) {
    resetKeys();
    keys.addEventListener('keydown', (e) => {
      if (e.isComposing || e.keyCode === 229) return;
      if (docKey(e)) e.preventDefault();
    });
    keys.addEventListener('compositionstart', () => { draft = ''; });
    keys.addEventListener('compositionupdate', (e) => { composeTo(e.data || ''); });
    keys.addEventListener('compositionend', (e) => {
      composeTo(e.data || '');
      draft = null;
      resetKeys();
      // A browser that sends the composed text's input after the end: it is in already.
      composedJust = true;
      setTimeout(() => { composedJust = false; }, 0);
    });
    keys.addEventListener('input', (e) => {
      if (composedJust) {
        resetKeys();
        return;
      }
      if (draft !== null || e.isComposing) return;
      const v = keys.value;
      if (v === '') keyLine(K.backspace, 0);
      else typeText(v.startsWith(' ') ? v.slice(1) : v);
      resetKeys();
    });
    keys.addEventListener('focus', () => { blinkOn = true; redraw(); });
    keys.addEventListener('blur', redraw);
  }

  // The draft goes into the document as it changes: Backspace for what differs from the
  // previous draft, then the rest of the new one.
  function composeTo(text) {
    if (draft === null) draft = '';
    let same = 0;
    while (same < draft.length && same < text.length && draft[same] === text[same]) same++;
    for (let n = draft.length - same; n > 0; n--) keyLine(K.backspace, 0);
    const rest = text.slice(same);
    for (const c of rest) {
      const u = c.charCodeAt(0);
      if (u >= 32 && u !== 127 && (u < 0xd800 || u > 0xdfff)) keyLine(0, u);
    }
    draft = text;
  }

  if (READ) {
    paper.addEventListener('keydown', (e) => {
      if (docKey(e)) e.preventDefault();
    });
  }

  // --- mouse ------------------------------------------------------------------------------------------

  function twAt(e) {
    const r = paper.getBoundingClientRect();
    const k = cssPerTw();
    const [ew, eh] = extentTw();
    const x = (e.clientX - r.left + paper.scrollLeft - ox) / k;
    const y = (e.clientY - r.top + paper.scrollTop) / k;
    return [Math.round(Math.min(Math.max(0, ew - 1), Math.max(0, x))),
      Math.round(Math.min(Math.max(0, eh - 1), Math.max(0, y)))];
  }

  function mouseLine(type, x, y, clicks, buttons, shift, move) {
    line(`t=m&a=${type}&b=${x}&c=${y}&d=${clicks}&e=${buttons}&f=${shift ? 4096 : 0}`, { move });
  }

  let dragging = false;
  let scrollTimer = 0;
  let lastPointer = null;
  let anchorCell = '';
  let dragCell = '';

  function inRect(x, y, r, pad) {
    return x >= r[1] - pad && x <= r[1] + r[3] + pad && y >= r[2] - pad && y <= r[2] + r[4] + pad;
  }

  // The box of the selection's cells (or the cell cursor) in twips: [1, x, y, w, h].
  function selBox() {
    if (P.sel.length >= 4) {
      let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
      for (let n = 0; n + 3 < P.sel.length; n += 4) {
        x0 = Math.min(x0, P.sel[n]); y0 = Math.min(y0, P.sel[n + 1]);
        x1 = Math.max(x1, P.sel[n] + P.sel[n + 2]); y1 = Math.max(y1, P.sel[n + 1] + P.sel[n + 3]);
      }
      return [1, x0, y0, x1 - x0, y1 - y0];
    }
    return P.cell && P.cell[0] ? P.cell : null;
  }

  // A finger scrolls the paper; a tap (a touch that hardly moved) is a click, two taps
  // close together a double click.
  let touch = null;
  let lastTap = { t: 0, x: 0, y: 0, n: 0 };
  function touchDown(e) {
    touch = { id: e.pointerId, x: e.clientX, y: e.clientY, sx: e.clientX, sy: e.clientY };
    capture(e);
  }
  function touchMove(e) {
    if (!touch || touch.id !== e.pointerId) return;
    paper.scrollLeft -= e.clientX - touch.x;
    paper.scrollTop -= e.clientY - touch.y;
    touch.x = e.clientX;
    touch.y = e.clientY;
  }
  function touchUp(e) {
    if (!touch || touch.id !== e.pointerId) return;
    const moved = Math.abs(e.clientX - touch.sx) + Math.abs(e.clientY - touch.sy);
    touch = null;
    if (moved > 10 || !P.opened || P.ended) return;
    const now = performance.now();
    const near = now - lastTap.t < 400 && Math.abs(e.clientX - lastTap.x) + Math.abs(e.clientY - lastTap.y) < 24;
    lastTap = { t: now, x: e.clientX, y: e.clientY, n: near ? Math.min(3, lastTap.n + 1) : 1 };
    focusDoc();
    const [x, y] = twAt(e);
    if (READ) {
      if (SHEET) {
        const name = cellName(x, y);
        if (name) {
          anchorCell = name;
          arg(8, name);
        }
      } else if (lastTap.n === 2) {
        uno('.uno:SelectWord');
      } else {
        line(`t=s&a=2&b=${x}&c=${y}`);
      }
      return;
    }
    mouseLine(0, x, y, lastTap.n, 1, false);
    mouseLine(1, x, y, lastTap.n, 1, false);
  }

  function press(e) {
    if (e.pointerType === 'touch') {
      touchDown(e);
      return;
    }
    if (!P.opened || P.ended || e.button !== 0) return;
    e.preventDefault();
    closePal();
    focusDoc();
    let [x, y] = twAt(e);
    const clicks = Math.min(3, Math.max(1, e.detail || 1));
    lastPointer = e;
    if (READ) {
      if (SHEET) {
        const name = cellName(x, y);
        if (name) {
          if (!e.shiftKey || !anchorCell) anchorCell = name;
          dragCell = name;
          arg(8, e.shiftKey && anchorCell !== name ? `${anchorCell}:${name}` : name);
        }
      } else if (clicks === 2) {
        uno('.uno:SelectWord');
      } else if (clicks >= 3) {
        uno('.uno:SelectSentence');
      } else {
        line(`t=s&a=${e.shiftKey ? 1 : 2}&b=${x}&c=${y}`);
      }
      dragging = true;
      capture(e);
      return;
    }
    if (SHEET) {
      const box = selBox();
      if (box) {
        // Off the fill handle at the corner, away from the corner.
        const pad = Math.ceil(4 / (cssPerTw()));
        const cx = box[1] + box[3], cy = box[2] + box[4];
        if (Math.abs(x - cx) <= pad && Math.abs(y - cy) <= pad) {
          x = cx - pad - 1;
          y = cy - pad - 1;
        }
        const cell = P.cell && P.cell[0] ? P.cell : [0, 0, 0, 0, 0];
        const several = box[3] > cell[3] + 1 || box[4] > cell[4] + 1;
        if (!e.shiftKey && P.sel.length >= 4 && several && inRect(x, y, box, 0)) {
          mouseLine(0, x, y, 1, 1, false);
          mouseLine(1, x, y, 1, 1, false);
        }
      }
    }
    mouseLine(0, x, y, clicks, 1, e.shiftKey);
    dragging = true;
    capture(e);
  }

  function capture(e) {
    try { cv.setPointerCapture(e.pointerId); } catch { /* not a pointer */ }
  }

  function moveTo(e) {
    if (e.pointerType === 'touch') {
      touchMove(e);
      return;
    }
    if (!dragging || P.ended) return;
    lastPointer = e;
    const [x, y] = twAt(e);
    if (READ) {
      if (SHEET) {
        const name = cellName(x, y);
        if (name && anchorCell && name !== dragCell) {
          dragCell = name;
          push({ line: `t=a&a=8&b=${enc(anchorCell === name ? name : `${anchorCell}:${name}`)}`, move: true });
        }
      } else {
        push({ line: `t=s&a=1&b=${x}&c=${y}`, move: true });
      }
    } else {
      mouseLine(2, x, y, 1, 1, false, true);
    }
    edgeScroll();
  }

  // A drag beyond the window's top or bottom scrolls it by 24 CSS pixels at a time.
  function edgeScroll() {
    if (scrollTimer || !dragging || !lastPointer) return;
    const r = paper.getBoundingClientRect();
    const y = lastPointer.clientY;
    const d = y < r.top ? -24 : y > r.bottom ? 24 : 0;
    if (!d) return;
    scrollTimer = setTimeout(() => {
      scrollTimer = 0;
      if (!dragging) return;
      paper.scrollTop += d;
      moveTo(lastPointer);
    }, 50);
  }

  function release(e) {
    if (e.pointerType === 'touch') {
      touchUp(e);
      return;
    }
    if (!dragging) return;
    dragging = false;
    if (READ) return;
    const [x, y] = twAt(e);
    mouseLine(1, x, y, Math.min(3, Math.max(1, e.detail || 1)), 1, e.shiftKey);
  }

  cv.addEventListener('pointerdown', press);
  cv.addEventListener('pointermove', moveTo);
  cv.addEventListener('pointerup', release);
  cv.addEventListener('pointercancel', () => {
    dragging = false;
    touch = null;
  });
  paper.addEventListener('contextmenu', (e) => e.preventDefault());

  // --- workbook headers ----------------------------------------------------------------------------

  const heads = { c: null, r: null, ttw: 0 };  // header lists in twips
  let headTimer = 0;
  let headBusy = false;
  let headAgain = false;

  function askHeaders() {
    if (!SHEET || !P.opened || P.ended) return;
    clearTimeout(headTimer);
    headTimer = setTimeout(fetchHeaders, 80);
  }

  async function fetchHeaders() {
    if (headBusy) {
      headAgain = true;
      return;
    }
    headBusy = true;
    const k = cssPerTw();
    const ttw = tileTw;
    const x = Math.min(TW_MAX - 1, Math.round(Math.max(0, paper.scrollLeft) / k));
    const y = Math.min(TW_MAX - 1, Math.round(Math.max(0, paper.scrollTop) / k));
    const w = Math.max(1, Math.min(TW_MAX - x, Math.round(paper.clientWidth / k)));
    const h = Math.max(1, Math.min(TW_MAX - y, Math.round(paper.clientHeight / k)));
    const g = grid;
    const r = await inLane(async () => {
      const a = await call('POST', `client?tpx=${TILE}&ttw=${ttw}&x=${x}&y=${y}&w=${w}&h=${h}`);
      if (a && a.status === 200) a.j = await json(a);
      return a;
    });
    if (r && r.status === 200) {
      const j = r.j;
      if (j && g === grid && Array.isArray(j.c) && Array.isArray(j.r)) {
        const f = ttw / TILE;
        heads.c = headerList(j.c, f);
        heads.r = headerList(j.r, f);
        sizeRowHeader();
        redraw();
      }
    }
    headBusy = false;
    if (headAgain) {
      headAgain = false;
      askHeaders();
    }
  }

  // [first, start, label, end, ...] in tile pixels -> { first, start, labels, ends } in twips.
  function headerList(a, f) {
    if (a.length < 2) return null;
    const out = { first: a[0], start: a[1] * f, labels: [], ends: [] };
    for (let n = 2; n + 1 < a.length; n += 2) {
      out.labels.push(String(a[n]));
      out.ends.push(a[n + 1] * f);
    }
    return out;
  }

  let rowHdrW = 32;
  function sizeRowHeader() {
    let most = 1;
    if (heads.r) for (const l of heads.r.labels) most = Math.max(most, l.length);
    const w = Math.max(32, 10 + 8 * most);
    if (w !== rowHdrW) {
      rowHdrW = w;
      if (rowhdr) rowhdr.style.width = `${w}px`;
      if (corner) corner.style.width = `${w}px`;
      requestAnimationFrame(placed);
    }
  }

  function fitCanvas(c) {
    const w = Math.max(1, Math.round(c.clientWidth * S));
    const h = Math.max(1, Math.round(c.clientHeight * S));
    if (c.width !== w || c.height !== h) {
      c.width = w;
      c.height = h;
    }
    return c.getContext('2d');
  }

  function drawHeaders() {
    if (!colhdr || !rowhdr) return;
    const k = cssPerTw() * S;  // canvas pixels per twip
    const box = selBox();
    const font = `${12 * S}px system-ui, sans-serif`;
    const tol = 2 * tileTw / TILE;  // headers and cells meet within a pixel or two
    for (const [c, list, horiz] of [[colhdr, heads.c, true], [rowhdr, heads.r, false]]) {
      const g = fitCanvas(c);
      g.fillStyle = '#f3f2f1';
      g.fillRect(0, 0, c.width, c.height);
      g.strokeStyle = '#c8c6c4';
      g.lineWidth = 1;
      g.font = font;
      g.textAlign = 'center';
      g.textBaseline = 'middle';
      if (!list) continue;
      const off = horiz ? paper.scrollLeft * S : paper.scrollTop * S;
      let from = list.start;
      for (let n = 0; n < list.labels.length; n++) {
        const to = list.ends[n];
        const a = from * k - off, b = to * k - off;
        if (b >= 0 && a <= (horiz ? c.width : c.height)) {
          const on = box && (horiz ? (from + tol < box[1] + box[3] && to - tol > box[1])
            : (from + tol < box[2] + box[4] && to - tol > box[2]));
          if (on) {
            g.fillStyle = '#cce8ea';
            if (horiz) g.fillRect(a, 0, b - a, c.height);
            else g.fillRect(0, a, c.width, b - a);
          }
          g.fillStyle = on ? '#006d75' : '#484644';
          if (horiz) {
            g.beginPath(); g.moveTo(Math.round(b) + 0.5, 0); g.lineTo(Math.round(b) + 0.5, c.height); g.stroke();
            if (b - a > 8 * S) g.fillText(list.labels[n], (a + b) / 2, c.height / 2);
          } else {
            g.beginPath(); g.moveTo(0, Math.round(b) + 0.5); g.lineTo(c.width, Math.round(b) + 0.5); g.stroke();
            if (b - a > 6 * S) g.fillText(list.labels[n], c.width / 2, (a + b) / 2);
          }
        }
        from = to;
      }
    }
    if (corner) {
      const g = fitCanvas(corner);
      g.fillStyle = '#f3f2f1';
      g.fillRect(0, 0, corner.width, corner.height);
    }
  }

  // The header under a position in twips: { index, label, from, to } or null.
  function headerAt(list, tw) {
    if (!list) return null;
    let from = list.start;
    for (let n = 0; n < list.labels.length; n++) {
      if (tw >= from && tw < list.ends[n]) return { index: list.first + n, label: list.labels[n], from, to: list.ends[n] };
      from = list.ends[n];
    }
    return null;
  }

  // A cell's name ("B7") under a position in twips, from the headers.
  function cellName(x, y) {
    const c = headerAt(heads.c, x);
    const r = headerAt(heads.r, y);
    return c && r && /^[A-Za-z]{1,3}$/.test(c.label) && /^[1-9][0-9]{0,6}$/.test(r.label) ? c.label + r.label : '';
  }

  function headerPress(e, horiz) {
    if (!P.opened || P.ended || e.button !== 0) return;
    e.preventDefault();
    const rect = e.currentTarget.getBoundingClientRect();
    const k = cssPerTw();
    const at = horiz ? (e.clientX - rect.left + paper.scrollLeft) / k : (e.clientY - rect.top + paper.scrollTop) / k;
    const h = headerAt(horiz ? heads.c : heads.r, at);
    if (!h) return;
    const c = P.cell && P.cell[0] ? P.cell : [1, 0, 0, 1, 1];
    const mid = Math.round((h.from + h.to) / 2);
    const x = horiz ? mid : Math.round(c[1] + c[3] / 2);
    const y = horiz ? Math.round(c[2] + c[4] / 2) : mid;
    if (READ) {
      const name = cellName(x, y);
      if (name) arg(8, name);
    } else {
      mouseLine(0, x, y, 1, 1, false);
      mouseLine(1, x, y, 1, 1, false);
    }
    uno(horiz ? '.uno:SelectColumn' : '.uno:SelectRow');
    focusDoc();
  }

  if (SHEET) {
    if (colhdr) colhdr.addEventListener('pointerdown', (e) => headerPress(e, true));
    if (rowhdr) rowhdr.addEventListener('pointerdown', (e) => headerPress(e, false));
    if (corner) corner.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      uno('.uno:SelectAll');
      focusDoc();
    });
  }

  // --- name box and formula bar ------------------------------------------------------------------

  let fxDirty = false;
  const CELL_REF = /^[A-Za-z]{1,3}[1-9][0-9]{0,6}(:[A-Za-z]{1,3}[1-9][0-9]{0,6})?$/;

  function showCell() {
    if (namebox && document.activeElement !== namebox) namebox.value = P.addr;
    if (fx && !fxDirty && document.activeElement !== fx) {
      fx.value = P.fx;
      fx.readOnly = READ || P.fxro;
      if (!READ) fx.title = P.fxro ? tx('fx_cell_only') : fxTitle;
    }
  }
  const fxTitle = fx ? fx.title : '';

  function commitFx() {
    if (!fx || !fxDirty) return;
    fxDirty = false;
    if (READ || P.fxro) return;
    const text = fx.value.replace(/[\u0000-\u001f\u007f]/g, ' ');
    if (new TextEncoder().encode(text).length > 8192) {
      hint(tx('fx_too_long'));
      fx.value = P.fx;
      return;
    }
    if (cellEdited()) keyLine(K.escape, 0);
    if (text === '') keyLine(K.del, 0);
    else push({ line: `t=a&a=7&b=${enc(text)}` });
  }

  if (SHEET && namebox) {
    namebox.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        const v = namebox.value.trim();
        if (CELL_REF.test(v)) {
          arg(8, v.toUpperCase());
          focusDoc();
        } else {
          hint(tx('name_box'));
        }
      } else if (e.key === 'Escape') {
        e.preventDefault();
        namebox.value = P.addr;
        focusDoc();
      }
    });
    namebox.addEventListener('blur', () => { namebox.value = P.addr; });
  }
  if (SHEET && fx && !READ) {
    fx.addEventListener('focus', () => {
      if (P.fxro) hint(tx('fx_cell_only'));
    });
    fx.addEventListener('input', () => { if (!P.fxro) fxDirty = true; });
    fx.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === 'Tab') {
        e.preventDefault();
        commitFx();
        keyLine((e.key === 'Enter' ? K.enter : K.tab) | (e.shiftKey ? K.shift : 0), 0);
        focusDoc();
      } else if (e.key === 'Escape') {
        e.preventDefault();
        fxDirty = false;
        fx.value = P.fx;
        focusDoc();
      }
    });
    fx.addEventListener('blur', () => {
      commitFx();
      fx.value = P.fx;
    });
  }

  // --- sheets --------------------------------------------------------------------------------------

  const sheetPlaces = new Map();  // sheet name -> [scrollLeft, scrollTop]
  let sheetsSeen = false;
  let addWait = 0;
  let addCount = 0;
  let renaming = false;

  function sheetsArrived(part, sheets) {
    const before = P.sheets;
    const oldPart = P.part;
    const list = sheets.filter((s) => Array.isArray(s) && s.length === 2).map((s) => [String(s[0]), !!s[1]]);
    if (sheetsSeen && part !== oldPart && before[oldPart]) {
      sheetPlaces.set(before[oldPart][0], [paper.scrollLeft, paper.scrollTop]);
    }
    // A sheet that got a new name keeps its place.
    if (before.length === list.length) {
      for (let n = 0; n < list.length; n++) {
        if (before[n][0] !== list[n][0] && sheetPlaces.has(before[n][0])) {
          sheetPlaces.set(list[n][0], sheetPlaces.get(before[n][0]));
        }
      }
    }
    const changedSheet = sheetsSeen && (part !== oldPart || (before[oldPart] && list[part] && before[oldPart][0] !== list[part][0] && before.length !== list.length));
    P.part = part;
    P.sheets = list;
    if (addWait && list.length > addCount) {
      clearTimeout(addWait);
      addWait = 0;
    }
    if (changedSheet) {
      newGrid();
      heads.c = heads.r = null;
      layW = layH = 1;
      const place = (list[part] && sheetPlaces.get(list[part][0])) || [0, 0];
      size(place[0], place[1]);
      paper.scrollLeft = place[0];
      paper.scrollTop = place[1];
      askHeaders();
      requestAnimationFrame(placed);
    }
    sheetsSeen = true;
    if (!renaming) showTabs();
  }

  function sheetRef(n) {
    return `${n}:${P.sheets[n][0]}`;
  }

  function showTabs() {
    if (!tabsEl) return;
    tabsEl.textContent = '';
    P.sheets.forEach((s, n) => {
      if (s[1]) return;
      const b = document.createElement('button');
      b.type = 'button';
      b.setAttribute('role', 'tab');
      b.setAttribute('aria-selected', n === P.part ? 'true' : 'false');
      b.textContent = s[0];
      b.dataset.n = String(n);
      b.addEventListener('mousedown', (e) => e.preventDefault());
      b.addEventListener('click', () => {
        if (n !== P.part) arg(9, sheetRef(n));
        focusDoc();
      });
      if (!READ) {
        b.addEventListener('dblclick', () => renameTab(b, n));
        b.addEventListener('contextmenu', (e) => {
          e.preventDefault();
          sheetMenu(b, n);
        });
        let long = 0;
        b.addEventListener('touchstart', () => { long = setTimeout(() => sheetMenu(b, n), 600); }, { passive: true });
        b.addEventListener('touchend', () => clearTimeout(long));
      }
      tabsEl.appendChild(b);
    });
  }

  function nameOk(name) {
    return name.length >= 1 && [...name].length <= 31 && !/^'|'$/.test(name) &&
      !/[[\]:*?/\\\u0000-\u001f\u007f]/.test(name);
  }

  function renameTab(b, n) {
    if (READ || renaming) return;
    renaming = true;
    const old = P.sheets[n][0];
    const input = document.createElement('input');
    input.maxLength = 31;
    input.value = old;
    input.setAttribute('aria-label', tx('sheet_name'));
    b.replaceWith(input);
    input.focus();
    input.select();
    let done = false;
    const finish = (commit) => {
      if (done) return;
      done = true;
      const name = input.value;
      if (commit && name !== old) {
        if (nameOk(name)) {
          if (P.sheets[n] && P.sheets[n][0] === old) {
            if (n !== P.part) arg(9, `${n}:${old}`);
            arg(11, name);
          }
        } else {
          hint(tx('sheet_name_rule'));
        }
      }
      renaming = false;
      showTabs();
      focusDoc();
    };
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); finish(true); }
      else if (e.key === 'Escape') { e.preventDefault(); finish(false); }
    });
    input.addEventListener('blur', () => finish(true));
  }

  function visibleSheets() {
    return P.sheets.filter((s) => !s[1]).length;
  }

  function addSheet(after) {
    if (READ || !P.sheets[after]) return;
    addCount = P.sheets.length;
    arg(10, sheetRef(after));
    clearTimeout(addWait);
    addWait = setTimeout(() => {
      addWait = 0;
      if (P.sheets.length <= addCount) hint(tx('sheet_not_added'));
    }, 7000);
  }

  function sheetMenu(b, n) {
    const items = [
      [tx('sheet_insert'), () => addSheet(n), false],
      [tx('rename'), () => {
        const tab = tabsEl.querySelector(`[data-n="${n}"]`);
        if (tab) renameTab(tab, n);
      }, false],
      [tx('delete'), () => askDelete(b, n), visibleSheets() < 2],
    ];
    openPal(b, (box) => {
      for (const [label, act, off] of items) {
        const it = document.createElement('button');
        it.type = 'button';
        it.textContent = label;
        it.disabled = off;
        it.addEventListener('click', () => { closePal(); act(); });
        box.appendChild(it);
      }
    }, 'menu');
  }

  function askDelete(b, n) {
    const name = P.sheets[n] ? P.sheets[n][0] : '';
    openPal(b, (box) => {
      const p = document.createElement('p');
      p.textContent = tx('sheet_delete_ask', name);
      box.appendChild(p);
      const yes = document.createElement('button');
      yes.type = 'button';
      yes.textContent = tx('delete');
      yes.addEventListener('click', () => {
        closePal();
        if (P.sheets[n] && P.sheets[n][0] === name && visibleSheets() >= 2) arg(12, `${n}:${name}`);
        focusDoc();
      });
      const no = document.createElement('button');
      no.type = 'button';
      no.textContent = tx('cancel');
      no.addEventListener('click', () => { closePal(); focusDoc(); });
      box.append(yes, no);
    }, 'dialog');
  }

  const addBtn = $('b-addsheet');
  if (addBtn) {
    addBtn.addEventListener('mousedown', (e) => e.preventDefault());
    addBtn.addEventListener('click', () => { addSheet(P.part); focusDoc(); });
  }

  // --- ribbon --------------------------------------------------------------------------------------

  const last = { color: 'c00000', mark: 'ffff00', fill: 'ffff00' };
  const ARG_OF = { color: 3, mark: 4, fill: 6 };
  let mergeTimer = 0;

  function applyColor(kind, hex) {
    const value = hex === null ? '-1' : String(parseInt(hex, 16));
    arg(ARG_OF[kind], value);
    if (hex !== null) {
      last[kind] = hex;
      const bar = $(kind === 'color' ? 'c-color' : kind === 'mark' ? 'c-mark' : 'c-fill');
      if (bar) bar.style.backgroundColor = `#${hex}`;
    }
  }

  function openPal(anchorEl, fill, role) {
    if (!pal) return;
    pal.textContent = '';
    pal.setAttribute('role', role || 'menu');
    fill(pal);
    pal.hidden = false;
    const main = pal.offsetParent || pal.parentElement;
    const mr = main.getBoundingClientRect();
    const ar = anchorEl.getBoundingClientRect();
    let left = ar.left - mr.left;
    let top = ar.bottom - mr.top + 2;
    if (top + pal.offsetHeight > mr.height) top = Math.max(0, ar.top - mr.top - pal.offsetHeight - 2);
    left = Math.max(0, Math.min(left, mr.width - pal.offsetWidth));
    pal.style.left = `${left}px`;
    pal.style.top = `${top}px`;
    const first = pal.querySelector('button');
    if (first) first.focus();
  }

  function closePal() {
    if (pal && !pal.hidden) {
      pal.hidden = true;
      pal.textContent = '';
    }
  }

  function colorPalette(anchorEl, kind) {
    const colors = kind === 'color' ? FONT_COLORS : kind === 'mark' ? MARK_COLORS : FONT_COLORS.concat(MARK_COLORS);
    openPal(anchorEl, (box) => {
      const none = document.createElement('button');
      none.type = 'button';
      none.textContent = tx(kind === 'color' ? 'automatic' : kind === 'mark' ? 'no_highlight' : 'no_fill');
      none.addEventListener('click', () => { closePal(); applyColor(kind, null); focusDoc(); });
      box.appendChild(none);
      box.appendChild(document.createElement('br'));
      colors.forEach((hex, n) => {
        const b = document.createElement('button');
        b.type = 'button';
        b.title = tx('color', `#${hex}`);
        b.setAttribute('aria-label', b.title);
        b.style.backgroundColor = `#${hex}`;
        b.addEventListener('click', () => { closePal(); applyColor(kind, hex); focusDoc(); });
        box.appendChild(b);
        if (n % 8 === 7) box.appendChild(document.createElement('br'));
      });
    });
  }

  function print() {
    window.open(BASE + 'view.pdf', '_blank', 'noopener');
  }

  const ACTIONS = {
    save, paste: pasteButton, copy: () => copyButton(false), cut: () => copyButton(true),
    selectall: () => uno('.uno:SelectAll'),
    color: () => applyColor('color', last.color), mark: () => applyColor('mark', last.mark),
    fill: () => applyColor('fill', last.fill), print,
    zoomin: () => zoomStep(1), zoomout: () => zoomStep(-1), zoom100: () => setZoom('set', 1),
    fit: () => setZoom('fit'), zoomflip: () => setZoom(zoomMode === 'fit' ? 'set' : 'fit', 1),
    more: toggleMore,
  };

  function control(e) {
    const b = e.target.closest('button[data-uno], button[data-do], button[data-pal]');
    if (!b || b.disabled || P.ended) return;
    if (b.dataset.pal) {
      if (pal && !pal.hidden) closePal();
      else colorPalette(b, b.dataset.pal);
      return;
    }
    closePal();
    if (b.dataset.uno) {
      const cmd = b.dataset.uno;
      uno(cmd);
      if (b.id === 'b-merge' && P.st.ToggleMergeCells !== 'true') {
        clearTimeout(mergeTimer);
        mergeTimer = setTimeout(() => {
          if (P.st.ToggleMergeCells !== 'true') hint(tx('merge_content'));
        }, 1500);
      }
    } else if (ACTIONS[b.dataset.do]) {
      ACTIONS[b.dataset.do]();
    }
    if (b.dataset.do !== 'more' && b.dataset.do !== 'print') focusDoc();
  }

  for (const area of [ribbon, $('bar')]) {
    if (!area) continue;
    area.addEventListener('mousedown', (e) => {
      if (e.target.closest('button')) e.preventDefault();  // the keyboard stays in the document
    });
    area.addEventListener('click', control);
  }
  const saveBtn = $('b-save');
  if (saveBtn) {
    saveBtn.addEventListener('mousedown', (e) => e.preventDefault());
    saveBtn.addEventListener('click', save);
  }

  // Tabs of the ribbon.
  if (ribbon) {
    const tabs = [...ribbon.querySelectorAll('[role="tab"]')];
    for (const t of tabs) {
      t.addEventListener('click', () => {
        for (const o of tabs) {
          const on = o === t;
          o.setAttribute('aria-selected', on ? 'true' : 'false');
          const row = $(o.getAttribute('aria-controls'));
          if (row) row.hidden = !on;
        }
        moreShown();
      });
    }
  }

  let moreOpen = false;
  function toggleMore() {
    moreOpen = !moreOpen;
    if (ribbon) ribbon.classList.toggle('open', moreOpen);
    moreShown();
    requestAnimationFrame(() => { placed(); });
  }
  function moreShown() {
    const m = $('b-more');
    const row = $('p-home');
    if (!m || !row) return;
    m.hidden = !(moreOpen || row.scrollWidth > row.clientWidth + 1);
    // It stays at the visible end of a row that scrolls sideways.
    m.style.position = 'sticky';
    m.style.insetInlineEnd = '0';
    m.style.backgroundColor = '#fff';
    m.setAttribute('aria-expanded', moreOpen ? 'true' : 'false');
  }

  // Lists of the ribbon: fonts, sizes, styles.
  const fName = $('f-name');
  const fSize = $('f-size');
  const fStyle = $('f-style');
  function fillList(sel, values) {
    if (!sel) return;
    const keep = sel.value;
    sel.textContent = '';
    for (const v of values) {
      const o = document.createElement('option');
      o.value = v;
      o.textContent = v;
      sel.appendChild(o);
    }
    if (keep) listValue(sel, keep);
  }
  function listValue(sel, v) {
    if (!sel || document.activeElement === sel) return;
    if (v === undefined || v === null || v === '') return;
    if (![...sel.options].some((o) => o.value === v)) {
      const o = document.createElement('option');
      o.value = v;
      o.textContent = v;
      sel.appendChild(o);
    }
    sel.value = v;
  }
  fillList(fSize, SIZES);
  async function askLists() {
    const r = await inLane(async () => {
      const a = await call('GET', 'lists');
      if (a && a.status === 200) a.j = await json(a);
      return a;
    });
    if (r && r.status === 503) {
      setTimeout(askLists, 1000);
      return;
    }
    if (!r || r.status !== 200) return;
    const j = r.j;
    if (!j) return;
    if (Array.isArray(j.fonts)) fillList(fName, j.fonts.map(String));
    if (Array.isArray(j.styles)) fillList(fStyle, j.styles.map(String));
    showStates();
  }
  for (const [sel, type] of [[fName, 1], [fSize, 2], [fStyle, 5]]) {
    if (!sel) continue;
    sel.addEventListener('change', () => {
      if (sel.value) arg(type, sel.value);
      focusDoc();
    });
  }

  function showStates() {
    const st = P.st;
    if (ribbon) {
      for (const b of ribbon.querySelectorAll('[data-state]')) {
        b.setAttribute('aria-pressed', st[b.dataset.state] === 'true' ? 'true' : 'false');
      }
      const haveSel = P.sel.length > 0 || (SHEET && P.cell && P.cell[0]);
      for (const b of ribbon.querySelectorAll('[data-able]')) {
        const a = b.dataset.able;
        b.disabled = a === 'Cut' || a === 'Copy' ? !haveSel : st[a] === 'disabled';
      }
    }
    listValue(fName, st.CharFontName);
    if (st.FontHeight) listValue(fSize, String(st.FontHeight).replace(/\.0$/, ''));
    listValue(fStyle, st.StyleApply);
    const text = (id, v) => {
      const el = $(id);
      if (el) el.textContent = v;
    };
    if (SHEET) {
      const any = P.sel.length > 0;
      text('s-count', any && st.RowColSelCount ? st.RowColSelCount : '');
      const tc = st.StateTableCell || '';
      const avg = any && /^Average: [^;]/.test(tc) ? tc.split('; ').join('\u2003') : '';
      text('s-sum', avg);
    } else {
      if (!READ) text('s-page', st.StatePageNumber || '');
      text('s-words', st.StateWordCount || '');
    }
  }

  // --- clipboard -----------------------------------------------------------------------------------

  function selectionChanged() {
    selText = null;
    clearTimeout(selTimer);
    const any = P.sel.length > 0 || (SHEET && P.cell && P.cell[0]);
    if (!any) return;
    selTimer = setTimeout(fetchSel, 150);
  }

  async function fetchSel() {
    const vs = P.vs;
    const r = await inLane(async () => {
      const a = await call('GET', 'seltext');
      if (a && a.status === 200) {
        try { a.text = await a.res.text(); } catch { a.text = null; }
      }
      return a;
    });
    if (!r || r.status !== 200 || r.text === null) return null;
    const t = r.text;
    if (vs === P.vs) selText = t;
    return t;
  }

  const keyName = (k) => `${MAC ? '\u2318' : 'Ctrl+'}${k}`;

  document.addEventListener('copy', (e) => onCopy(e, false));
  document.addEventListener('cut', (e) => onCopy(e, true));
  let copying = false;  // the page's own copy command: the browser copies the field
  function onCopy(e, cut) {
    if (copying) return;
    const a = document.activeElement;
    if (a && a !== keys && a !== paper && a !== clip && a !== document.body) return;  // a field's own
    if (READ && a === clip) return;  // the browser copies the field
    e.preventDefault();
    if (selText !== null) {
      e.clipboardData.setData('text/plain', selText);
      if (cut && !READ) keyLine(K.del, 0);
      return;
    }
    fetchSel().then((t) => {
      if (t === null) return;
      writeClip(t, cut, true);
    });
  }

  // Whether the page may use a clipboard interface (the host's frame may not grant it).
  function allowed(feature) {
    const pp = document.permissionsPolicy || document.featurePolicy;
    try {
      return !pp || pp.allowsFeature(feature);
    } catch {
      return true;
    }
  }

  function pressHint(cut, again) {
    hint(tx(cut ? (again ? 'press_cut_again' : 'press_cut') : (again ? 'press_copy_again' : 'press_copy'),
      keyName(cut ? 'X' : 'C')));
  }

  // Text whose copy event came before it arrived: the clipboard interface, or which keys
  // to press (again).
  function writeClip(t, cut, again) {
    if (navigator.clipboard && navigator.clipboard.writeText && allowed('clipboard-write')) {
      navigator.clipboard.writeText(t).then(() => {
        if (cut && !READ) keyLine(K.del, 0);
      }, () => pressHint(cut, again));
    } else {
      pressHint(cut, again);
    }
  }

  // The browser's copy command over a field that holds the text, selected.
  function copyCommand(field, t) {
    if (!field) return false;
    const keep = field.value;
    field.value = t;
    field.focus({ preventScroll: true });
    field.select();
    copying = true;
    let ok = false;
    try { ok = document.execCommand('copy'); } catch { ok = false; }
    copying = false;
    if (field === keys) resetKeys();
    else field.value = keep;
    focusDoc();
    return ok;
  }

  // The Copy and Cut buttons.
  async function copyButton(cut) {
    const t = selText !== null ? selText : await fetchSel();
    if (t === null) return;
    if (copyCommand(READ ? clip : keys, t)) {
      if (cut && !READ) keyLine(K.del, 0);
      return;
    }
    writeClip(t, cut, false);
  }

  // Ctrl+C in a reading view: the text goes into the hidden field, selected there, and
  // the browser copies it.
  function readCopy() {
    if (!clip || selText === null) return;
    clip.value = selText;
    clip.focus();
    clip.select();
    setTimeout(focusDoc, 0);
  }

  // Pasted text: CR LF and CR as LF, control characters but tab and LF as blanks, cut at
  // the last whole character within 65,535 bytes.
  function pasteText(raw) {
    if (READ || !raw) return;
    let t = raw.replace(/\r\n?/g, '\n').replace(/[\u0000-\u0008\u000b-\u001f\u007f]/g, ' ');
    const enc8 = new TextEncoder();
    let bytes = enc8.encode(t);
    if (bytes.length > 65535) {
      let n = 65535;
      while (n > 0 && (bytes[n] & 0xc0) === 0x80) n--;
      t = new TextDecoder().decode(bytes.subarray(0, n));
      bytes = enc8.encode(t);
      hint(tx('paste_cut'));
    }
    if (!bytes.length) return;
    commitFx();
    push({ paste: t });
  }

  document.addEventListener('paste', (e) => {
    if (document.activeElement !== keys) return;
    e.preventDefault();
    pasteText(e.clipboardData ? e.clipboardData.getData('text/plain') : '');
  });

  function pasteButton() {
    if (navigator.clipboard && navigator.clipboard.readText && allowed('clipboard-read')) {
      navigator.clipboard.readText().then(pasteText, () => hint(tx('press_paste', keyName('V'))));
    } else {
      hint(tx('press_paste', keyName('V')));
    }
  }

  // --- pages -----------------------------------------------------------------------------------------

  async function askPages() {
    const r = await inLane(async () => {
      const a = await call('GET', 'pages');
      if (a && a.status === 200) a.j = await json(a);
      return a;
    });
    if (r && r.status === 503) {
      setTimeout(askPages, 1000);
      return;
    }
    if (!r || r.status !== 200) return;
    const j = r.j;
    if (j && Array.isArray(j.p)) {
      P.pages = j.p;
      pageShown();
      redraw();
    }
  }

  // A reading view names the page at the middle of the window (the last when the end is
  // in sight).
  function pageShown() {
    if (!READ || SHEET || !P.pages.length) return;
    const el = $('s-page');
    if (!el) return;
    const n = P.pages.length / 4;
    const k = cssPerTw();
    let at = 1;
    if (paper.scrollTop + paper.clientHeight >= paper.scrollHeight - 2) {
      at = n;
    } else {
      const mid = (paper.scrollTop + paper.clientHeight / 2) / k;
      for (let p = 0; p < n; p++) if (P.pages[p * 4 + 1] <= mid) at = p + 1;
    }
    el.textContent = tx('page_of', at, n);
  }

  // --- window ------------------------------------------------------------------------------------------

  paper.addEventListener('scroll', () => {
    if (SHEET) size();
    placed();
  }, { passive: true });
  window.addEventListener('resize', () => {
    if (zoomMode === 'set') placed();
    else layout(false);
    if (SHEET) askHeaders();
    moreShown();
  });
  document.addEventListener('pointerdown', (e) => {
    if (pal && !pal.hidden && !pal.contains(e.target) && !e.target.closest('[data-pal]')) closePal();
  });
  document.addEventListener('keydown', (e) => {
    const ctrl = MAC ? e.metaKey : e.ctrlKey;
    if (ctrl && !e.altKey && e.key.toLowerCase() === 's' && e.target !== keys) {
      e.preventDefault();
      save();
    }
    if (e.key === 'Escape' && pal && !pal.hidden) {
      closePal();
      focusDoc();
    }
    if (READ && (MAC ? e.metaKey : e.ctrlKey) && e.key.toLowerCase() === 'p' && document.activeElement !== paper) {
      e.preventDefault();
      print();
    }
  });
  // The browser asks before the page goes while the document has changes the host does
  // not have, and also while input is still queued or on its way (keys typed a moment
  // ago that the server has not yet counted as a change would be lost without a word).
  window.addEventListener('beforeunload', (e) => {
    if ((P.unsaved || queue.length || sending) && !P.ended && !READ) {
      e.preventDefault();
      e.returnValue = '';
    }
  });
  // Leaving: the lines still queued go first, in one beacon of at most the 64 lines the
  // server takes in a request (two would not keep their order), then the close, so that
  // keys typed a moment ago reach the document the last leave saves. Saves and pastes
  // left in the queue are not sent: the last leave saves anyway.
  window.addEventListener('pagehide', () => {
    if (!P.opened || P.ended || !navigator.sendBeacon) return;
    if (!READ) {
      const lines = queue.filter((x) => x.line !== undefined).map((x) => x.line);
      queue.length = 0;
      if (lines.length) {
        const body = new Blob([lines.slice(0, BEACON_LINES_MAX).join('\n')],
          { type: 'application/x-www-form-urlencoded' });
        navigator.sendBeacon(`${BASE}input?vs=${P.vs}`, body);
      }
    }
    navigator.sendBeacon(BASE + 'close');
  });
  moreShown();
  open();
})();
