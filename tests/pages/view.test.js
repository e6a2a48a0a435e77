'use strict';
// A user opens each kind of document from the test host's library page in Chromium: the
// frame page comes with its header and the document as a PDF in Chromium's viewer; the
// embedded view has no header; the style sheet applies under the pages' own
// Content-Security-Policy without a single violation.

const assert = require('node:assert/strict');
const { describe, before, after, test } = require('node:test');
const { startStack, launchBrowser, catalog, SAMPLE_TEXT } = require('./stack');
const {
  ASSETS, SESSION_PDF, CONVERT_WAIT_MS, watchedContext, violations, consoleErrors, openFromLibrary,
  pdfViewerFrame, pdfText, styleOf, shotPath, assertFrameHeader,
} = require('./pages');

const KINDS = ['field-notes.docx', 'harvest-budget.xlsx', 'season-review.pptx', 'field-notes.odt',
  'field-notes.pdf', 'harvest-budget.ods', 'season-review.odp'];
const LONG_NAME = 'Orchard survey, north side: field notes of rows one to four, spring count, final.docx';
const EN = catalog('en-US');

describe('the PDF view from the library page', () => {
  let stack, browser, context;
  before(async () => {
    stack = await startStack({ files: { [LONG_NAME]: 'field-notes.docx' } });
    browser = await launchBrowser(stack);
    context = await watchedContext(browser, { locale: 'en-US' });
  });
  after(async () => {
    if (browser) await browser.close();
    if (stack) await stack.stop();
  });

  for (const file of KINDS) {
    test(`View of ${file} shows the header and the document as PDF`, { timeout: CONVERT_WAIT_MS + 30000 }, async () => {
      const page = await context.newPage();
      const pdfResponse = page.waitForResponse((r) => SESSION_PDF.test(r.url()), { timeout: CONVERT_WAIT_MS });
      pdfResponse.catch(() => {});  // awaited below; a failure before that must not escape
      const { response, frame } = await openFromLibrary(page, stack, file);
      assert.equal(response.status(), 200, await response.text());
      assert.match(response.headers()['content-type'], /^text\/html; charset=utf-8$/);
      assert.match(response.headers()['content-security-policy'], /frame-ancestors [^;]*http:\/\/127\.0\.0\.1/);

      // The frame page's markup: class, header parts, the wait text and the frame.
      assert.equal(await frame.getAttribute('body', 'class'), 'frame');
      assert.equal(await frame.title(), file);
      assert.equal(await frame.getAttribute('header img.logo', 'src'), `${ASSETS}karvon-logo.png`);
      assert.equal(await frame.textContent('header .doc'), file);
      assert.equal(await frame.textContent('header .brand'), 'Test library');
      assert.equal(await frame.textContent('header a.close'), EN['bar.close']);
      assert.equal(await frame.getAttribute('header a.close', 'href'), `${stack.hostUrl}/`);
      assert.equal(await frame.textContent('main > p.wait'), EN['bar.preparing']);
      const src = await frame.getAttribute('main > iframe', 'src');
      assert.match(src, /^\/dv\/s\/[A-Za-z0-9_-]{43}\/view\.pdf$/);
      assert.equal(await frame.getAttribute('main > iframe', 'title'), file);
      await assertFrameHeader(frame, { dir: 'ltr' });

      // The document: a PDF answered inline, shown by Chromium's viewer, of this file.
      const pdf = await pdfResponse;
      assert.equal(pdf.status(), 200);
      assert.equal(pdf.headers()['content-type'], 'application/pdf');
      const base = file.replace(/\.[^.]*$/, '');
      assert.equal(pdf.headers()['content-disposition'],
        `inline; filename="${base}.pdf"; filename*=UTF-8''${encodeURIComponent(base)}.pdf`);
      await pdfViewerFrame(page);
      const again = await stack.svcRequest(src);
      assert.equal(again.status, 200, 'the prepared document is served again');
      assert.equal(again.body.subarray(0, 5).toString(), '%PDF-');
      const ext = file.split('.').pop();
      assert.ok(pdfText(again.body).includes(SAMPLE_TEXT[ext]), `the PDF of ${file} shows "${SAMPLE_TEXT[ext]}"`);

      if (file.endsWith('.docx')) await page.screenshot({ path: shotPath('view-docx-en.png') });
      assert.deepEqual(await violations(page, stack.svcUrl), []);
      assert.deepEqual(consoleErrors(page, stack.svcUrl), []);
      await page.close();
    });
  }

  test('the embedded view shows only the wait text and the frame', { timeout: CONVERT_WAIT_MS + 30000 }, async () => {
    const page = await context.newPage();
    const { response, frame } = await openFromLibrary(page, stack, 'field-notes.docx', 'Embedded view');
    assert.equal(response.status(), 200);
    assert.equal(await frame.getAttribute('body', 'class'), 'frame embed');
    assert.equal(await frame.$('header'), null, 'no header when embedded');
    const layout = await frame.evaluate(() => [...document.body.children].map((e) =>
      [e.tagName, [...e.children].map((c) => c.tagName + (c.className ? '.' + c.className : ''))]));
    assert.deepEqual(layout, [['MAIN', ['P.wait', 'IFRAME']]]);
    const main = await styleOf(frame, 'body > main', []);
    assert.equal(main.top, 0, 'the frame starts at the top without a header');
    await pdfViewerFrame(page);
    await page.screenshot({ path: shotPath('embed-docx-en.png') });
    assert.deepEqual(await violations(page, stack.svcUrl), []);
    assert.deepEqual(consoleErrors(page, stack.svcUrl), []);
    await page.close();
  });

  test('a long file name is cut with an ellipsis and Close stays in view', async () => {
    const page = await context.newPage();
    await page.setViewportSize({ width: 700, height: 600 });
    const { frame } = await openFromLibrary(page, stack, LONG_NAME);
    assert.equal(await frame.textContent('header .doc'), LONG_NAME);
    const width = await frame.evaluate(() => document.documentElement.clientWidth);
    const doc = await frame.$eval('header .doc', (e) => ({ scroll: e.scrollWidth, client: e.clientWidth }));
    assert.ok(doc.scroll > doc.client, 'the name is cut');
    const close = await styleOf(frame, 'header a.close', []);
    assert.ok(close.right <= width && close.left > width / 2, `Close in view at the end (${close.left}..${close.right} of ${width})`);
    const header = await styleOf(frame, 'body.frame > header', []);
    assert.equal(header.height, 44, 'the header keeps its height');
    assert.deepEqual(consoleErrors(page, stack.svcUrl), []);
    await page.close();
  });

  test('an error page is styled under its policy, and a violation would be seen', async () => {
    // GET of the form address: the message page of a refusal, straight in the browser.
    const page = await context.newPage();
    const response = await page.goto(`${stack.svcUrl}/dv/view`);
    assert.equal(response.status(), 405);
    assert.equal(await page.getAttribute('body', 'class'), 'msg');
    const body = await styleOf(page, 'body', ['border-top-width', 'border-top-color', 'background-color']);
    assert.equal(body['border-top-width'], '3px');
    assert.equal(body['border-top-color'], 'rgb(0, 140, 149)');
    const h1 = await styleOf(page, 'h1', ['font-weight']);
    assert.equal(h1['font-weight'], '600');
    const main = await styleOf(page, 'body.msg > main', ['max-width']);
    assert.equal(main['max-width'], `${40 * 16}px`);
    assert.deepEqual(await violations(page, stack.svcUrl), []);
    // The watchers are live: an inline style the policy forbids is reported.
    await page.evaluate(() => {
      const s = document.createElement('style');
      s.textContent = 'body { color: red }';
      document.head.appendChild(s);
    });
    await page.waitForTimeout(100);
    const seen = await violations(page, stack.svcUrl);
    assert.equal(seen.length, 1, seen.join('\n'));
    assert.match(seen[0], /^style-src-elem blocked inline/);
    assert.ok(consoleErrors(page, stack.svcUrl).some((e) => /Content Security Policy/.test(e)));
    await page.close();
  });
});
