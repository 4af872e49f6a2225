// The log viewer: preview with search, highlight and level filter, copy, and
// the download of the full log.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { closeBrowser, openPage } from './harness.mjs';

after(closeBrowser);

const pad = 'x'.repeat(45);
const LINES = [
  '2026-12-01 09:00:00 [info] started',
  '2026-12-01 09:00:01 [warning] paper low',
  '2026-12-01 09:00:02 [error] printer gone',
  `2026-12-01 09:00:03 [debug] ${pad} WARN only after forty`,
  '2026-12-01 09:00:04 [info] name=<b>Tom &amp; Jerry</b> AMP',
];

const logAnswers = (extra) => ({
  cmd_get_log_tail: { ok: LINES },
  cmd_get_log_path: { ok: '/var/log/plenwarth/plenwarth.log' },
  cmd_get_full_log_text: { ok: 'FULL LOG\nline two\n' },
  ...extra,
});

async function openLog(h) {
  await h.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'cmd_mark_app_ready'));
  await h.page.click('#btn-open-log');
  await h.page.waitForFunction(() => document.getElementById('log-match-count').textContent !== '');
}

const shown = (h) => h.page.$eval('#log-content', (n) => n.textContent);

test('level filter and search: what shows and the count line', async () => {
  const h = await openPage({ answers: logAnswers() });
  try {
    const { page } = h;
    await openLog(h);
    assert.equal(await h.text('#log-path'), (await h.t('log.pathPrefix')) + '/var/log/plenwarth/plenwarth.log');
    const [tail] = await h.callsOf('cmd_get_log_tail');
    assert.deepEqual(tail.args, { lines: 200 });
    const cases = [
      { level: 'all', search: '', lines: LINES },
      { level: 'warning', search: '', lines: [LINES[1]] },
      { level: 'error', search: '', lines: [LINES[2]] },
      { level: 'info', search: '', lines: [LINES[0], LINES[3], LINES[4]] },
      { level: 'all', search: '  PRINTER ', lines: [LINES[2]] },
      { level: 'warning', search: 'printer', lines: [] },
    ];
    for (const c of cases) {
      await page.selectOption('#log-level', c.level);
      await page.fill('#log-search', c.search);
      const want = c.lines.length ? c.lines.join('\n') : await h.t('log.noMatch');
      assert.equal(await shown(h), want, `${c.level} / ${c.search}`);
      assert.equal(await h.text('#log-match-count'), await h.t('log.matchCount', { hit: c.lines.length, total: LINES.length }));
    }
  } finally {
    await h.close();
  }
});

test('highlight: found on the line as written, never inside markup or entities', async () => {
  const h = await openPage({ answers: logAnswers() });
  try {
    const { page } = h;
    await openLog(h);
    await page.fill('#log-search', 'amp');
    const marks = await page.$$eval('#log-content mark', (l) => l.map((m) => m.textContent));
    assert.deepEqual(marks, ['amp', 'AMP']);
    assert.equal(await shown(h), LINES[4], 'the line reads exactly as logged');
    assert.equal(await page.$('#log-content b'), null, 'log text is never markup');
    await page.fill('#log-search', '<b>');
    assert.deepEqual(await page.$$eval('#log-content mark', (l) => l.map((m) => m.textContent)), ['<b>']);
  } finally {
    await h.close();
  }
});

test('empty log, failed read, and refresh', async () => {
  const h = await openPage({ answers: logAnswers({ cmd_get_log_tail: [{ ok: null }, { err: 'permission denied' }] }) });
  try {
    const { page } = h;
    await openLog(h);
    assert.equal(await shown(h), await h.t('log.empty'));
    assert.equal(await h.text('#log-match-count'), await h.t('log.matchCount', { hit: 0, total: 0 }));
    await page.click('#btn-log-refresh');
    await page.waitForFunction(() => document.getElementById('log-content').textContent.includes('permission'));
    assert.equal(await shown(h), (await h.t('log.readFail')) + 'permission denied');
  } finally {
    await h.close();
  }
});

test('copy takes every loaded line, whatever the filter shows', async () => {
  const h = await openPage({ answers: logAnswers() });
  try {
    const { page } = h;
    await openLog(h);
    await page.selectOption('#log-level', 'error');
    await page.click('#btn-log-copy');
    await page.waitForFunction(() => document.querySelectorAll('.toast').length > 0);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), LINES.join('\n'));
    assert.equal((await h.toasts())[0].text, await h.t('log.copied'));
  } finally {
    await h.close();
  }
});

test('download: the full log under a dated name, never the preview', async () => {
  const at = new Date(2026, 0, 3, 9, 5, 7).getTime();
  const h = await openPage({ clock: true, clockTime: at, answers: logAnswers() });
  try {
    const { page } = h;
    await page.clock.runFor(100);
    await page.click('#btn-open-log');
    await page.clock.runFor(100);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btn-log-download')]);
    assert.equal(download.suggestedFilename(), 'plenwarth-log-20260103-090507.log');
    const body = await download.createReadStream().then((s) => new Promise((resolve) => {
      const parts = [];
      s.on('data', (d) => parts.push(d));
      s.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    }));
    assert.equal(body, 'FULL LOG\nline two\n');
    assert.equal((await h.toasts())[0].text, await h.t('log.downloaded', { name: 'plenwarth-log-20260103-090507.log' }));
    assert.ok((await h.toasts())[0].text.includes('plenwarth-log-20260103-090507.log'));
  } finally {
    await h.close();
  }
});

test('download: a failed full read offers nothing else; a failed save copies instead', async () => {
  const h = await openPage({ answers: logAnswers({ cmd_get_full_log_text: [{ err: 'too big' }, { ok: 'FULL LOG' }] }) });
  try {
    const { page } = h;
    await openLog(h);
    await page.click('#btn-log-download');
    await page.waitForFunction(() => document.querySelectorAll('.toast').length > 0);
    assert.deepEqual((await h.toasts()).map((x) => x.text), [(await h.t('log.readFail')) + 'too big']);
    await page.evaluate(() => navigator.clipboard.writeText('untouched'));
    await page.evaluate(() => {
      document.getElementById('toast-wrap').textContent = '';
      URL.createObjectURL = () => { throw new Error('no blobs here'); };
    });
    await page.click('#btn-log-download');
    await page.waitForFunction(() => document.querySelectorAll('.toast').length > 0);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'FULL LOG');
    assert.deepEqual((await h.toasts()).map((x) => x.text), [await h.t('log.copied')]);
  } finally {
    await h.close();
  }
});

// 200 lines: the viewer opens on the newest, and the page behind stands still.
test('the viewer opens at its newest line and holds the page behind it', async () => {
  const many = Array.from({ length: 200 }, (_, i) => `2026-12-01 09:${String(Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')} [info] line ${i}`);
  const h = await openPage({ height: 600, answers: logAnswers({ cmd_get_log_tail: { ok: many } }) });
  try {
    const { page } = h;
    await openLog(h);
    const at = () => page.$eval('#log-content', (n) => ({ top: n.scrollTop, bottom: n.scrollHeight - n.clientHeight }));
    const first = await at();
    assert.ok(first.bottom > 0, 'the log scrolls');
    assert.ok(Math.abs(first.top - first.bottom) <= 1, `opened at ${first.top} of ${first.bottom}`);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).overflow), 'hidden');
    // Scrolling the log past its end moves nothing behind it.
    await page.mouse.move(550, 300);
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.mouse.wheel(0, 2000);
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.scrollY), 0);
    // A search redraws it, again at the newest match.
    await page.fill('#log-search', 'line 1');
    const again = await at();
    assert.ok(Math.abs(again.top - again.bottom) <= 1);
    await page.keyboard.press('Escape');
    assert.equal(await h.hidden('log-modal'), true);
    assert.notEqual(await page.evaluate(() => getComputedStyle(document.body).overflow), 'hidden');
  } finally {
    await h.close();
  }
});
