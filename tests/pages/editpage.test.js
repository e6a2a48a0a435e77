'use strict';
// The editor's and the reading view's page in Chromium, opened from the test host's
// library page as a user does (Edit, and View with the reading view on): each of the four
// pages loads under its own Content-Security-Policy without a violation or a console
// error, has every element the script uses, lays out its parts as designed, lets the
// keyboard walk its controls in order with the focus always visible, and comes in German
// and, right to left, in Arabic. Screenshots go to the shots folder for review.
//
// editor.js is another file of the page; when the service has none yet, the pages are
// checked without it (its 404 is then the one console error allowed).

const assert = require('node:assert/strict');
const { describe, before, after, test } = require('node:test');
const { startStack, launchBrowser, catalog } = require('./stack');
const { ASSETS, watchedContext, violations, consoleErrors, styleOf, shotPath } = require('./pages');

const COMMON_IDS = ['paper', 'sheet', 'cv', 'wait', 'ended', 'status', 'ribbon', 'tab-file',
  'tab-view', 'p-file', 'p-view', 'pal', 'z-val', 'about'];
const SHEET_IDS = ['grid', 'corner', 'colhdr', 'rowhdr', 'fbar', 'namebox', 'fx', 's-sheets',
  's-count', 's-sum'];
const PAGES = [
  { name: 'edit-text', file: 'field-notes.docx', button: 'Edit', cls: 'frame edit',
    ids: [...COMMON_IDS, 'keys', 'tab-home', 'p-home', 'b-more', 'b-save', 'f-name', 'f-size',
      'f-style', 'c-color', 'c-mark', 's-page', 's-words', 'b-bold', 'b-ital'] },
  { name: 'edit-sheet', file: 'harvest-budget.xlsx', button: 'Edit', cls: 'frame edit', sheet: true,
    ids: [...COMMON_IDS, ...SHEET_IDS, 'keys', 'tab-home', 'p-home', 'b-more', 'b-save', 'f-name',
      'f-size', 'c-color', 'c-fill', 'b-addsheet', 'b-merge'] },
  { name: 'read-text', file: 'field-notes.docx', button: 'View', cls: 'frame edit read', read: true,
    ids: [...COMMON_IDS, 'clip', 's-page', 's-words'] },
  { name: 'read-sheet', file: 'harvest-budget.xlsx', button: 'View', cls: 'frame edit read',
    read: true, sheet: true, ids: [...COMMON_IDS, ...SHEET_IDS, 'clip'] },
];
const BUSY = /: Failed to load resource: the server responded with a status of 503 /;
const OPEN_WAIT_MS = 60000;  // the script may open the document in an edit worker meanwhile

// Presses a button of a file's row on the library page and waits for the service's page
// in the host's document frame.
async function open(page, stack, file, button) {
  await page.goto(`${stack.hostUrl}/`);
  const row = page.locator(`tr:has(td:text-is("${file}"))`);
  const posted = page.waitForResponse((r) => /\/dv\/(view|edit)\?/.test(r.url()) &&
    r.url().startsWith(stack.svcUrl) && r.request().method() === 'POST');
  await row.getByRole('button', { name: button, exact: true }).click();
  const response = await posted;
  const frame = page.frame({ name: 'docframe' });
  await frame.waitForURL((u) => u.href.startsWith(`${stack.svcUrl}/dv/`), { waitUntil: 'load' });
  return { response, frame };
}

// The console errors of the service's frames, but for the missing script's 404 while the
// service has no editor.js, and Chromium's note of a 503, the service's "ask again" that
// the script follows.
function errorsBut(page, stack, scriptMissing) {
  return consoleErrors(page, stack.svcUrl).filter((e) =>
    !(scriptMissing && e.includes(`${stack.svcUrl}${ASSETS}editor.js`)) && !BUSY.test(e));
}

// In the page: the key of the focusable element after the focused one (the first one
// when the focus is on none), or null at the end. Keys are ids, else classes, titles or
// texts.
function nextFocusable() {
  const key = (e) => e.id || e.className || e.title || e.textContent;
  const all = [...document.querySelectorAll('a[href], button, select, input, textarea, [tabindex]')]
    .filter((e) => e.tabIndex >= 0 && !e.disabled && (e.checkVisibility() || e.id === 'keys'));
  const at = all.indexOf(document.activeElement);
  return at + 1 < all.length ? key(all[at + 1]) : null;
}

// In the page: the focused element's key, whether its focus is drawn (the document's, of
// the hidden typing field or of the paper, as a frame over the document area) and whether
// it is in the window.
function focused() {
  const e = document.activeElement;
  const doc = e.id === 'keys' || e.id === 'paper';
  const shown = doc ? e.closest('main') : e;
  const cs = getComputedStyle(shown, doc ? '::after' : null);
  const r = (doc ? document.getElementById('paper') : e).getBoundingClientRect();
  return { key: e.id || e.className || e.title || e.textContent,
    style: doc ? cs.borderTopStyle : cs.outlineStyle,
    width: parseFloat(doc ? cs.borderTopWidth : cs.outlineWidth),
    visible: r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 && r.left < innerWidth &&
      r.top < innerHeight };
}

// A picture of the service's page in the library's frame, for review.
function shoot(page, name) {
  return page.locator('iframe[name="docframe"]').screenshot({ path: shotPath(name) });
}

// Gives the script time to open the document (or, without it, nothing to wait for).
async function settle(frame, scriptMissing) {
  if (scriptMissing) return;
  await frame.waitForFunction(() => document.getElementById('wait').hidden ||
    getComputedStyle(document.getElementById('wait')).display === 'none' ||
    !document.getElementById('ended').hidden, null, { timeout: OPEN_WAIT_MS }).catch(() => {});
}

describe('the editor and reading view pages', () => {
  let stack, browser, scriptMissing;
  before(async () => {
    stack = await startStack({ conf: 'EnableEditing = 1\nReadingViewDocuments = 16\nThreads = 8' });
    browser = await launchBrowser(stack);
    scriptMissing = (await stack.svcRequest(`${ASSETS}editor.js`)).status === 404;
    if (scriptMissing) process.stdout.write('# editor.js is not in this build: pages checked without it\n');
  });
  after(async () => {
    if (browser) await browser.close();
    if (stack) await stack.stop();
  });

  for (const p of PAGES) {
    test(`${p.name}: ${p.button} of ${p.file} loads clean, with its elements and layout`,
      { timeout: OPEN_WAIT_MS + 60000 }, async () => {
        const context = await watchedContext(browser, { locale: 'en-US' });
        const page = await context.newPage();
        const { response, frame } = await open(page, stack, p.file, p.button);
        assert.equal(response.status(), 200, await response.text());
        assert.match(response.headers()['content-security-policy'], /^default-src 'none'; .*script-src 'self'/);
        assert.equal(await frame.getAttribute('body', 'class'), p.cls);
        assert.equal(await frame.title(), p.file);
        const missing = await frame.evaluate((ids) => ids.filter((id) => !document.getElementById(id)), p.ids);
        assert.deepEqual(missing, []);
        await settle(frame, scriptMissing);

        // Every icon points at a symbol of the sprite and is drawn square, 20 px but in the
        // split buttons.
        const icons = await frame.evaluate(() => [...document.querySelectorAll('svg.i use')].map((u) => {
          const r = u.closest('svg').getBoundingClientRect();
          return { ref: u.getAttribute('href'), found: !!document.querySelector(u.getAttribute('href')),
            w: r.width, h: r.height, shown: u.closest('svg').checkVisibility(), small: !!u.closest('.split') };
        }));
        assert.ok(icons.length > 3);
        assert.deepEqual(icons.filter((i) => !i.found), []);
        assert.deepEqual(icons.filter((i) => i.shown && (i.w !== (i.small ? i.w : 20) || i.h !== i.w || i.w < 14)), []);

        // The bar, ribbon, document area and status bar stack up to fill the frame.
        const win = await frame.evaluate(() => ({ w: innerWidth, h: innerHeight }));
        const header = await styleOf(frame, 'body > header', []);
        const ribbon = await styleOf(frame, '#ribbon', ['background-color']);
        const work = await styleOf(frame, 'main.work', ['direction']);
        const bar = await styleOf(frame, 'footer.bar', ['display']);
        assert.equal(header.height, 44);
        assert.equal(ribbon.top, header.bottom);
        assert.equal(ribbon['background-color'], 'rgb(255, 255, 255)');
        assert.equal(work.top, ribbon.bottom);
        assert.equal(work.bottom, bar.top);
        assert.equal(bar.bottom, win.h);
        assert.equal(bar.display, 'flex');
        assert.equal(work.direction, 'ltr');
        assert.ok(work.height > 300, `the document area has the room (${work.height})`);
        const paper = await styleOf(frame, '#paper', ['overflow-y']);
        assert.equal(paper['overflow-y'], 'auto');
        assert.equal(paper.bottom, work.bottom);
        if (p.sheet) {
          const fbar = await styleOf(frame, '#fbar', []);
          const corner = await styleOf(frame, '#corner', []);
          const colhdr = await styleOf(frame, '#colhdr', []);
          const rowhdr = await styleOf(frame, '#rowhdr', []);
          assert.equal(fbar.top, work.top);
          assert.equal(corner.top, fbar.bottom);
          assert.equal(colhdr.left, corner.right);
          assert.equal(colhdr.right, paper.right);
          assert.equal(rowhdr.top, corner.bottom);
          assert.equal(paper.top, colhdr.bottom);
          assert.equal(paper.left, rowhdr.right);
          assert.equal(await frame.getAttribute('#namebox', 'maxlength'), '21');
        } else {
          assert.deepEqual([paper.top, paper.left, paper.right], [work.top, work.left, work.right]);
        }
        // What nobody sees stays unseen: the typing field, the copy field, the labels.
        const field = await styleOf(frame, p.read ? '#clip' : '#keys', ['opacity']);
        assert.equal(field.opacity, '0');
        const label = await styleOf(frame, '.lbl', []);
        assert.ok(label.width <= 1 && label.height <= 1, 'labels are for assistive technology');
        if (!p.read) {
          const save = await styleOf(frame, '#b-save', ['background-color', 'color']);
          assert.equal(save['background-color'], 'rgb(0, 109, 117)');
          assert.ok(save.right <= win.w && save.left > win.w / 2, 'Save at the end of the bar');
          // Only the open tab's row shows.
          assert.deepEqual(await frame.evaluate(() => ['p-file', 'p-home', 'p-view']
            .map((id) => document.getElementById(id).checkVisibility())), [false, true, false]);
        } else {
          const print = await frame.getAttribute('header a.print', 'href');
          assert.match(print, /^\/dv\/s\/[A-Za-z0-9_-]{43}\/view\.pdf$/);
          assert.deepEqual(await frame.evaluate(() => ['p-file', 'p-view']
            .map((id) => document.getElementById(id).checkVisibility())), [false, true]);
        }

        await shoot(page, `editpage-${p.name}-en.png`);
        assert.deepEqual(await violations(page, stack.svcUrl), []);
        assert.deepEqual(errorsBut(page, stack, scriptMissing), []);
        await context.close();
      });
  }

  test('the keyboard walks the controls in order, and the focus is always seen',
    { timeout: OPEN_WAIT_MS + 60000 }, async () => {
      const context = await watchedContext(browser, { locale: 'en-US' });
      const page = await context.newPage();
      for (const p of [PAGES[0], PAGES[3]]) {
        const { frame } = await open(page, stack, p.file, p.button);
        await settle(frame, scriptMissing);
        // From the start of the page, as a user who clicked on the file name begins. Each
        // Tab must go to the next of the page's visible, enabled, focusable elements in
        // document order (asked anew each time: the script enables and disables buttons).
        await frame.click('header .doc');
        const seen = [];
        for (;;) {
          const next = await frame.evaluate(nextFocusable);
          if (next === null) break;
          await page.keyboard.press('Tab');
          const f = await frame.evaluate(focused);
          seen.push(f.key);
          assert.equal(f.key, next, `Tab after ${seen.slice(-2, -1)[0] || 'the name'}`);
          assert.ok(f.style !== 'none' && f.width >= 2, `focus of ${f.key} is drawn (${f.style} ${f.width})`);
          assert.ok(f.visible, `${f.key} is in the window when it has the focus`);
          // The document takes Tab as a key of its own (text: typed, not tried here as it
          // would change the document; workbook: the next cell); a text's Shift+Tab leaves.
          if ((f.key === 'keys' || f.key === 'paper') && !scriptMissing) break;
        }
        // How many depends on which buttons the document's states have enabled by then
        // (Cut, Copy, Undo ...): 29 to 31 for the text editor.
        assert.ok(seen.length > (p.read ? 10 : 24), `${seen.length} controls: ${seen}`);
        assert.ok(seen.includes(p.read ? 'paper' : 'keys'), 'the document takes the keyboard');
        if (!p.sheet && !scriptMissing) {  // a workbook takes Shift+Tab too: the cell before
          await page.keyboard.press('Shift+Tab');
          assert.equal((await frame.evaluate(focused)).key, seen[seen.length - 2], 'Shift+Tab goes back');
        }
        if (p === PAGES[0]) await shoot(page, 'editpage-focus-en.png');
      }
      assert.deepEqual(await violations(page, stack.svcUrl), []);
      assert.deepEqual(errorsBut(page, stack, scriptMissing), []);
      await context.close();
    });

  test('the palette and the sheet menu open under their buttons, inside the window',
    { timeout: OPEN_WAIT_MS + 60000 }, async (t) => {
      if (scriptMissing) return t.skip('no editor.js: nothing opens them');
      const context = await watchedContext(browser, { locale: 'en-US' });
      const page = await context.newPage();
      for (const [p, opener, shot] of [[PAGES[0], '[data-pal="color"]', 'editpage-palette-en.png'],
        [PAGES[1], '#s-sheets [role="tab"]', 'editpage-sheetmenu-en.png']]) {
        const { frame } = await open(page, stack, p.file, p.button);
        await settle(frame, scriptMissing);
        const button = frame.locator(opener).first();
        if (p.sheet) await button.click({ button: 'right' });
        else await button.click();
        await frame.waitForSelector('#pal:not([hidden])');
        const rect = (l) => l.evaluate((e) => {
          const r = e.getBoundingClientRect();
          return { x: r.x, y: r.y, width: r.width, height: r.height };
        });
        const b = await rect(button);
        const box = await rect(frame.locator('#pal'));
        const win = await frame.evaluate(() => ({ w: innerWidth, h: innerHeight }));
        assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= win.w && box.y + box.height <= win.h,
          `the box in the window: ${JSON.stringify(box)}`);
        assert.ok(p.sheet ? box.y + box.height <= b.y + 4 : box.y >= b.y + b.height - 4,
          `${p.sheet ? 'over' : 'under'} its button: ${JSON.stringify(box)} ${JSON.stringify(b)}`);
        const entries = await frame.$$eval('#pal > button', (l) => l.map((e) => {
          const r = e.getBoundingClientRect();
          return { w: r.width, h: r.height, swatch: e.hasAttribute('aria-label') };
        }));
        assert.ok(entries.length >= (p.sheet ? 3 : 25), `${entries.length} entries`);
        for (const e of entries) {
          if (e.swatch) assert.deepEqual([e.w, e.h], [22, 22]);
          else assert.ok(e.w > 60 && e.h >= 22, `a menu entry of ${e.w} x ${e.h}`);
        }
        await shoot(page, shot);
        await page.keyboard.press('Escape');
      }
      assert.deepEqual(await violations(page, stack.svcUrl), []);
      assert.deepEqual(errorsBut(page, stack, scriptMissing), []);
      await context.close();
    });

  for (const [tag, dir] of [['de-DE', 'ltr'], ['ar-SA', 'rtl']]) {
    test(`the pages in ${tag} (${dir})`, { timeout: 2 * OPEN_WAIT_MS + 60000 }, async () => {
      const tr = catalog(tag);
      const context = await watchedContext(browser, { locale: tag });
      const page = await context.newPage();
      for (const p of [PAGES[1], PAGES[2]]) {
        const { frame } = await open(page, stack, p.file, p.button);
        assert.equal(await frame.getAttribute('html', 'lang'), tag);
        assert.equal(await frame.evaluate(() => getComputedStyle(document.documentElement).direction), dir);
        assert.equal((await frame.textContent('#tab-file')).trim(), tr['ed.file']);
        assert.equal((await frame.textContent('#tab-view')).trim(), tr['ed.view']);
        assert.equal(await frame.textContent('#wait'), tr[p.sheet ? 'ed.opening_the_workbook' : 'ed.opening_the_document']);
        const texts = JSON.parse(await frame.textContent('#ui-texts'));
        assert.equal(texts['js.saved'], tr['js.saved']);
        assert.equal(texts['js.session_ended'], tr['js.session_ended']);
        if (!p.read) {
          assert.equal(await frame.textContent('#b-save'), tr['bar.save']);
          assert.equal(await frame.getAttribute('[data-uno=".uno:Bold"]', 'title'), tr['ed.bold_ctrl_b']);
        } else {
          assert.equal(await frame.textContent('header a.print'), tr['bar.print']);
        }
        // The bar, the tabs and the status bar follow the language's direction; the document
        // area stays left to right, as its pictures are.
        const logo = await styleOf(frame, 'header img.logo', []);
        const tabFile = await styleOf(frame, '#tab-file', []);
        const tabView = await styleOf(frame, '#tab-view', []);
        const zoom = await styleOf(frame, 'footer .zoom', []);
        const width = await frame.evaluate(() => document.documentElement.clientWidth);
        if (dir === 'rtl') {
          assert.ok(logo.right > width - 40, `logo at the right (${logo.right} of ${width})`);
          assert.ok(tabFile.left > tabView.right, 'File right of View');
          assert.ok(zoom.left < 40, `zoom at the left end (${zoom.left})`);
        } else {
          assert.ok(logo.left < 40);
          assert.ok(tabFile.right < tabView.left, 'File left of View');
          assert.ok(zoom.right > width - 40);
        }
        if (p.sheet) {
          const rowhdr = await styleOf(frame, '#rowhdr', []);
          const paper = await styleOf(frame, '#paper', []);
          assert.ok(rowhdr.right <= paper.left, 'the row headers stay left of the sheet');
        }
        await settle(frame, scriptMissing);
        await shoot(page, `editpage-${p.name}-${tag}.png`);
      }
      assert.deepEqual(await violations(page, stack.svcUrl), []);
      assert.deepEqual(errorsBut(page, stack, scriptMissing), []);
      await context.close();
    });
  }
});
