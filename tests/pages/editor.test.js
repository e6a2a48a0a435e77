'use strict';
// The editor page and the reading view in Chromium against the real service and the test
// host, opened from the library page as a user does: typing into a text is drawn (the
// canvas changes), Ctrl+S saves it (the host receives PutFile, and soffice reads the
// sentence back from the stored file), a second browser sees the first one's typing and
// the other way round; a workbook draws its headers and takes cells through the name
// box, typing and the formula bar, adds and renames sheets; a narrow window fits the page
// to its width, keys typed during a request wait and go in order, an input method's
// drafts are typed and taken back; a text's reading view numbers its page, selects,
// copies and prints, a workbook's goes to the cells under the mouse by their names; pasted
// tab-separated text fills cells; a session gone and a killed edit worker end the page with their
// messages. No Content-Security-Policy violation and no console error but the ending's
// own status.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, before, after, test } = require('node:test');
const { startStack, launchBrowser, catalog } = require('./stack');
const { watchedContext, violations, consoleErrors, shotPath } = require('./pages');

const EN = catalog('en-US');
const FILE = 'edit-notes.docx';
const BOOK = 'edit-budget.xlsx';
const QUEUED = 'edit-queue.docx';
const OPEN_WAIT_MS = 90000;  // a cold LibreOffice in a sanitized build on a busy machine
const SEEN_WAIT_MS = 30000;

// Presses Edit (or View) on the library page and waits for the editor page (or the
// reading view) in the host's frame.
async function openEditor(page, stack, file, button = 'Edit') {
  const action = button === 'Edit' ? 'edit' : 'view';
  await page.goto(`${stack.hostUrl}/`);
  const row = page.locator(`tr:has(td:text-is("${file}"))`);
  const posted = page.waitForResponse((r) => r.url().startsWith(`${stack.svcUrl}/dv/${action}`) &&
    r.request().method() === 'POST');
  await row.getByRole('button', { name: button, exact: true }).click();
  const response = await posted;
  assert.equal(response.status(), 200, await response.text());
  const frame = page.frame({ name: 'docframe' });
  await frame.waitForURL((u) => u.href.startsWith(`${stack.svcUrl}/dv/${action}`), { waitUntil: 'load' });
  await frame.waitForSelector('body.edit');
  return frame;
}

// The canvas's dark pixels (text, not paper) and a fingerprint of all its pixels.
function canvasInk(frame) {
  return frame.evaluate(() => {
    const c = document.getElementById('cv');
    if (!c.width || !c.height) return { ink: 0, print: 0 };
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let ink = 0;
    let print = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i] + d[i + 1] + d[i + 2] < 384) ink++;
      print = (print * 31 + d[i] + 7 * d[i + 1] + 13 * d[i + 2]) % 2147483647;
    }
    return { ink, print };
  });
}

// Waits for probe() to give something; the error tells what the page showed (explain()).
async function until(what, probe, ms = SEEN_WAIT_MS, explain = null) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`never seen: ${what}${explain ? ` (${await explain()})` : ''}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// What the page says: its status line and its ending message.
async function shown(frame) {
  return `status "${await frame.textContent('#status')}", ended "${await frame.textContent('#ended')}"`;
}

// The opened editor: the wait text gone and the document painted.
async function painted(frame) {
  await frame.waitForSelector('#wait', { state: 'hidden', timeout: OPEN_WAIT_MS });
  return until('the document painted', async () => {
    const c = await canvasInk(frame);
    return c.ink > 200 ? c : null;
  }, OPEN_WAIT_MS);
}

// The text of a stored document as soffice converts it (a workbook's first sheet as
// CSV), with a profile of its own.
function storedText(file) {
  const to = /\.(xlsx|ods)$/.test(file) ? 'csv' : 'txt';
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dovrel-edit-read-'));
  try {
    const src = path.join(work, `doc${path.extname(file)}`);
    fs.copyFileSync(file, src);
    execFileSync('soffice', [`-env:UserInstallation=file://${work}/profile`, '--headless',
      '--convert-to', to, '--outdir', path.join(work, 'out'), src],
    { stdio: 'ignore', timeout: 240000, cwd: work, env: { ...process.env, HOME: work } });
    return fs.readFileSync(path.join(work, 'out', `doc.${to}`), 'utf8');
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

// What the clipboard holds, pasted into a field of the library page (the host's frame
// grants the editor no clipboard interface, and the keyboard's copy needs none).
async function clipboardText(page) {
  await page.evaluate(() => {
    let t = document.getElementById('probe');
    if (!t) {
      t = document.createElement('textarea');
      t.id = 'probe';
      document.body.prepend(t);
    }
    t.value = '';
    t.focus();
  });
  await page.keyboard.press('Control+v');
  return page.evaluate(() => document.getElementById('probe').value);
}

// The pids of the service's edit workers.
function workers(parent) {
  const out = [];
  for (const p of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      const argv0 = fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0')[0];
      if (ppid === parent && path.basename(argv0) === 'dovrelworker') out.push(Number(p));
    } catch { /* gone */ }
  }
  return out;
}

describe('the editor page', () => {
  let stack, browser, context;
  before(async () => {
    stack = await startStack({ conf: 'EnableEditing = 1\nReadingViewDocuments = 16\nThreads = 20' });
    // A file of its own: the samples are links into the shared folder, and saving writes.
    fs.copyFileSync(path.join(stack.root, 'field-notes.docx'), path.join(stack.root, FILE));
    fs.copyFileSync(path.join(stack.root, 'harvest-budget.xlsx'), path.join(stack.root, BOOK));
    fs.copyFileSync(path.join(stack.root, 'field-notes.docx'), path.join(stack.root, QUEUED));
    browser = await launchBrowser(stack);
    context = await watchedContext(browser, { locale: 'en-US' });
  });
  after(async () => {
    if (browser) await browser.close();
    if (stack) await stack.stop();
  });

  test('typing is drawn, saving stores it in the library, and a second editor sees it', { timeout: 400000 }, async () => {
    const page = await context.newPage();
    const frame = await openEditor(page, stack, FILE);
    const first = await painted(frame);
    assert.equal(await frame.evaluate(() => document.activeElement.id), 'keys', 'the keyboard is in the document');
    assert.equal(await frame.textContent('#about'), await frame.getAttribute('body', 'data-product'));

    // Typing: the canvas shows more ink and the status line says the changes are unsaved.
    const sentence = 'Quinces ripen late';
    await frame.focus('#keys');
    await page.keyboard.press('Control+Home');
    await page.keyboard.type(sentence);
    const typed = await until('the typed sentence drawn', async () => {
      const c = await canvasInk(frame);
      return c.print !== first.print && c.ink > first.ink ? c : null;
    });
    assert.ok(typed.ink > first.ink);
    await until('the unsaved line', async () => (await frame.textContent('#status')) === EN['js.unsaved']);
    await page.screenshot({ path: shotPath('editor-docx-typed.png') });

    // A second browser context opens the same document and sees the next typing.
    const other = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-US' });
    try {
      const page2 = await other.newPage();
      const errors2 = [];
      page2.on('console', (m) => { if (m.type() === 'error') errors2.push(m.text()); });
      const frame2 = await openEditor(page2, stack, FILE);
      const seen = await painted(frame2);
      await frame.focus('#keys');
      await page.keyboard.type(' and pears');
      await until('the other editor\'s typing drawn', async () => {
        const c = await canvasInk(frame2);
        return c.print !== seen.print && c.ink > seen.ink ? c : null;
      });
      // And back: the second one types, the first one sees it.
      const before2 = await canvasInk(frame);
      await frame2.focus('#keys');
      await page2.keyboard.press('Control+End');
      await page2.keyboard.type(' Plums');
      await until('the first editor sees the second one\'s typing', async () => {
        const c = await canvasInk(frame);
        return c.print !== before2.print ? c : null;
      });
      assert.deepEqual(errors2, []);
      await page2.close();
    } finally {
      await other.close();
    }

    // Saving with Ctrl+S: "Saved", PutFile in the host's record, the sentence in the file.
    const since = (await stack.control('requests')).requests.reduce((m, r) => Math.max(m, r.seq), 0);
    await frame.focus('#keys');
    await page.keyboard.press('Control+s');
    await until('the saved hint', async () => (await frame.textContent('#status')) === EN['js.saved'],
      SEEN_WAIT_MS, () => shown(frame));
    const puts = (await stack.control(`requests?since=${since}`)).requests.filter((r) => r.op === 'PutFile');
    assert.equal(puts.length, 1, JSON.stringify(puts));
    assert.equal(puts[0].status, 200);
    const text = storedText(path.join(stack.root, FILE));
    assert.ok(text.includes(`${sentence} and pears`), text.slice(0, 400));
    assert.ok(text.includes('Plums'), text.slice(-400));

    assert.deepEqual(await violations(page, stack.svcUrl), []);
    assert.deepEqual(consoleErrors(page, stack.svcUrl), []);
    await page.close();
  });

  test('a workbook: headers, name box, typing into cells, the formula bar and sheet tabs', { timeout: 300000 }, async () => {
    const page = await context.newPage();
    const frame = await openEditor(page, stack, BOOK);
    await painted(frame);
    const value = (id) => frame.evaluate((i) => document.getElementById(i).value, id);
    await until('the first cell in the name box', async () => (await value('namebox')) === 'A1');
    assert.equal(await value('fx'), 'Item');
    // The page draws the headers itself: labels on the column and row header canvases.
    for (const id of ['colhdr', 'rowhdr']) {
      const ink = () => frame.evaluate((i) => {
        const c = document.getElementById(i);
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let k = 0; k < d.length; k += 4) if (d[k] + d[k + 1] + d[k + 2] < 384) n++;
        return n;
      }, id);
      await until(`${id} with labels`, async () => (await ink()) > 20, SEEN_WAIT_MS,
        async () => `${await ink()} dark pixels`);
    }
    const tabs = () => frame.evaluate(() => [...document.querySelectorAll('#s-sheets > button')]
      .map((b) => b.textContent + (b.getAttribute('aria-selected') === 'true' ? '*' : '')));
    assert.deepEqual(await tabs(), ['Budget*', 'Notes']);

    // The name box goes to a cell; typing and Return put a number in and move down.
    await frame.fill('#namebox', 'c3');
    await frame.press('#namebox', 'Enter');
    await until('C3 chosen', async () => (await value('namebox')) === 'C3' && (await value('fx')) === '85');
    assert.equal(await frame.evaluate(() => document.activeElement.id), 'keys');
    await page.keyboard.type('77');
    await page.keyboard.press('Enter');
    await until('the cursor one row down', async () => (await value('namebox')) === 'C4');
    // A bad name is refused with the hint, and nothing moves.
    await frame.fill('#namebox', 'C0');
    await frame.press('#namebox', 'Enter');
    assert.equal(await frame.textContent('#status'), EN['js.name_box']);
    // The formula bar: a formula into E2, Return moves on.
    await frame.fill('#namebox', 'E2');
    await frame.press('#namebox', 'Enter');
    await until('E2 chosen', async () => (await value('namebox')) === 'E2');
    await frame.fill('#fx', '=D2*2');
    await frame.press('#fx', 'Enter');
    await until('the formula committed', async () => (await value('namebox')) === 'E3');
    await frame.fill('#namebox', 'E2');
    await frame.press('#namebox', 'Enter');
    await until('the formula shown', async () => (await value('fx')) === '=D2*2');

    // Pasting tab-separated text spreads it over cells.
    await page.evaluate(() => {
      const t = document.createElement('textarea');
      t.id = 'source';
      document.body.prepend(t);
      t.value = 'Rakes\t4\r\nHoes\t2';
      t.focus();
      t.select();
    });
    await page.keyboard.press('Control+c');
    await frame.fill('#namebox', 'A7');
    await frame.press('#namebox', 'Enter');
    await until('A7 chosen', async () => (await value('namebox')) === 'A7');
    await page.keyboard.press('Control+v');
    await frame.fill('#namebox', 'B8');
    await frame.press('#namebox', 'Enter');
    await until('the pasted cells', async () => (await value('namebox')) === 'B8' && (await value('fx')) === '2');

    // Sheets: "+" adds one after the current sheet, a double click renames it in place.
    await frame.click('#b-addsheet');
    await until('a third sheet', async () => (await tabs()).length === 3);
    const added = await tabs();
    assert.equal(added[0], 'Budget', JSON.stringify(added));
    assert.ok(added[1].endsWith('*'), `the new sheet is the current one: ${added}`);
    await frame.dblclick('#s-sheets > button[aria-selected="true"]');
    await frame.fill('#s-sheets > input', 'Costs');
    await frame.press('#s-sheets > input', 'Enter');
    await until('the renamed sheet', async () => (await tabs()).includes('Costs*'));
    await frame.dblclick('#s-sheets > button[aria-selected="true"]');
    await frame.fill('#s-sheets > input', 'Q1/Q2');
    await frame.press('#s-sheets > input', 'Enter');
    assert.equal(await frame.textContent('#status'), EN['js.sheet_name_rule']);
    await frame.click('#s-sheets > button:first-child');
    await until('back on the first sheet', async () => (await tabs())[0] === 'Budget*');
    await page.screenshot({ path: shotPath('editor-xlsx.png') });

    // Saved: the first sheet holds the typed number and the formula's result.
    await frame.click('#b-save');
    await until('the saved hint', async () => (await frame.textContent('#status')) === EN['js.saved'],
      SEEN_WAIT_MS, () => shown(frame));
    const csv = storedText(path.join(stack.root, BOOK));
    assert.match(csv, /Ladders,6,77,462/, csv);
    assert.match(csv, /Picking crates,120,4\.5,540,1080/, csv);
    assert.match(csv, /\nRakes,4\b/, csv);
    assert.match(csv, /\nHoes,2\b/, csv);

    assert.deepEqual(await violations(page, stack.svcUrl), []);
    assert.deepEqual(consoleErrors(page, stack.svcUrl), []);
    await page.close();
  });

  test('a narrow window shows the text at its width; keys typed meanwhile wait and go in order; input method drafts', { timeout: 200000 }, async () => {
    const page = await context.newPage();
    await page.setViewportSize({ width: 640, height: 700 });
    const frame = await openEditor(page, stack, QUEUED);
    await painted(frame);
    const fit = await frame.evaluate(() => {
      const p = document.getElementById('paper');
      const c = document.getElementById('cv').getBoundingClientRect();
      const r = p.getBoundingClientRect();
      return { zoom: document.getElementById('z-val').textContent, left: c.left - r.left, right: c.right - r.left, width: p.clientWidth };
    });
    assert.ok(parseInt(fit.zoom, 10) < 100, `zoomed out to the window: ${fit.zoom}`);
    assert.ok(fit.left >= 0 && fit.right <= fit.width, `the page within the window: ${JSON.stringify(fit)}`);

    // Typing while a request is in flight (the first one held back a while): the first key
    // goes alone, the next two wait and go together, in order.
    const bodies = [];
    let held = false;
    await page.route(/\/input\?vs=\d+$/, async (route) => {
      bodies.push(route.request().postData());
      if (!held) {
        held = true;
        await new Promise((r) => setTimeout(r, 800));
      }
      await route.continue();
    });
    await frame.focus('#keys');
    await page.keyboard.type('abc');
    await until('the keys sent', async () => bodies.length >= 2);
    const keyLine = (c, a) => `t=k&a=${a}&b=${c.charCodeAt(0)}&c=0`;
    assert.deepEqual(bodies.map((b) => b.split('\n')),
      [[keyLine('a', 0), keyLine('a', 1)], [...'bc'].flatMap((c) => [keyLine(c, 0), keyLine(c, 1)])]);
    // A shortcut goes as its command; the state buttons show the states the answers carry.
    await page.keyboard.press('Shift+Home');
    await until('the selection known', async () => !(await frame.isDisabled('[data-do="copy"]')));
    await page.keyboard.press('Control+b');
    await until('the command sent', async () => bodies.includes('t=u&a=.uno%3ABold'));
    assert.match(await frame.getAttribute('#b-bold', 'aria-pressed'), /^(true|false)$/);

    // An input method's draft goes in as it changes: what differs from the previous draft
    // is taken back with Backspace, the rest typed; the committed text adds nothing.
    await page.keyboard.press('Control+End');
    await until('the key sent', async () => bodies.some((b) => b.includes('c=9221')));
    const from = bodies.length;
    const cdp = await page.context().newCDPSession(page);
    for (const text of ['k', '\u304b', '\u304bn']) {
      await cdp.send('Input.imeSetComposition', { text, selectionStart: text.length, selectionEnd: text.length });
    }
    await cdp.send('Input.insertText', { text: '\u304b\u3093' });
    const typed = (c) => [keyLine(c, 0), keyLine(c, 1)];
    const back = ['t=k&a=0&b=0&c=1283', 't=k&a=1&b=0&c=1283'];
    const drafts = [...typed('k'), ...back, ...typed('\u304b'), ...typed('n'), ...back, ...typed('\u3093')];
    await until('the drafts sent', async () => bodies.slice(from).join('\n').split('\n').length >= drafts.length);
    await page.waitForTimeout(500);
    assert.deepEqual(bodies.slice(from).join('\n').split('\n'), drafts);
    assert.equal(await frame.evaluate(() => document.getElementById('keys').value), ' ');
    assert.deepEqual(await violations(page, stack.svcUrl), []);
    assert.deepEqual(consoleErrors(page, stack.svcUrl), []);
    await page.close();
  });

  test('the reading view of a text: page number, selecting and copying, Print', { timeout: 200000 }, async () => {
    const page = await context.newPage();
    const frame = await openEditor(page, stack, 'field-notes.docx', 'View');
    assert.match(await frame.getAttribute('body', 'class'), /\bread\b/);
    await painted(frame);
    await until('the page number', async () => (await frame.textContent('#s-page')) ===
      EN['js.page_of'].replace('{1}', '1').replace('{2}', '1'));
    assert.equal(await frame.isDisabled('[data-do="copy"]'), true, 'Copy waits for a selection');
    // A drag selects text; Copy is then offered.
    const box = await frame.locator('#cv').boundingBox();
    await page.mouse.move(box.x + box.width * 0.3, box.y + 120);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.6, box.y + 160, { steps: 4 });
    await page.mouse.up();
    await until('Copy offered', async () => !(await frame.isDisabled('[data-do="copy"]')));
    // Select all and Ctrl+C: the clipboard holds the document's text.
    await frame.click('[data-do="selectall"]');
    await page.waitForTimeout(1500);  // the selection rests, its text is fetched
    // On a busy machine the text may not be fetched yet: Ctrl+C again until it is there.
    const copied = await until('the document\'s text on the clipboard', async () => {
      await frame.focus('#paper');
      await page.keyboard.press('Control+c');
      const t = await clipboardText(page);
      return t.includes('Field notes from the orchard survey') ? t : null;
    });
    assert.ok(copied.includes('Field notes from the orchard survey'), copied.slice(0, 200));
    assert.ok(copied.includes('Next steps'), copied.slice(-300));
    // Print: view.pdf in a new tab.
    await frame.focus('#paper');
    const opened = context.waitForEvent('page');
    await page.keyboard.press('Control+p');
    const pdf = await opened;
    await pdf.waitForLoadState('commit');
    assert.match(pdf.url(), /\/dv\/s\/[A-Za-z0-9_-]{43}\/view\.pdf$/);
    await pdf.close();
    assert.deepEqual(await violations(page, stack.svcUrl), []);
    assert.deepEqual(consoleErrors(page, stack.svcUrl), []);
    await page.close();
  });

  test('a session that is gone ends the page, saying the last changes may be lost', { timeout: 200000 }, async () => {
    const page = await context.newPage();
    const frame = await openEditor(page, stack, QUEUED);
    await painted(frame);
    await frame.focus('#keys');
    await page.keyboard.type('x');
    await until('the unsaved line', async () => (await frame.textContent('#status')) === EN['js.unsaved']);
    // The session closes behind the page's back (as when it expired).
    const sid = await frame.getAttribute('body', 'data-sid');
    const closed = await stack.svcRequest(`/dv/s/${sid}/close`, { method: 'POST', body: '' });
    assert.equal(closed.status, 200, closed.body.toString());
    await frame.waitForSelector('#ended', { state: 'visible', timeout: SEEN_WAIT_MS });
    assert.equal(await frame.textContent('#ended'),
      [EN['js.session_ended'], EN['js.maybe_unsaved'], EN['js.close_reopen']].join(' '));
    assert.deepEqual(await violations(page, stack.svcUrl), []);
    assert.deepEqual(consoleErrors(page, stack.svcUrl).filter((e) => !/status of 404/.test(e)), []);
    await page.close();
  });

  test('the reading view of a workbook goes to cells by their names and to sheets', { timeout: 200000 }, async () => {
    const page = await context.newPage();
    const frame = await openEditor(page, stack, 'harvest-budget.xlsx', 'View');
    await painted(frame);
    const value = (id) => frame.evaluate((i) => document.getElementById(i).value, id);
    await until('the first cell', async () => (await value('namebox')) === 'A1');
    assert.equal(await frame.getAttribute('#fx', 'readonly'), '');
    // The headers tell the page which cell is under the mouse. The sample's cells have
    // LibreOffice's default size: 1280 by 256 twips, 85.3 by 17.1 CSS pixels at 100 %.
    const cell = (col, row) => [(col - 0.5) * 1280 / 15, (row - 0.5) * 256 / 15];
    await until('the headers', async () => frame.evaluate(() => {
      const c = document.getElementById('colhdr');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      return d.some((v, i) => i % 4 === 0 && v < 128);
    }));
    const box = await frame.locator('#cv').boundingBox();
    const [x3, y3] = cell(3, 3);
    await page.mouse.click(box.x + x3, box.y + y3);
    await until('C3 under the mouse', async () => (await value('namebox')) === 'C3' && (await value('fx')) === '85');
    await page.keyboard.down('Shift');
    const [x4, y5] = cell(4, 5);
    await page.mouse.click(box.x + x4, box.y + y5);
    await page.keyboard.up('Shift');
    await until('the range C3:D5', async () => (await value('namebox')) === 'C3:D5', SEEN_WAIT_MS, () => value('namebox'));
    await page.keyboard.press('ArrowDown');
    await until('the key moved the cursor', async () => (await value('namebox')) === 'C4');
    await frame.click('#s-sheets > button:nth-child(2)');
    await until('the second sheet', async () => (await value('namebox')) === 'A1' &&
      (await frame.getAttribute('#s-sheets > button:nth-child(2)', 'aria-selected')) === 'true');
    assert.equal(await frame.$('#b-addsheet'), null);
    assert.deepEqual(await violations(page, stack.svcUrl), []);
    assert.deepEqual(consoleErrors(page, stack.svcUrl), []);
    await page.close();
  });

  test('the page ends with its message when the edit worker is killed', { timeout: 200000 }, async () => {
    const page = await context.newPage();
    const frame = await openEditor(page, stack, 'field-notes.odt');
    await painted(frame);
    const pids = workers(stack.service.pid);
    assert.ok(pids.length >= 1, 'an edit worker runs');
    for (const pid of pids) process.kill(pid, 'SIGKILL');
    await frame.waitForSelector('#ended', { state: 'visible', timeout: SEEN_WAIT_MS });
    const said = await frame.textContent('#ended');
    assert.ok(said.startsWith(EN['js.stopped_failed']), said);
    assert.ok(said.endsWith(EN['js.close_reopen']), said);
    assert.equal(await frame.textContent('#status'), '', 'the status line is cleared');
    // Nothing is sent any more: no request of the page's session after the end.
    const sent = [];
    page.on('request', (r) => { if (r.url().includes('/dv/s/')) sent.push(r.url()); });
    await page.waitForTimeout(3500);
    assert.deepEqual(sent, []);
    assert.deepEqual(await violations(page, stack.svcUrl), []);
    // The failed requests of the end (410) are the only console errors Chromium reports.
    assert.deepEqual(consoleErrors(page, stack.svcUrl).filter((e) => !/status of 410/.test(e)), []);
    await page.close();
  });
});
