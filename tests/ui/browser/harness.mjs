// Shared fixture of the page's browser tests: Debian's chromium driven by
// playwright-core, the page's files served from ui/ by request routing (no
// server, nothing leaves the browser), and a fake of the desktop shell's
// bridge that answers from a script, logs every call and refuses calls the
// real command table does not have.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..', '..');
export const uiDir = path.join(repoRoot, 'ui');
export const fixturesDir = path.join(here, 'fixtures');
// A secure origin, as the window's own plenwarth://app is (the clipboard
// interface needs one). Nothing is fetched: every request is routed.
export const ORIGIN = 'https://plenwarth.test';

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

// The desktop command table, as the real dispatcher holds it: printed by
// build/app/plenwarth_dump_commands (PLENWARTH_DUMP_COMMANDS names another
// program, PLENWARTH_COMMANDS_JSON a file holding its output).
let tableCache = null;
export function commandTable() {
  if (tableCache) return tableCache;
  let text;
  if (process.env.PLENWARTH_COMMANDS_JSON) {
    text = fs.readFileSync(process.env.PLENWARTH_COMMANDS_JSON, 'utf8');
  } else {
    const build = process.env.PLENWARTH_BUILD_DIR || path.join(repoRoot, 'build');
    const program = process.env.PLENWARTH_DUMP_COMMANDS || path.join(build, 'app', 'plenwarth_dump_commands');
    text = execFileSync(program, [], {
      encoding: 'utf8',
      timeout: 60000,
      env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' },
    });
  }
  const rows = JSON.parse(text);
  tableCache = {};
  for (const row of rows) tableCache[row.name] = row.args || [];
  return tableCache;
}

// Answers of a station in normal mode, paired, with one binding.
export function defaultAnswers() {
  return {
    cmd_get_startup_mode: { ok: { mode: 'normal', class: 'no_peer', peer_version: null, probe_attempts: 0, probe_summary: '', port_takeover: false, import_failed: false, imported: false } },
    cmd_get_pairing_code: { ok: '482913' },
    cmd_get_tray_state: { ok: { shown: true } },
    cmd_get_hub_info: { ok: { version: '0.1.18', paired: true, ws_state: 'running', port_owner: null, port_takeover: null } },
    cmd_get_ws_status: { ok: { state: 'running', port_owner: null, port_takeover: null } },
    cmd_list_configured_printers: { ok: [] },
    cmd_get_setup_done: { ok: true },
    cmd_discover_printers: { ok: [] },
    cmd_list_configured_scales: { ok: [] },
    cmd_discover_scales: { ok: [] },
    cmd_list_scale_presets: { ok: [] },
    cmd_get_host_info: { ok: { hostname: 'desk-3', os: 'Debian GNU/Linux', os_version: '12', cpu_percent: 12.6, mem_used_bytes: 1536, mem_total_bytes: 8 * 1024 ** 3 } },
    cmd_mark_app_ready: { ok: null },
    // This version has checked itself already; no bundle request waits.
    cmd_get_selfcheck_state: { ok: { ran_at: '2026-12-01T07:00:00+00:00', hub_version: '0.1.18', overall: 'pass', items: [] } },
    cmd_get_diag_bundle_pending: { ok: [] },
    // The self-update: up to date, switches at their defaults, no backup.
    cmd_get_update_settings: { ok: { autoUpdate: true, confirmBeforeInstall: false, settingsV: 2 } },
    cmd_get_rollback_info: { ok: { available: false, version: null, reason: null } },
    cmd_get_boot_notice: { ok: null },
    cmd_get_update_status: {
      ok: {
        currentVersion: '0.1.18', autoUpdate: true, pendingInstall: null, availableUpdate: null,
        rollback: { available: false, version: null, reason: null }, dismissedVersion: null, printBusy: false,
        pendingHealth: null, autoUpdatedTo: null, autoUpdatedNotes: null, autoUpdatedOrigin: null,
        remoteUpgrade: null, lastInstallFailure: null, checkUnavailable: null,
      },
    },
    cmd_get_identity_view: {
      ok: {
        state: 'connected', label: 'Packing desk 3（hub-a1b2c3d4）', platform: 'Linux', version: '0.1.18',
        shortIdIsLocal: false, displayName: 'Packing desk 3', renameKey: 'org-1/wh-1',
      },
    },
    cmd_get_bindings_view: {
      ok: {
        bindings: [{
          brand: 'trevolan', brandShortName: 'Plenwarth', brandAccent: '#0f766e', brandLetter: 'P', brandIcon: null,
          orgName: 'North Warehouse Ltd', warehouseName: 'Dock A', openUrl: 'https://north.example/app',
          state: 'online', lastSeenMs: null, cloudMissingNote: false, unbindKey: 'k-1',
        }],
        legacyOnly: false,
      },
    },
  };
}

// Runs in the page before its own scripts: the fake shell.
function fakeShell(config) {
  const fake = {
    calls: [],
    answers: config.answers,
    table: config.table,
    pending: [],
    emit(name, payload) {
      window.dispatchEvent(new CustomEvent('plenwarth:' + name, { detail: payload }));
    },
  };
  window.__fake = fake;
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const invoke = (cmd, args) => {
    const a = args === undefined || args === null ? {} : args;
    const call = { cmd: String(cmd), args: clone(a), at: Date.now() };
    fake.calls.push(call);
    const known = fake.table[call.cmd];
    if (!known) {
      call.refused = 'unknown command';
      return Promise.reject('Command ' + call.cmd + ' not found');
    }
    const extra = Object.keys(a).filter((k) => !known.includes(k));
    if (extra.length) {
      call.refused = 'unknown args ' + extra.join(',');
      return Promise.reject('invalid args `' + extra[0] + '` for command `' + call.cmd + '`');
    }
    let answer = fake.answers[call.cmd];
    if (Array.isArray(answer)) answer = answer.length > 1 ? answer.shift() : answer[0];
    if (!answer) return Promise.reject('no scripted answer for ' + call.cmd);
    return new Promise((resolve, reject) => {
      const settle = () => {
        if (Object.prototype.hasOwnProperty.call(answer, 'err')) reject(answer.err);
        else resolve(clone(answer.ok));
      };
      if (answer.hang) return;
      if (answer.held) return fake.pending.push({ cmd: call.cmd, settle });
      if (answer.delay) setTimeout(settle, answer.delay);
      else settle();
    });
  };
  const listen = (name, cb) => {
    const type = 'plenwarth:' + name;
    const forward = (ev) => cb(ev.detail);
    window.addEventListener(type, forward);
    return () => window.removeEventListener(type, forward);
  };
  const inject = () => {
    Object.defineProperty(window, 'plenwarth', { value: Object.freeze({ invoke, listen }), configurable: false });
  };
  if (config.bridgeDelayMs === null) return;
  if (config.bridgeDelayMs > 0) setTimeout(inject, config.bridgeDelayMs);
  else inject();
}

// Commands the page calls and whose absence it tolerates: the window's
// ready signal of the self-update and the diagnostic bundle upload.
const TOLERATED = ['cmd_mark_app_ready', 'cmd_send_diag_bundle'];

let browserPromise = null;
export function browser() {
  if (!browserPromise) {
    browserPromise = chromium.launch({
      executablePath: process.env.PLENWARTH_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
      timeout: 60000,
    });
  }
  return browserPromise;
}

export async function closeBrowser() {
  if (browserPromise) {
    const b = await browserPromise;
    browserPromise = null;
    await b.close();
  }
}

// Opens the page. Options:
//   answers       replaces entries of defaultAnswers() (cmd → {ok}|{err}|{hang}|{delay, ok}|{held, ok} (until release(cmd)), or a list used in turn)
//   bridgeDelayMs inject the bridge that late (null: never)
//   files         path → file to serve in place of ui/<path> (brand.js comes from fixtures/)
//   clock         install page.clock before loading (timers then run only when the test says)
//   width, height, colorScheme, locale, timezoneId, storage (localStorage entries set before load)
export async function openPage(opts = {}) {
  const b = await browser();
  const context = await b.newContext({
    viewport: { width: opts.width || 1100, height: opts.height || 900 },
    colorScheme: opts.colorScheme || 'light',
    locale: opts.locale || 'en-US',
    timezoneId: opts.timezoneId || 'UTC',
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  const files = { 'brand.js': path.join(fixturesDir, 'brand.js'), ...(opts.files || {}) };
  const outside = [];
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      outside.push(url.href);
      return route.abort();
    }
    const rel = decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html';
    const file = files[rel] !== undefined ? files[rel] : path.join(uiDir, rel);
    if (!file || !file.startsWith('/') || !fs.existsSync(file) || rel.includes('..')) {
      return route.fulfill({ status: 404, body: 'not found' });
    }
    return route.fulfill({
      status: 200,
      contentType: MIME[path.extname(file)] || 'application/octet-stream',
      body: fs.readFileSync(file),
    });
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e && e.message ? e.message : e)));
  page.on('dialog', (d) => {
    errors.push('native dialog: ' + d.type() + ' ' + d.message());
    d.dismiss().catch(() => {});
  });
  if (opts.clock) {
    // Time stands still until the test moves it. The installed clock runs on
    // until paused, so it starts well before the pause: a loaded machine took
    // more than a second between the two calls, and a pause behind the clock
    // is refused.
    const start = opts.clockTime === undefined ? new Date('2026-12-01T08:00:00Z').getTime() : opts.clockTime;
    await page.clock.install({ time: start - 10 * 60 * 1000 });
    await page.clock.pauseAt(start);
  }
  const answers = { ...defaultAnswers(), ...(opts.answers || {}) };
  const bridgeDelayMs = opts.bridgeDelayMs === undefined ? 0 : opts.bridgeDelayMs;
  await page.addInitScript(fakeShell, { answers, table: commandTable(), bridgeDelayMs });
  if (opts.storage) {
    await page.addInitScript((entries) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, opts.storage);
  }
  await page.goto(ORIGIN + '/index.html');
  const h = {
    page,
    context,
    errors,
    outside,
    calls: () => page.evaluate(() => window.__fake.calls),
    callsOf: async (cmd) => (await h.calls()).filter((c) => c.cmd === cmd),
    refused: async () => (await h.calls()).filter((c) => c.refused),
    // Refused calls other than those the page makes knowing that this build
    // may not have them yet (it ignores their failure).
    wrongCalls: async () => (await h.calls()).filter((c) => c.refused && !(TOLERATED.includes(c.cmd) && c.refused === 'unknown command')),
    // Answers the calls of `cmd` held so far (answers marked {held: true}).
    release: (cmd) => page.evaluate((c) => {
      const held = window.__fake.pending.filter((p) => p.cmd === c);
      window.__fake.pending = window.__fake.pending.filter((p) => p.cmd !== c);
      for (const p of held) p.settle();
      return held.length;
    }, cmd),
    answer: (cmd, answer) => page.evaluate(([c, a]) => { window.__fake.answers[c] = a; }, [cmd, answer]),
    emit: (name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]),
    t: (key, vars) => page.evaluate(([k, v]) => (v ? fillText(t(k), v) : t(k)), [key, vars || null]),
    text: (sel) => page.locator(sel).textContent(),
    hidden: (id) => page.evaluate((i) => document.getElementById(i).classList.contains('hidden'), id),
    toasts: () => page.$$eval('#toast-wrap .toast', (list) => list.map((n) => ({ text: n.textContent, cls: n.className }))),
    close: () => context.close(),
  };
  return h;
}

// Lets the page's promises and zero-delay work settle (no timers advanced).
export async function settle(page, rounds = 5) {
  for (let i = 0; i < rounds; i += 1) await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
}
