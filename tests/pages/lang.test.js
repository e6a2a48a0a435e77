'use strict';
// The pages in the browser's language: with Chromium set to German and to Arabic, the
// frame page and the refusals (an expired token, a document the library no longer has)
// come in that language, Arabic right-to-left with the header mirrored, and the style
// sheet applies under each page's policy in both directions.

const assert = require('node:assert/strict');
const { describe, before, after, test } = require('node:test');
const { startStack, launchBrowser, catalog } = require('./stack');
const {
  CONVERT_WAIT_MS, watchedContext, violations, consoleErrors, openFromLibrary, pdfViewerFrame, styleOf,
  shotPath, assertFrameHeader,
} = require('./pages');

const LANGUAGES = [
  { locale: 'de-DE', tag: 'de-DE', dir: 'ltr' },
  { locale: 'ar', tag: 'ar-SA', dir: 'rtl' },  // a bare "ar" as many browsers send it
];
const REFERENCE = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

// The text of a ".html" catalog entry as the page shows it, with {1} filled.
function htmlText(template, value) {
  return template.replace(/<[^>]*>/g, '').replace('{1}', value);
}

describe('pages in the browser\'s language', () => {
  let stack, browser;
  before(async () => {
    stack = await startStack();
    browser = await launchBrowser(stack);
  });
  after(async () => {
    if (browser) await browser.close();
    if (stack) await stack.stop();
  });

  for (const lang of LANGUAGES) {
    const t = catalog(lang.tag);
    describe(lang.tag, () => {
      let context;
      before(async () => {
        context = await watchedContext(browser, { locale: lang.locale });
      });
      after(async () => {
        if (context) await context.close();
      });

      test('the frame page', { timeout: CONVERT_WAIT_MS + 30000 }, async () => {
        const page = await context.newPage();
        const { response, frame } = await openFromLibrary(page, stack, 'field-notes.docx');
        assert.equal(response.status(), 200, await response.text());
        assert.match(response.headers().vary || '', /Accept-Language/i);
        assert.equal(await frame.getAttribute('html', 'lang'), lang.tag);
        assert.equal(await frame.getAttribute('html', 'dir'), lang.dir === 'rtl' ? 'rtl' : null);
        assert.equal(await frame.textContent('header a.close'), t['bar.close']);
        assert.equal(await frame.textContent('main > p.wait'), t['bar.preparing']);
        const direction = await styleOf(frame, 'header', ['direction']);
        assert.equal(direction.direction, lang.dir);
        await assertFrameHeader(frame, { dir: lang.dir });
        await pdfViewerFrame(page);
        await page.screenshot({ path: shotPath(`view-docx-${lang.tag}.png`) });
        assert.deepEqual(await violations(page, stack.svcUrl), []);
        assert.deepEqual(consoleErrors(page, stack.svcUrl), []);
        await page.close();
      });

      test('an expired access token', async () => {
        // The library page was left open past its token's expiry.
        const page = await context.newPage();
        const { response, frame } = await openFromLibrary(page, stack, 'harvest-budget.xlsx', 'View',
          (form) => { form.querySelector('[name=access_token_ttl]').value = String(Date.now() - 60000); });
        assert.equal(response.status(), 401);
        assert.equal(await frame.getAttribute('html', 'lang'), lang.tag);
        assert.equal(await frame.getAttribute('html', 'dir'), lang.dir === 'rtl' ? 'rtl' : null);
        assert.equal(await frame.getAttribute('body', 'class'), 'msg');
        assert.equal(await frame.title(), t['wopi.expired.title']);
        assert.equal(await frame.textContent('main > h1'), t['wopi.expired.title']);
        assert.equal(await frame.textContent('main > p'), t['wopi.expired.text']);
        const main = await styleOf(frame, 'body.msg > main', ['direction', 'text-align']);
        assert.equal(main.direction, lang.dir);
        assert.deepEqual(await violations(page, stack.svcUrl), []);
        await page.close();
      });

      test('a document the library fails to send shows the failure in the frame', { timeout: CONVERT_WAIT_MS + 30000 }, async () => {
        const page = await context.newPage();
        await stack.control('force', { op: 'GetFile', status: 500 });
        const { response, frame } = await openFromLibrary(page, stack, 'field-notes.odt');
        assert.equal(response.status(), 200, 'the frame page comes first');
        await assert.rejects(pdfViewerFrame(page), (e) => e.message.includes(t['doc.fetch.library']));
        const inner = page.frames().find((f) => f.parentFrame() === frame);
        assert.equal(await inner.getAttribute('html', 'lang'), lang.tag);
        assert.equal(await inner.getAttribute('html', 'dir'), lang.dir === 'rtl' ? 'rtl' : null);
        assert.equal(await inner.textContent('main > p:not(.ref)'), t['doc.fetch.library']);
        assert.match(await inner.textContent('main > p.ref code'), REFERENCE);
        const body = await styleOf(inner, 'body', ['border-top-color', 'direction']);
        assert.equal(body['border-top-color'], 'rgb(0, 140, 149)');
        assert.equal(body.direction, lang.dir);
        assert.deepEqual(await violations(page, stack.svcUrl), []);
        await page.close();
      });

      test('a document the library no longer has, with its reference', async () => {
        const page = await context.newPage();
        await stack.control('force', { op: 'CheckFileInfo', status: 404 });
        const since = (await stack.control('requests')).requests.length;
        const { response, frame } = await openFromLibrary(page, stack, 'season-review.pptx');
        assert.equal(response.status(), 404);
        assert.equal(await frame.getAttribute('html', 'lang'), lang.tag);
        assert.equal(await frame.textContent('main > h1'), t['page.not_found.title']);
        assert.equal(await frame.textContent('main > p:not(.ref)'), t['wopi.gone.text']);
        // The reference the user reads is the one the host was sent and the log carries.
        const ref = await frame.textContent('main > p.ref code');
        assert.match(ref, REFERENCE);
        assert.equal(await frame.textContent('main > p.ref'), htmlText(t['page.ref.html'], ref));
        const asked = (await stack.control('requests')).requests.slice(since)
          .filter((r) => r.op === 'CheckFileInfo');
        assert.equal(asked.length, 1);
        const sent = asked[0].headers.find(([n]) => n.toLowerCase() === 'x-wopi-correlationid');
        assert.ok(sent, 'CheckFileInfo carried X-WOPI-CorrelationId');
        assert.equal(sent[1], ref);
        assert.ok(stack.log().includes(`[ref ${ref}]`), 'the log line carries the reference');
        const code = await styleOf(frame, 'main > p.ref code', ['user-select', 'font-family']);
        assert.equal(code['user-select'], 'all');
        assert.match(code['font-family'], /monospace/);
        if (lang.dir === 'rtl') await page.screenshot({ path: shotPath(`error-${lang.tag}.png`) });
        assert.deepEqual(await violations(page, stack.svcUrl), []);
        await page.close();
      });
    });
  }
});
