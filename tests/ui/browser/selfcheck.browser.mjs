// The self-check card and the diagnostic bundle requests above the cards.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { closeBrowser, openPage, repoRoot, settle } from './harness.mjs';

after(closeBrowser);

const ready = (h) => h.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'cmd_mark_app_ready'));

const item = (key, result, applicable = true, detail = undefined, capability = 'global') => {
  const i = { key, result, applicable, capability };
  if (detail !== undefined) i.detail = detail;
  return i;
};
const report = (items, version = '0.1.18') => ({ ran_at: '2026-12-01T07:30:00+00:00', hub_version: version, overall: 'warn', items });
const passes = (n) => Array.from({ length: n }, (_, i) => item('check_' + i, 'pass'));

// The card as the operator sees it: the summary's dots and texts, the rows.
const card = (h) => h.page.evaluate(() => {
  const summary = document.getElementById('selfcheck-summary');
  return {
    summary: summary.textContent,
    dots: Array.from(summary.querySelectorAll('.sc-dot')).map((d) => d.className),
    last: document.getElementById('selfcheck-last').textContent,
    rows: Array.from(document.querySelectorAll('#selfcheck-list .chk-row')).map((r) => ({
      dot: r.querySelector('.sc-dot').className,
      name: r.querySelector('.chk-name').textContent,
      id: r.querySelector('.chk-id') ? r.querySelector('.chk-id').textContent : null,
      verdict: r.querySelector('.chk-verdict').textContent,
      reason: r.querySelector('.chk-reason') ? r.querySelector('.chk-reason').textContent : null,
      fix: r.querySelector('.chk-fix') ? r.querySelector('.chk-fix').textContent : null,
    })),
  };
});

const render = (h, r) => h.page.evaluate((x) => renderSelfcheck(x), r);

describe('self-check summary', () => {
  test('never checked: the never text, no last-run line, no rows', async () => {
    const h = await openPage();
    try {
      await ready(h);
      await render(h, null);
      const c = await card(h);
      assert.equal(c.summary, await h.t('selfcheck.never'));
      assert.deepEqual(c.dots, []);
      assert.equal(c.last, '');
      assert.deepEqual(c.rows, []);
      assert.equal(await h.hidden('selfcheck-card'), false);
    } finally {
      await h.close();
    }
  });

  const cases = [
    { name: '10 OK, a warning and a time-out: orange', items: [...passes(10), item('clock', 'warn', true, '150s'), item('storage', 'skipped_timeout')], ok: 10, fix: 2, dot: 'warn' },
    { name: 'a failure among them: red', items: [...passes(10), item('clock', 'fail', true, '400s'), item('storage', 'skipped_timeout')], ok: 10, fix: 2, dot: 'fail' },
    { name: 'all pass, non-applicable ones left out: green', items: [...passes(11), item('pdfium', 'na', false), item('calibration', 'fail', false, 'invalid')], ok: 11, fix: 0, dot: 'pass' },
    // A fresh desk: the system's video tool, no cloud time yet, no cloud set
    // up. Nothing there to fix, so no red dot; they count as notes.
    {
      name: 'information-only verdicts count as notes, not to fix: green',
      items: [...passes(3), item('ffmpeg', 'warn', true, 'system'), item('clock', 'warn'), item('cloud_link', 'fail', true, 'not_configured', 'cloud')],
      ok: 3, fix: 0, notes: 3, dot: 'pass',
    },
    {
      name: 'a note beside a real failure: still red',
      items: [...passes(2), item('cloud_link', 'fail', true, 'not_configured', 'cloud'), item('clock', 'fail', true, '400s')],
      ok: 2, fix: 1, notes: 1, dot: 'fail',
    },
    { name: 'a measured clock warning is not a note', items: [...passes(2), item('clock', 'warn', true, '150s')], ok: 2, fix: 1, dot: 'warn' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const h = await openPage();
      try {
        await ready(h);
        await render(h, report(c.items));
        const got = await card(h);
        let want = (await h.t('selfcheck.okCount', { n: c.ok })) + ' · ' + (await h.t('selfcheck.fixCount', { n: c.fix }));
        if (c.notes) want += ' · ' + (await h.t(c.notes === 1 ? 'selfcheck.noteCount.one' : 'selfcheck.noteCount', { n: c.notes }));
        assert.equal(got.summary, want);
        assert.deepEqual(got.dots, ['sc-dot pass', 'sc-dot ' + c.dot]);
        assert.equal(got.rows.length, c.items.length, 'non-applicable items are listed too');
        // The rows say what the head counts: as many note rows as notes, as
        // many rows to fix as "to fix".
        const dots = got.rows.map((r) => r.dot);
        assert.equal(dots.filter((d) => d === 'sc-dot note').length, c.notes || 0, dots.join(', '));
        assert.equal(dots.filter((d) => !['sc-dot pass', 'sc-dot na', 'sc-dot note'].includes(d)).length, c.fix, dots.join(', '));
        assert.ok(got.last.length > 0);
      } finally {
        await h.close();
      }
    });
  }
});

describe('self-check rows', () => {
  test('each result has its own lines', async () => {
    const h = await openPage();
    try {
      await ready(h);
      const gib50 = String(50 * 1024 ** 3);
      await render(h, report([
        item('clock', 'warn', true, '150s'),
        item('storage', 'skipped_timeout'),
        item('storage', 'pass', true, gib50),
        item('os_baseline', 'pass', true, 'Linux 12'),
        item('printer:usb:1', 'fail', true, 'not_found', 'printing'),
        item('pdfium', 'na', false),
        item('clock', 'pass', false),
        item('cloud_link', 'check_error'),
        item('widget:<b>7</b>', 'pass', true),
        item('dimensioning_ready', 'warn', false, 'not_enabled'),
      ]));
      const rows = (await card(h)).rows;
      const tr = (k, v) => h.t(k, v);
      assert.deepEqual(rows[0], {
        dot: 'sc-dot warn', name: await tr('selfcheck.name.clock'), id: null,
        verdict: ' — ' + (await tr('selfcheck.result.warn')),
        reason: (await tr('selfcheck.reason.clock')) + '：' + (await tr('selfcheck.detail.clockOffset', { s: '150' })), fix: await tr('selfcheck.fix.clock'),
      });
      assert.deepEqual([rows[1].dot, rows[1].reason, rows[1].fix], ['sc-dot skipped_timeout', await tr('selfcheck.detail.timeout'), null]);
      assert.equal(rows[2].reason, '50.00 GB');
      assert.equal(rows[2].fix, null);
      assert.equal(rows[3].reason, 'Linux 12');
      assert.deepEqual([rows[4].name, rows[4].id, rows[4].reason], [
        await tr('selfcheck.name.printer'), 'usb:1', (await tr('selfcheck.reason.printer')) + '：' + (await tr('selfcheck.detail.notFound'))]);
      assert.deepEqual([rows[5].dot, rows[5].verdict, rows[5].reason, rows[5].fix], [
        'sc-dot na', ' — ' + (await tr('selfcheck.result.na')), await tr('selfcheck.na.pdfium'), null]);
      assert.deepEqual([rows[6].dot, rows[6].reason, rows[6].fix], ['sc-dot na', null, null], 'no invented explanation');
      assert.deepEqual([rows[7].reason, rows[7].fix], [null, null]);
      assert.deepEqual([rows[8].name, rows[8].id], [await tr('selfcheck.name.generic'), '<b>7</b>'], 'a device id as text');
      assert.equal(rows[9].reason, await tr('selfcheck.na.dimensioning_ready'));
      assert.equal(await h.page.locator('#selfcheck-list b').count(), 0);
    } finally {
      await h.close();
    }
  });

  // What the checks report on a stock station: verdicts kept, codes worded,
  // and no advice where the station has nothing to do.
  test('codes are worded; verdicts the station cannot act on read as information', async () => {
    const h = await openPage();
    try {
      await ready(h);
      await render(h, report([
        item('ffmpeg', 'warn', true, 'system', 'dezizidado'),
        item('ffmpeg', 'fail', true, 'none', 'dezizidado'),
        item('clock', 'warn', true),
        item('cloud_link', 'fail', true, 'not_configured', 'cloud'),
        item('cloud_link', 'fail', true, undefined, 'cloud'),
        item('calibration', 'fail', true, 'invalid', 'dimensioning'),
        item('dimensioning_ready', 'fail', true, 'no_device_token,no_api_base', 'dimensioning'),
        item('local_state', 'fail', true, 'unparsable:config.toml'),
        item('storage', 'fail', true, 'not_writable', 'dezizidado'),
      ]));
      const rows = (await card(h)).rows;
      const tr = (k, v) => h.t(k, v);
      const lines = rows.map((r) => [r.dot, r.verdict, r.reason, r.fix]);
      const verdict = async (r) => ['sc-dot ' + r, ' — ' + (await tr('selfcheck.result.' + r))];
      // A row counted as a note in the head reads as a note, not as "to fix".
      assert.deepEqual(lines, [
        [...(await verdict('note')), await tr('selfcheck.info.ffmpegSystem'), null],
        [...(await verdict('fail')), (await tr('selfcheck.reason.ffmpeg')) + '：' + (await tr('selfcheck.detail.sourceNone')), await tr('selfcheck.fix.ffmpeg')],
        [...(await verdict('note')), await tr('selfcheck.info.clockNotCompared'), null],
        [...(await verdict('note')), await tr('selfcheck.info.cloudNotConfigured'), null],
        [...(await verdict('fail')), await tr('selfcheck.reason.cloud_link'), await tr('selfcheck.fix.cloud_link')],
        [...(await verdict('fail')), (await tr('selfcheck.reason.calibration')) + '：' + (await tr('selfcheck.detail.calInvalid')), await tr('selfcheck.fix.calibration')],
        [...(await verdict('fail')), (await tr('selfcheck.reason.dimensioning_ready')) + '：' + (await tr('selfcheck.detail.noDeviceToken')) + ', ' + (await tr('selfcheck.detail.noApiBase')), await tr('selfcheck.fix.dimensioning_ready')],
        [...(await verdict('fail')), (await tr('selfcheck.reason.local_state')) + '：' + (await tr('selfcheck.detail.unparsable', { name: 'config.toml' })), await tr('selfcheck.fix.local_state')],
        [...(await verdict('fail')), (await tr('selfcheck.reason.storage')) + '：' + (await tr('selfcheck.detail.notWritable')), await tr('selfcheck.fix.storage')],
      ]);
      const words = await h.page.evaluate(() => ['note', 'warn', 'fail'].map((r) => t('selfcheck.result.' + r)));
      assert.equal(new Set(words).size, 3, 'a note has a word of its own: ' + words.join(', '));
    } finally {
      await h.close();
    }
  });

  test('a language change relabels the card', async () => {
    const h = await openPage({ answers: { cmd_get_selfcheck_state: { ok: report([item('clock', 'warn', true, '150s'), item('pdfium', 'na', false)]) } } });
    try {
      const { page } = h;
      await ready(h);
      await page.waitForFunction(() => document.querySelectorAll('#selfcheck-list .chk-row').length === 2);
      await page.selectOption('#lang-select', 'ja');
      await page.waitForFunction(() => hubLang === 'ja');
      const c = await card(h);
      assert.equal(c.rows[0].name, await h.t('selfcheck.name.clock'));
      assert.equal(c.rows[0].verdict, ' — ' + (await h.t('selfcheck.result.warn')));
      assert.equal(c.rows[1].reason, await h.t('selfcheck.na.pdfium'));
      assert.ok(c.summary.startsWith(await h.t('selfcheck.okCount', { n: 0 })), c.summary);
      assert.equal(c.last, await h.t('selfcheck.lastRun', { time: await page.evaluate(() => selfcheckLocalTime('2026-12-01T07:30:00+00:00')) }));
    } finally {
      await h.close();
    }
  });

  test('every result word and base name is in the dictionary', async () => {
    const h = await openPage();
    try {
      await ready(h);
      const missing = await h.page.evaluate(() => {
        const keys = ['pass', 'warn', 'fail', 'na', 'note', 'skipped_timeout'].map((r) => 'selfcheck.result.' + r);
        for (const b of [...SELFCHECK_BASE_KEYS, 'generic']) keys.push('selfcheck.name.' + b, 'selfcheck.reason.' + b, 'selfcheck.fix.' + b);
        return keys.filter((k) => t(k) === k);
      });
      assert.deepEqual(missing, []);
    } finally {
      await h.close();
    }
  });
});

describe('self-check runs', () => {
  test('the first start of a version checks once; the same version does not', async () => {
    const fresh = report([...passes(12)], '0.1.18');
    for (const [stored, runs] of [[report(passes(12), '0.1.17'), 1], [null, 1], [fresh, 0]]) {
      const h = await openPage({ answers: { cmd_get_selfcheck_state: { ok: stored }, cmd_run_selfcheck: { ok: fresh } } });
      try {
        await ready(h);
        if (runs) await h.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'cmd_run_selfcheck'));
        await h.page.waitForFunction(() => document.getElementById('selfcheck-summary').querySelector('.sc-dot'));
        await settle(h.page, 20);
        assert.equal((await h.callsOf('cmd_run_selfcheck')).length, runs, JSON.stringify(stored && stored.hub_version));
        assert.deepEqual(await h.wrongCalls(), []);
      } finally {
        await h.close();
      }
    }
  });

  // Once a binding is active the station checks its cloud again and saves
  // the report; the card draws it when the bindings are next read, without
  // the operator's "check again".
  test('a report saved anew is drawn with the next bindings refresh, not during a run', async () => {
    const unbound = report([...passes(2), item('cloud_link', 'fail', true, 'not_configured', 'cloud'), item('printer:p1', 'fail', true, 'not_found', 'printing')]);
    const bound = report([...passes(2), item('cloud_link', 'pass', true, undefined, 'cloud'), item('printer:p1', 'fail', true, 'not_found', 'printing')]);
    const h = await openPage({ answers: { cmd_get_selfcheck_state: { ok: unbound } } });
    try {
      await ready(h);
      await h.page.waitForFunction(() => document.getElementById('selfcheck-summary').querySelector('.sc-dot'));
      const cloudRow = async () => (await card(h)).rows[2].verdict;
      assert.equal(await cloudRow(), ' — ' + (await h.t('selfcheck.result.note')));
      await h.answer('cmd_get_selfcheck_state', { ok: bound });
      // While the operator's run is under way its own answer is drawn.
      await h.page.evaluate(() => { document.getElementById('btn-selfcheck-rerun').disabled = true; });
      await h.page.evaluate(() => refreshBindings());
      await settle(h.page, 20);
      assert.equal(await cloudRow(), ' — ' + (await h.t('selfcheck.result.note')));
      await h.page.evaluate(() => { document.getElementById('btn-selfcheck-rerun').disabled = false; });
      await h.page.evaluate(() => refreshBindings());
      await h.page.waitForFunction(() => document.querySelectorAll('#selfcheck-list .chk-row')[2].textContent.includes('OK'));
      assert.equal(await cloudRow(), ' — ' + (await h.t('selfcheck.result.pass')));
      assert.equal((await h.callsOf('cmd_run_selfcheck')).length, 0);
      assert.deepEqual(await h.wrongCalls(), []);
    } finally {
      await h.close();
    }
  });

  test('a failed re-run shows its error and enables the button again', async () => {
    const h = await openPage({ answers: { cmd_run_selfcheck: { err: '自检结果序列化失败: <i>x</i>' } } });
    try {
      await ready(h);
      await h.page.click('#btn-selfcheck-rerun');
      await h.page.waitForFunction(() => !document.getElementById('btn-selfcheck-rerun').disabled
        && document.getElementById('selfcheck-summary').textContent.includes('失败'));
      assert.equal(await h.text('#selfcheck-summary'), '自检结果序列化失败: <i>x</i>');
      assert.equal((await h.callsOf('cmd_run_selfcheck')).length, 1);
    } finally {
      await h.close();
    }
  });
});

describe('diagnostic bundle requests', () => {
  const two = [
    { id: 'req-1', hours: 48, note: 'Printer <img src=x onerror=alert(1)> jams', requested_at: '2026-12-01T07:00:00Z' },
    { id: 'req-2' },
  ];
  const cards = (h) => h.page.$$eval('#diag-bundle-area .diag-card', (list) => list.map((c) => ({
    title: c.querySelector('.diag-title').textContent,
    desc: c.querySelector('.diag-desc').textContent,
    note: c.querySelector('.diag-note') ? c.querySelector('.diag-note').textContent : null,
    buttons: Array.from(c.querySelectorAll('button')).map((b) => b.textContent),
  })));

  test('no request: the area stays hidden', async () => {
    const h = await openPage();
    try {
      await ready(h);
      await h.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'cmd_get_diag_bundle_pending'));
      await settle(h.page);
      assert.equal(await h.hidden('diag-bundle-area'), true);
    } finally {
      await h.close();
    }
  });

  test('two requests: one card each, default hours, the note as text', async () => {
    const h = await openPage({ answers: { cmd_get_diag_bundle_pending: { ok: two } } });
    try {
      await h.page.waitForSelector('#diag-bundle-area .diag-card');
      assert.equal(await h.hidden('diag-bundle-area'), false);
      assert.deepEqual(await cards(h), [
        { title: await h.t('diag.title'), desc: await h.t('diag.desc', { hours: 48 }), note: (await h.t('diag.notePrefix')) + two[0].note,
          buttons: [await h.t('diag.decline'), await h.t('diag.approve')] },
        { title: await h.t('diag.title'), desc: await h.t('diag.desc', { hours: 24 }), note: null,
          buttons: [await h.t('diag.decline'), await h.t('diag.approve')] },
      ]);
      assert.equal(await h.page.locator('#diag-bundle-area img').count(), 0);
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });

  for (const [choice, approved, toast] of [['approve', true, 'diag.approved'], ['decline', false, 'diag.declined']]) {
    test(choice + ' answers with the id and the choice, then polls again', async () => {
      const h = await openPage({ answers: {
        cmd_get_diag_bundle_pending: [{ ok: two }, { ok: [two[1]] }],
        cmd_respond_diag_bundle: { ok: null },
      } });
      try {
        await h.page.waitForSelector('#diag-bundle-area .diag-card');
        const index = approved ? 1 : 0;
        await h.page.locator('#diag-bundle-area .diag-card').first().locator('button').nth(index).click();
        await h.page.waitForFunction(() => document.querySelectorAll('#diag-bundle-area .diag-card').length === 1);
        assert.deepEqual((await h.callsOf('cmd_respond_diag_bundle')).map((c) => c.args), [{ requestId: 'req-1', approved }]);
        assert.deepEqual(await h.toasts(), [{ text: await h.t(toast), cls: 'toast toast-success' }]);
        assert.deepEqual(await h.wrongCalls(), []);
      } finally {
        await h.close();
      }
    });
  }

  test('a failed answer keeps the card for another try', async () => {
    const h = await openPage({ answers: {
      cmd_get_diag_bundle_pending: { ok: [two[0]] },
      cmd_respond_diag_bundle: { err: '网络不通' },
    } });
    try {
      await h.page.waitForSelector('#diag-bundle-area .diag-card');
      const approve = h.page.locator('#diag-bundle-area .diag-card button').nth(1);
      await approve.click();
      await h.page.waitForFunction(() => document.querySelector('#toast-wrap .toast'));
      await settle(h.page);
      assert.deepEqual(await h.toasts(), [{ text: (await h.t('diag.fail')) + '网络不通', cls: 'toast toast-error' }]);
      assert.equal((await cards(h)).length, 1);
      assert.equal(await h.page.locator('#diag-bundle-area .diag-card button').nth(1).isDisabled(), false);
    } finally {
      await h.close();
    }
  });

  test('the poll repeats every 15 s after the start-up gate', async () => {
    const h = await openPage({ clock: true });
    try {
      await ready(h);
      await settle(h.page);
      const polls = async () => (await h.callsOf('cmd_get_diag_bundle_pending')).length;
      assert.equal(await polls(), 1);
      await h.page.clock.runFor(14999);
      assert.equal(await polls(), 1);
      await h.page.clock.runFor(1);
      await settle(h.page);
      assert.equal(await polls(), 2);
      await h.page.clock.runFor(15000);
      await settle(h.page);
      assert.equal(await polls(), 3);
    } finally {
      await h.close();
    }
  });

  test('a yielded window never polls', async () => {
    const h = await openPage({ clock: true, answers: { cmd_get_startup_mode: { ok: { mode: 'yielded', class: 'family' } } } });
    try {
      await h.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'cmd_get_startup_mode'));
      await settle(h.page);
      await h.page.clock.runFor(30000);
      await settle(h.page);
      assert.equal((await h.callsOf('cmd_get_diag_bundle_pending')).length, 0);
    } finally {
      await h.close();
    }
  });
});

test('screenshots: wide and narrow, light and dark', async () => {
  const outDir = path.join(process.env.PLENWARTH_BUILD_DIR || path.join(repoRoot, 'build'), 'ui-shots');
  fs.mkdirSync(outDir, { recursive: true });
  const stored = report([
    item('os_baseline', 'pass', true, 'Linux 12'), item('ffmpeg', 'warn', true, 'system'), item('pdfium', 'na', false),
    item('clock', 'fail', true, '-400s'), item('storage', 'pass', true, String(50 * 1024 ** 3)),
    item('cloud_link', 'skipped_timeout'), item('printer:usb:Zebra-ZD421-with-a-very-long-serial-0000000001', 'fail', true, 'not_found'),
  ]);
  for (const width of [1100, 600]) {
    for (const colorScheme of ['light', 'dark']) {
      const h = await openPage({ width, colorScheme, answers: {
        cmd_get_selfcheck_state: { ok: stored },
        cmd_get_diag_bundle_pending: { ok: [{ id: 'r', hours: 12, note: 'Please send the logs of this morning' }] },
      } });
      try {
        await h.page.waitForSelector('#diag-bundle-area .diag-card');
        await h.page.click('#selfcheck-card .dev-toggle');
        const wide = await h.page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(wide <= width, 'nothing wider than the window: ' + wide);
        await h.page.locator('#diag-bundle-area').screenshot({ path: path.join(outDir, `diag-bundle-${width}-${colorScheme}.png`) });
        await h.page.locator('#selfcheck-card').screenshot({ path: path.join(outDir, `selfcheck-${width}-${colorScheme}.png`) });
      } finally {
        await h.close();
      }
    }
  }
});
