// The station view: entry, status bar, home, live measuring, calibration,
// records, output channels and settings, against scripted answers.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { closeBrowser, defaultAnswers, openPage, settle } from './harness.mjs';
import { CSV_COLUMNS, STORAGE_NAMES, storageOf } from './station-fixtures.mjs';

after(closeBrowser);

const EVIL = '<img src=x onerror="window.__pwned=1">';
const LONG = 'W'.repeat(2000);
const RTL = '\u202Eabc\u202C\u200F';
// An 8×8 blue JPEG.
const JPEG_B64 = '/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAMCAgICAgMCAgIDAwMDBAYEBAQEBAgGBgUGCQgKCgkICQkKDA8MCgsOCwkJDRENDg8QEBEQCgwSExIQEw8QEBD/2wBDAQMDAwQDBAgEBAgQCwkLEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBD/wAARCAAIAAgDAREAAhEBAxEB/8QAFAABAAAAAAAAAAAAAAAAAAAABv/EABQQAQAAAAAAAAAAAAAAAAAAAAD/xAAUAQEAAAAAAAAAAAAAAAAAAAAH/8QAFBEBAAAAAAAAAAAAAAAAAAAAAP/aAAwDAQACEQMRAD8AJHgDv//Z';

const snapshot = (over = {}) => ({
  enabled: true, station_code: 'DIM-01', calibration_state: 'valid', calibrated_at: '2026-11-30T08:15:00+08:00',
  dispatch_enabled: { csv: true, serial: false, wedge: true }, queued_uploads: 0, dead_letter_uploads: 0,
  dead_letter_first_reason: null, config_warning: null, ...over,
});

const historyEntry = (over = {}) => ({
  at: '2026-12-05T10:23:45+08:00', subject_code: 'CTN-1', subject_ref: null, subject_type: 'carton',
  length_mm: 300, width_mm: 200, height_mm: 100, weight_g: 500, state: 'measured', reject_reason: null,
  client_ref: 'r-1', dim_weight_g: null, dispatch: null, ...over,
});

const stationStatus = (over = {}, snapOver = {}) => ({
  station_label: 'Dock scanner 1', organization_name: 'North Warehouse Ltd', binding_state: 'active',
  total_count: 1234, today: { measured: 17, rejected: 2 }, recent_history: [historyEntry()],
  calibration_log_recent: [], snapshot: snapshot(snapOver), ...over,
});

const dispatchCfg = (over = {}, apiOver = {}) => ({
  dispatch: {
    wedge_enabled: false, wedge_template: '{code}\t{l}', wedge_enter: true, serial_enabled: false, serial_path: '',
    serial_template: '{code},{l},{w},{h}', csv_enabled: true, csv_dir: '', csv_columns: ['weight_g', 'measured_at', 'subject_code'], ...over,
  },
  csv_columns_known: [...CSV_COLUMNS],
  api: {
    api_base: 'https://api.example', device_token_set: true, queued_uploads: 2, dead_letter_uploads: 0,
    evidence_pending_uploads: 1, last_upload_success_at: '2026-12-05T10:00:00Z', ...apiOver,
  },
});

const settingsRecord = (over = {}) => ({
  station_label: 'Dock scanner 1', organization_name: 'North Warehouse Ltd', station_code: 'DIM-01', scene_type: 'dock',
  scene_types: ['packing_station', 'dock', 'wrapping'], camera_mode: 'single', capture_serial_set: true,
  calibration_state: 'valid', sidecar_found: false, scales_count: 1, printers_count: 0, retention_days: 180,
  retention_choices: [30, 90, 180, 365],
  ...storageOf({ 'dimensioning-history.jsonl': 2048, 'dimensioning-queue.jsonl': 3 * 1024 * 1024 }), queued_uploads: 0, ...over,
});

const stationAnswers = (over = {}) => ({
  cmd_get_identity_view: { ok: { ...defaultAnswers().cmd_get_identity_view.ok, dimensioningLine: { station_code: 'DIM-01', enabled: true } } },
  cmd_dimensioning_status: { ok: stationStatus() },
  cmd_dimensioning_flush_queue: { ok: { sent: 0, dead_lettered: 0, remaining: 0, first_error: null } },
  cmd_dimensioning_dispatch_config: { ok: dispatchCfg() },
  cmd_dimensioning_history_page: { ok: { rows: [], matched: 0 } },
  cmd_station_settings: { ok: settingsRecord() },
  ...over,
});

const callsOf = (h, cmd) => h.callsOf(cmd);
const waitCalls = (h, cmd, n) => h.page.waitForFunction(([c, k]) => window.__fake.calls.filter((x) => x.cmd === c).length >= k, [cmd, n]);

// Opens the page and the station view, and waits for its first refresh. The
// page runs eight hours east of UTC, where the back end's UTC times read a
// different hour (and at night a different day).
async function openStation(opts = {}) {
  const h = await openPage({ timezoneId: 'Asia/Shanghai', ...opts, answers: stationAnswers(opts.answers) });
  await h.page.waitForSelector('#station-entry-card:not(.hidden)');
  await h.page.click('#btn-open-station');
  await waitCalls(h, 'cmd_dimensioning_status', 1);
  await h.page.waitForFunction(() => document.getElementById('station-statusbar').textContent !== '');
  await settle(h.page);
  return h;
}

async function withStation(opts, fn) {
  const h = await openStation(opts);
  try {
    await fn(h, h.page);
    assert.deepEqual(h.errors, []);
    assert.deepEqual(await h.wrongCalls(), []);
    assert.equal(await h.page.evaluate(() => window.__pwned), undefined);
  } finally {
    await h.close();
  }
}

// Moves to a panel through its navigation button.
const nav = (page, name) => page.click(`.station-nav-btn[data-station-panel="${name}"]`);
const texts = (page, sel) => page.$$eval(sel, (l) => l.map((n) => n.textContent));
const toastTexts = async (h) => (await h.toasts()).map((x) => [x.text, x.cls]);

describe('entry, navigation and status bar', () => {
  test('the entry follows the dimensioning line; open, panel choice, back and return', async () => {
    const plain = await openPage({ answers: { cmd_dimensioning_status: { ok: stationStatus() } } });
    try {
      await plain.page.waitForFunction(() => document.getElementById('identity-meta').textContent !== '—');
      assert.equal(await plain.hidden('station-entry-card'), true);
    } finally {
      await plain.close();
    }
    await withStation({}, async (h, page) => {
      assert.equal(await h.text('#station-entry-summary'), 'DIM-01');
      assert.equal(await h.hidden('view-station'), false);
      assert.equal(await h.hidden('view-status'), true);
      const panels = () => page.$$eval('.station-panel', (l) => l.filter((n) => !n.classList.contains('hidden')).map((n) => n.id));
      const navClasses = () => page.$$eval('.station-nav-btn', (l) => l.map((n) => [n.dataset.stationPanel, n.classList.contains('btn-primary'), n.classList.contains('btn-ghost')]));
      assert.deepEqual(await panels(), ['station-panel-home']);
      assert.deepEqual((await navClasses()).filter((c) => c[1]), [['home', true, false]]);
      assert.equal((await navClasses()).filter((c) => c[2]).length, 5);

      await nav(page, 'records');
      await waitCalls(h, 'cmd_dimensioning_history_page', 1);
      assert.deepEqual(await panels(), ['station-panel-records']);
      assert.deepEqual((await navClasses()).filter((c) => c[1]).map((c) => c[0]), ['records']);

      await page.click('#btn-station-back');
      assert.equal(await h.hidden('view-station'), true);
      assert.equal(await h.hidden('view-status'), false);
      const before = (await callsOf(h, 'cmd_dimensioning_status')).length;
      await page.click('#btn-open-station');
      await waitCalls(h, 'cmd_dimensioning_status', before + 1);
      await settle(page);
      // The operator's panel stays; the refresh does not send them home.
      assert.deepEqual(await panels(), ['station-panel-records']);

      // Entering home or calibration refreshes; live keeps what it shows.
      const n = (await callsOf(h, 'cmd_dimensioning_status')).length;
      await nav(page, 'live');
      await settle(page);
      assert.equal((await callsOf(h, 'cmd_dimensioning_status')).length, n);
      await nav(page, 'calibrate');
      await waitCalls(h, 'cmd_dimensioning_status', n + 1);
      await nav(page, 'output');
      await waitCalls(h, 'cmd_dimensioning_dispatch_config', 1);
      await nav(page, 'settings');
      await waitCalls(h, 'cmd_station_settings', 1);
    });
  });

  test('opened while the first status round still runs, the station view stays open', async () => {
    const h = await openPage({ answers: stationAnswers({ cmd_get_setup_done: { held: true, ok: true } }) });
    try {
      await h.page.waitForSelector('#station-entry-card:not(.hidden)');
      await waitCalls(h, 'cmd_get_setup_done', 1);
      await h.page.click('#btn-open-station');
      await waitCalls(h, 'cmd_dimensioning_status', 1);
      assert.equal(await h.release('cmd_get_setup_done'), 1);
      await settle(h.page);
      assert.equal(await h.hidden('view-station'), false);
      assert.equal(await h.hidden('view-status'), true);
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });

  const bars = [
    { name: 'ready with label, code and two channels', status: stationStatus(), state: 'ready',
      parts: (h) => [['station.bar.ready'], 'Dock scanner 1', 'DIM-01', async () => (await h.t('station.bar.dispatch')) + ': ' + (await h.t('station.dispatch.csv')) + '/' + (await h.t('station.dispatch.wedge'))],
      sub: (h) => ['North Warehouse Ltd', ['station.bar.bound']] },
    { name: 'calibration due', status: stationStatus({}, { calibration_state: 'due', dispatch_enabled: {} }), state: 'attention',
      parts: () => [['station.bar.attention'], 'Dock scanner 1', 'DIM-01'], sub: (h) => ['North Warehouse Ltd', ['station.bar.bound']] },
    { name: 'valid but measuring disabled, uploads queued, binding pending', status: stationStatus({ binding_state: 'pending' }, { enabled: false, dispatch_enabled: { serial: true }, queued_uploads: 4 }), state: 'attention',
      parts: (h) => [['station.bar.attention'], 'Dock scanner 1', 'DIM-01', async () => (await h.t('station.bar.dispatch')) + ': ' + (await h.t('station.dispatch.serial')), ['station.bar.queued', { n: 4 }]],
      sub: () => ['North Warehouse Ltd', ['station.bar.pending']] },
    { name: 'no label, no code, no organisation, no binding state', status: stationStatus({ station_label: null, organization_name: '', binding_state: undefined }, { station_code: null, dispatch_enabled: null }), state: 'ready',
      parts: () => [['station.bar.ready']], sub: () => [] },
    { name: 'hostile label and organisation', status: stationStatus({ station_label: EVIL + RTL, organization_name: LONG }, { station_code: EVIL, dispatch_enabled: {} }), state: 'ready',
      parts: () => [['station.bar.ready'], EVIL + RTL, EVIL], sub: () => [LONG, ['station.bar.bound']] },
  ];
  for (const c of bars) {
    test(`status bar: ${c.name}`, async () => {
      await withStation({ answers: { cmd_dimensioning_status: { ok: c.status } } }, async (h, page) => {
        const resolve = async (list) => Promise.all(list.map((p) => (typeof p === 'function' ? p() : Array.isArray(p) ? h.t(p[0], p[1]) : p)));
        assert.equal(await h.text('#station-statusbar'), (await resolve(c.parts(h))).join(' · '));
        assert.equal(await page.getAttribute('#station-statusbar', 'class'), 'station-statusbar station-state-' + c.state);
        assert.equal(await h.text('#station-subtitle'), (await resolve(c.sub(h))).join(' · '));
        assert.equal(await page.$$eval('#view-station img:not(#station-preview-img)', (l) => l.length), 0);
      });
    });
  }

  test('a failing status read: the bar reads attention alone and home keeps what it showed', async () => {
    await withStation({ answers: { cmd_dimensioning_status: [{ ok: stationStatus() }, { err: 'status read failed' }] } }, async (h, page) => {
      assert.equal(await h.text('#st-today-measured'), '17');
      await page.click('#btn-station-refresh');
      await waitCalls(h, 'cmd_dimensioning_status', 2);
      await page.waitForFunction(() => document.getElementById('station-statusbar').className.endsWith('attention'));
      assert.equal(await h.text('#station-statusbar'), await h.t('station.bar.attention'));
      assert.equal(await h.text('#station-subtitle'), '');
      assert.equal(await h.text('#st-today-measured'), '17');
      assert.deepEqual(await h.toasts(), []);
      // Without a status the gate blocks.
      assert.equal(await page.isDisabled('#btn-station-measure'), true);
    });
  });

  test('the newest status answer wins over a slower older one', async () => {
    const older = stationStatus({ station_label: 'older' });
    const newer = stationStatus({ station_label: 'newer' });
    const h = await openPage({ clock: true, answers: stationAnswers({ cmd_dimensioning_status: [{ ok: older, delay: 500 }, { ok: newer }] }) });
    try {
      const { page } = h;
      await page.clock.runFor(50);
      await page.waitForSelector('#station-entry-card:not(.hidden)');
      await page.click('#btn-open-station');
      await waitCalls(h, 'cmd_dimensioning_status', 1);
      await page.click('#btn-station-refresh');
      await waitCalls(h, 'cmd_dimensioning_status', 2);
      await settle(page);
      assert.ok((await h.text('#station-statusbar')).includes('newer'));
      await page.clock.runFor(600);
      await settle(page);
      assert.ok((await h.text('#station-statusbar')).includes('newer'));
      assert.ok(!(await h.text('#station-statusbar')).includes('older'));
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });
});

describe('home panel', () => {
  test('figures, alerts in order, recent lines and the reject wording', async () => {
    const status = stationStatus({
      today: { measured: 0 }, total_count: null,
      recent_history: [
        historyEntry(),
        null,
        historyEntry({ at: '2026-12-05T11:00:09Z', subject_code: null, subject_ref: 'REF-9', length_mm: null, weight_g: null, state: 'queued' }),
        historyEntry({ subject_code: EVIL, state: 'rejected', reject_reason: 'low_confidence', weight_g: 0 }),
        historyEntry({ subject_code: LONG, state: 'rejected', reject_reason: EVIL }),
        historyEntry({ at: '', subject_code: '', subject_ref: '', subject_type: '', length_mm: 0, state: 'cloud_rejected', weight_g: null }),
      ],
    }, { calibration_state: 'invalid', queued_uploads: 3, dead_letter_uploads: 1, dead_letter_first_reason: 'HTTP 422 <b>bad</b>', config_warning: RTL + EVIL, calibrated_at: null });
    await withStation({ answers: { cmd_dimensioning_status: { ok: status } } }, async (h, page) => {
      assert.deepEqual(await texts(page, '.station-figures b'), ['0', '–', await h.t('station.home.never'), '–']);
      const alerts = await page.$$eval('#station-home-alerts > *', (l) => l.map((n) => [n.className, n.textContent]));
      assert.deepEqual(alerts, [
        ['ws-banner station-alert-warn', await h.t('station.home.queuedAlert', { n: 3 })],
        ['ws-banner station-alert-error', '1 measurement could not be uploaded. HTTP 422 <b>bad</b>'],
        ['ws-banner station-alert-error', await h.t('station.home.calInvalid')],
        ['ws-banner station-alert-warn', RTL + EVIL],
      ]);
      const lines = await page.$$eval('#station-home-recent .station-recent-line', (l) => l.map((n) => [n.children[0].textContent, n.children[1].textContent, n.children[1].classList.contains('err-text')]));
      assert.deepEqual(lines, [
        ['12-05 10:23 · CTN-1 · 300×200×100 · 500g', await h.t('station.home.state.measured'), false],
        ['12-05 19:00 · REF-9', await h.t('station.home.state.queued'), false],
        [`12-05 10:23 · ${EVIL} · 300×200×100 · 0g`, await h.t('station.reject.low_confidence'), true],
        [`12-05 10:23 · ${LONG} · 300×200×100 · 500g`, await h.t('station.reject.unknown'), true],
        ['0×200×100', await h.t('station.home.state.cloud_rejected'), false],
      ]);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${overflow}px too wide`);
    });
  });

  test('calibration due, the date of the last calibration and an empty list', async () => {
    const status = stationStatus({ recent_history: [] }, { calibration_state: 'due' });
    await withStation({ answers: { cmd_dimensioning_status: { ok: status } } }, async (h, page) => {
      assert.equal(await h.text('#st-last-cal'), '2026-11-30');
      assert.deepEqual(await page.$$eval('#station-home-alerts > *', (l) => l.map((n) => n.className)), ['ws-banner station-alert-warn']);
      assert.equal(await h.text('#station-home-alerts'), await h.t('station.home.calDue'));
      assert.equal(await h.text('#station-home-recent'), await h.t('station.home.noRecords'));
    });
  });

  test('flush asks the queue, ignores its outcome and refreshes; a failing flush is silent', async () => {
    const answers = {
      cmd_dimensioning_status: [{ ok: stationStatus({}, { queued_uploads: 2 }) }, { ok: stationStatus({}, { queued_uploads: 0 }) }, { ok: stationStatus() }],
      cmd_dimensioning_flush_queue: [{ ok: { sent: 2, remaining: 0 } }, { err: 'network down' }],
    };
    await withStation({ answers }, async (h, page) => {
      assert.equal(await page.$$eval('#station-home-alerts > *', (l) => l.length), 1);
      await page.click('#btn-station-flush');
      await waitCalls(h, 'cmd_dimensioning_status', 2);
      await page.waitForFunction(() => !document.getElementById('btn-station-flush').disabled);
      assert.equal(await page.$$eval('#station-home-alerts > *', (l) => l.length), 0);
      const all = (await h.calls()).map((c) => c.cmd).filter((c) => c.startsWith('cmd_dimensioning_'));
      assert.deepEqual(all.slice(-2), ['cmd_dimensioning_flush_queue', 'cmd_dimensioning_status']);
      await page.click('#btn-station-flush');
      await waitCalls(h, 'cmd_dimensioning_status', 3);
      await page.waitForFunction(() => !document.getElementById('btn-station-flush').disabled);
      assert.deepEqual(await h.toasts(), []);
      assert.deepEqual((await callsOf(h, 'cmd_dimensioning_flush_queue')).map((c) => c.args), [{}, {}]);
    });
  });
});

describe('live measuring', () => {
  const gates = [
    { state: 'valid', disabled: false, goto: false, banner: null },
    { state: 'due', disabled: false, goto: false, banner: 'station.live.dueWarn' },
    { state: 'invalid', disabled: true, goto: true, banner: 'station.live.blocked' },
    { state: 'weird_new_state', disabled: true, goto: true, banner: 'station.live.blocked' },
    { state: '', disabled: true, goto: true, banner: 'station.live.blocked' },
  ];
  for (const g of gates) {
    test(`gate with calibration "${g.state}"`, async () => {
      await withStation({ answers: { cmd_dimensioning_status: { ok: stationStatus({}, { calibration_state: g.state }) } } }, async (h, page) => {
        await nav(page, 'live');
        assert.equal(await page.isDisabled('#btn-station-measure'), g.disabled);
        assert.equal(await h.hidden('btn-station-goto-cal'), !g.goto);
        assert.equal(await h.hidden('station-live-banner'), g.banner === null);
        if (g.banner) assert.equal(await h.text('#station-live-banner'), await h.t(g.banner));
        if (g.goto) {
          await page.click('#btn-station-goto-cal');
          await page.waitForSelector('#station-panel-calibrate:not(.hidden)');
          await settle(page);
          assert.equal(await h.hidden('station-panel-calibrate'), false);
        }
      });
    });
  }

  test('preview shows the picture as a JPEG data address; a failure is a toast', async () => {
    const answers = { cmd_dimensioning_preview: [{ ok: { jpeg_b64: JPEG_B64 } }, { err: 'camera busy' }] };
    await withStation({ answers }, async (h, page) => {
      await nav(page, 'live');
      assert.equal(await h.hidden('station-preview-img'), true);
      await page.click('#btn-station-preview');
      await page.waitForSelector('#station-preview-img:not(.hidden)');
      assert.equal(await page.getAttribute('#station-preview-img', 'src'), 'data:image/jpeg;base64,' + JPEG_B64);
      assert.equal(await h.hidden('station-preview-empty'), true);
      await page.click('#btn-station-preview');
      await page.waitForFunction(() => document.querySelector('.toast-error'));
      assert.deepEqual(await toastTexts(h), [['camera busy', 'toast toast-error']]);
      assert.equal(await page.isDisabled('#btn-station-preview'), false);
      assert.deepEqual((await callsOf(h, 'cmd_dimensioning_preview')).map((c) => c.args), [{}, {}]);
    });
  });

  test('measure parameters: weight, code and scene as the fields give them', async () => {
    const cases = [
      { weight: '', code: '', scene: '', expect: { capture_scene: null, subject_code: null, subject_type: 'item', weight_g: null } },
      { weight: '0', code: '  CTN-7 ', scene: ' box_small ', type: 'carton', expect: { capture_scene: 'box_small', subject_code: 'CTN-7', subject_type: 'carton', weight_g: null } },
      { weight: '-3', code: EVIL, scene: '', type: 'pallet', expect: { capture_scene: null, subject_code: EVIL, subject_type: 'pallet', weight_g: null } },
      { weight: '1200.7', code: '', scene: '', expect: { capture_scene: null, subject_code: null, subject_type: 'item', weight_g: 1200 } },
      { weight: '1200', code: '', scene: '', expect: { capture_scene: null, subject_code: null, subject_type: 'item', weight_g: 1200 } },
      { weight: 'abc', code: '', scene: '', expect: { capture_scene: null, subject_code: null, subject_type: 'item', weight_g: null } },
      { weight: '0.5', code: '', scene: '', expect: { capture_scene: null, subject_code: null, subject_type: 'item', weight_g: null } },
    ];
    const ok = { ok: { measured: true, record: { length_mm: 1, width_mm: 1, height_mm: 1 } } };
    await withStation({ answers: { cmd_dimensioning_measure_live: ok } }, async (h, page) => {
      await nav(page, 'live');
      for (const [i, c] of cases.entries()) {
        await page.selectOption('#station-subject-type', c.type || 'item');
        await page.fill('#station-weight', c.weight);
        await page.fill('#station-subject-code', c.code);
        await page.fill('#station-capture-scene', c.scene);
        await page.click('#btn-station-measure');
        await waitCalls(h, 'cmd_dimensioning_measure_live', i + 1);
        await page.waitForFunction(() => !document.getElementById('btn-station-measure').disabled);
        const calls = await callsOf(h, 'cmd_dimensioning_measure_live');
        assert.deepEqual(calls[i].args, { params: c.expect }, `weight ${JSON.stringify(c.weight)}`);
      }
    });
  });

  test('result cards', async () => {
    const rec = { length_mm: 400, width_mm: 300, height_mm: 250, dim_volume_cm3: 30000.4, true_volume_cm3: 29000, weight_g: 1200 };
    const cases = [
      { name: 'ok', answer: { ok: { measured: true, record: rec } }, cls: 'station-result-card station-result-ok',
        text: async (h) => [await h.t('station.live.resultDims', { l: 400, w: 300, h: 250, v: 30000 }), '1200 g'].join(' · ') },
      { name: 'queued from the payload', answer: { ok: { measured: true, queued: true, record: null, payload: { length_mm: 410, width_mm: null, true_volume_cm3: 12.6 } } }, cls: 'station-result-card station-result-ok',
        text: async (h) => [await h.t('station.live.resultDims', { l: 410, w: '—', h: '—', v: 13 }), await h.t('station.live.queuedNote')].join(' · ') },
      { name: 'queued without any record', answer: { ok: { measured: true, queued: true, weight_g: 999 } }, cls: 'station-result-card station-result-ok',
        text: async (h) => [await h.t('station.live.resultDims', { l: '—', w: '—', h: '—', v: '—' }), await h.t('station.live.queuedNote')].join(' · ') },
      { name: 'cloud rejected', answer: { ok: { measured: true, cloud_rejected: true, record: { ...rec, weight_g: null } } }, cls: 'station-result-card station-result-ok',
        text: async (h) => [await h.t('station.live.resultDims', { l: 400, w: 300, h: 250, v: 30000 }), await h.t('station.live.cloudRejectedNote')].join(' · ') },
      { name: 'reject', answer: { ok: { measured: false, reject_reason: 'hollow_footprint' } }, cls: 'station-result-card station-result-reject',
        text: (h) => h.t('station.reject.hollow_footprint') },
      { name: 'reject with a hostile code', answer: { ok: { measured: false, reject_reason: EVIL } }, cls: 'station-result-card station-result-reject',
        text: (h) => h.t('station.reject.unknown') },
      { name: 'a success without an outcome', answer: { ok: null }, cls: 'station-result-card station-result-reject',
        text: (h) => h.t('station.reject.unknown') },
    ];
    for (const c of cases) {
      await withStation({ answers: { cmd_dimensioning_measure_live: c.answer } }, async (h, page) => {
        await nav(page, 'live');
        await page.click('#btn-station-measure');
        await waitCalls(h, 'cmd_dimensioning_status', 2);
        await page.waitForSelector('#station-measure-result > *');
        const card = await page.$$eval('#station-measure-result > *', (l) => l.map((n) => [n.className, n.textContent]));
        assert.deepEqual(card, [[c.cls, await c.text(h)]], c.name);
      });
    }
  });

  test('a measurement refused by the back end gate re-renders the gate and says so; other failures show their text', async () => {
    const answers = {
      cmd_dimensioning_status: [{ ok: stationStatus() }, { ok: stationStatus({}, { calibration_state: 'invalid' }) }],
      cmd_dimensioning_measure_live: [{ err: 'STATION_CALIBRATION_BLOCKED' }, { err: 'capture failed: <b>no frames</b>' }],
    };
    await withStation({ answers }, async (h, page) => {
      await nav(page, 'live');
      await page.click('#btn-station-measure');
      await page.waitForFunction(() => document.querySelector('.toast-error'));
      assert.deepEqual(await toastTexts(h), [[await h.t('station.live.blocked'), 'toast toast-error']]);
      assert.equal(await page.isDisabled('#btn-station-measure'), false);
      assert.equal(await h.text('#station-measure-result'), '');
      await page.evaluate(() => { document.getElementById('toast-wrap').textContent = ''; });
      await page.click('#btn-station-measure');
      await page.waitForFunction(() => document.querySelector('.toast-error'));
      assert.deepEqual(await toastTexts(h), [['capture failed: <b>no frames</b>', 'toast toast-error']]);
    });
  });
});

describe('calibration', () => {
  test('steps line, preset block, live calibration and a passing check with calibrated false', async () => {
    const answers = {
      cmd_dimensioning_calibrate_live: [
        { ok: { calibrated: true, max_err_after_mm: 1.2, err_after_by_side_mm: [1.2, 0.8, 0.3], known_mm: [250, 400, 300] } },
        // The errors as the back end computes them, with all their digits.
        { ok: { calibrated: false, check_only: true, drift_within_tolerance: true, max_err_after_mm: 0.843094036153559, err_after_by_side_mm: [0.843094036153559, 0.13274172850344712, 0.2, 1], known_mm: [400, 300] } },
        { ok: { calibrated: false, check_only: true, drift_within_tolerance: false, reject_reason: 'board_not_found' } },
        { ok: { calibrated: false, reject_reason: EVIL } },
      ],
    };
    await withStation({ answers }, async (h, page) => {
      await nav(page, 'calibrate');
      await waitCalls(h, 'cmd_dimensioning_status', 2);
      await settle(page);
      const steps = ['① ' + (await h.t('station.cal.stepPlace')), '② ' + (await h.t('station.cal.stepRun')), '③ ' + (await h.t('station.cal.stepResult'))].join('  →  ');
      assert.equal(await h.text('#station-cal-steps'), steps);
      assert.deepEqual(await page.$$eval('#station-cal-l, #station-cal-w, #station-cal-h', (l) => l.map((n) => n.value)), ['400', '300', '250']);
      const card = () => page.$$eval('#station-cal-result > *', (l) => l.map((n) => [n.className, n.textContent]));
      const run = async (btn, n) => {
        const before = (await callsOf(h, 'cmd_dimensioning_status')).length;
        await page.click(btn);
        await waitCalls(h, 'cmd_dimensioning_calibrate_live', n);
        await waitCalls(h, 'cmd_dimensioning_status', before + 1);
        await page.waitForFunction((b) => !document.querySelector(b).disabled, btn);
      };
      await page.fill('#station-cal-scene', ' flat_box ');
      await run('#btn-station-cal-live', 1);
      assert.deepEqual(await card(), [['station-result-card station-result-ok', [await h.t('station.cal.passed'), await h.t('station.cal.maxErr', { mm: 1.2 }), 'L 400mm ±1.2mm', 'W 300mm ±0.8mm', 'H 250mm ±0.3mm'].join(' · ')]]);
      await page.fill('#station-cal-scene', '');
      await page.fill('#station-cal-w', '');
      await run('#btn-station-cal-check', 2);
      assert.deepEqual(await card(), [['station-result-card station-result-ok', [await h.t('station.cal.passed'), await h.t('station.cal.maxErr', { mm: '0.84' }), 'L ±0.84mm', 'W ±0.13mm', 'H ±0.2mm', 'S4 ±1.0mm'].join(' · ')]]);
      await run('#btn-station-cal-check', 3);
      assert.deepEqual(await card(), [['station-result-card station-result-reject', (await h.t('station.cal.rejected')) + '：' + (await h.t('station.reject.board_not_found'))]]);
      await run('#btn-station-cal-live', 4);
      assert.deepEqual(await card(), [['station-result-card station-result-reject', (await h.t('station.cal.rejected')) + '：' + (await h.t('station.reject.unknown'))]]);
      assert.deepEqual((await callsOf(h, 'cmd_dimensioning_calibrate_live')).map((c) => c.args.params), [
        { capture_scene: 'flat_box', check_only: false, known_mm: [400, 300, 250] },
        { capture_scene: null, check_only: true, known_mm: [400, 0, 250] },
        { capture_scene: null, check_only: true, known_mm: [400, 0, 250] },
        { capture_scene: null, check_only: false, known_mm: [400, 0, 250] },
      ]);
    });
  });

  test('file calibration needs a path; a failure is a toast', async () => {
    const answers = { cmd_dimensioning_calibrate: [{ ok: { calibrated: true } }, { err: 'cloud file unreadable: /tmp/<x>.ply' }] };
    await withStation({ answers }, async (h, page) => {
      await nav(page, 'calibrate');
      await page.click('#station-panel-calibrate summary');
      await page.fill('#station-cal-cloud', '   ');
      await page.click('#btn-station-cal-file');
      await page.waitForFunction(() => document.querySelector('.toast-error'));
      assert.deepEqual(await toastTexts(h), [[await h.t('station.cal.cloudPh'), 'toast toast-error']]);
      assert.deepEqual(await callsOf(h, 'cmd_dimensioning_calibrate'), []);
      await page.evaluate(() => { document.getElementById('toast-wrap').textContent = ''; });
      await page.fill('#station-cal-cloud', ' /data/block.ply ');
      await page.click('#btn-station-cal-file');
      await waitCalls(h, 'cmd_dimensioning_calibrate', 1);
      await page.waitForSelector('#station-cal-result .station-result-ok');
      assert.deepEqual((await callsOf(h, 'cmd_dimensioning_calibrate'))[0].args, { params: { check_only: false, cloud_path: '/data/block.ply', known_mm: [400, 300, 250] } });
      await page.click('#btn-station-cal-file');
      await page.waitForFunction(() => document.querySelector('.toast-error'));
      assert.deepEqual(await toastTexts(h), [['cloud file unreadable: /tmp/<x>.ply', 'toast toast-error']]);
    });
  });

  test('two-camera alignment: incomplete input never reaches the back end', async () => {
    const paths = 'a1.ply, a2.ply ,a3.ply';
    const refused = [
      { marks: '0,0;1,0', a: paths, b: paths },
      { marks: '0,0;1,x;0,1', a: paths, b: paths },
      { marks: '0,0;1,;0,1', a: paths, b: paths },
      { marks: '0,0;1,0;0,1;', a: paths, b: paths },
      { marks: '0,0,5;1,0;0,1', a: paths, b: paths },
      { marks: '0,0;1,0;0,1', a: 'a1.ply,,a2.ply', b: paths },
      { marks: '0,0;1,0;0,1', a: paths, b: 'b1,b2,b3,b4' },
    ];
    const answers = { cmd_dimensioning_calibrate_dual: [{ ok: { alignment: { aligned: true, residual_mm: 2.4 } } }, { ok: { alignment: { aligned: false, residual_mm: 40 } } }] };
    await withStation({ answers }, async (h, page) => {
      await nav(page, 'calibrate');
      await page.click('#station-panel-calibrate summary');
      for (const c of refused) {
        await page.fill('#station-cal-dual-marks', c.marks);
        await page.fill('#station-cal-dual-clouds-a', c.a);
        await page.fill('#station-cal-dual-clouds-b', c.b);
        await page.click('#btn-station-cal-dual');
        await page.waitForFunction(() => document.querySelector('.toast-error'));
        assert.deepEqual(await toastTexts(h), [[await h.t('station.cal.dualIncomplete'), 'toast toast-error']], c.marks);
        await page.evaluate(() => { document.getElementById('toast-wrap').textContent = ''; });
      }
      assert.deepEqual(await callsOf(h, 'cmd_dimensioning_calibrate_dual'), []);
      await page.fill('#station-cal-dual-marks', ' 0.5, 0 ; 1.25,-0.5;0,1 ');
      await page.fill('#station-cal-dual-clouds-a', paths);
      await page.fill('#station-cal-dual-clouds-b', 'b1.ply,b2.ply,b3.ply,');
      await page.click('#btn-station-cal-dual');
      await page.waitForSelector('#station-cal-result .station-result-ok');
      assert.equal(await h.text('#station-cal-result'), await h.t('station.cal.dualPassed', { mm: 2.4 }));
      assert.deepEqual((await callsOf(h, 'cmd_dimensioning_calibrate_dual'))[0].args, { params: {
        clouds_a: ['a1.ply', 'a2.ply', 'a3.ply'], clouds_b: ['b1.ply', 'b2.ply', 'b3.ply'], known_mm: [400, 300, 250], marks: [[0.5, 0], [1.25, -0.5], [0, 1]],
      } });
      await page.click('#btn-station-cal-dual');
      await page.waitForSelector('#station-cal-result .station-result-reject');
      assert.equal(await h.text('#station-cal-result'), await h.t('station.cal.dualRejected'));
    });
  });

  test('calibration history lines', async () => {
    const status = stationStatus({ calibration_log_recent: [
      { at: '2026-12-05T09:30:12+08:00', route: 'dual', max_err_after_mm: 1.5 },
      null,
      { at: '2026-12-05T00:10:00+00:00', route: 'single', max_err_after_mm: 0.843094036153559 },
      { at: '2026-12-04T18:02:00Z', route: 'single', max_err_after_mm: null, reject_reason: 'board_not_found' },
      { at: '2026-12-03T07:00:00Z', reject_reason: EVIL },
      { at: '2026-12-02T07:00:00Z', route: EVIL },
    ] });
    await withStation({ answers: { cmd_dimensioning_status: { ok: status } } }, async (h, page) => {
      await nav(page, 'calibrate');
      const lines = await page.$$eval('#station-cal-history .station-recent-line', (l) => l.map((n) => [n.children[0].textContent, n.children[1].textContent]));
      const single = await h.t('station.cal.routeSingle');
      assert.deepEqual(lines, [
        ['2026-12-05 09:30 · ' + (await h.t('station.cal.routeDual')), await h.t('station.cal.maxErr', { mm: '1.5' })],
        ['2026-12-05 08:10 · ' + single, await h.t('station.cal.maxErr', { mm: '0.84' })],
        ['2026-12-05 02:02 · ' + single, await h.t('station.reject.board_not_found')],
        ['2026-12-03 15:00 · ' + single, await h.t('station.reject.unknown')],
        ['2026-12-02 15:00 · ' + single, ''],
      ]);
    });
  });

  test('an empty calibration history', async () => {
    await withStation({}, async (h, page) => {
      await nav(page, 'calibrate');
      assert.equal(await h.text('#station-cal-history'), await h.t('station.cal.noHistory'));
    });
  });
});

describe('records panel', () => {
  const row = (i, over = {}) => ({
    at: `2026-12-05T10:${String(i % 60).padStart(2, '0')}:00+08:00`, subject_code: 'CTN-' + i, subject_ref: null, subject_type: 'carton',
    length_mm: 300, width_mm: 200, height_mm: 100, dim_volume_cm3: 6000, true_volume_cm3: 5800, weight_g: 500, confidence: 0.93,
    state: 'measured', reject_reason: null, calibration_state: 'valid', simulated: false, dispatch: null, client_ref: 'c-' + i, dim_weight_g: null, ...over,
  });
  const pageOf = (n, matched = 41) => ({ ok: { rows: Array.from({ length: n }, (_, i) => row(i)), matched } });

  test('41 records as three pages; previous and next follow the page', async () => {
    const answers = { cmd_dimensioning_history_page: [pageOf(20), pageOf(20), pageOf(1), pageOf(20)] };
    await withStation({ answers }, async (h, page) => {
      await nav(page, 'records');
      await waitCalls(h, 'cmd_dimensioning_history_page', 1);
      await page.waitForFunction(() => document.querySelectorAll('#st-rec-table tbody tr').length === 20);
      const info = async (p) => h.t('station.records.pageInfo', { page: p, total: 3, n: 41 });
      assert.equal(await h.text('#st-rec-pageinfo'), await info(1));
      assert.equal(await page.isDisabled('#btn-st-rec-prev'), true);
      assert.equal(await page.isDisabled('#btn-st-rec-next'), false);
      assert.equal(await h.hidden('st-rec-empty'), true);
      await page.click('#btn-st-rec-next');
      await waitCalls(h, 'cmd_dimensioning_history_page', 2);
      await settle(page);
      assert.equal(await h.text('#st-rec-pageinfo'), await info(2));
      await page.click('#btn-st-rec-next');
      await waitCalls(h, 'cmd_dimensioning_history_page', 3);
      await page.waitForFunction(() => document.querySelectorAll('#st-rec-table tbody tr').length === 1);
      assert.equal(await h.text('#st-rec-pageinfo'), await info(3));
      assert.equal(await page.isDisabled('#btn-st-rec-next'), true);
      assert.equal(await page.isDisabled('#btn-st-rec-prev'), false);
      await page.click('#btn-st-rec-prev');
      await waitCalls(h, 'cmd_dimensioning_history_page', 4);
      assert.deepEqual((await callsOf(h, 'cmd_dimensioning_history_page')).map((c) => c.args.params.page), [1, 2, 3, 2]);
      assert.ok((await callsOf(h, 'cmd_dimensioning_history_page')).every((c) => c.args.params.page_size === 20));
    });
  });

  test('filters, apply, reset and an empty result', async () => {
    const answers = { cmd_dimensioning_history_page: { ok: { rows: [], matched: 0 } } };
    await withStation({ answers }, async (h, page) => {
      await nav(page, 'records');
      await waitCalls(h, 'cmd_dimensioning_history_page', 1);
      await settle(page);
      assert.equal(await h.hidden('st-rec-empty'), false);
      assert.equal(await h.text('#st-rec-pageinfo'), await h.t('station.records.pageInfo', { page: 1, total: 1, n: 0 }));
      assert.equal(await page.isDisabled('#btn-st-rec-prev'), true);
      assert.equal(await page.isDisabled('#btn-st-rec-next'), true);
      await page.fill('#st-rec-from', '2026-11-01');
      await page.selectOption('#st-rec-state', 'queued');
      await page.fill('#st-rec-keyword', '  CTN-1 ');
      await page.click('#btn-st-rec-apply');
      await waitCalls(h, 'cmd_dimensioning_history_page', 2);
      await page.fill('#st-rec-keyword', '   ');
      await page.click('#btn-st-rec-apply');
      await waitCalls(h, 'cmd_dimensioning_history_page', 3);
      await page.click('#btn-st-rec-reset');
      await waitCalls(h, 'cmd_dimensioning_history_page', 4);
      assert.deepEqual((await callsOf(h, 'cmd_dimensioning_history_page')).map((c) => c.args.params), [
        { page: 1, page_size: 20 },
        { from_date: '2026-11-01', keyword: 'CTN-1', page: 1, page_size: 20, state: 'queued' },
        { from_date: '2026-11-01', page: 1, page_size: 20, state: 'queued' },
        { page: 1, page_size: 20 },
      ]);
      assert.deepEqual(await page.$$eval('#st-rec-from, #st-rec-to, #st-rec-state, #st-rec-keyword', (l) => l.map((n) => n.value)), ['', '', '', '']);
    });
  });

  test('table cells, null rows skipped, the dispatch text and hostile values as text', async () => {
    const rows = [
      row(1, { dispatch: { csv: 'ok', serial: 'off', wedge: 'off' }, dim_weight_g: 700 }),
      null,
      row(2, { subject_code: null, subject_ref: EVIL, length_mm: null, dim_volume_cm3: null, true_volume_cm3: null, weight_g: null, confidence: null, state: 'rejected', reject_reason: 'too_few_points', dispatch: 'skipped_cloud_rejected' }),
      row(3, { subject_code: '', subject_ref: '', subject_type: null, state: 'cloud_rejected', dispatch: { csv: RTL, serial: 'error: serial write timed out', wedge: 'off' } }),
      row(4, { at: null, subject_code: LONG, state: 'rejected', reject_reason: EVIL, dispatch: { csv: 'off' } }),
    ];
    await withStation({ answers: { cmd_dimensioning_history_page: { ok: { rows, matched: 4 } } } }, async (h, page) => {
      await nav(page, 'records');
      await page.waitForFunction(() => document.querySelectorAll('#st-rec-table tbody tr').length === 4);
      const cells = await page.$$eval('#st-rec-table tbody tr', (l) => l.map((tr) => Array.from(tr.children).slice(0, 9).map((td) => td.textContent)));
      const csv = await h.t('station.dispatch.csv');
      const serial = await h.t('station.dispatch.serial');
      assert.deepEqual(cells, [
        ['2026-12-05 10:01:00', 'CTN-1', '300×200×100', '6000', '700', '500', '0.93', await h.t('station.home.state.measured'), csv + ': ok'],
        ['2026-12-05 10:02:00', EVIL, '—', '—', '—', '—', '—', await h.t('station.reject.too_few_points'), await h.t('station.records.skipped')],
        ['2026-12-05 10:03:00', '—', '300×200×100', '6000', '—', '500', '0.93', await h.t('station.home.state.cloud_rejected'), `${csv}: ${RTL} · ${serial}: error: serial write timed out`],
        ['—', LONG, '300×200×100', '6000', '—', '500', '0.93', await h.t('station.reject.unknown'), '—'],
      ]);
      assert.equal(await page.$$eval('#st-rec-table img', (l) => l.length), 0);
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth <= 0), true);
    });
  });

  test('detail drawer, re-send and export', async () => {
    const rows = [
      row(1, { subject_ref: 'REF-1', dim_weight_g: 700, state: 'queued', simulated: true, dispatch: { csv: 'ok', serial: 'off', wedge: 'ok' } }),
      row(2, { state: 'rejected', reject_reason: 'no_frames', length_mm: null, true_volume_cm3: null, client_ref: 'c-2' }),
    ];
    const answers = {
      cmd_dimensioning_history_page: { ok: { rows, matched: 2 } },
      cmd_dimensioning_redispatch: [{ ok: { results: { csv: 'ok', serial: 'off', wedge: 'error: xdotool exited exit status: 1' } } }, { err: 'record gone' }],
      cmd_dimensioning_export_csv: [{ ok: { rows: 2, path: '/home/op/<exports>/history.csv' } }, { err: 'disk full' }],
    };
    await withStation({ answers }, async (h, page) => {
      await nav(page, 'records');
      await page.waitForFunction(() => document.querySelectorAll('#st-rec-table tbody tr').length === 2);
      await page.click('#st-rec-table tbody tr:nth-child(1) td:nth-child(2)');
      await page.waitForSelector('#st-rec-detail:not(.hidden)');
      const detail = () => page.$$eval('#st-rec-detail dd', (l) => l.map((n) => n.textContent));
      const csv = await h.t('station.dispatch.csv');
      const wedge = await h.t('station.dispatch.wedge');
      assert.equal(await page.$eval('#st-rec-detail h4', (n) => n.textContent), await h.t('station.records.detailTitle'));
      assert.deepEqual(await detail(), [
        '2026-12-05 10:01:00', 'CTN-1 · REF-1', '300×200×100', '5800 / 6000', '700', '500', '0.93',
        await h.t('station.home.state.queued'), (await h.t('station.calState.valid')) + ' · ' + (await h.t('station.records.simulated')), `${csv}: ok · ${wedge}: ok`,
      ]);
      assert.equal(await h.text('.st-rec-evidence'), await h.t('station.records.evidenceQueue'));
      await page.click('#btn-st-rec-redispatch');
      await page.waitForFunction(() => document.querySelector('.st-rec-redispatch-note').textContent !== '');
      assert.equal(await h.text('.st-rec-redispatch-note'), ' ' + (await h.t('station.records.redispatchDone', { r: `${csv}: ok · ${wedge}: error: xdotool exited exit status: 1` })));
      assert.deepEqual((await callsOf(h, 'cmd_dimensioning_redispatch'))[0].args, { params: { at: rows[0].at, client_ref: 'c-1' } });
      await page.click('#btn-st-rec-redispatch');
      await page.waitForFunction(() => document.querySelector('.toast-error'));
      assert.deepEqual(await toastTexts(h), [['record gone', 'toast toast-error']]);
      assert.equal(await page.isDisabled('#btn-st-rec-redispatch'), false);

      // The details button of a rejected row: a reject line, no re-send.
      await page.click('#st-rec-table tbody tr:nth-child(2) td:last-child button');
      assert.deepEqual(await detail(), [
        '2026-12-05 10:02:00', 'CTN-2', '—', '6000', '—', '500', '0.93', await h.t('station.reject.no_frames'),
        await h.t('station.reject.no_frames'), await h.t('station.calState.valid'), '—',
      ]);
      assert.equal(await h.text('.st-rec-evidence'), await h.t('station.records.evidenceNone'));
      assert.equal(await page.$$eval('#btn-st-rec-redispatch', (l) => l.length), 0);
      assert.equal(await page.$$eval('#st-rec-detail img', (l) => l.length), 0);

      await page.selectOption('#st-rec-state', 'rejected');
      await page.evaluate(() => { document.getElementById('toast-wrap').textContent = ''; });
      await page.click('#btn-st-rec-export');
      await page.waitForFunction(() => document.getElementById('st-rec-export-note').textContent !== '');
      assert.equal(await h.text('#st-rec-export-note'), await h.t('station.records.exportDone', { n: 2, path: '/home/op/<exports>/history.csv' }));
      assert.deepEqual((await callsOf(h, 'cmd_dimensioning_export_csv'))[0].args, { params: { state: 'rejected' } });
      await page.click('#btn-st-rec-export');
      await page.waitForFunction(() => document.querySelector('.toast-error'));
      assert.deepEqual(await toastTexts(h), [['disk full', 'toast toast-error']]);
      assert.equal(await page.isDisabled('#btn-st-rec-export'), false);
    });
  });

  test('the detail drawer opened from the first of 20 rows comes into sight', async () => {
    await withStation({ height: 600, answers: { cmd_dimensioning_history_page: pageOf(20) } }, async (h, page) => {
      await nav(page, 'records');
      await page.waitForFunction(() => document.querySelectorAll('#st-rec-table tbody tr').length === 20);
      await page.click('#st-rec-table tbody tr:nth-child(1) td:nth-child(2)');
      await page.waitForSelector('#st-rec-detail:not(.hidden)');
      await page.waitForFunction(() => {
        const r = document.getElementById('st-rec-detail').getBoundingClientRect();
        return r.top >= 0 && r.bottom <= window.innerHeight + 1;
      }, null, { timeout: 3000 });
    });
  });

  test('a failed page load keeps the page it shows, so the next click asks the same page again', async () => {
    const answers = { cmd_dimensioning_history_page: [pageOf(20), { err: 'history unreadable' }, pageOf(20)] };
    await withStation({ answers }, async (h, page) => {
      await nav(page, 'records');
      await page.waitForFunction(() => document.querySelectorAll('#st-rec-table tbody tr').length === 20);
      const first = await h.text('#st-rec-pageinfo');
      await page.click('#btn-st-rec-next');
      await page.waitForFunction(() => document.querySelector('.toast-error'));
      assert.equal(await h.text('#st-rec-pageinfo'), first);
      assert.equal(await page.isDisabled('#btn-st-rec-prev'), true);
      await page.click('#btn-st-rec-next');
      await waitCalls(h, 'cmd_dimensioning_history_page', 3);
      await page.waitForFunction((f) => document.getElementById('st-rec-pageinfo').textContent !== f, first);
      assert.deepEqual((await callsOf(h, 'cmd_dimensioning_history_page')).map((c) => c.args.params.page), [1, 2, 2]);
      assert.equal(await h.text('#st-rec-pageinfo'), await h.t('station.records.pageInfo', { page: 2, total: 3, n: 41 }));
    });
  });

  test('a failing page load keeps the table; the newest page answer wins', async () => {
    const h = await openPage({ clock: true, answers: stationAnswers({ cmd_dimensioning_history_page: [
      pageOf(20),
      { ok: { rows: [row(77)], matched: 41 }, delay: 500 },
      { ok: { rows: [row(88)], matched: 41 } },
      { err: 'history unreadable' },
    ] }) });
    try {
      const { page } = h;
      await page.clock.runFor(50);
      await page.waitForSelector('#station-entry-card:not(.hidden)');
      await page.click('#btn-open-station');
      await waitCalls(h, 'cmd_dimensioning_status', 1);
      await nav(page, 'records');
      await page.waitForFunction(() => document.querySelectorAll('#st-rec-table tbody tr').length === 20);
      await page.click('#btn-st-rec-next');
      await waitCalls(h, 'cmd_dimensioning_history_page', 2);
      await page.click('#btn-st-rec-next');
      await waitCalls(h, 'cmd_dimensioning_history_page', 3);
      await page.waitForFunction(() => document.querySelectorAll('#st-rec-table tbody tr').length === 1);
      await page.clock.runFor(600);
      await settle(page);
      assert.deepEqual(await texts(page, '#st-rec-table tbody tr td:nth-child(2)'), ['CTN-88']);
      await page.click('#btn-st-rec-apply');
      await waitCalls(h, 'cmd_dimensioning_history_page', 4);
      await page.waitForFunction(() => document.querySelector('.toast-error'));
      assert.deepEqual(await texts(page, '#st-rec-table tbody tr td:nth-child(2)'), ['CTN-88']);
      assert.deepEqual((await h.toasts()).map((x) => x.text), ['history unreadable']);
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });
});

describe('output panel', () => {
  test('fields, column order and the cloud card', async () => {
    const cfg = dispatchCfg({ wedge_enabled: true, wedge_enter: undefined, serial_path: '/dev/ttyUSB0', csv_columns: ['weight_g', 'bogus', 'measured_at'], csv_dir: EVIL },
      { api_base: null, device_token_set: false, dead_letter_uploads: undefined, last_upload_success_at: null });
    await withStation({ answers: { cmd_dimensioning_dispatch_config: { ok: cfg } } }, async (h, page) => {
      await nav(page, 'output');
      await page.waitForFunction(() => document.querySelectorAll('#st-out-csv-columns input').length === 14);
      assert.equal(await page.isChecked('#st-out-wedge-enabled'), true);
      assert.equal(await page.isChecked('#st-out-wedge-enter'), true);
      assert.equal(await page.isChecked('#st-out-serial-enabled'), false);
      assert.equal(await page.inputValue('#st-out-serial-path'), '/dev/ttyUSB0');
      assert.equal(await page.inputValue('#st-out-csv-dir'), EVIL);
      assert.deepEqual(await page.$$eval('#st-out-csv-columns label', (l) => l.map((n) => [n.textContent, n.querySelector('input').checked])),
        [['weight_g', true], ['measured_at', true], ...CSV_COLUMNS.filter((c) => c !== 'weight_g' && c !== 'measured_at').map((c) => [c, false])]);
      const card = await page.$$eval('#st-out-api-body dt, #st-out-api-body dd', (l) => l.map((n) => n.textContent));
      assert.deepEqual(card, [
        await h.t('station.output.apiBase'), '—', '', await h.t('station.output.tokenUnset'),
        await h.t('station.output.queued'), '2', await h.t('station.output.dead'), '—',
        await h.t('station.output.evidence'), '1', await h.t('station.output.lastSuccess'), '—',
      ]);
    });
  });

  test('switches save at once and flip back when refused; serial needs a saved path', async () => {
    const saved = dispatchCfg({ serial_path: '/dev/ttyUSB1' });
    const answers = { cmd_dimensioning_set_dispatch: [{ err: 'config save failed: disk full' }, { ok: saved }, { ok: saved }, { ok: saved }] };
    await withStation({ answers }, async (h, page) => {
      await nav(page, 'output');
      await waitCalls(h, 'cmd_dimensioning_dispatch_config', 1);
      await settle(page);
      // The serial switch with no saved path: refused here, no call.
      await page.fill('#st-out-serial-path', '/dev/ttyUSB1');
      await page.click('#st-out-serial-enabled');
      await page.waitForFunction(() => !document.getElementById('st-out-serial-enabled').checked);
      assert.equal(await h.text('#st-out-serial-error'), await h.t('station.output.errSerialPath'));
      assert.deepEqual(await callsOf(h, 'cmd_dimensioning_set_dispatch'), []);
      // A failing save flips the wedge switch back, worded.
      await page.click('#st-out-wedge-enabled');
      await waitCalls(h, 'cmd_dimensioning_set_dispatch', 1);
      await page.waitForFunction(() => !document.getElementById('st-out-wedge-enabled').checked);
      assert.equal(await h.text('#st-out-wedge-error'), await h.t('station.output.errGeneric'));
      // Saving the path, then the same switch saves.
      await page.click('#btn-st-out-serial-save');
      await waitCalls(h, 'cmd_dimensioning_set_dispatch', 2);
      await page.waitForFunction(() => document.querySelector('.toast-success'));
      assert.deepEqual(await toastTexts(h), [[await h.t('station.output.saved'), 'toast toast-success']]);
      assert.equal(await h.hidden('st-out-serial-error'), true);
      await page.click('#st-out-serial-enabled');
      await waitCalls(h, 'cmd_dimensioning_set_dispatch', 3);
      await settle(page);
      assert.equal(await page.isChecked('#st-out-serial-enabled'), true);
      await page.click('#st-out-csv-enabled');
      await waitCalls(h, 'cmd_dimensioning_set_dispatch', 4);
      assert.deepEqual((await callsOf(h, 'cmd_dimensioning_set_dispatch')).map((c) => c.args.params), [
        { wedge_enabled: true },
        { serial_path: '/dev/ttyUSB1', serial_template: '{code},{l},{w},{h}' },
        { serial_enabled: true },
        { csv_enabled: false },
      ]);
    });
  });

  test('save buttons: patches, refusals in the page and worded back-end errors', async () => {
    const answers = { cmd_dimensioning_set_dispatch: [
      { err: 'dispatch_csv_unknown_column: nope' }, { err: 'dispatch_template_empty' }, { ok: dispatchCfg() }, { err: 'dispatch_serial_path_required' },
    ] };
    await withStation({ answers }, async (h, page) => {
      await nav(page, 'output');
      await page.waitForFunction(() => document.querySelectorAll('#st-out-csv-columns input').length === 14);
      // Nothing ticked: refused in the page.
      for (const box of await page.$$('#st-out-csv-columns input:checked')) await box.uncheck();
      await page.click('#btn-st-out-csv-save');
      assert.equal(await h.text('#st-out-csv-error'), await h.t('station.output.errCsvEmpty'));
      // A template of spaces: refused in the page.
      await page.fill('#st-out-wedge-template', '   ');
      await page.click('#btn-st-out-wedge-save');
      assert.equal(await h.text('#st-out-wedge-error'), await h.t('station.output.errTemplate'));
      assert.deepEqual(await callsOf(h, 'cmd_dimensioning_set_dispatch'), []);
      // Columns in the order shown; the back end's codes worded.
      await page.check('#st-out-csv-columns label:nth-child(3) input');
      await page.check('#st-out-csv-columns label:nth-child(1) input');
      await page.fill('#st-out-csv-dir', '  /srv/csv  ');
      await page.click('#btn-st-out-csv-save');
      await waitCalls(h, 'cmd_dimensioning_set_dispatch', 1);
      await page.waitForFunction(() => !document.getElementById('btn-st-out-csv-save').disabled);
      assert.equal(await h.text('#st-out-csv-error'), await h.t('station.output.errCsvUnknown'));
      await page.fill('#st-out-wedge-template', '{code}');
      await page.uncheck('#st-out-wedge-enter');
      await page.click('#btn-st-out-wedge-save');
      await waitCalls(h, 'cmd_dimensioning_set_dispatch', 2);
      await page.waitForFunction(() => !document.getElementById('btn-st-out-wedge-save').disabled);
      assert.equal(await h.text('#st-out-wedge-error'), await h.t('station.output.errTemplate'));
      await page.click('#btn-st-out-wedge-save');
      await waitCalls(h, 'cmd_dimensioning_set_dispatch', 3);
      await page.waitForFunction(() => document.querySelector('.toast-success'));
      assert.equal(await h.hidden('st-out-wedge-error'), true);
      await page.fill('#st-out-serial-path', '/dev/ttyS0');
      await page.click('#btn-st-out-serial-save');
      await waitCalls(h, 'cmd_dimensioning_set_dispatch', 4);
      await page.waitForFunction(() => !document.getElementById('btn-st-out-serial-save').disabled);
      assert.equal(await h.text('#st-out-serial-error'), await h.t('station.output.errSerialPath'));
      const params = (await callsOf(h, 'cmd_dimensioning_set_dispatch')).map((c) => c.args.params);
      assert.deepEqual(params[0], { csv_columns: ['weight_g', 'subject_code'], csv_dir: '/srv/csv' });
      assert.deepEqual(params[1], { wedge_enter: false, wedge_template: '{code}' });
      assert.equal(await page.$$eval('#station-panel-output img', (l) => l.length), 0);
    });
  });

  test('test buttons: the result in the success or the error style', async () => {
    const answers = { cmd_dimensioning_dispatch_test: [{ ok: { result: 'ok' } }, { ok: { result: 'error: serial_path not found: ' + EVIL } }, { err: 'no such channel' }] };
    await withStation({ answers }, async (h, page) => {
      await nav(page, 'output');
      await waitCalls(h, 'cmd_dimensioning_dispatch_config', 1);
      await page.click('#btn-st-out-wedge-test');
      await page.waitForFunction(() => !document.getElementById('st-out-wedge-result').classList.contains('hidden') && document.getElementById('st-out-wedge-result').textContent !== '');
      assert.equal(await h.text('#st-out-wedge-result'), await h.t('station.output.testResult', { r: 'ok' }));
      assert.ok((await page.getAttribute('#st-out-wedge-result', 'class')).includes('station-success'));
      await page.click('#btn-st-out-serial-test');
      await page.waitForFunction(() => document.getElementById('st-out-serial-result').textContent !== '');
      assert.equal(await h.text('#st-out-serial-result'), await h.t('station.output.testResult', { r: 'error: serial_path not found: ' + EVIL }));
      assert.ok((await page.getAttribute('#st-out-serial-result', 'class')).includes('station-error'));
      await page.click('#btn-st-out-csv-test');
      await page.waitForFunction(() => document.querySelector('.toast-error'));
      assert.deepEqual(await toastTexts(h), [['no such channel', 'toast toast-error']]);
      assert.deepEqual((await callsOf(h, 'cmd_dimensioning_dispatch_test')).map((c) => c.args.params.channel), ['wedge', 'serial', 'csv']);
    });
  });

  test('flush now: done, partial and failed, then the panel and the station reload', async () => {
    const answers = { cmd_dimensioning_flush_queue: [
      { ok: { sent: 3, remaining: 0, first_error: null } },
      { ok: { sent: 1, remaining: 2, first_error: 'network down' } },
      { ok: { sent: 0, remaining: 0, first_error: 'HTTP 500' } },
      { ok: {} },
      { err: 'queue locked' },
    ] };
    await withStation({ answers }, async (h, page) => {
      await nav(page, 'output');
      await waitCalls(h, 'cmd_dimensioning_dispatch_config', 1);
      const expected = [
        ['station.output.flushDone', null, 'station-success'],
        ['station.output.flushPartial', { n: 2 }, 'station-error'],
        ['station.output.flushFailed', null, 'station-error'],
        ['station.output.flushFailed', null, 'station-error'],
        ['station.output.flushFailed', null, 'station-error'],
      ];
      for (const [i, [key, vars, cls]] of expected.entries()) {
        const status = (await callsOf(h, 'cmd_dimensioning_status')).length;
        await page.click('#btn-st-out-api-flush');
        await waitCalls(h, 'cmd_dimensioning_dispatch_config', i + 2);
        await waitCalls(h, 'cmd_dimensioning_status', status + 1);
        assert.equal(await h.text('#st-out-api-flush-note'), await h.t(key, vars), `flush ${i}`);
        assert.ok((await page.getAttribute('#st-out-api-flush-note', 'class')).includes(cls));
        assert.equal(await page.isDisabled('#btn-st-out-api-flush'), false);
      }
    });
  });
});

describe('settings panel', () => {
  test('profile, device summary, storage, retention default and the reset form by label', async () => {
    const answers = { cmd_station_settings: [
      { ok: settingsRecord({ station_label: EVIL, organization_name: LONG, ...storageOf({ 'dimensioning-captures/': 512, 'morvanta-csv/': 5 * 1024 * 1024 }) }) },
      { ok: settingsRecord({ station_label: '   ', organization_name: null, station_code: null, scene_type: null, retention_days: undefined, camera_mode: RTL + 'quad',
        capture_serial_set: false, calibration_state: 'due', sidecar_found: true, scales_count: null, printers_count: undefined, storage: [], storage_total: undefined }) },
    ] };
    await withStation({ answers }, async (h, page) => {
      await nav(page, 'settings');
      await page.waitForFunction(() => document.getElementById('st-set-org').textContent !== '');
      assert.equal(await h.text('#st-set-name-label'), EVIL);
      assert.equal(await h.text('#st-set-org'), LONG);
      assert.equal(await h.text('#st-set-code'), 'DIM-01');
      assert.equal(await page.inputValue('#st-set-scene'), 'dock');
      assert.equal(await page.inputValue('#st-set-retention'), '180');
      assert.deepEqual(await page.$$eval('#st-set-scene option', (l) => l.map((n) => [n.value, n.textContent])), [
        ['', await h.t('station.settings.sceneUnset')],
        ['packing_station', await h.t('station.settings.scene.packing_station')],
        ['dock', await h.t('station.settings.scene.dock')],
        ['wrapping', await h.t('station.settings.scene.wrapping')],
      ]);
      assert.deepEqual(await page.$$eval('#st-set-retention option', (l) => l.map((n) => [n.value, n.textContent])),
        await Promise.all([30, 90, 180, 365].map(async (n) => [String(n), await h.t('station.settings.retentionDays', { n })])));
      // Codes are worded; the serial row's label says what it is about, its value whether it is set.
      assert.deepEqual(await texts(page, '#st-set-device dt, #st-set-device dd'), [
        await h.t('station.settings.cameraMode'), await h.t('station.settings.cameraMode.single'), await h.t('station.settings.serial'), await h.t('station.settings.serialSet'),
        await h.t('station.settings.calibration'), await h.t('station.calState.valid'), await h.t('station.settings.scales'), '1',
        await h.t('station.settings.printers'), '0', await h.t('station.settings.sidecar'), await h.t('station.settings.sidecarMissing'),
      ]);
      assert.deepEqual(await texts(page, '#st-set-storage dt, #st-set-storage dd'), ['dimensioning-captures/', '512 B', 'morvanta-csv/', '5.0 MB', await h.t('station.settings.storageTotal'), '5.0 MB']);
      assert.equal(await h.hidden('st-set-unbind-queued'), true);
      assert.equal(await h.hidden('st-set-reset-label'), false);
      assert.equal(await h.hidden('st-set-reset-check-wrap'), true);
      assert.equal(await page.inputValue('#st-set-lang'), await page.evaluate(() => hubLang));

      // Opening the reset area reloads the settings: a blank label swaps the form.
      await page.click('#btn-st-set-reset');
      await waitCalls(h, 'cmd_station_settings', 2);
      await page.waitForFunction(() => document.getElementById('st-set-org').textContent === '—');
      assert.equal(await h.hidden('btn-st-set-reset'), true);
      assert.equal(await h.hidden('st-set-reset-confirm'), false);
      assert.equal(await h.text('#st-set-name-label'), '   ');
      assert.equal(await h.text('#st-set-code'), await h.t('station.settings.codeUnset'));
      assert.equal(await page.inputValue('#st-set-scene'), '');
      assert.equal(await page.inputValue('#st-set-retention'), '90');
      assert.deepEqual(await texts(page, '#st-set-device dd'), [RTL + 'quad', await h.t('station.settings.serialUnset'), await h.t('station.calState.due'), '—', '—', await h.t('station.settings.sidecarOk')]);
      assert.deepEqual(await texts(page, '#st-set-storage dt, #st-set-storage dd'), [await h.t('station.settings.storageTotal'), '0 B']);
      assert.equal(await h.hidden('st-set-reset-label'), true);
      assert.equal(await h.hidden('st-set-reset-check-wrap'), false);
      await page.click('#btn-st-set-reset-cancel');
      assert.equal(await h.hidden('btn-st-set-reset'), false);
      assert.equal(await h.hidden('st-set-reset-confirm'), true);
    });
  });

  test('scene and retention saves, worded failures, export-all as two calls', async () => {
    const answers = {
      cmd_station_set_scene_type: [{ ok: { scene_type: null } }, { err: 'scene_type_invalid: <x>' }],
      cmd_station_set_retention: [{ ok: { removed_calibration: 2, removed_history: 5, retention_days: 30 } }, { ok: { retention_days: 365 } }, { err: 'retention_days_invalid' }],
      cmd_dimensioning_export_csv: [{ ok: { path: '/home/op/history.csv', rows: 9 } }, { ok: { path: '/home/op/calibration.csv', rows: 1 } }, { err: 'disk full' }],
    };
    await withStation({ answers }, async (h, page) => {
      await nav(page, 'settings');
      await waitCalls(h, 'cmd_station_settings', 1);
      await page.selectOption('#st-set-scene', '');
      await page.click('#btn-st-set-scene-save');
      await page.waitForFunction(() => document.getElementById('st-set-scene-note').textContent !== '');
      assert.equal(await h.text('#st-set-scene-note'), await h.t('station.settings.sceneSaved'));
      await page.selectOption('#st-set-scene', 'wrapping');
      await page.click('#btn-st-set-scene-save');
      await page.waitForFunction(() => document.querySelector('.toast-error'));
      assert.deepEqual(await toastTexts(h), [[await h.t('station.settings.saveFailed'), 'toast toast-error']]);
      assert.deepEqual((await callsOf(h, 'cmd_station_set_scene_type')).map((c) => c.args), [{ params: { scene_type: null } }, { params: { scene_type: 'wrapping' } }]);
      await page.evaluate(() => { document.getElementById('toast-wrap').textContent = ''; });

      await page.selectOption('#st-set-retention', '30');
      await page.click('#btn-st-set-retention-save');
      await waitCalls(h, 'cmd_station_settings', 2);
      assert.equal(await h.text('#st-set-retention-note'), await h.t('station.settings.retentionSaved', { n: 7 }));
      await page.selectOption('#st-set-retention', '365');
      await page.click('#btn-st-set-retention-save');
      await waitCalls(h, 'cmd_station_settings', 3);
      assert.equal(await h.text('#st-set-retention-note'), await h.t('station.settings.retentionSaved', { n: 0 }));
      await page.click('#btn-st-set-retention-save');
      await page.waitForFunction(() => document.querySelector('.toast-error'));
      assert.deepEqual(await toastTexts(h), [[await h.t('station.settings.saveFailed'), 'toast toast-error']]);
      assert.deepEqual((await callsOf(h, 'cmd_station_set_retention')).map((c) => c.args.params), [{ days: 30 }, { days: 365 }, { days: 180 }]);
      await page.evaluate(() => { document.getElementById('toast-wrap').textContent = ''; });

      await page.click('#btn-st-set-export-all');
      await waitCalls(h, 'cmd_dimensioning_export_csv', 2);
      await page.waitForFunction(() => document.getElementById('st-set-export-note').textContent !== '');
      assert.equal(await h.text('#st-set-export-note'), await h.t('station.settings.exportDone', { path: '/home/op/history.csv' }));
      assert.deepEqual((await callsOf(h, 'cmd_dimensioning_export_csv')).map((c) => c.args), [{ params: {} }, { params: { kind: 'calibration' } }]);
      await page.click('#btn-st-set-export-all');
      await page.waitForFunction(() => document.querySelector('.toast-error'));
      assert.deepEqual(await toastTexts(h), [['disk full', 'toast toast-error']]);
      assert.equal(await page.isDisabled('#btn-st-set-export-all'), false);

      await page.click('#btn-st-set-goto-devices');
      assert.equal(await h.hidden('view-status'), false);
      assert.equal(await h.hidden('view-station'), true);
    });
  });

  test('the language chosen here changes the header select and the station texts', async () => {
    await withStation({}, async (h, page) => {
      await nav(page, 'settings');
      await waitCalls(h, 'cmd_station_settings', 1);
      const status = (await callsOf(h, 'cmd_dimensioning_status')).length;
      await page.selectOption('#st-set-lang', 'ja');
      await waitCalls(h, 'cmd_station_settings', 2);
      await waitCalls(h, 'cmd_dimensioning_status', status + 1);
      assert.equal(await page.inputValue('#lang-select'), 'ja');
      assert.equal(await page.evaluate(() => hubLang), 'ja');
      assert.equal(await page.$eval('[data-station-panel="home"]', (n) => n.textContent), await page.evaluate(() => t('station.nav.home')));
      // The status texts follow, and the operator stays where they chose.
      await waitCalls(h, 'cmd_get_setup_done', 2);
      await settle(page);
      assert.equal(await h.hidden('view-station'), false);
      assert.equal(await h.hidden('view-status'), true);
      await page.click('#btn-station-back');
      await page.selectOption('#lang-select', 'en');
      assert.equal(await page.inputValue('#st-set-lang'), 'en');
    });
  });

  test('unbind in two steps with the queued warning', async () => {
    const answers = {
      cmd_station_settings: { ok: settingsRecord({ queued_uploads: 3 }) },
      cmd_station_unbind: [{ err: 'config save failed' }, { ok: { cloud_revoked: false, pending_revoke: true, unbound: true } }],
    };
    await withStation({ answers }, async (h, page) => {
      await nav(page, 'settings');
      await page.waitForSelector('#st-set-unbind-queued:not(.hidden)');
      assert.equal(await h.text('#st-set-unbind-queued'), await h.t('station.settings.unbindQueued', { n: 3 }));
      assert.equal(await h.hidden('st-set-unbind-confirm'), true);
      await page.click('#btn-st-set-unbind');
      await waitCalls(h, 'cmd_station_settings', 2);
      assert.equal(await h.hidden('btn-st-set-unbind'), true);
      await page.click('#btn-st-set-unbind-cancel');
      assert.equal(await h.hidden('btn-st-set-unbind'), false);
      assert.equal(await h.hidden('st-set-unbind-confirm'), true);
      assert.deepEqual(await callsOf(h, 'cmd_station_unbind'), []);
      await page.click('#btn-st-set-unbind');
      await page.click('#btn-st-set-unbind-do');
      await page.waitForFunction(() => document.querySelector('.toast-error'));
      assert.deepEqual(await toastTexts(h), [['config save failed', 'toast toast-error']]);
      assert.equal(await h.hidden('st-set-unbind-confirm'), false);
      assert.equal(await page.isDisabled('#btn-st-set-unbind-do'), false);
      const status = (await callsOf(h, 'cmd_dimensioning_status')).length;
      await page.click('#btn-st-set-unbind-do');
      await waitCalls(h, 'cmd_dimensioning_status', status + 1);
      assert.equal(await h.text('#st-set-unbind-note'), await h.t('station.settings.unbindDonePending'));
      assert.equal(await h.hidden('st-set-unbind-confirm'), true);
      assert.equal(await h.hidden('btn-st-set-unbind'), true);
      assert.deepEqual((await callsOf(h, 'cmd_station_unbind')).map((c) => c.args), [{}, {}]);
    });
  });

  test('factory reset: name or tick rules in the page, the back end refusals worded', async () => {
    const answers = {
      cmd_station_settings: { ok: settingsRecord() },
      cmd_station_factory_reset: [
        { err: 'factory_reset_label_mismatch' },
        { err: 'factory_reset_not_confirmed' },
        { err: '恢复出厂保存失败：disk full' },
        { ok: { cloud_revoked: true, pending_cloud_revoke: false, removed_files: [], reset: true } },
      ],
    };
    await withStation({ answers }, async (h, page) => {
      await nav(page, 'settings');
      await waitCalls(h, 'cmd_station_settings', 1);
      await page.click('#btn-st-set-reset');
      await waitCalls(h, 'cmd_station_settings', 2);
      await settle(page);
      const err = () => h.text('#st-set-reset-error');
      // With a label: a blank name is stopped here.
      await page.fill('#st-set-reset-label', '   ');
      await page.click('#btn-st-set-reset-do');
      assert.equal(await err(), await h.t('station.settings.notConfirmed'));
      assert.deepEqual(await callsOf(h, 'cmd_station_factory_reset'), []);
      const attempt = async (n) => {
        await page.click('#btn-st-set-reset-do');
        await waitCalls(h, 'cmd_station_factory_reset', n);
        await page.waitForFunction(() => !document.getElementById('btn-st-set-reset-do').disabled);
        await settle(page);
      };
      await page.fill('#st-set-reset-label', 'dock scanner 1');
      await attempt(1);
      assert.equal(await err(), await h.t('station.settings.mismatch'));
      await attempt(2);
      assert.equal(await err(), await h.t('station.settings.notConfirmed'));
      await attempt(3);
      assert.equal(await h.hidden('st-set-reset-error'), true);
      assert.deepEqual(await toastTexts(h), [[await h.t('station.settings.saveFailed'), 'toast toast-error']]);
      await page.evaluate(() => { document.getElementById('toast-wrap').textContent = ''; });
      await page.fill('#st-set-reset-label', 'Dock scanner 1');
      const status = (await callsOf(h, 'cmd_dimensioning_status')).length;
      await attempt(4);
      await waitCalls(h, 'cmd_dimensioning_status', status + 1);
      assert.equal(await h.text('#st-set-reset-note'), await h.t('station.settings.resetDone'));
      assert.equal(await h.hidden('st-set-reset-confirm'), true);
      assert.deepEqual(await toastTexts(h), [[await h.t('station.settings.resetDone'), 'toast toast-success']]);
      assert.deepEqual((await callsOf(h, 'cmd_station_factory_reset')).map((c) => c.args.params), Array(4).fill(0).map((_, i) => ({
        confirm_checked: false, confirm_label: i < 3 ? 'dock scanner 1' : 'Dock scanner 1',
      })));

    });
  });

  test('factory reset without a station label: the tick box must be ticked', async () => {
    const answers = {
      cmd_station_settings: { ok: settingsRecord({ station_label: null }) },
      cmd_station_factory_reset: { ok: { cloud_revoked: false, pending_cloud_revoke: true, removed_files: ['dimensioning-history.jsonl'], reset: true } },
    };
    await withStation({ answers }, async (h, page) => {
      await nav(page, 'settings');
      await page.click('#btn-st-set-reset');
      await waitCalls(h, 'cmd_station_settings', 2);
      await page.waitForSelector('#st-set-reset-check-wrap:not(.hidden)');
      assert.equal(await h.hidden('st-set-reset-label'), true);
      await page.click('#btn-st-set-reset-do');
      assert.equal(await h.text('#st-set-reset-error'), await h.t('station.settings.notConfirmed'));
      assert.deepEqual(await callsOf(h, 'cmd_station_factory_reset'), []);
      await page.check('#st-set-reset-check');
      await page.click('#btn-st-set-reset-do');
      await waitCalls(h, 'cmd_station_factory_reset', 1);
      await page.waitForFunction(() => document.querySelector('.toast'));
      assert.deepEqual((await callsOf(h, 'cmd_station_factory_reset'))[0].args.params, { confirm_checked: true, confirm_label: '' });
      assert.deepEqual(await toastTexts(h), [[await h.t('station.settings.unbindDonePending'), 'toast toast-info']]);
      assert.equal(await h.text('#st-set-reset-note'), await h.t('station.settings.resetDone'));
    });
  });

  test('the newest settings answer wins', async () => {
    const h = await openPage({ clock: true, answers: stationAnswers({ cmd_station_settings: [
      { ok: settingsRecord({ organization_name: 'first' }) },
      { ok: settingsRecord({ organization_name: 'older' }), delay: 500 },
      { ok: settingsRecord({ organization_name: 'newer' }) },
    ] }) });
    try {
      const { page } = h;
      await page.clock.runFor(50);
      await page.waitForSelector('#station-entry-card:not(.hidden)');
      await page.click('#btn-open-station');
      await nav(page, 'settings');
      await page.waitForFunction(() => document.getElementById('st-set-org').textContent === 'first');
      await page.click('#btn-st-set-unbind');
      await waitCalls(h, 'cmd_station_settings', 2);
      await page.click('#btn-st-set-unbind-cancel');
      await page.click('#btn-st-set-reset');
      await waitCalls(h, 'cmd_station_settings', 3);
      await page.waitForFunction(() => document.getElementById('st-set-org').textContent === 'newer');
      await page.clock.runFor(600);
      await settle(page);
      assert.equal(await h.text('#st-set-org'), 'newer');
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });
});
