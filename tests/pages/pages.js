'use strict';
// What the page tests share beyond the stack: opening a document from the test host's
// library page as a user does, finding the frames, reading the PDF that was served, and
// watching for Content-Security-Policy violations in every frame.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SESSION_PDF = /\/dv\/s\/[A-Za-z0-9_-]{43}\/view\.pdf$/;
const CONVERT_WAIT_MS = 45000;  // a cold conversion in a sanitized build on a busy machine
// The product's version comes from its one definition, the project line of CMakeLists.txt.
const VERSION = fs.readFileSync(path.join(__dirname, '..', '..', 'CMakeLists.txt'), 'utf8')
  .match(/^project\(dovrel VERSION ([0-9.]+)/m)[1];
const ASSETS = `/dv/static/${VERSION}/`;

// A browser context whose frames record every CSP violation (window.__cspViolations) and
// whose console errors are kept in context.errors.
async function watchedContext(browser, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  await context.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__cspViolations.push(`${e.effectiveDirective} blocked ${e.blockedURI || 'inline'} in ${e.documentURI}`);
    });
  });
  context.errors = [];
  context.on('console', (m) => {
    if (m.type() === 'error') context.errors.push({ page: m.page(), url: m.location().url, text: m.text() });
  });
  // A page in place of a session's PDF, unless it is the busy page that reloads itself.
  context.pdfFailures = new Map();
  context.on('response', (r) => {
    const h = r.headers();
    if (SESSION_PDF.test(r.url()) && (h['content-type'] || '').startsWith('text/html') && !h.refresh) {
      context.pdfFailures.set(r.url(), r.text().catch(() => '(no body)'));
    }
  });
  return context;
}

// The violations recorded in the frames of the service (the library page is the host's).
async function violations(page, origin) {
  const out = [];
  for (const f of page.frames()) {
    if (!f.url().startsWith(origin)) continue;
    try {
      out.push(...await f.evaluate(() => window.__cspViolations || []));
    } catch { /* a frame that went away */ }
  }
  return out;
}

// The console errors of page's frames of the service: a style sheet, picture or frame it
// failed to load, or a policy violation Chromium reported.
function consoleErrors(page, origin) {
  // Chromium reports violations without an address.
  return page.context().errors.filter((e) => e.page === page && (e.url === '' || e.url.startsWith(origin)))
    .map((e) => `${e.url}: ${e.text}`);
}

// Presses a button of a file's row on the library page and waits until the frame page
// (or error page) has loaded in the host's document frame. Returns the POST's response
// and the frame. Before pressing, adjust(form) may change the form (in the page).
async function openFromLibrary(page, stack, file, button = 'View', adjust = null) {
  await page.goto(`${stack.hostUrl}/`);
  const row = page.locator(`tr:has(td:text-is("${file}"))`);
  const form = row.locator('form', { has: page.getByRole('button', { name: button, exact: true }) });
  if (adjust) await form.evaluate(adjust);
  const posted = page.waitForResponse((r) => r.url().startsWith(`${stack.svcUrl}/dv/view`) &&
    r.request().method() === 'POST');
  await form.getByRole('button', { name: button, exact: true }).click();
  const response = await posted;
  // The frame had loaded its empty page already: wait for the answer's document itself.
  const frame = page.frame({ name: 'docframe' });
  await frame.waitForURL((u) => u.href.startsWith(`${stack.svcUrl}/dv/view`), { waitUntil: 'load' });
  return { response, frame };
}

// Waits for Chromium's PDF viewer to have opened the session's view.pdf: the viewer puts
// the document into a frame of its own below the one that loaded it, holding the
// viewer's plugin element.
async function pdfViewerFrame(page) {
  const failures = page.context().pdfFailures || new Map();
  const deadline = Date.now() + CONVERT_WAIT_MS;
  for (;;) {
    for (const f of page.frames().filter((x) => SESSION_PDF.test(x.url()))) {
      const failed = failures.get(f.url());
      if (failed) throw new Error(`view.pdf answered a page instead: ${(await failed).replace(/<[^>]*>/g, ' ')}`);
      try {
        if (await f.$('embed[type="application/x-google-chrome-pdf"]')) return f;
      } catch { /* a frame being replaced */ }
    }
    if (Date.now() > deadline) throw new Error('Chromium did not show view.pdf in its PDF viewer');
    await page.waitForTimeout(250);
  }
}

// The text of a PDF, through poppler's pdftotext.
function pdfText(bytes) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dovrel-pdf-'));
  try {
    const file = path.join(dir, 'view.pdf');
    fs.writeFileSync(file, bytes);
    return execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The computed values of some properties of the first element matching selector.
function styleOf(frame, selector, props) {
  return frame.$eval(selector, (el, names) => {
    const cs = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    const out = { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
    for (const n of names) out[n] = cs.getPropertyValue(n);
    return out;
  }, props);
}

// Where screenshots go: DOVREL_SHOTS, else a folder beside the test's working directory.
function shotPath(name) {
  const dir = process.env.DOVREL_SHOTS || path.join(process.cwd(), 'shots');
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}

// The header of the PDF view page as designed: a 44 px white bar with a 3 px teal
// bottom border, the logo 34 px high, the name bold and the Close button outlined, on
// the far end of the bar in the page's direction.
async function assertFrameHeader(frame, { dir }) {
  const header = await styleOf(frame, 'body.frame > header',
    ['display', 'background-color', 'border-bottom-width', 'border-bottom-style', 'border-bottom-color']);
  assert.equal(header.height, 44, 'header height');
  assert.equal(header.display, 'flex');
  assert.equal(header['background-color'], 'rgb(255, 255, 255)');
  assert.equal(header['border-bottom-width'], '3px');
  assert.equal(header['border-bottom-style'], 'solid');
  assert.equal(header['border-bottom-color'], 'rgb(0, 140, 149)');
  const logo = await styleOf(frame, 'header img.logo', []);
  assert.equal(logo.height, 34, 'logo height');
  assert.ok(await frame.$eval('header img.logo', (i) => i.complete && i.naturalWidth > 0), 'the logo loaded');
  const doc = await styleOf(frame, 'header .doc', ['font-weight', 'text-overflow']);
  assert.equal(doc['font-weight'], '600');
  assert.equal(doc['text-overflow'], 'ellipsis');
  const close = await styleOf(frame, 'header a.close',
    ['color', 'border-top-color', 'border-top-style', 'border-top-left-radius', 'background-color']);
  assert.equal(close.color, 'rgb(0, 109, 117)');
  assert.equal(close['border-top-color'], 'rgb(0, 140, 149)');
  assert.equal(close['border-top-style'], 'solid');
  assert.equal(close['border-top-left-radius'], '3px');
  // Pushed to the end of the bar: right in left-to-right pages, left in right-to-left.
  const width = await frame.evaluate(() => document.documentElement.clientWidth);
  if (dir === 'rtl') {
    assert.ok(close.right < doc.left, `close button left of the name in rtl (${close.right} < ${doc.left})`);
    assert.ok(close.left < 40, `close button at the left end (${close.left})`);
  } else {
    assert.ok(close.left > doc.right, `close button right of the name (${close.left} > ${doc.right})`);
    assert.ok(close.right > width - 40, `close button at the right end (${close.right})`);
  }
  const body = await styleOf(frame, 'body', ['background-color', 'margin-top']);
  assert.equal(body['background-color'], 'rgb(243, 243, 243)');
  assert.equal(body['margin-top'], '0px');
  // The document frame covers the main area below the header, without a border.
  const main = await styleOf(frame, 'body.frame > main', []);
  const iframe = await styleOf(frame, 'main > iframe', ['border-top-width']);
  assert.equal(iframe['border-top-width'], '0px');
  assert.deepEqual([iframe.top, iframe.height, iframe.width], [main.top, main.height, main.width]);
  assert.equal(main.top, 44);
}

module.exports = {
  ASSETS, SESSION_PDF, CONVERT_WAIT_MS, watchedContext, violations, consoleErrors, openFromLibrary,
  pdfViewerFrame, pdfText, styleOf, shotPath, assertFrameHeader,
};
