// Screenshots of each card and of the yield screen, wide and narrow, light
// and once dark, into build/ui-shots/ for a person to look at. The checks
// here are only that the layout holds: nothing wider than the window.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { closeBrowser, defaultAnswers, openPage, repoRoot } from './harness.mjs';
import { CSV_COLUMNS, storageOf } from './station-fixtures.mjs';

after(closeBrowser);

const outDir = path.join(process.env.PLENWARTH_BUILD_DIR || path.join(repoRoot, 'build'), 'ui-shots');

const busy = {
  ...defaultAnswers(),
  cmd_get_startup_mode: { ok: { mode: 'normal', class: 'uncertain', peer_version: null, probe_attempts: 3, probe_summary: 'uncertain/response_timeout/1500ms', port_takeover: true } },
  cmd_get_ws_status: { ok: { state: 'port_in_use_other', port_owner: { kind: 'own_legacy', pid: 4242, name: 'plenwarth' } } },
  cmd_get_identity_view: { ok: { state: 'connected', label: '打包台 3（hub-a1b2c3d4）', platform: 'Linux', version: '0.1.18', shortIdIsLocal: true, displayName: '打包台 3', renameKey: 'k', dimensioningLine: { station_code: 'DIM-01', enabled: true } } },
  cmd_get_bindings_view: { ok: { legacyOnly: false, bindings: [
    { brand: 'trevolan', brandShortName: 'Plenwarth', brandAccent: '#0f766e', brandLetter: 'P', brandIcon: null, orgName: 'North Warehouse Ltd', warehouseName: 'Dock A', openUrl: 'https://north.example/app', state: 'online', lastSeenMs: null, unbindKey: 'a' },
    { brand: 'velmora', brandShortName: 'Velmora', brandAccent: '#C94335', brandLetter: 'V', brandIcon: null, orgName: 'Südhafen Logistik GmbH & Co. KG — Zentrallager', warehouseName: 'Halle 12', openUrl: null, state: 'offline', lastSeenMs: Date.now() - 2 * 3600000, unbindKey: 'b' },
    { brand: 'trevolan', brandShortName: 'Plenwarth', brandAccent: '#0f766e', brandLetter: 'P', brandIcon: null, orgName: '东区仓', warehouseName: '', openUrl: 'https://east.example', state: 'cloud_missing', cloudMissingNote: true, unbindKey: 'c' },
  ] } },
};

const devices = {
  ...busy,
  cmd_list_configured_printers: { ok: [
    { device_id: 'usb:1', name: 'Zebra ZD421 dispatch labels', model: 'ZD421', connection: 'usb', address: '1-2', kind: 'label', is_default: true, is_default_document: false, paper: { w_in: 4, h_in: 6 } },
    { device_id: 'cups:Office', name: 'Office Laser', model: '', connection: 'cups', address: 'Office', kind: 'document', is_default: false, is_default_document: false },
  ] },
  cmd_discover_printers: { ok: [
    { device_id: 'usb:1', name: 'Zebra ZD421 dispatch labels', connection: 'usb', address: '1-2', state: 'idle', kind: 'label' },
    { device_id: 'net:192.168.7.20:9100', name: 'Thermal 9100', connection: 'network', address: '192.168.7.20:9100', state: 'idle', kind: null },
  ] },
  cmd_list_configured_scales: { ok: [
    { device_id: 'hid:0a5f:0001', name: 'Desk scale', family: 'hid', protocol: 'hid', port: '', baud: 9600, data_bits: 8, parity: 'none', stop_bits: 1, is_default: true, unit_hint: null },
    { device_id: 'scale-ser:/dev/ttyUSB0', name: 'Pallet scale', family: 'serial', protocol: 'toledo_continuous', port: '/dev/ttyUSB0', baud: 9600, data_bits: 7, parity: 'even', stop_bits: 1, is_default: false, unit_hint: 'kg' },
  ] },
  cmd_discover_scales: { ok: [
    { device_id: 'hid:0a5f:0001', name: 'Desk scale', connection: 'usb', address: '/dev/hidraw1', state: 'idle', family: 'hid' },
    { device_id: 'scale-ser:/dev/ttyUSB1', name: 'ttyUSB1', connection: 'serial', address: '/dev/ttyUSB1', state: 'idle', family: 'serial' },
  ] },
  cmd_get_log_tail: { ok: ['2026-12-01 09:00:00.120 [info] station started', '2026-12-01 09:00:01.004 [warning] paper low on Zebra ZD421 dispatch labels', '2026-12-01 09:00:02.310 [error] printer gone: Office Laser', '2026-12-01 09:00:04.000 [info] name=<b>Tom &amp; Jerry</b>'] },
  cmd_get_log_path: { ok: '/root/.local/share/plenwarth/logs/plenwarth.log' },
};

// The update card with every banner up: a newer version with long notes, a
// download in progress, a version awaiting its health check, a remote upgrade
// and the notice of an automatic update.
const updating = {
  ...busy,
  cmd_get_rollback_info: { ok: { available: true, version: '0.1.17', reason: null } },
  cmd_get_boot_notice: { ok: '0.1.19' },
  cmd_get_update_status: { ok: {
    ...defaultAnswers().cmd_get_update_status.ok,
    availableUpdate: { available: true, currentVersion: '0.1.18', version: '0.1.20', notes: 'Faster label printing.\nScale readings settle sooner.\nA clearer update card for operators on busy packing desks.', publishedAt: null },
    pendingInstall: null,
    rollback: { available: true, version: '0.1.17', reason: null },
    pendingHealth: { version: '0.1.18', fromVersion: '0.1.17', bootAttempts: 2, configOk: true, wsOk: false, cloudOk: false },
    autoUpdatedTo: '0.1.18', autoUpdatedNotes: 'Installed while the desk was idle.', autoUpdatedOrigin: null,
    remoteUpgrade: { command_id: 'c-1', kind: 'upgrade', target_version: '0.1.20', origin: 'tenant', stage: 'downloading', detail: 'macos_manual_install_required' },
    lastInstallFailure: { version: '0.1.19', code: 'download_failed', error: 'package digest mismatch', at: '2026-12-01T07:00:00+00:00' },
  } },
};

const views = [
  { name: 'update', answers: updating, open: 'body-update' },
  { name: 'release-notes', answers: updating, act: async (page) => {
    await page.click('[data-target="body-update"]');
    await page.click('#btn-release-notes');
  } },
  { name: 'printers', answers: devices, open: 'body-printers' },
  { name: 'scales', answers: devices, open: 'body-scales' },
  { name: 'edge', answers: devices, open: 'body-edge' },
  { name: 'wizard', answers: { ...devices, cmd_get_setup_done: { ok: false } }, act: async (page) => { await page.waitForSelector('#wiz-discover-list .wiz-row'); } },
  { name: 'serial-form', answers: devices, act: async (page) => {
    await page.click('#block-scales .dev-add');
    await page.click('#add-scales-list .scale-row .sc-head .btn');
  } },
  { name: 'log', answers: devices, act: async (page) => { await page.click('#btn-open-log'); await page.fill('#log-search', 'amp'); } },

  { name: 'status', answers: busy, open: 'body-connected' },
  { name: 'rename', answers: busy, act: async (page) => page.click('#btn-rename-hub') },
  { name: 'confirm', answers: busy, act: async (page) => { await page.click('[data-target="body-connected"]'); await page.click('.btn-unbind'); } },
  { name: 'yield-legacy', answers: { cmd_get_startup_mode: { ok: { mode: 'yielded', class: 'legacy', peer_version: '0.0.9', probe_attempts: 1, probe_summary: 'legacy/ok/14ms' } } } },
  { name: 'yield-family', answers: { cmd_get_startup_mode: { ok: { mode: 'yielded', class: 'family', peer_version: '0.2.0', probe_attempts: 1, probe_summary: 'family/ok/9ms' } } } },
];

// Takes the picture, then checks what a person would see as broken: a
// dictionary key shown instead of its text, a page wider than the window, a
// script error.
async function shootAndCheck(h, file, name, width) {
  const { page } = h;
  await page.screenshot({ path: file, fullPage: true });
  // Nothing in a station panel reaches past the panel's right edge, and no
  // control is cut by a box that scrolls (a table's details button).
  const leaving = await page.evaluate(() => {
    const out = [];
    const what = (n) => n.tagName.toLowerCase() + (n.id ? '#' + n.id : '') + ' "' + (n.textContent || n.value || '').trim().slice(0, 30) + '"';
    for (const panel of document.querySelectorAll('.station-panel:not(.hidden)')) {
      const edge = panel.getBoundingClientRect().right + 0.5;
      for (const n of panel.querySelectorAll('*')) {
        if (!n.getClientRects().length) continue;
        const r = n.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) continue;
        let clip = null;
        for (let a = n.parentElement; a && a !== panel; a = a.parentElement) {
          if (getComputedStyle(a).overflowX !== 'visible') { clip = a; break; }
        }
        if (!clip) {
          if (r.right > edge) out.push(what(n) + ' ends ' + Math.round(r.right - edge) + 'px past its panel');
        } else if (n.matches('button, input, select, textarea, a')) {
          const box = clip.getBoundingClientRect();
          if (r.right > box.right + 0.5 || r.left < box.left - 0.5) out.push(what(n) + ' is cut by its scrolling box');
        }
      }
    }
    return out;
  });
  assert.deepEqual(leaving, [], `${name} at ${width}px: panel content leaves its panel`);
  // A text field anywhere shows its whole value, or else its placeholder,
  // unless it already has the whole width of its line.
  const cut = await page.evaluate(() => Array.from(document.querySelectorAll('input:not([type]), input[type="text"], input[type="password"]'))
    .filter((n) => n.getClientRects().length && n.getBoundingClientRect().width > 0)
    .map((n) => {
      const cs = getComputedStyle(n);
      const line = n.parentElement;
      const ls = getComputedStyle(line);
      const lineRoom = line.clientWidth - parseFloat(ls.paddingLeft) - parseFloat(ls.paddingRight);
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = cs.font;
      const shown = n.value || n.placeholder || '';
      const room = n.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      return ctx.measureText(shown).width > room + 1 && n.getBoundingClientRect().width < lineRoom - 2
        ? 'input' + (n.id ? '#' + n.id : '') + ' cuts "' + shown.slice(0, 40) + '"' : null;
    })
    .filter(Boolean));
  assert.deepEqual(cut, [], `${name} at ${width}px: text fields cut what they show`);
  // No shown text is a dictionary key that the dictionary lacks.
  const rawKeys = await page.evaluate(() => Array.from(document.querySelectorAll('body *'))
    .filter((n) => n.offsetParent !== null || n.getClientRects().length > 0)
    .flatMap((n) => [n.childElementCount === 0 ? n.textContent : '', n.title || '', n.placeholder || ''])
    .filter((text) => /^[a-z]+(\.[A-Za-z0-9_]+)+$/.test(text.trim())));
  assert.deepEqual(rawKeys, [], `${name}: untranslated keys shown`);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `${name} at ${width}px is ${overflow}px too wide`);
  assert.deepEqual(h.errors, []);
  const prefix = await h.t('sys.errorPrefix');
  assert.deepEqual((await h.toasts()).filter((x) => x.text.startsWith(prefix)), [], `${name}: script errors reported`);
}

test('screenshots at 1100 and 600 px, and dark once', async () => {
  fs.mkdirSync(outDir, { recursive: true });
  const runs = [];
  for (const v of views) for (const width of [1100, 600]) runs.push({ ...v, width, scheme: 'light' });
  // Japanese and French texts are the longest and the widest.
  for (const lang of ['ja', 'fr']) {
    for (const name of ['wizard', 'serial-form', 'log', 'rename']) {
      for (const width of [1100, 600]) runs.push({ ...views.find((v) => v.name === name), width, scheme: 'light', lang });
    }
  }
  runs.push({ ...views.find((v) => v.name === 'status'), width: 1100, scheme: 'dark' });
  runs.push({ ...views.find((v) => v.name === 'yield-legacy'), width: 600, scheme: 'dark' });
  runs.push({ ...views.find((v) => v.name === 'printers'), width: 600, scheme: 'dark' });
  runs.push({ ...views.find((v) => v.name === 'update'), width: 1100, scheme: 'dark' });
  runs.push({ ...views.find((v) => v.name === 'update'), width: 600, scheme: 'dark' });
  for (const r of runs) {
    const h = await openPage({ width: r.width, height: 1000, colorScheme: r.scheme, answers: r.answers, storage: r.lang ? { 'trevolan-hub-lang': r.lang } : undefined });
    try {
      const { page } = h;
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'cmd_get_bindings_view'));
      await page.waitForFunction(() => document.getElementById('connected-list').childElementCount > 0
        || !document.getElementById('view-yield').classList.contains('hidden'));
      if (r.open) await page.click(`[data-target="${r.open}"]`);
      if (r.act) await r.act(page);
      await page.waitForTimeout(150);
      const name = r.lang ? `${r.name}-${r.lang}` : r.name;
      const file = path.join(outDir, `${name}-${r.width}-${r.scheme}.png`);
      await shootAndCheck(h, file, name, r.width);
    } finally {
      await h.close();
    }
  }
});

// The station view with every panel filled: a station that needs attention,
// with queued and dead-lettered uploads, a long history and all channels on.
const stationRow = (i, over = {}) => ({
  at: `2026-12-05T${String(i % 10).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}:31+00:00`, subject_code: 'CTN-2026-12-05-' + String(i).padStart(4, '0'),
  subject_ref: 'SO-88120' + i, subject_type: 'carton', length_mm: 412, width_mm: 305, height_mm: 268, dim_volume_cm3: 33675, true_volume_cm3: 31980,
  weight_g: 4210, confidence: 0.94, state: ['measured', 'queued', 'rejected', 'cloud_rejected'][i % 4], reject_reason: i % 4 === 2 ? 'insufficient_surface_returns' : null,
  calibration_state: 'valid', simulated: i % 5 === 0, dispatch: { csv: 'ok', serial: i % 3 ? 'ok' : 'error: serial_path not found: /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0', wedge: 'error: xdotool exited exit status: 1' }, client_ref: 'c-' + i, dim_weight_g: 6735, ...over,
});
const stationShots = {
  ...busy,
  cmd_dimensioning_status: { ok: {
    station_label: 'Outbound dimensioning desk 2', organization_name: 'Südhafen Logistik GmbH & Co. KG — Zentrallager', binding_state: 'active',
    total_count: 128734, today: { measured: 412, rejected: 9 },
    recent_history: Array.from({ length: 8 }, (_, i) => stationRow(i)),
    calibration_log_recent: [
      { at: '2026-12-04T23:58:12+00:00', route: 'dual', max_err_after_mm: 0.843094036153559 },
      { at: '2026-12-04T23:51:40+00:00', route: 'single', max_err_after_mm: null, reject_reason: 'board_not_found' },
      { at: '2026-12-03T23:50:02+00:00', route: 'single', max_err_after_mm: 0.13274172850344712 },
    ],
    snapshot: {
      enabled: true, station_code: 'DIM-SH-02', calibration_state: 'due', calibrated_at: '2026-11-19T23:58:12+00:00',
      dispatch_enabled: { csv: true, serial: true, wedge: true }, queued_uploads: 37, dead_letter_uploads: 2,
      dead_letter_first_reason: 'HTTP 422: subject_code already measured for this shipment', config_warning: 'camera_mode dual needs a second camera serial',
    },
  } },
  cmd_dimensioning_history_page: { ok: { rows: Array.from({ length: 20 }, (_, i) => stationRow(i)), matched: 41 } },
  cmd_dimensioning_dispatch_config: { ok: {
    dispatch: { wedge_enabled: true, wedge_template: '{code}\t{l}x{w}x{h}', wedge_enter: true, serial_enabled: true, serial_path: '/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0',
      serial_template: '{code},{l},{w},{h},{weight_g}', csv_enabled: true, csv_dir: '/srv/exports/dimensioning/outbound-desk-2', csv_columns: ['measured_at', 'subject_code', 'length_mm', 'width_mm', 'height_mm', 'weight_g'] },
    csv_columns_known: [...CSV_COLUMNS],
    api: { api_base: 'https://api.morvanta.example/v2/stations', device_token_set: true, queued_uploads: 37, dead_letter_uploads: 2, evidence_pending_uploads: 112, last_upload_success_at: '2026-12-05T10:02:11.482913+00:00', last_flush_at: null },
  } },
  cmd_dimensioning_calibrate_live: { ok: {
    calibrated: false, check_only: true, drift_within_tolerance: true, max_err_after_mm: 0.843094036153559,
    err_after_by_side_mm: [0.843094036153559, 0.13274172850344712, 0.5000000000000001], known_mm: [400, 300, 250],
  } },
  cmd_dimensioning_dispatch_test: { ok: { result: 'error: serial_path not found: /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0' } },
  cmd_station_settings: { ok: {
    station_label: 'Outbound dimensioning desk 2', organization_name: 'Südhafen Logistik GmbH & Co. KG — Zentrallager', station_code: 'DIM-SH-02', scene_type: 'packing_station',
    scene_types: ['packing_station', 'dock', 'wrapping'], camera_mode: 'dual_diag', capture_serial_set: true, calibration_state: 'due', sidecar_found: true, scales_count: 2,
    printers_count: 1, retention_days: 90, retention_choices: [30, 90, 180, 365],
    ...storageOf({
      'dimensioning-history.jsonl': 18432000, 'dimensioning-calibration-log.jsonl': 48211, 'dimensioning-queue.jsonl': 91234567,
      'dimensioning-evidence-queue.jsonl': 6923411, 'dimensioning-stats.json': 312, 'dimensioning-sync-state.json': 208,
      'dimensioning-station-settings.json': 31, 'dimensioning-captures/': 734003, 'morvanta-csv/': 2211873,
    }), queued_uploads: 37,
  } },
};

test('station view screenshots: six panels at 1100 and 600 px in English and Japanese, home once dark', async () => {
  fs.mkdirSync(outDir, { recursive: true });
  const panels = ['home', 'live', 'calibrate', 'records', 'output', 'settings'];
  const runs = [];
  for (const lang of ['en', 'ja']) for (const panel of panels) for (const width of [1100, 600]) runs.push({ lang, panel, width, scheme: 'light' });
  runs.push({ lang: 'en', panel: 'home', width: 1100, scheme: 'dark' });
  for (const r of runs) {
    const h = await openPage({ width: r.width, height: 1000, colorScheme: r.scheme, answers: stationShots, storage: { 'trevolan-hub-lang': r.lang } });
    try {
      const { page } = h;
      await page.waitForSelector('#station-entry-card:not(.hidden)');
      await page.click('#btn-open-station');
      await page.waitForFunction(() => document.getElementById('station-home-recent').childElementCount > 0);
      await page.click(`.station-nav-btn[data-station-panel="${r.panel}"]`);
      if (r.panel === 'records') {
        await page.waitForFunction(() => document.querySelectorAll('#st-rec-table tbody tr').length > 0);
        await page.click('#st-rec-table tbody tr:nth-child(2)');
      }
      if (r.panel === 'output') {
        await page.waitForFunction(() => document.querySelectorAll('#st-out-csv-columns input').length > 0);
        await page.click('#btn-st-out-serial-test');
        await page.waitForFunction(() => document.getElementById('st-out-serial-result').textContent !== '');
      }
      if (r.panel === 'settings') {
        await page.waitForFunction(() => document.getElementById('st-set-storage').childElementCount > 0);
        await page.click('#btn-st-set-reset');
      }
      if (r.panel === 'calibrate') {
        await page.click('#station-panel-calibrate summary');
        await page.click('#btn-station-cal-check');
        await page.waitForFunction(() => document.getElementById('station-cal-result').childElementCount > 0);
      }
      await page.waitForTimeout(150);
      const name = `station-${r.panel}-${r.lang}`;
      await shootAndCheck(h, path.join(outDir, `${name}-${r.width}-${r.scheme}.png`), name, r.width);
    } finally {
      await h.close();
    }
  }
});

// The records table reads at every width: its headers and the time break at
// spaces only (never inside a word, a CJK word included), so none is taller
// than about three lines and the time is its date above its hour; where the
// table is still too wide, it scrolls sideways inside its panel.
test('records table: headers at most three lines and whole times at 800 and 1100 px in French and Japanese', async () => {
  fs.mkdirSync(outDir, { recursive: true });
  for (const lang of ['fr', 'ja']) for (const width of [800, 1100]) {
    const h = await openPage({ width, height: 1000, answers: stationShots, storage: { 'trevolan-hub-lang': lang } });
    try {
      const { page } = h;
      await page.waitForSelector('#station-entry-card:not(.hidden)');
      await page.click('#btn-open-station');
      await page.click('.station-nav-btn[data-station-panel="records"]');
      await page.waitForFunction(() => document.querySelectorAll('#st-rec-table tbody tr').length > 0);
      const name = `station-records-table-${lang}`;
      await shootAndCheck(h, path.join(outDir, `${name}-${width}-light.png`), name, width);
      const tall = await page.evaluate(() => {
        // The lines a cell's text takes: its fragments' distinct tops.
        const lines = (n) => {
          const range = document.createRange();
          range.selectNodeContents(n);
          const tops = new Set();
          for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
          return tops.size;
        };
        const out = [];
        for (const th of document.querySelectorAll('#st-rec-table thead th')) {
          if (lines(th) > 3) out.push(`header "${th.textContent}" takes ${lines(th)} lines`);
        }
        for (const td of document.querySelectorAll('#st-rec-table tbody td:first-child')) {
          if (lines(td) > 2) out.push(`time "${td.textContent}" takes ${lines(td)} lines`);
        }
        return out;
      });
      assert.deepEqual(tall, [], `${name} at ${width}px`);
    } finally {
      await h.close();
    }
  }
});
