/* The station window's page: the frame (bridge to the desktop commands,
 * feedback helpers, events, start-up gate, yield screen, folding blocks,
 * theme, brand, language) and the cards built on it.
 *
 * Loaded last, after brand.js (the brand record), i18n.js (the dictionary,
 * t, setHubLang, applyI18n) and station-logic.js.
 *
 * Text from outside the page (names from the cloud, sites, port owners,
 * versions, error texts) is only ever put in as text: textContent, value,
 * title, alt. Nothing here builds markup from strings.
 */
'use strict';

/* ================================================================ *
 * Small helpers
 * ================================================================ */

const $ = (id) => document.getElementById(id);

function setHidden(el, hidden) {
  if (el) el.classList.toggle('hidden', Boolean(hidden));
}

// Builds an element with its classes and text (as text, never markup).
function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

// Fills the named placeholders of a dictionary text. Each placeholder is
// replaced once, at its first occurrence; the value goes in literally (a
// function replacement, so "$&" and the like in a name stay as they are).
function fillText(text, vars) {
  let out = String(text);
  for (const [name, value] of Object.entries(vars || {})) {
    const shown = value === undefined || value === null ? '' : String(value);
    out = out.replace('{' + name + '}', () => shown);
  }
  return out;
}

function tf(key, vars) {
  return fillText(t(key), vars);
}

// The text of an error as the back end sent it.
// A counted text: the key's ".one" form when the language words `n` as one
// (1 in English, 0 and 1 in French; never in Chinese or Japanese). A count
// shown with decimals ("1.0") is judged with them.
function tp(key, n, vars) {
  let form = key;
  try {
    const one = key + '.one';
    const shown = String(n);
    const decimals = /^-?[0-9]+\.([0-9]+)$/.exec(shown);
    const rules = new Intl.PluralRules(hubLang, decimals ? { minimumFractionDigits: decimals[1].length } : {});
    if (rules.select(Number(shown)) === 'one' && t(one) !== one) form = one;
  } catch (_) {
    /* the other form */
  }
  return tf(form, vars);
}

function errText(e) {
  if (e && typeof e === 'object' && typeof e.message === 'string') return e.message;
  return String(e);
}

function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (_) {
    return null;
  }
}

function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (_) {
    /* the preference lasts until the window closes */
  }
}

function storageRemove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch (_) {
    /* nothing to remove */
  }
}

function nextFrame(fn) {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => fn());
  else setTimeout(fn, 0);
}

/* ================================================================ *
 * Command bridge
 * ================================================================ */

const BRIDGE_POLL_MS = 100;
const BRIDGE_GIVE_UP_MS = 5000;

let bridgeInvoke = null;   // the shell's command function, once found
let bridgeFailure = null;  // the error of a wait that gave up; final

// The shell's command function, when it has been injected: its public
// interface first, then its internal message handler.
function findBridge() {
  const pub = window.plenwarth;
  if (pub && typeof pub.invoke === 'function') return pub.invoke.bind(pub);
  const handlers = window.webkit && window.webkit.messageHandlers;
  const internal = handlers && handlers.invoke;
  if (internal && typeof internal.postMessage === 'function') {
    return (cmd, args) =>
      internal.postMessage({ cmd: String(cmd), args: args || {} }).then((text) => {
        const answer = typeof text === 'string' ? JSON.parse(text) : text;
        if (answer && Object.prototype.hasOwnProperty.call(answer, 'ok')) return answer.ok;
        throw answer && Object.prototype.hasOwnProperty.call(answer, 'err') ? answer.err : answer;
      });
  }
  return null;
}

// A promise of the command function. Polls every 100 ms; a wait that finds
// nothing within 5000 ms fails with the bridge-missing text, and from then on
// every new wait fails at once.
function waitForInvoke() {
  if (bridgeInvoke) return Promise.resolve(bridgeInvoke);
  if (bridgeFailure) return Promise.reject(bridgeFailure);
  const found = findBridge();
  if (found) {
    bridgeInvoke = found;
    return Promise.resolve(found);
  }
  const began = Date.now();
  return new Promise((resolve, reject) => {
    const poll = () => {
      if (bridgeInvoke) return resolve(bridgeInvoke);
      const fn = findBridge();
      if (fn) {
        bridgeInvoke = bridgeInvoke || fn;
        return resolve(bridgeInvoke);
      }
      if (Date.now() - began >= BRIDGE_GIVE_UP_MS) {
        if (!bridgeFailure) bridgeFailure = new Error(t('sys.bridgeMissing'));
        return reject(bridgeFailure);
      }
      setTimeout(poll, BRIDGE_POLL_MS);
    };
    setTimeout(poll, BRIDGE_POLL_MS);
  });
}

// Calls a desktop command. Fails with the command's error text.
async function invoke(cmd, args) {
  const fn = await waitForInvoke();
  try {
    return await fn(cmd, args || {});
  } catch (e) {
    throw e instanceof Error ? e : new Error(errText(e));
  }
}

const SCALE_CMD_TIMEOUT_MS = 8000;

// `invoke` raced against a watchdog; the command itself is not cancelled.
function invokeScaleCmd(cmd, args) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('SCALE_CMD_TIMEOUT')), SCALE_CMD_TIMEOUT_MS);
    invoke(cmd, args).then(
      (v) => { clearTimeout(timer); resolve(v); },
      (e) => { clearTimeout(timer); reject(e); });
  });
}

function scaleCmdErrText(e) {
  const text = errText(e);
  return text === 'SCALE_CMD_TIMEOUT' ? t('scale.cmdTimeout') : text;
}

/* ================================================================ *
 * Events
 * ================================================================ */

// Subscribes to a back-end event. Like a command, the subscription waits for
// the shell's bridge (the event interface comes with it), so an interface
// injected after the page's scripts started still delivers. A failed
// subscription is ignored; an exception inside `cb` is swallowed.
function listenEvent(name, cb) {
  const deliver = (payload) => {
    try {
      cb(payload === undefined || payload === null ? {} : payload);
    } catch (_) {
      /* a failing handler must not stop other events */
    }
  };
  waitForInvoke().then(() => {
    const pub = window.plenwarth;
    if (pub && typeof pub.listen === 'function') {
      pub.listen(name, deliver);
    } else {
      // The shell delivers every event as a DOM event on the window.
      window.addEventListener('plenwarth:' + name, (ev) => deliver(ev.detail));
    }
  }).catch(() => { /* no bridge, no events */ });
}

/* ================================================================ *
 * Feedback: toasts, confirm dialog, clipboard, global errors
 * ================================================================ */

function showToast(message, kind) {
  const wrap = $('toast-wrap');
  if (!wrap) return;
  const k = kind === 'error' || kind === 'info' ? kind : 'success';
  const toast = el('div', 'toast toast-' + k, message === null || message === undefined ? '' : message);
  let gone = false;
  const remove = () => {
    if (gone) return;
    gone = true;
    toast.remove();
  };
  toast.addEventListener('click', remove);
  wrap.appendChild(toast);
  setTimeout(remove, k === 'error' ? 6000 : 3500);
}

// The in-page confirmation: true on OK, false on Cancel or a click on the
// dimmed backdrop. Never the web view's native boxes.
function showConfirmDialog(message) {
  const modal = $('confirm-modal');
  const ok = $('btn-confirm-ok');
  const cancel = $('btn-confirm-cancel');
  if (!modal || !ok || !cancel) return Promise.resolve(false);
  $('confirm-message').textContent = message === null || message === undefined ? '' : String(message);
  return new Promise((resolve) => {
    const done = (answer) => {
      modal.classList.add('hidden');
      ok.removeEventListener('click', onOk);
      cancel.removeEventListener('click', onCancel);
      modal.removeEventListener('click', onBackdrop);
      resolve(answer);
    };
    const onOk = () => done(true);
    const onCancel = () => done(false);
    const onBackdrop = (ev) => { if (ev.target === modal) done(false); };
    ok.addEventListener('click', onOk);
    cancel.addEventListener('click', onCancel);
    modal.addEventListener('click', onBackdrop);
    modal.classList.remove('hidden');
  });
}

async function copyTextToClipboard(text) {
  const value = String(text === null || text === undefined ? '' : text);
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      await navigator.clipboard.writeText(value);
      return true;
    }
  } catch (_) {
    /* fall back to the copy command */
  }
  const area = document.createElement('textarea');
  area.value = value;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.top = '0';
  area.style.left = '0';
  area.style.opacity = '0';
  document.body.appendChild(area);
  let ok = false;
  try {
    area.select();
    ok = document.execCommand('copy');
  } catch (_) {
    ok = false;
  }
  area.remove();
  return Boolean(ok);
}

const GLOBAL_ERROR_REPEAT_MS = 3000;
let lastGlobalErrorMsg = null;
let lastGlobalErrorAt = 0;

function reportGlobalError(msg) {
  const text = t('sys.errorPrefix') + msg;
  const now = Date.now();
  if (text === lastGlobalErrorMsg && now - lastGlobalErrorAt < GLOBAL_ERROR_REPEAT_MS) return;
  lastGlobalErrorMsg = text;
  lastGlobalErrorAt = now;
  showToast(text, 'error');
}

function installErrorHandlers() {
  window.addEventListener('error', (ev) => {
    let msg = ev && ev.message;
    if (!msg && ev && ev.error) msg = String(ev.error);
    reportGlobalError(msg || 'unknown error');
  });
  window.addEventListener('unhandledrejection', (ev) => {
    const reason = ev ? ev.reason : undefined;
    let msg = reason && typeof reason === 'object' ? reason.message : undefined;
    if (!msg && reason !== undefined && reason !== null) msg = String(reason);
    reportGlobalError(msg || 'unknown error');
  });
}

/* ================================================================ *
 * Theme
 * ================================================================ */

const THEME_KEY = 'hub-theme';

function storedTheme() {
  const v = storageGet(THEME_KEY);
  return v === 'dark' || v === 'light' ? v : null;
}

function systemDark() {
  try {
    return Boolean(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
  } catch (_) {
    return false;
  }
}

function applyTheme() {
  const theme = storedTheme() || (systemDark() ? 'dark' : 'light');
  if (theme === 'dark') document.documentElement.setAttribute('data-theme', 'dark');
  else document.documentElement.removeAttribute('data-theme');
  const btn = $('btn-theme');
  if (btn) btn.textContent = theme === 'dark' ? '☀' : '☾';
}

function followSystemTheme() {
  try {
    const mq = window.matchMedia('(prefers-color-scheme: dark)');
    const onChange = () => { if (!storedTheme()) applyTheme(); };
    if (typeof mq.addEventListener === 'function') mq.addEventListener('change', onChange);
    else if (typeof mq.addListener === 'function') mq.addListener(onChange);
  } catch (_) {
    /* no colour-scheme query: light unless stored */
  }
}

function toggleTheme() {
  const dark = document.documentElement.getAttribute('data-theme') === 'dark';
  storageSet(THEME_KEY, dark ? 'light' : 'dark');
  applyTheme();
}

/* ================================================================ *
 * Brand
 * ================================================================ */

function brandRecord() {
  try {
    // eslint-disable-next-line no-undef
    if (typeof __HUB_BRAND__ !== 'undefined') return __HUB_BRAND__;
  } catch (_) {
    /* not declared */
  }
  return window.__HUB_BRAND__;
}

// Applies the brand record once, before the dictionary is applied: titles,
// the logo's text, the two brand colours, and for the other brands the
// product name inside every dictionary text.
function applyBrand() {
  try {
    const b = brandRecord();
    if (!b || !b.id) return;
    if (b.name) document.title = String(b.name);
    const title = $('brand-title');
    if (title && b.short) title.textContent = String(b.short);
    const logo = $('brand-logo');
    if (logo && b.name) logo.alt = String(b.name);
    const root = document.documentElement.style;
    if (b.accent) root.setProperty('--teal', String(b.accent));
    if (b.accentDark) root.setProperty('--teal-dark', String(b.accentDark));
    if (b.id !== 'trevolan' && typeof HUB_I18N === 'object' && HUB_I18N) {
      const name = String(b.name || '');
      const short = String(b.short || '');
      for (const lang of Object.keys(HUB_I18N)) {
        const map = HUB_I18N[lang];
        for (const key of Object.keys(map)) {
          const text = map[key];
          if (typeof text !== 'string') continue;
          map[key] = text.split('Trevolan Plenwarth').join(name).split('Plenwarth').join(short);
        }
      }
    }
  } catch (_) {
    /* the page goes on with the default presentation */
  }
}

/* ================================================================ *
 * Folding blocks
 * ================================================================ */

function setBlockOpen(toggle, open) {
  const body = $(toggle.dataset.target);
  setHidden(body, !open);
  toggle.classList.toggle('open', open);
  toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
  const block = toggle.closest('.dev-block');
  if (block) block.classList.toggle('open', open);
}

function initCollapsibles() {
  const toggles = Array.from(document.querySelectorAll('.dev-toggle'));
  for (const toggle of toggles) {
    setBlockOpen(toggle, false);
    toggle.addEventListener('click', () => {
      const open = toggle.classList.contains('open');
      if (!open) {
        for (const other of document.querySelectorAll('.dev-toggle.open')) {
          if (other !== toggle) setBlockOpen(other, false);
        }
      }
      setBlockOpen(toggle, !open);
    });
  }
}

/* ================================================================ *
 * Views, start-up gate and yield screen
 * ================================================================ */

let startupYielded = false;
let startupModeCache = null;

function showView(which) {
  if (which === 'station') {
    setHidden($('view-station'), false);
    setHidden($('view-status'), true);
    refreshStation();
  } else {
    setHidden($('view-status'), false);
    setHidden($('view-station'), true);
  }
}

function renderYieldScreen(mode) {
  const m = mode || {};
  setHidden($('view-status'), true);
  const cls = m.class;
  let titleKey = 'yield.foreignTitle';
  let bodyKey = 'yield.foreignBody';
  if (cls === 'family') {
    titleKey = 'yield.familyTitle';
    bodyKey = 'yield.familyBody';
  } else if (cls === 'legacy') {
    titleKey = 'yield.legacyTitle';
    bodyKey = 'yield.legacyBody';
  }
  $('yield-title').textContent = t(titleKey);
  $('yield-body').textContent = t(bodyKey);
  $('yield-peer').textContent = m.peer_version ? 'Plenwarth v' + String(m.peer_version) : '';
  const parts = [];
  if (cls !== undefined && cls !== null) {
    const classKey = 'yield.class.' + cls;
    const classText = t(classKey);
    if (classText !== classKey) parts.push(classText);
  }
  if (m.probe_summary) parts.push(String(m.probe_summary));
  $('yield-diag').textContent = parts.length ? t('yield.diagLabel') + ' — ' + parts.join(' · ') : '';
  setHidden($('btn-yield-restart'), cls === 'family');
  setHidden($('view-yield'), false);
}

function wireYieldButtons() {
  const run = (cmd) => invoke(cmd).catch(() => { /* ignored */ });
  $('btn-yield-restart').addEventListener('click', () => run('cmd_restart_app'));
  $('btn-yield-exit').addEventListener('click', () => run('cmd_exit_app'));
  $('btn-yield-log').addEventListener('click', () => run('cmd_open_log_dir'));
}

async function markAppReady() {
  try {
    await invoke('cmd_mark_app_ready');
  } catch (_) {
    /* an older back end has nothing to confirm */
  }
}

async function initStartupGate() {
  let mode = null;
  try {
    mode = await invoke('cmd_get_startup_mode');
  } catch (_) {
    mode = null;
  }
  startupModeCache = mode || null;
  if (mode && mode.mode === 'yielded') {
    startupYielded = true;
    renderYieldScreen(mode);
    return;
  }
  lastTakeoverMode = startupModeCache;
  syncTakeoverNotice();
  try {
    await refreshStatus();
  } finally {
    await markAppReady();
  }
  initUpdateCard();
  pollDiagBundle();
  setInterval(pollDiagBundle, DIAG_BUNDLE_POLL_MS);
}

/* ================================================================ *
 * Language switch
 * ================================================================ */

function fillLangSelect(select) {
  if (!select) return;
  select.textContent = '';
  for (const code of HUB_LANGS) {
    const opt = el('option', '', HUB_LANG_NAMES[code] || code);
    opt.value = code;
    select.appendChild(opt);
  }
  select.value = hubLang;
}

function onLanguageChosen(code) {
  setHubLang(code);
  for (const id of ['lang-select', 'st-set-lang']) {
    const select = $(id);
    if (select) select.value = hubLang;
  }
  if (startupYielded) renderYieldScreen(startupModeCache);
  else syncTakeoverNotice();
  // Texts this page wrote itself are written again in the new language.
  if (identityVm) renderIdentity(identityVm);
  if (bindingsVm) renderBindings(bindingsVm);
  if (!$('rename-modal').classList.contains('hidden')) applyRenameBlock();
  if (!$('log-modal').classList.contains('hidden')) renderLogLines();
  if (lastSelfcheckReport && !$('btn-selfcheck-rerun').disabled) renderSelfcheck(lastSelfcheckReport);
  if (currentAddRoute === 'printers') renderManualKindPicker();
  pvRelabel();
  stationRelabel();
  refreshStatus();
}

function initLangSelect() {
  const select = $('lang-select');
  fillLangSelect(select);
  fillLangSelect($('st-set-lang'));
  select.addEventListener('change', () => onLanguageChosen(select.value));
}

/* ================================================================ *
 * Device blocks: presence, counts, section order, add-device dialog
 * ================================================================ */

const HOST_INFO_MS = 5000;
const SCALE_RECOUNT_MS = 20000;
const SCALE_EVENT_FRESH_MS = 60000;
const ADD_SCALE_WATCH_MS = 600;
const ADD_SCALE_WATCH_LIMIT_MS = 20000;
const TEST_PRINT_LABEL_MS = 30000;
const TEST_PRINT_DOCUMENT_MS = 125000;

// Per block: N configured devices and M of them online.
const cntPrinters = { n: 0, m: 0 };
const cntScales = { n: 0, m: 0 };
const cntCamera = { n: 0, m: 0 };

let printerPresence = new Map();   // device id → online, from the latest printer discovery
let scaleDiscoveredIds = new Set(); // device ids of the latest scale discovery
const lastScaleAt = new Map();      // device id → time of its last preview event
let cameraDevices = [];             // camera rows, each with an online flag (camera card)
let currentAddRoute = null;
let hostInfoInFlight = false;

// The status dot of a device row. With an attribute name and a device id the
// dot carries the id, so that presence updates find it without re-rendering.
function makeDevDot(online, attr, id) {
  const dot = el('span', 'dev-dot' + (online ? ' on' : ''));
  dot.title = t(online ? 'dev.online' : 'dev.offline');
  if (attr && id !== undefined && id !== null) dot.dataset[attr] = String(id);
  return dot;
}

function patchDevDot(dot, online) {
  dot.classList.toggle('on', Boolean(online));
  dot.title = t(online ? 'dev.online' : 'dev.offline');
}

function printerOnline(p) {
  return Boolean(p) && printerPresence.get(String(p.device_id)) === true;
}

function scaleOnline(s) {
  if (!s) return false;
  const id = String(s.device_id);
  if (scaleDiscoveredIds.has(id)) return true;
  const at = lastScaleAt.get(id);
  return at !== undefined && Date.now() - at < SCALE_EVENT_FRESH_MS;
}

function fmtCount(n, m) {
  return tp('status.countSummary', n, { n, m });
}

function writeCount(id, count) {
  const node = $(id);
  if (node) node.textContent = count.n ? fmtCount(count.n, count.m) : '';
}

function recountPrinters() {
  cntPrinters.n = currentPrinters.length;
  cntPrinters.m = currentPrinters.filter(printerOnline).length;
}

function recountScales() {
  cntScales.n = configuredScales.length;
  cntScales.m = configuredScales.filter(scaleOnline).length;
}

// Dots found by their data attribute inside `root`, as id → dot list.
function dotsBy(root, attr) {
  const out = new Map();
  if (!root) return out;
  for (const dot of root.querySelectorAll('.dev-dot')) {
    const id = dot.dataset[attr];
    if (id === undefined) continue;
    if (!out.has(id)) out.set(id, []);
    out.get(id).push(dot);
  }
  return out;
}

// Asks the printer discovery who is reachable and patches the dots in place;
// the list is never rebuilt, so an open row menu stays open. A failed
// discovery changes nothing.
async function refreshPrinterPresence() {
  let found;
  try {
    found = await invoke('cmd_discover_printers');
  } catch (_) {
    return;
  }
  const presence = new Map();
  for (const d of Array.isArray(found) ? found : []) {
    if (d && d.device_id !== undefined && d.device_id !== null) {
      presence.set(String(d.device_id), d.state !== 'offline');
    }
  }
  printerPresence = presence;
  for (const [id, dots] of dotsBy($('printer-list'), 'pid')) {
    for (const dot of dots) patchDevDot(dot, presence.get(id) === true);
  }
  recountPrinters();
  writeCount('printer-count', cntPrinters);
  updateDeviceSummary();
}

function defaultLabelPrinter() {
  return currentPrinters.find((p) => p && p.is_default && printerKindOf(p) === 'label') || currentPrinters[0] || null;
}

function updateDeviceSummary() {
  recountPrinters();
  recountScales();
  const lead = defaultLabelPrinter();
  $('sum-printers').textContent = lead ? '· ' + String(lead.name === undefined || lead.name === null ? '' : lead.name) : '';
  renderScaleSummary();
  const n = cntPrinters.n + cntScales.n + cntCamera.n;
  const m = cntPrinters.m + cntScales.m + cntCamera.m;
  $('device-summary').textContent = n ? fmtCount(n, m) : '';
  renderDeviceOverview();
}

// Devices online per category in the identity card; empty categories are left out.
function renderDeviceOverview() {
  const line = $('identity-overview');
  if (!line) return;
  const parts = [];
  const cats = [[cntPrinters, 'identity.ovPrinter'], [cntScales, 'identity.ovScale'], [cntCamera, 'identity.ovCamera']];
  for (const [count, key] of cats) {
    if (count.n > 0) parts.push(tf('identity.ovLine', { m: count.m, n: count.n, cat: t(key) }));
  }
  line.textContent = parts.join(' · ');
  setHidden(line, parts.length === 0);
}

// Blocks with devices first, then the empty ones, each group in the fixed
// order. Blocks are moved by appending them again, which keeps their state.
function applySectionOrder() {
  const parent = $('device-blocks');
  if (!parent) return;
  const blocks = [
    [$('block-printers'), currentPrinters.length > 0],
    [$('block-scales'), configuredScales.length > 0],
    [$('pv-card'), cameraDevices.length > 0],
    [$('block-edge'), true],
  ].filter(([node]) => node);
  const order = blocks.filter(([, has]) => has).concat(blocks.filter(([, has]) => !has)).map(([node]) => node);
  const now = Array.from(parent.children).filter((c) => order.includes(c));
  if (now.length === order.length && now.every((node, i) => node === order[i])) return;
  for (const node of order) parent.appendChild(node);
}

// The text of an empty block; the block's head carries its add button.
function emptyState(text) {
  const box = el('div', 'empty-state');
  box.appendChild(el('div', 'muted', text));
  return box;
}

const ADD_ROUTE_TITLES = { printers: 'status.printersTitle', scales: 'status.scalesTitle', camera: 'pv.title' };

function openAddDevice(route) {
  currentAddRoute = route;
  const titleKey = ADD_ROUTE_TITLES[route] || 'dev.addDevice';
  $('add-device-title').textContent = t(titleKey) + ' · ' + t('dev.addDevice');
  setHidden($('add-pane-printers'), route !== 'printers');
  setHidden($('add-pane-scales'), route !== 'scales');
  setHidden($('add-pane-camera'), route !== 'camera');
  setHidden($('add-device-close-row'), route === 'camera');
  setHidden($('add-device-modal'), false);
  if (route === 'printers') {
    renderManualKindPicker();
    renderSummary();
    runDiscover();
  } else if (route === 'scales') {
    reloadScales().catch(() => { /* shown in the scale block */ }).then(() => {
      if (currentAddRoute === 'scales') renderAddScales();
    });
  } else if (route === 'camera') {
    refreshDeziZidado(true);
    nextFrame(() => {
      const select = $('pv-source-type');
      if (select) select.focus();
    });
  }
}

function closeAddDeviceModal() {
  setHidden($('add-device-modal'), true);
  currentAddRoute = null;
  pvIdentityPinned = null;
  pvSyncDeviceIdentity();
  stopAddScaleWatch();
}

function wireAddDevice() {
  for (const btn of document.querySelectorAll('.dev-add')) {
    if (btn.dataset.add !== 'camera') setHidden(btn, false);
    btn.addEventListener('click', () => openAddDevice(btn.dataset.add));
  }
  const modal = $('add-device-modal');
  $('btn-add-device-close').addEventListener('click', closeAddDeviceModal);
  $('pv-close').addEventListener('click', closeAddDeviceModal);
  modal.addEventListener('click', (ev) => { if (ev.target === modal) closeAddDeviceModal(); });
}

/* ---------------- this computer ---------------- */

function pvFmtBytes(n) {
  if (n === undefined || n === null || n === '' || !Number.isFinite(Number(n))) return '—';
  const v = Number(n);
  if (v < 1024) return v + ' B';
  if (v < 1024 * 1024) return (v / 1024).toFixed(1) + ' KB';
  if (v < 1024 * 1024 * 1024) return (v / (1024 * 1024)).toFixed(1) + ' MB';
  return (v / (1024 * 1024 * 1024)).toFixed(2) + ' GB';
}

const has = (v) => v !== undefined && v !== null && v !== '';

async function refreshHostInfo() {
  if (startupYielded || document.hidden || hostInfoInFlight) return;
  hostInfoInFlight = true;
  try {
    const info = await invoke('cmd_get_host_info');
    if (!info || typeof info !== 'object' || Object.keys(info).length === 0) throw new Error('empty');
    $('edge-hostname').textContent = has(info.hostname) ? String(info.hostname) : '—';
    let os = '—';
    if (has(info.os)) os = has(info.os_version) ? String(info.os) + ' ' + String(info.os_version) : String(info.os);
    $('edge-os').textContent = os;
    const cpu = info.cpu_percent;
    $('edge-cpu').textContent = cpu === null || cpu === undefined || !Number.isFinite(Number(cpu)) ? '—' : Math.round(Number(cpu)) + '%';
    const used = info.mem_used_bytes;
    const total = info.mem_total_bytes;
    $('edge-mem').textContent = used === null || used === undefined || total === null || total === undefined
      ? '—' : pvFmtBytes(used) + ' / ' + pvFmtBytes(total);
    const head = [info.hostname, info.os].filter(has).map(String);
    $('sum-edge').textContent = head.length ? '· ' + head.join(' · ') : '';
    setHidden($('edge-unavailable'), true);
  } catch (_) {
    setHidden($('edge-unavailable'), false);
  } finally {
    hostInfoInFlight = false;
  }
}

/* ================================================================ *
 * Camera card
 * ================================================================ */

const PV_REFRESH_MS = 5000;
// Retention tiers in hours with their texts.
const PV_RET_TIERS = [[24, 'pv.ret1d'], [72, 'pv.ret3d'], [168, 'pv.ret7d'], [336, 'pv.ret14d'], [720, 'pv.ret30d']];
const PV_FPS_CHOICES = [5, 10, 15, 20, 25, 30, 60];
const PV_CAP_MIN_GB = 1;
const PV_CAP_MAX_GB = 4096;
const PV_DEFAULT_WIDTH = 1280;
const PV_DEFAULT_HEIGHT = 720;
const PV_DEFAULT_FPS = 30;
const PV_MANUAL = '__manual__';
const PV_RES_AUTO = 'auto';
const PV_GIB = 1024 * 1024 * 1024;
// Reasons of the recorder that call for the permission row while enabled.
const PV_PERMISSION_REASONS = ['camera_permission_denied', 'frames_missing_despite_permission', 'no_frames'];

let pvLastState = null;
let pvLastStorage = null;
let pvEnabledCurrent = true;    // a save before the first state must not switch recording off
let pvFormDirty = false;        // the operator edited the form since the last fill
let pvFormLoaded = false;       // the form has been filled from a state at least once
let pvPrevCameraAccess = null;  // the last definite permission answer
let pvPickDevices = [];         // found cameras, screen-capture sources excluded
let pvIdentityPinned = null;    // a found device shown in the identity box outside the pick list
let pvPickLastValue = '';
let pvRefreshWaiting = false;   // a state call has not answered yet
let pvRefreshQueued = false;    // a refresh asked for while one waits

const pvText = (v) => (v === undefined || v === null ? '' : String(v));
const pvNum = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const pvPositiveInt = (v) => (Number.isInteger(v) && v > 0 ? v : null);

function pvOption(value, text) {
  const opt = el('option', '', text);
  opt.value = value;
  return opt;
}

// The short tag the web application's packing station shows beside a camera:
// the last six letters and digits of the stable id's last part, upper-cased;
// fewer than four give no tag.
function pvIdentityTail(d) {
  if (!d || typeof d !== 'object') return '';
  if (typeof d.identityTail === 'string' && d.identityTail !== '') return d.identityTail;
  if (typeof d.stable_id !== 'string') return '';
  let part = d.stable_id;
  const colon = part.indexOf(':');
  if (colon >= 0) part = part.slice(colon + 1);
  const hash = part.lastIndexOf('#');
  if (hash >= 0) part = part.slice(hash + 1);
  const tail = part.replace(/[^A-Za-z0-9]/g, '').slice(-6).toUpperCase();
  return tail.length >= 4 ? tail : '';
}

function pvIsScreenCapture(d) {
  if (!d || typeof d !== 'object') return false;
  if (typeof d.isScreenCapture === 'boolean') return d.isScreenCapture;
  const label = pvText(d.label).trim().toLowerCase();
  return label.startsWith('capture screen') || label.includes('screen-capture') || label === 'screen';
}

function pvFmtDays(d) {
  if (typeof d !== 'number' || !Number.isFinite(d)) return '—';
  if (d < 1) return '<1';
  if (d >= 10) return String(Math.round(d));
  return d.toFixed(1);
}

function pvDeviceKey(d) {
  return has(d.id) ? String(d.id) : pvText(d.label);
}

function pvFoundDevices(s) {
  const list = s && Array.isArray(s.discoveredDevices) ? s.discoveredDevices : [];
  return list.filter((d) => d && typeof d === 'object');
}

function pvStatus(s) {
  return s && s.status && typeof s.status === 'object' ? s.status : {};
}

// "used / cap", or null while either is unknown.
function pvDiskText(status) {
  if (pvNum(status.diskUsedBytes) === null || pvNum(status.diskCapBytes) === null) return null;
  return pvFmtBytes(status.diskUsedBytes) + ' / ' + pvFmtBytes(status.diskCapBytes);
}

// At load, every 5 s, after saves and removals and when the camera pane
// opens. Never two calls at once: a periodic refresh while one waits is
// dropped; one asked for by an action (`queue`) runs once after it.
async function refreshDeziZidado(queue) {
  if (startupYielded) return;
  if (pvRefreshWaiting) {
    if (queue) pvRefreshQueued = true;
    return;
  }
  pvRefreshWaiting = true;
  try {
    let s = null;
    try {
      s = await invoke('cmd_get_dezizidado_state');
    } catch (_) {
      s = null;
    }
    if (!s || typeof s !== 'object') {
      // A back end without the command: no camera card.
      setHidden($('pv-card'), true);
      return;
    }
    setHidden($('pv-card'), false);
    setHidden(document.querySelector('.dev-add[data-add="camera"]'), false);
    pvRender(s);
  } finally {
    pvRefreshWaiting = false;
    if (pvRefreshQueued) {
      pvRefreshQueued = false;
      refreshDeziZidado();
    }
  }
}

function pvRender(s) {
  pvLastState = s;
  pvLastStorage = s.storage && typeof s.storage === 'object' ? s.storage : null;
  if (typeof s.enabled === 'boolean') pvEnabledCurrent = s.enabled;
  const status = pvStatus(s);
  const configured = pvText(s.device).trim();

  setHidden($('pv-remove'), !(configured !== '' || s.cameraLinked === true));

  // Permission just granted: let the web application's camera list fill now.
  const access = status.cameraAccess;
  if (StationLogic.pvAccessJustGranted(pvPrevCameraAccess, access)) {
    invoke('cmd_refresh_camera_discovery').catch(() => { /* the next round lists them */ });
  }
  if (access === 'granted' || access === 'denied' || access === 'not_determined') pvPrevCameraAccess = access;

  const found = pvFoundDevices(s);
  pvPickDevices = found.filter((d) => !pvIsScreenCapture(d) && has(d.id));
  if (!pvFormDirty) {
    $('pv-source-type').value = s.sourceType === 'rtsp' ? 'rtsp' : 'uvc';
    $('pv-device').value = pvText(s.device);
    if (pvLastStorage) {
      pvSetRetentionValue(pvLastStorage.ringHours);
      $('pv-cap-gb').value = pvText(pvLastStorage.diskCapGb);
    }
    pvRenderCapture(s);
    pvRenderDevicePicker(configured);
    pvFormLoaded = true;
  }
  pvSyncSourceRows();

  $('pv-rtsp-state').textContent = s.hasRtspSecret === true ? t('pv.rtspPassSet') : '';
  setHidden($('pv-rtsp-clear'), s.hasRtspSecret !== true);

  const pres = StationLogic.pvPermissionPresentation(access, status.recording);
  const recorderAsks = s.enabled !== false &&
    (PV_PERMISSION_REASONS.includes(status.reasonCode) || access === 'not_determined');
  setHidden($('pv-privacy-row'), !(pres.showActions || recorderAsks));
  const request = $('pv-request-access');
  const settings = $('pv-open-privacy');
  setHidden(request, pres.action === 'settings');
  request.classList.toggle('btn-primary', pres.action === 'request');
  settings.classList.toggle('btn-primary', pres.action === 'settings');

  let last = '—';
  if (has(status.lastSegmentAt)) {
    const at = new Date(status.lastSegmentAt);
    if (!Number.isNaN(at.getTime())) last = at.toLocaleString();
  }
  $('pv-last-segment').textContent = last;
  $('pv-disk').textContent = pvDiskText(status) || '—';

  pvRenderStorage();
  pvRenderRows(s, found, status, configured);
  updatePvSummaries(s);
  applySectionOrder();
}

// The camera rows: found cameras, then a configured one that was not found,
// else the cloud's camera when nothing else is there.
function pvCameraRows(s, found, status, configured) {
  const rows = [];
  const known = new Set();
  for (const d of found) {
    const key = pvDeviceKey(d);
    known.add(key);
    if (pvIsScreenCapture(d)) continue;
    rows.push({ key, name: has(d.label) ? String(d.label) : key, kind: pvText(d.kind), online: true, device: d });
  }
  const recorderUp = status.state === 'recording' || status.state === 'idle';
  if (configured !== '' && !known.has(configured)) {
    rows.push({ key: configured, name: configured, kind: s.sourceType === 'rtsp' ? 'RTSP' : '', online: recorderUp, device: null });
  } else if (rows.length === 0 && s.cameraLinked === true) {
    const cloud = s.cloudCamera && typeof s.cloudCamera === 'object' ? s.cloudCamera : {};
    rows.push({ key: 'cloud', name: has(cloud.name) ? String(cloud.name) : '—', kind: '', online: recorderUp, device: null });
  }
  return rows;
}

function pvRenderRows(s, found, status, configured) {
  cameraDevices = pvCameraRows(s, found, status, configured);
  const list = $('pv-devices');
  list.textContent = '';
  if (cameraDevices.length === 0) {
    list.appendChild(emptyState(t('pv.discoveredNone')));
    return;
  }
  for (const row of cameraDevices) {
    const line = el('div', 'pv-row');
    line.dataset.key = row.key;
    line.appendChild(makeDevDot(row.online));
    const main = el('div', 'pv-main');
    main.appendChild(el('b', 'pv-name', row.name));
    const tail = row.device ? pvIdentityTail(row.device) : '';
    if (tail) main.appendChild(el('span', 'pv-tail muted', '#' + tail));
    if (row.kind) main.appendChild(el('span', 'tag tag-gray', row.kind));
    line.appendChild(main);
    const details = el('button', 'btn', t('camera.details'));
    details.type = 'button';
    details.addEventListener('click', () => openCameraDevice(row.device));
    line.appendChild(details);
    list.appendChild(line);
  }
}

// The picker for a configured device: automatic when none, the device when
// it is in the pick list, manual otherwise (the value stays in the manual
// field, so an unplugged or typed camera keeps its configuration).
function pvRenderDevicePicker(configured) {
  pvIdentityPinned = null;
  const select = $('pv-device-pick');
  select.textContent = '';
  select.appendChild(pvOption('', t('pv.devicePickAuto')));
  for (const d of pvPickDevices) {
    const id = String(d.id);
    const tail = pvIdentityTail(d);
    select.appendChild(pvOption(id, (has(d.label) ? String(d.label) : id) + (tail ? ' · #' + tail : '')));
  }
  select.appendChild(pvOption(PV_MANUAL, t('pv.devicePickManual')));
  const want = pvText(configured).trim();
  if (want === '') select.value = '';
  else select.value = pvPickDevices.some((d) => String(d.id) === want) ? want : PV_MANUAL;
  pvPickLastValue = select.value;
}

function pvIsRtsp() {
  return $('pv-source-type').value === 'rtsp';
}

function pvSyncSourceRows() {
  const rtsp = pvIsRtsp();
  const manual = $('pv-device-pick').value === PV_MANUAL;
  setHidden($('pv-device-pick-row'), rtsp);
  setHidden($('pv-device-manual-row'), !(rtsp || manual));
  pvSyncDeviceIdentity();
  setHidden($('pv-rtsp-cred'), !rtsp);
  setHidden($('pv-res-block'), rtsp);
  $('pv-fps').disabled = $('pv-resolution').value === PV_RES_AUTO;
  $('pv-device-hint').textContent = t(rtsp ? 'pv.deviceHintRtsp' : 'pv.deviceHintUvc');
  $('pv-rtsp-user').placeholder = t('pv.rtspUser');
  $('pv-rtsp-pass').placeholder = t('pv.rtspPass');
}

function pvSyncDeviceIdentity() {
  let d = null;
  if (!pvIsRtsp()) {
    const v = $('pv-device-pick').value;
    d = pvIdentityPinned || (v !== '' && v !== PV_MANUAL ? pvPickDevices.find((p) => String(p.id) === v) : null) || null;
  }
  pvFillIdentityBox(d);
}

function pvFillIdentityBox(d) {
  const box = $('pv-device-identity');
  if (!d) {
    setHidden(box, true);
    return;
  }
  setHidden(box, false);
  const value = $('pv-device-identity-value');
  const stable = typeof d.stable_id === 'string' && d.stable_id !== '' ? d.stable_id : '';
  value.textContent = stable;
  setHidden(value, !stable);
  setHidden($('pv-device-identity-copy'), !stable);
  let note = t('pv.identityNone');
  if (stable) {
    const tail = pvIdentityTail(d);
    note = tail ? tf('pv.identityNote', { tail: '#' + tail }) : t('pv.identityNoteNoTail');
  }
  $('pv-device-identity-note').textContent = note;
}

async function pvCopyIdentity() {
  const text = $('pv-device-identity-value').textContent;
  try {
    if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') {
      if (!(await copyTextToClipboard(text))) throw new Error(t('log.copyFail'));
    } else {
      await navigator.clipboard.writeText(text);
    }
    showToast(t('pv.copiedId'), 'success');
  } catch (e) {
    showToast(errText(e), 'error');
  }
}

// A row's details: the camera pane on that device.
function openCameraDevice(d) {
  openAddDevice('camera');
  if (!d) return;
  $('pv-source-type').value = 'uvc';
  const id = has(d.id) ? String(d.id) : '';
  pvRenderDevicePicker(id);
  if ($('pv-device-pick').value === PV_MANUAL) $('pv-device').value = id;
  pvFormDirty = true;
  if (!pvPickDevices.includes(d)) pvIdentityPinned = d;
  pvSyncSourceRows();
  pvRenderStorageWarn();
}

function pvRenderCapture(s) {
  const width = pvPositiveInt(s.width) || PV_DEFAULT_WIDTH;
  const height = pvPositiveInt(s.height) || PV_DEFAULT_HEIGHT;
  const fps = pvPositiveInt(s.fps) || PV_DEFAULT_FPS;
  const auto = s.captureAuto === true;
  const res = $('pv-resolution');
  res.textContent = '';
  res.appendChild(pvOption(PV_RES_AUTO, t('pv.resAuto')));
  const seen = new Set();
  for (const m of Array.isArray(s.deviceModes) ? s.deviceModes : []) {
    if (!m || !pvPositiveInt(m.width) || !pvPositiveInt(m.height)) continue;
    const value = m.width + 'x' + m.height;
    if (seen.has(value)) continue;
    seen.add(value);
    res.appendChild(pvOption(value, m.width + '×' + m.height));
  }
  const own = width + 'x' + height;
  if (!auto && !seen.has(own)) res.appendChild(pvOption(own, width + '×' + height));
  res.value = auto ? PV_RES_AUTO : own;

  const rate = $('pv-fps');
  for (const opt of rate.querySelectorAll('option[data-added]')) opt.remove();
  if (!PV_FPS_CHOICES.includes(fps)) {
    const opt = pvOption(String(fps), String(fps));
    opt.dataset.added = '1';
    rate.appendChild(opt);
  }
  rate.value = String(fps);
  rate.disabled = auto;
}

function pvSetRetentionValue(hours) {
  const select = $('pv-retention');
  for (const opt of select.querySelectorAll('option[data-added]')) opt.remove();
  const h = pvNum(typeof hours === 'string' && hours.trim() !== '' ? Number(hours) : hours);
  if (h === null) return;
  if (!PV_RET_TIERS.some(([tier]) => tier === h)) {
    const opt = pvOption(String(h), tf('pv.retCustom', { h }));
    opt.dataset.added = '1';
    const before = Array.from(select.options).find((o) => Number(o.value) > h) || null;
    select.insertBefore(opt, before);
  }
  select.value = String(h);
}

function pvRetentionText() {
  const select = $('pv-retention');
  const opt = select.options[select.selectedIndex];
  return opt ? opt.textContent : '';
}

function pvRenderStorage() {
  const st = pvLastStorage;
  setHidden($('pv-storage'), !st);
  if (!st) return;
  $('pv-storage-dir').textContent = has(st.dir) ? String(st.dir) : '—';
  const useRec = $('pv-use-rec');
  if (pvNum(st.freeBytes) === null || pvNum(st.estDaysBySpace) === null) {
    // No space-based advice without a space reading.
    $('pv-est').textContent = '—';
    $('pv-rec').textContent = '';
    setHidden(useRec, true);
  } else {
    const source = t(st.measured === true ? 'pv.estMeasured' : 'pv.estNominal');
    $('pv-est').textContent = tp('pv.estLine', pvFmtDays(st.estDaysBySpace), { free: pvFmtBytes(st.freeBytes), d: pvFmtDays(st.estDaysBySpace) }) +
      '（' + source + '）';
    const rec = pvNum(st.recommendedRingHours);
    $('pv-rec').textContent = rec === null ? '' : tp('pv.recommend', Math.round(rec / 24), { d: Math.round(rec / 24) });
    setHidden(useRec, rec === null);
  }
  pvRenderStorageWarn();
}

// Warnings for the retention and cap as typed, from the back end's estimate.
// Free space comes first: when the disk cannot hold the retention, the cap
// does not matter yet.
function pvRenderStorageWarn() {
  const box = $('pv-warn');
  const st = pvLastStorage;
  const lines = [];
  if (st) {
    const hours = Number($('pv-retention').value);
    const retention = Number.isFinite(hours) ? hours : 0;
    const rate = pvNum(st.bytesPerHour) || 0;
    const need = retention * rate;
    const free = pvNum(st.freeBytes);
    const bySpace = pvNum(st.estDaysBySpace);
    if (st.capNearlyFull === true) lines.push(t('pv.warnFull'));
    const spaceBlocked = free !== null &&
      (st.retentionUnreachable === true || need > free || (bySpace !== null && bySpace < 1 && rate > 0));
    const typed = $('pv-cap-gb').value.trim();
    const capGb = typed !== '' && Number.isFinite(Number(typed)) ? Number(typed) : pvNum(st.diskCapGb);
    const capBlocked = st.capNearlyFull !== true &&
      (st.retentionUnreachableCap === true || (capGb !== null && need > capGb * PV_GIB));
    if (spaceBlocked) lines.push(tp('pv.warnSpace', pvFmtDays(bySpace), { d: pvFmtDays(bySpace) }));
    else if (capBlocked) lines.push(tp('pv.warnCap', pvFmtDays(pvNum(st.estDaysByCap)), { d: pvFmtDays(pvNum(st.estDaysByCap)) }));
  }
  box.textContent = '';
  lines.forEach((line) => box.appendChild(el('div', '', line)));
  setHidden(box, lines.length === 0);
}

function pvUseRecommend() {
  const rec = pvLastStorage ? pvNum(pvLastStorage.recommendedRingHours) : null;
  if (rec === null) return;
  pvSetRetentionValue(rec);
  pvFormDirty = true;
  pvRenderStorageWarn();
}

function pvEffectiveDeviceValue() {
  const pick = $('pv-device-pick').value;
  if (pvIsRtsp() || pick === PV_MANUAL) return $('pv-device').value;
  return pick;
}

function pvShowMessage(text, isError) {
  const msg = $('pv-msg');
  msg.textContent = text;
  msg.classList.toggle('err-text', Boolean(isError));
  showToast(text, isError ? 'error' : 'success');
}

// The cap as typed: a whole number of gigabytes from 1 to 4096, else null.
function pvTypedCap() {
  const text = $('pv-cap-gb').value.trim();
  const n = Number(text);
  return text !== '' && Number.isInteger(n) && n >= PV_CAP_MIN_GB && n <= PV_CAP_MAX_GB ? n : null;
}

async function pvSaveSettings() {
  const cap = pvTypedCap();
  if (cap === null) {
    pvShowMessage(t('pv.capInvalid'), true);
    return;
  }
  const s = pvLastState || {};
  let width = pvPositiveInt(s.width) || PV_DEFAULT_WIDTH;
  let height = pvPositiveInt(s.height) || PV_DEFAULT_HEIGHT;
  let fps = pvPositiveInt(s.fps) || PV_DEFAULT_FPS;
  const res = $('pv-resolution').value;
  const captureAuto = res === PV_RES_AUTO || res === '';
  if (!captureAuto) {
    const m = /^(\d+)x(\d+)$/.exec(res);
    if (m) {
      width = Number(m[1]);
      height = Number(m[2]);
    }
    fps = pvPositiveInt(Number($('pv-fps').value)) || fps;
  }
  const hours = Number($('pv-retention').value);
  const args = {
    enabled: pvEnabledCurrent,
    sourceType: pvIsRtsp() ? 'rtsp' : 'uvc',
    device: pvEffectiveDeviceValue(),
    ringHours: Number.isFinite(hours) ? hours : null,
    diskCapGb: cap,
    width,
    height,
    fps,
    captureAuto,
  };
  const btn = $('pv-save');
  btn.disabled = true;
  try {
    await invoke('cmd_save_dezizidado_settings', args);
  } catch (e) {
    pvShowMessage(errText(e), true);
    return;
  } finally {
    btn.disabled = false;
  }
  pvFormDirty = false;
  pvShowMessage(t('pv.saved'), false);
  refreshDeziZidado(true);
  if (currentAddRoute === 'camera') closeAddDeviceModal();
}

async function pvSaveRtspSecret() {
  const user = $('pv-rtsp-user');
  const pass = $('pv-rtsp-pass');
  try {
    await invoke('cmd_set_dezizidado_rtsp_secret', { username: user.value, password: pass.value });
  } catch (e) {
    pvShowMessage(errText(e), true);
    return;
  }
  pass.value = '';
  $('pv-rtsp-state').textContent = t('pv.rtspPassSet');
  refreshDeziZidado(true);
}

async function pvClearRtspSecret() {
  try {
    await invoke('cmd_clear_dezizidado_rtsp_secret');
  } catch (e) {
    pvShowMessage(errText(e), true);
    return;
  }
  $('pv-rtsp-user').value = '';
  $('pv-rtsp-pass').value = '';
  refreshDeziZidado(true);
}

async function pvRemoveCamera() {
  if (!(await showConfirmDialog(t('pv.removeCameraConfirm')))) return;
  const btn = $('pv-remove');
  btn.disabled = true;
  try {
    await invoke('cmd_remove_pack_camera');
  } catch (e) {
    showToast(t('pv.removeCameraFail') + errText(e), 'error');
    return;
  } finally {
    btn.disabled = false;
  }
  pvFormDirty = false;
  showToast(t('pv.cameraRemoved'), 'success');
  closeAddDeviceModal();
  refreshDeziZidado(true);
}

function pvRunAction(cmd) {
  invoke(cmd).catch((e) => showToast(errText(e), 'error'));
}

function updatePvSummaries(s) {
  const status = pvStatus(s);
  cntCamera.n = cameraDevices.length;
  cntCamera.m = cameraDevices.filter((row) => row.online).length;
  writeCount('camera-count', cntCamera);
  const disk = pvDiskText(status);
  const parts = [];
  if (disk) parts.push(disk);
  const pending = pvNum(status.pendingSegments);
  if (pending !== null && pending > 0) parts.push(tp('pv.pendingSync', pending, { n: pending }));
  $('sum-camera').textContent = parts.length ? '· ' + parts.join(' · ') : '';
  const dir = pvLastStorage && has(pvLastStorage.dir) ? String(pvLastStorage.dir) : '';
  $('edge-disk').textContent = disk ? disk + (dir ? ' · ' + dir : '') : '—';
  const retention = $('edge-retention');
  retention.textContent = pvRetentionText() || '—';
  setHidden(retention, !pvLastStorage);
  setHidden(retention.previousElementSibling, !pvLastStorage);
  updateDeviceSummary();
}

// The form's edits: each marks the form dirty and re-evaluates the warnings;
// a change also re-syncs the rows.
function pvMarkEdited(resync) {
  pvFormDirty = true;
  if (resync) pvSyncSourceRows();
  pvRenderStorageWarn();
}

function pvOnPickChange() {
  const select = $('pv-device-pick');
  pvFormDirty = true;
  if (select.value === PV_MANUAL) {
    const before = pvIdentityPinned ? pvText(pvIdentityPinned.id)
      : (pvPickLastValue !== '' && pvPickLastValue !== PV_MANUAL ? pvPickLastValue : '');
    if (before !== '') $('pv-device').value = before;
  }
  pvIdentityPinned = null;
  pvPickLastValue = select.value;
  pvSyncSourceRows();
  pvRenderStorageWarn();
}

// Texts the card built itself, again in the current language.
function pvRelabel() {
  for (const opt of $('pv-retention').options) {
    const tier = PV_RET_TIERS.find(([h]) => String(h) === opt.value);
    opt.textContent = tier ? t(tier[1]) : tf('pv.retCustom', { h: opt.value });
  }
  const pick = $('pv-device-pick');
  for (const opt of pick.options) {
    if (opt.value === '') opt.textContent = t('pv.devicePickAuto');
    else if (opt.value === PV_MANUAL) opt.textContent = t('pv.devicePickManual');
  }
  for (const opt of $('pv-resolution').options) {
    if (opt.value === PV_RES_AUTO) opt.textContent = t('pv.resAuto');
  }
  if (pvLastState) pvRender(pvLastState);
}

function initCameraCard() {
  const retention = $('pv-retention');
  for (const [h, key] of PV_RET_TIERS) retention.appendChild(pvOption(String(h), t(key)));
  retention.value = '72';
  const rate = $('pv-fps');
  for (const f of PV_FPS_CHOICES) rate.appendChild(pvOption(String(f), String(f)));
  rate.value = String(PV_DEFAULT_FPS);
  pvRenderCapture({});
  pvRenderDevicePicker('');

  $('pv-source-type').addEventListener('input', () => pvMarkEdited(false));
  $('pv-source-type').addEventListener('change', () => {
    pvIdentityPinned = null;
    pvMarkEdited(true);
  });
  for (const id of ['pv-device', 'pv-retention', 'pv-cap-gb', 'pv-resolution', 'pv-fps']) {
    $(id).addEventListener('input', () => pvMarkEdited(false));
    $(id).addEventListener('change', () => pvMarkEdited(true));
  }
  $('pv-device-pick').addEventListener('change', pvOnPickChange);
  $('pv-device-identity-copy').addEventListener('click', pvCopyIdentity);
  $('pv-use-rec').addEventListener('click', pvUseRecommend);
  $('pv-save').addEventListener('click', pvSaveSettings);
  $('pv-rtsp-save').addEventListener('click', pvSaveRtspSecret);
  $('pv-rtsp-clear').addEventListener('click', pvClearRtspSecret);
  $('pv-remove').addEventListener('click', pvRemoveCamera);
  $('pv-request-access').addEventListener('click', () => pvRunAction('cmd_request_camera_access'));
  $('pv-open-privacy').addEventListener('click', () => pvRunAction('cmd_open_camera_privacy_settings'));
  $('pv-open-folder').addEventListener('click', () => pvRunAction('cmd_open_dezizidado_folder'));

  refreshDeziZidado();
  setInterval(() => refreshDeziZidado(), PV_REFRESH_MS);
}

/* ================================================================ *
 * Printer list and printer details
 * ================================================================ */

const PAPER_PRESETS = { label: ['4x6', '4x3', '3x2', '2x1'], document: ['8.5x11', '8.27x11.69'] };
const PAPER_CUSTOM = '__custom__';
const DRIVER_MARK_PREFIX = 'trevolan.hub.driverHint.';
const DRIVER_TOOL_URL = 'https://zadig.akeo.ie/';

let currentPrinters = [];
let detailDeviceId = null;

// How a device is connected, worded; a code the page does not know as it came.
const CONNECTION_CODES = ['usb', 'network', 'spooler', 'cups', 'serial'];
function connectionText(c) {
  return CONNECTION_CODES.includes(c) ? t('conn.' + c) : String(c);
}

function printerKindOf(p) {
  return p && p.kind === 'document' ? 'document' : 'label';
}

function kindText(kind) {
  return t(kind === 'document' ? 'status.tagDocument' : 'status.tagLabel');
}

function kindTag(kind) {
  const k = kind === 'document' ? 'document' : 'label';
  return el('span', 'tag kind-' + k, kindText(k));
}

// Inches rounded to two decimals, without trailing zeros: 4, 8.5, 8.27.
function inchText(v) {
  return String(Number(Number(v).toFixed(2)));
}

// "WxH" in inches, as the presets are written.
function paperText(w, h) {
  return inchText(w) + 'x' + inchText(h);
}

// "WxH" in inches, or the empty text when no paper is declared.
function paperLabelOf(p) {
  const paper = p && p.paper;
  if (!paper || typeof paper !== 'object') return '';
  const w = Number(paper.w_in);
  const h = Number(paper.h_in);
  if (!Number.isFinite(w) || !Number.isFinite(h) || paper.w_in === null || paper.h_in === null) return '';
  return paperText(w, h);
}

// The plain "WxH" of a typed size, or null when it is not one. Both sides
// must be above zero.
function parsePaperSize(text) {
  const plain = String(text).trim().replace('×', 'x').replace(/\s/g, '');
  const m = /^(\d+(?:\.\d+)?)x(\d+(?:\.\d+)?)$/.exec(plain);
  if (!m) return null;
  if (!(Number(m[1]) > 0) || !(Number(m[2]) > 0)) return null;
  return plain;
}

function isWindowsPlatform() {
  const ua = (navigator && navigator.userAgent) || '';
  const platform = (navigator && navigator.platform) || '';
  return ua.includes('Windows') || platform.includes('Win');
}

function driverHintApplies(p) {
  return Boolean(p) && p.connection === 'usb' && isWindowsPlatform() && storageGet(DRIVER_MARK_PREFIX + p.device_id) === '1';
}

function buildDriverHint() {
  const line = el('div', 'muted small driver-hint');
  line.appendChild(document.createTextNode(t('driver.hint')));
  const link = el('a', '', t('driver.hintLink'));
  link.href = DRIVER_TOOL_URL;
  link.target = '_blank';
  link.rel = 'noopener';
  link.addEventListener('click', (ev) => ev.stopPropagation());
  line.appendChild(link);
  line.appendChild(document.createTextNode(t('driver.hintAfter')));
  return line;
}

// The in-page question for a custom paper size: the typed text on OK or
// Enter, null on Cancel, Escape or a click on the backdrop.
function askPaperSize(initial) {
  const modal = $('paper-modal');
  const input = $('paper-input');
  const ok = $('btn-paper-ok');
  const cancel = $('btn-paper-cancel');
  input.value = initial === undefined || initial === null ? '' : String(initial);
  return new Promise((resolve) => {
    const done = (answer) => {
      modal.classList.add('hidden');
      ok.removeEventListener('click', onOk);
      cancel.removeEventListener('click', onCancel);
      modal.removeEventListener('click', onBackdrop);
      input.removeEventListener('keydown', onKey);
      resolve(answer);
    };
    const onOk = () => done(input.value);
    const onCancel = () => done(null);
    const onBackdrop = (ev) => { if (ev.target === modal) done(null); };
    const onKey = (ev) => {
      if (ev.key === 'Enter') { ev.preventDefault(); done(input.value); }
      if (ev.key === 'Escape') { ev.preventDefault(); done(null); }
    };
    ok.addEventListener('click', onOk);
    cancel.addEventListener('click', onCancel);
    modal.addEventListener('click', onBackdrop);
    input.addEventListener('keydown', onKey);
    modal.classList.remove('hidden');
    nextFrame(() => { input.focus(); input.select(); });
  });
}

function buildPaperControl(p) {
  const wrap = el('label', 'paper-ctl');
  wrap.appendChild(el('span', 'muted small', t('status.paperLabel')));
  const select = el('select', 'select paper-select');
  const current = paperLabelOf(p);
  const add = (value, text) => {
    const opt = el('option', '', text);
    opt.value = value;
    select.appendChild(opt);
  };
  add('', t('status.paperUndeclared'));
  const presets = PAPER_PRESETS[printerKindOf(p)];
  if (current && !presets.includes(current)) add(current, current);
  for (const size of presets) add(size, size);
  add(PAPER_CUSTOM, t('status.paperCustom'));
  select.value = current;
  wrap.appendChild(select);
  wrap.addEventListener('click', (ev) => ev.stopPropagation());
  select.addEventListener('change', () => onPaperChosen(p, select));
  return wrap;
}

async function onPaperChosen(p, select) {
  const current = paperLabelOf(p);
  let value = select.value;
  if (value === PAPER_CUSTOM) {
    const answer = await askPaperSize(current);
    if (answer === null) {
      select.value = current;
      return;
    }
    value = parsePaperSize(answer);
    if (value === null) {
      showToast(t('status.paperCustomInvalid'), 'error');
      select.value = current;
      return;
    }
  }
  // "8.50x11" typed is the loaded 8.5 x 11 as well.
  if (value === current || (value !== '' && paperText(...value.split('x')) === current)) {
    select.value = current;
    return;
  }
  await changePrinterPaper(p, value, select);
}

async function changePrinterPaper(p, value, select) {
  const restore = () => { if (select) select.value = paperLabelOf(p); };
  let wIn = null;
  let hIn = null;
  if (value !== '') {
    const [w, h] = value.split('x');
    wIn = Number(w);
    hIn = Number(h);
    const notes = [];
    try {
      const impact = (await invoke('cmd_get_paper_change_impact', { deviceId: p.device_id, wIn, hIn })) || {};
      const cloud = impact.cloud_unfit;
      const spool = impact.spool_pending;
      if (typeof cloud === 'number' && cloud > 0) notes.push(tp('status.paperWarnCloud', cloud, { n: cloud }));
      if (typeof spool === 'number' && spool > 0) notes.push(tp('status.paperWarnSpool', spool, { n: spool }));
      if (cloud === null || cloud === undefined || spool === null || spool === undefined) notes.push(t('status.paperWarnUnknown'));
    } catch (_) {
      notes.length = 0;
      notes.push(t('status.paperWarnUnknown'));
    }
    let question = tf('status.paperConfirm', { name: p.name, paper: value });
    if (notes.length) question += ' ' + notes.join(' ');
    if (!(await showConfirmDialog(question))) {
      restore();
      return;
    }
  }
  try {
    const list = await invoke('cmd_set_printer_paper', { deviceId: p.device_id, wIn, hIn });
    renderPrinterList(list);
    rerenderOpenDetail();
    showToast(value === '' ? t('status.paperUndeclared') : tf('status.paperChanged', { paper: value }), 'success');
  } catch (e) {
    showToast(t('status.paperChangeFail') + errText(e), 'error');
    restore();
  }
}

// The row's action buttons; one factory for the wide line and the menu.
function printerActionButtons(p, afterClick) {
  const kind = printerKindOf(p);
  const make = (cls, text, action) => {
    const btn = el('button', 'btn ' + cls, text);
    btn.type = 'button';
    btn.addEventListener('click', (ev) => {
      ev.stopPropagation();
      if (afterClick) afterClick();
      action(btn);
    });
    return btn;
  };
  const out = { def: null };
  const isDefault = kind === 'document' ? p.is_default_document : p.is_default;
  if (!isDefault) {
    out.def = kind === 'document'
      ? make('btn-set-default', t('status.setDefaultDocument'), (b) => setDefaultDocumentPrinter(p, b))
      : make('btn-set-default', t('status.setDefaultLabel'), (b) => setDefaultLabelPrinter(p, b));
  }
  out.kind = make('btn-kind', t(kind === 'document' ? 'status.changeToLabel' : 'status.changeToDocument'), (b) => changePrinterKind(p, b));
  out.test = make('btn-test', t('status.testPrint'), (b) => testPrint(p, b));
  return out;
}

function closeAllMenus() {
  for (const menu of document.querySelectorAll('.pr-menu')) menu.classList.add('hidden');
}

function openMenu(btn, menu) {
  const wasOpen = !menu.classList.contains('hidden');
  closeAllMenus();
  if (wasOpen) return;
  const r = btn.getBoundingClientRect();
  menu.classList.remove('hidden');
  menu.style.position = 'fixed';
  menu.style.top = r.bottom + 4 + 'px';
  const width = menu.offsetWidth;
  let left = r.right - width;
  left = Math.min(left, window.innerWidth - 4 - width);
  left = Math.max(4, left);
  menu.style.left = left + 'px';
}

function buildPrinterRow(p) {
  const kind = printerKindOf(p);
  const row = el('div', 'printer-row');
  row.title = t('status.clickDetail');
  row.dataset.pid = String(p.device_id);
  row.addEventListener('click', () => showDeviceDetail(p));

  const main = el('div', 'pr-main');
  main.appendChild(makeDevDot(printerOnline(p), 'pid', p.device_id));
  main.appendChild(el('b', 'pr-name', p.name));
  main.appendChild(el('span', 'pr-conn muted small', [has(p.connection) ? connectionText(p.connection) : null, p.address].filter(has).map(String).join(' · ')));
  main.appendChild(kindTag(kind));
  if (kind === 'document' ? p.is_default_document : p.is_default) {
    main.appendChild(el('span', 'tag default', t(kind === 'document' ? 'status.tagDefaultDocument' : 'status.tagDefault')));
  }
  const wide = el('div', 'pr-actions');
  const w = printerActionButtons(p);
  if (w.def) wide.appendChild(w.def);
  wide.appendChild(buildPaperControl(p));
  wide.appendChild(w.kind);
  wide.appendChild(w.test);
  main.appendChild(wide);
  row.appendChild(main);

  const compact = el('div', 'pr-compact');
  compact.appendChild(buildPaperControl(p));
  const menuBtn = el('button', 'btn pr-menu-btn', t('status.actions') + ' ▾');
  menuBtn.type = 'button';
  const menu = el('div', 'pr-menu hidden');
  const m = printerActionButtons(p, closeAllMenus);
  for (const b of [m.def, m.kind, m.test]) if (b) menu.appendChild(b);
  menu.addEventListener('click', (ev) => ev.stopPropagation());
  menuBtn.addEventListener('click', (ev) => {
    ev.stopPropagation();
    openMenu(menuBtn, menu);
  });
  compact.appendChild(menuBtn);
  compact.appendChild(menu);
  row.appendChild(compact);

  if (driverHintApplies(p)) row.appendChild(buildDriverHint());
  return row;
}

function renderPrinterList(printers) {
  currentPrinters = Array.isArray(printers) ? printers.filter((p) => p && typeof p === 'object') : [];
  recountPrinters();
  writeCount('printer-count', cntPrinters);
  const list = $('printer-list');
  closeAllMenus();
  list.textContent = '';
  if (!currentPrinters.length) {
    list.appendChild(emptyState(t('status.noDevices')));
    updateDeviceSummary();
    applySectionOrder();
    return;
  }
  const groups = [
    ['label', 'status.tagLabel', 'status.groupEmptyLabel'],
    ['document', 'status.tagDocument', 'status.groupEmptyDocument'],
  ];
  for (const [kind, titleKey, emptyKey] of groups) {
    const members = currentPrinters.filter((p) => printerKindOf(p) === kind);
    const group = el('div', 'printer-group');
    group.dataset.kind = kind;
    group.appendChild(el('div', 'group-title', t(titleKey) + '（' + members.length + '）'));
    if (!members.length) group.appendChild(el('div', 'muted small group-empty', t(emptyKey)));
    for (const p of members) group.appendChild(buildPrinterRow(p));
    list.appendChild(group);
  }
  updateDeviceSummary();
  applySectionOrder();
  nextFrame(fitPrinterList);
}

// Compact rows when any row overflows or any printer name is squeezed,
// measured on the real content rather than decided by a breakpoint.
function fitPrinterList() {
  const list = $('printer-list');
  if (!list) return;
  list.classList.remove('is-compact');
  let compact = false;
  for (const row of list.querySelectorAll('.printer-row')) {
    const main = row.querySelector('.pr-main');
    if (row.scrollWidth - row.clientWidth > 1 || (main && main.scrollWidth - main.clientWidth > 1)) compact = true;
    const name = row.querySelector('.pr-name');
    if (name && name.parentElement) {
      const over = name.getBoundingClientRect().right - name.parentElement.getBoundingClientRect().right;
      if (over > 1) compact = true;
    }
    if (compact) break;
  }
  list.classList.toggle('is-compact', compact);
}

function watchPrinterListWidth() {
  const list = $('printer-list');
  if (!list || typeof ResizeObserver !== 'function') return;
  let lastWidth = -1;
  new ResizeObserver(() => {
    const width = list.clientWidth;
    if (Math.abs(width - lastWidth) > 1) {
      lastWidth = width;
      // Measured on the next frame: a class change inside the observer's
      // callback would itself be a resize to deliver.
      nextFrame(fitPrinterList);
    }
  }).observe(list);
}

function detailPrinter() {
  return currentPrinters.find((p) => String(p.device_id) === String(detailDeviceId)) || null;
}

function detailOpen() {
  return !$('device-modal').classList.contains('hidden');
}

function rerenderOpenDetail() {
  if (!detailOpen() || detailDeviceId === null) return;
  const p = detailPrinter();
  if (p) showDeviceDetail(p);
}

async function setDefaultPrinter(cmd, okKey, failKey, p, btn) {
  if (btn) btn.disabled = true;
  try {
    renderPrinterList(await invoke(cmd, { deviceId: p.device_id }));
    rerenderOpenDetail();
    showToast(t(okKey), 'success');
  } catch (e) {
    showToast(t(failKey) + errText(e), 'error');
  } finally {
    if (btn) btn.disabled = false;
  }
}

function setDefaultLabelPrinter(p, btn) {
  return setDefaultPrinter('cmd_set_default_label_printer', 'status.defaultLabelSet', 'status.setDefaultLabelFail', p, btn);
}

function setDefaultDocumentPrinter(p, btn) {
  return setDefaultPrinter('cmd_set_default_document_printer', 'status.defaultDocumentSet', 'status.setDefaultDocumentFail', p, btn);
}

async function changePrinterKind(p, btn) {
  const target = printerKindOf(p) === 'document' ? 'label' : 'document';
  const hadDefault = Boolean(p.is_default || p.is_default_document);
  if (btn) btn.disabled = true;
  try {
    renderPrinterList(await invoke('cmd_set_printer_kind', { deviceId: p.device_id, kind: target }));
    rerenderOpenDetail();
    showToast(t('status.kindChanged') + (hadDefault ? ' ' + t('status.kindDefaultCleared') : ''), 'success');
  } catch (e) {
    showToast(t('status.kindChangeFail') + errText(e), 'error');
  } finally {
    if (btn) btn.disabled = false;
  }
}

function withTimeout(promise, ms, message) {
  let timer = null;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

async function testPrint(p, btn) {
  const documentKind = printerKindOf(p) === 'document';
  if (!(await showConfirmDialog(tf(documentKind ? 'test.confirmDocument' : 'test.confirm', { name: p.name })))) return;
  const label = btn ? btn.textContent : '';
  if (btn) {
    btn.disabled = true;
    btn.textContent = t('test.sending');
  }
  try {
    await withTimeout(invoke('cmd_test_print', { deviceId: p.device_id }),
      documentKind ? TEST_PRINT_DOCUMENT_MS : TEST_PRINT_LABEL_MS, t('test.timeout'));
    storageRemove(DRIVER_MARK_PREFIX + p.device_id);
    renderPrinterList(currentPrinters);
    rerenderOpenDetail();
    showToast(t('test.sent'), 'success');
  } catch (e) {
    const text = errText(e);
    if (text.includes('USB_DRIVER_WINUSB_REQUIRED')) {
      storageSet(DRIVER_MARK_PREFIX + p.device_id, '1');
      renderPrinterList(currentPrinters);
      rerenderOpenDetail();
    }
    if (text.includes('WS_PORT_IN_USE_OTHER')) showToast(t('test.fail') + wsPortBusyText(lastPortOwner), 'error');
    else showToast(t('test.fail') + text, 'error');
  } finally {
    if (btn) {
      btn.textContent = label;
      btn.disabled = false;
    }
  }
}

function showDeviceDetail(p) {
  detailDeviceId = p.device_id;
  const kind = printerKindOf(p);
  const box = $('device-detail');
  box.textContent = '';
  const rows = el('dl', 'kv-rows');
  const add = (key, value) => {
    rows.appendChild(el('dt', '', t(key)));
    rows.appendChild(el('dd', '', value));
  };
  add('device.name', has(p.name) ? String(p.name) : '—');
  add('device.model', has(p.model) ? String(p.model) : '—');
  add('device.connection', has(p.connection) ? connectionText(p.connection) : '—');
  add('device.address', has(p.address) ? String(p.address) : '—');
  add('device.type', kindText(kind));
  if (kind === 'document') add('device.isDefaultDocument', t(p.is_default_document ? 'device.yes' : 'device.no'));
  else add('device.isDefault', t(p.is_default ? 'device.yes' : 'device.no'));
  add('device.status', t('device.configured'));
  box.appendChild(rows);
  if (driverHintApplies(p)) box.appendChild(buildDriverHint());
  $('btn-device-kind').textContent = t(kind === 'document' ? 'status.changeToLabel' : 'status.changeToDocument');
  setHidden($('device-modal'), false);
}

function closeDeviceDetail() {
  setHidden($('device-modal'), true);
}

// The details dialog acts on the printer as the list now holds it.
function withDetailPrinter(action) {
  const p = detailPrinter();
  if (!p) {
    showToast(t('test.deviceGone'), 'error');
    closeDeviceDetail();
    refreshStatus();
    return;
  }
  action(p);
}

async function removeDetailPrinter(p, btn) {
  if (!(await showConfirmDialog(tf('device.removeConfirm', { name: p.name })))) return;
  btn.disabled = true;
  try {
    renderPrinterList(await invoke('cmd_remove_printer', { deviceId: p.device_id }));
    detailDeviceId = null;
    closeDeviceDetail();
    showToast(tf('device.removed', { name: p.name }), 'success');
  } catch (e) {
    showToast(t('device.removeFail') + errText(e), 'error');
  } finally {
    btn.disabled = false;
  }
}

function wirePrinterList() {
  const modal = $('device-modal');
  $('btn-device-close').addEventListener('click', closeDeviceDetail);
  $('btn-device-kind').addEventListener('click', () => withDetailPrinter((p) => changePrinterKind(p, $('btn-device-kind'))));
  $('btn-device-test').addEventListener('click', () => withDetailPrinter((p) => testPrint(p, $('btn-device-test'))));
  $('btn-device-remove').addEventListener('click', () => withDetailPrinter((p) => removeDetailPrinter(p, $('btn-device-remove'))));
  modal.addEventListener('click', (ev) => { if (ev.target === modal) closeDeviceDetail(); });
  document.addEventListener('click', (ev) => {
    const target = ev.target;
    if (target && target.closest && (target.closest('.pr-menu') || target.closest('.pr-menu-btn'))) return;
    closeAllMenus();
  });
  document.addEventListener('scroll', closeAllMenus, true);
  watchPrinterListWidth();
}

/* ================================================================ *
 * Printer discovery and setup wizard
 * ================================================================ */

const LABEL_NAME_WORDS = ['zebra', 'label', 'thermal', 'zpl', 'barcode'];

const wizSelected = new Map();  // device id → { name, isDefault, kind }, in ticking order
const kindChoices = new Map();  // device id → "label" | "document"
let wizDiscovered = [];
let wizardConfigured = [];
let manualKind = 'label';

function guessKindByName(name) {
  const lower = String(name === undefined || name === null ? '' : name).toLowerCase();
  return LABEL_NAME_WORDS.some((w) => lower.includes(w)) ? 'label' : 'document';
}

function wizardKindOf(d) {
  if (d && (d.kind === 'label' || d.kind === 'document')) return d.kind;
  return guessKindByName(d ? d.name : '');
}

function buildKindPicker(initialKind, onPick) {
  const picker = el('div', 'kind-picker');
  const options = [
    ['label', 'status.tagLabel', 'wiz.kindLabelDesc'],
    ['document', 'status.tagDocument', 'wiz.kindDocDesc'],
  ];
  for (const [kind, titleKey, descKey] of options) {
    const opt = el('button', 'kind-opt' + (kind === initialKind ? ' selected' : ''));
    opt.type = 'button';
    opt.dataset.kind = kind;
    opt.appendChild(el('b', '', t(titleKey)));
    opt.appendChild(el('span', 'muted small', t(descKey)));
    opt.addEventListener('click', () => {
      for (const other of picker.querySelectorAll('.kind-opt')) other.classList.toggle('selected', other === opt);
      onPick(kind);
    });
    picker.appendChild(opt);
  }
  return picker;
}

function renderManualKindPicker() {
  const slot = $('manual-kind-picker');
  slot.textContent = '';
  slot.appendChild(buildKindPicker(manualKind, (k) => { manualKind = k; }));
}

function printerName(d) {
  return has(d.name) ? String(d.name) : String(d.device_id);
}

async function runDiscover() {
  const list = $('wiz-discover-list');
  list.textContent = '';
  list.appendChild(el('div', 'muted', t('wiz.searching')));
  let found;
  try {
    found = await invoke('cmd_discover_printers');
  } catch (e) {
    const text = errText(e);
    list.textContent = '';
    list.appendChild(el('div', 'err-text', text === t('sys.bridgeMissing') ? text : t('wiz.searchFail') + text));
    return;
  }
  wizDiscovered = Array.isArray(found) ? found.filter((d) => d && has(d.device_id)) : [];
  try {
    const configured = await invoke('cmd_list_configured_printers');
    wizardConfigured = Array.isArray(configured) ? configured.filter((p) => p && has(p.device_id)) : [];
  } catch (e) {
    list.textContent = '';
    list.appendChild(el('div', 'err-text', t('status.loadFailPrefix') + errText(e)));
    return;
  }
  const known = new Set(wizardConfigured.map((p) => String(p.device_id)));
  const rows = wizardConfigured.map((p) => ({ d: p, known: true }))
    .concat(wizDiscovered.filter((d) => !known.has(String(d.device_id))).map((d) => ({ d, known: false })));
  list.textContent = '';
  if (!rows.length) {
    list.appendChild(el('div', 'muted', t('wiz.noFound')));
    setHidden($('winusb-warn'), true);
    renderSummary();
    return;
  }
  for (const { d, known: isKnown } of rows) {
    const id = String(d.device_id);
    const ticked = wizSelected.get(id);
    const kind = ticked ? ticked.kind : kindChoices.get(id) || wizardKindOf(d);
    kindChoices.set(id, kind);
    // The wizard's one default is the label default: a document printer's
    // own default flag is kept by the back end and never seeds it.
    if (isKnown && !ticked) wizSelected.set(id, { name: printerName(d), isDefault: Boolean(d.is_default), kind });
    list.appendChild(buildWizardRow(d, id));
  }
  setHidden($('winusb-warn'), !(rows.some(({ d }) => d.connection === 'usb') && isWindowsPlatform()));
  renderSummary();
}

function buildWizardRow(d, id) {
  const row = el('div', 'wiz-row');
  row.dataset.id = id;
  const line = el('div', 'wiz-line');
  const tick = document.createElement('input');
  tick.type = 'checkbox';
  tick.className = 'wiz-tick';
  tick.checked = wizSelected.has(id);
  const text = el('div', 'wiz-text');
  text.appendChild(el('b', '', printerName(d)));
  text.appendChild(el('div', 'muted small', [has(d.connection) ? connectionText(d.connection) : null, d.address].filter(has).map(String).join(' · ')));
  const radioWrap = el('label', 'wiz-default');
  radioWrap.title = t('wiz.setDefault');
  const radio = document.createElement('input');
  radio.type = 'radio';
  radio.name = 'default-printer';
  radio.className = 'wiz-radio';
  // The radio picks the default label printer; a document row cannot hold it.
  const showDefault = () => {
    radio.disabled = kindChoices.get(id) === 'document';
    radio.checked = wizardLabelDefault(wizSelected.get(id));
  };
  showDefault();
  radioWrap.appendChild(radio);
  radioWrap.appendChild(el('span', 'small', t('wiz.default')));

  tick.addEventListener('change', () => {
    if (tick.checked) {
      wizSelected.set(id, { name: printerName(d), isDefault: false, kind: kindChoices.get(id) || wizardKindOf(d) });
    } else {
      wizSelected.delete(id);
      radio.checked = false;
    }
    renderSummary();
  });
  // Choosing the default of an unticked printer ticks it as well.
  radio.addEventListener('change', () => {
    for (const entry of wizSelected.values()) entry.isDefault = false;
    if (!wizSelected.has(id)) {
      wizSelected.set(id, { name: printerName(d), isDefault: false, kind: kindChoices.get(id) || wizardKindOf(d) });
      tick.checked = true;
    }
    wizSelected.get(id).isDefault = true;
    renderSummary();
  });
  line.appendChild(tick);
  line.appendChild(text);
  line.appendChild(radioWrap);
  row.appendChild(line);
  row.appendChild(buildKindPicker(kindChoices.get(id), (kind) => {
    kindChoices.set(id, kind);
    const entry = wizSelected.get(id);
    if (entry) entry.kind = kind;
    showDefault();
    renderSummary();
  }));
  return row;
}

// Whether finishing makes this ticked printer the default label printer:
// registering sets only that flag, so a document printer never takes it.
function wizardLabelDefault(entry) {
  return Boolean(entry && entry.isDefault) && entry.kind === 'label';
}

function renderSummary() {
  const box = $('wiz-summary');
  box.textContent = '';
  if (!wizSelected.size) {
    box.appendChild(el('div', 'muted', t('wiz.noPrinter')));
  } else {
    for (const entry of wizSelected.values()) {
      box.appendChild(el('div', 'wiz-sum-line',
        entry.name + (wizardLabelDefault(entry) ? t('wiz.defaultSuffix') : '') + ' · ' + kindText(entry.kind)));
    }
  }
  const removals = $('wiz-removals');
  removals.textContent = '';
  const gone = wizardConfigured.filter((p) => !wizSelected.has(String(p.device_id)));
  if (gone.length) {
    removals.appendChild(el('div', 'warn-text small', t('wiz.removeTitle')));
    const ul = el('ul', 'wiz-remove-list');
    for (const p of gone) ul.appendChild(el('li', '', printerName(p)));
    removals.appendChild(ul);
  }
  setHidden(removals, gone.length === 0);
}

// An IPv4 address with an optional port 1–65535, as typed; null otherwise.
function parseManualAddress(text) {
  const cut = text.indexOf(':');
  const host = cut < 0 ? text : text.slice(0, cut);
  const port = cut < 0 ? null : text.slice(cut + 1);
  const groups = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(host);
  if (!groups || groups.slice(1).some((g) => Number(g) > 255)) return null;
  if (port !== null && (!/^\d{1,5}$/.test(port) || Number(port) < 1 || Number(port) > 65535)) return null;
  return { host, port };
}

function addManualPrinter() {
  const input = $('manual-ip');
  const text = input.value.trim();
  if (!text) return;
  const addr = parseManualAddress(text);
  if (!addr) {
    showToast(t('wiz.invalidIp'), 'error');
    return;
  }
  const id = 'net:' + addr.host + ':' + (addr.port === null ? '9100' : addr.port);
  wizSelected.set(id, { name: t('wiz.netPrinter') + ' ' + text, isDefault: false, kind: manualKind });
  kindChoices.set(id, manualKind);
  input.value = '';
  renderSummary();
  runDiscover();
}

async function rescanPrinters() {
  const btn = $('btn-rescan');
  btn.disabled = true;
  btn.textContent = t('wiz.rescanning');
  try {
    await runDiscover();
  } finally {
    btn.textContent = t('wiz.rescan');
    btn.disabled = false;
  }
}

async function finishWizard() {
  const btn = $('btn-finish');
  const errBox = $('wiz-finish-err');
  renderSummary();
  setHidden(errBox, true);
  btn.disabled = true;
  btn.textContent = t('wiz.finishing');
  try {
    for (const [id, entry] of wizSelected) {
      if (entry.kind !== 'label' && entry.kind !== 'document') throw new Error(t('wiz.kindRequired'));
      await invoke('cmd_register_printer', { deviceId: id, name: entry.name, isDefault: wizardLabelDefault(entry), kind: entry.kind });
    }
    await invoke('cmd_prune_unselected_printers', { keepIds: Array.from(wizSelected.keys()) });
    await invoke('cmd_complete_setup');
  } catch (e) {
    errBox.textContent = t('wiz.finishFail') + errText(e);
    setHidden(errBox, false);
    showToast(t('wiz.finishFail') + errText(e) + t('wiz.finishFailHint'), 'error');
    btn.textContent = t('wiz.done');
    btn.disabled = false;
    return;
  }
  btn.textContent = t('wiz.done');
  btn.disabled = false;
  closeAddDeviceModal();
  showView('status');
  refreshStatus();
}

function wireWizard() {
  $('btn-manual-add').addEventListener('click', addManualPrinter);
  $('manual-ip').addEventListener('keydown', (ev) => { if (ev.key === 'Enter') addManualPrinter(); });
  $('btn-rescan').addEventListener('click', rescanPrinters);
  $('btn-finish').addEventListener('click', finishWizard);
  $('btn-zadig').addEventListener('click', () => showToast(t('wiz.zadigAlert'), 'info'));
}

/* ================================================================ *
 * Scale card
 * ================================================================ */

const BUILTIN_SCALE_PRESETS = [
  { code: 'generic_ascii', baud: 9600, data_bits: 8, parity: 'none', stop_bits: 1 },
  { code: 'toledo_continuous', baud: 9600, data_bits: 7, parity: 'even', stop_bits: 1 },
  { code: 'nci', baud: 9600, data_bits: 8, parity: 'none', stop_bits: 1 },
  { code: 'cas', baud: 9600, data_bits: 8, parity: 'none', stop_bits: 1 },
  { code: 'and_stream', baud: 9600, data_bits: 7, parity: 'even', stop_bits: 1 },
  { code: 'custom_ascii', baud: 9600, data_bits: 8, parity: 'none', stop_bits: 1 },
];
const SCALE_BAUDS = [1200, 2400, 4800, 9600, 19200, 38400];

let scalePresets = BUILTIN_SCALE_PRESETS;
let configuredScales = [];
let currentScales = [];
let lastFreshScales = [];
const scalePreviewOn = new Set();
const scaleLiveEls = new Map();  // device id → { weight, state }
let scaleSummaryLive = '';
let addScaleWatch = null;

function fmtWeight(g, stable) {
  if (g === undefined || g === null || !Number.isFinite(Number(g))) return '—';
  const grams = Number(g);
  const rounded = Math.round(grams * 10) / 10;
  const shown = rounded >= 1000 ? (grams / 1000).toFixed(2) + ' kg' : rounded.toFixed(1) + ' g';
  return shown + ' ' + t(stable ? 'status.weightStable' : 'status.weighing');
}

function scalePresetName(code) {
  const preset = scalePresets.find((p) => p.code === code);
  const key = preset && preset.name_key ? String(preset.name_key) : 'scale.proto.' + code;
  const text = t(key);
  return text === key ? String(code === undefined || code === null ? '' : code) : text;
}

async function loadScalePresets() {
  try {
    const list = await invoke('cmd_list_scale_presets');
    const usable = Array.isArray(list) ? list.filter((p) => p && typeof p.code === 'string' && p.code) : [];
    if (usable.length) scalePresets = usable;
  } catch (_) {
    /* the current table stays */
  }
}

function defaultScale() {
  return configuredScales.find((s) => s.is_default) || configuredScales[0] || null;
}

function renderScaleSummary() {
  const s = defaultScale();
  let text = '';
  if (s) {
    text = '· ' + String(has(s.name) ? s.name : s.device_id);
    if (scaleSummaryLive) text += ' · ' + scaleSummaryLive;
  }
  $('sum-scales').textContent = text;
}

function renderScaleListError(msg) {
  const list = $('scale-list');
  list.textContent = '';
  scaleLiveEls.clear();
  list.appendChild(el('div', 'err-text', msg));
}

// Reads the configured and the found scales. A failure stays inside the scale
// block and is passed on to the caller.
async function reloadScales() {
  await loadScalePresets();
  let configured;
  let found;
  try {
    [configured, found] = await Promise.all([invoke('cmd_list_configured_scales'), invoke('cmd_discover_scales')]);
  } catch (e) {
    configuredScales = [];
    currentScales = [];
    lastFreshScales = [];
    scaleDiscoveredIds = new Set();
    $('scale-count').textContent = '';
    renderScaleListError(t('status.loadFailPrefix') + errText(e));
    updateDeviceSummary();
    applySectionOrder();
    throw e;
  }
  configuredScales = Array.isArray(configured) ? configured.filter((s) => s && has(s.device_id)) : [];
  currentScales = Array.isArray(found) ? found.filter((s) => s && has(s.device_id)) : [];
  scaleDiscoveredIds = new Set(currentScales.map((s) => String(s.device_id)));
  renderScaleSection();
}

function renderScaleSection() {
  const ids = new Set(configuredScales.map((s) => String(s.device_id)));
  lastFreshScales = currentScales.filter((s) => !ids.has(String(s.device_id)));
  recountScales();
  writeCount('scale-count', cntScales);
  const list = $('scale-list');
  list.textContent = '';
  scaleLiveEls.clear();
  if (!configuredScales.length) list.appendChild(emptyState(t('scale.noneYet')));
  for (const s of configuredScales) list.appendChild(buildConfiguredScaleRow(s));
  updateDeviceSummary();
  applySectionOrder();
}

function scaleFamilyText(family) {
  return t(family === 'hid' ? 'scale.familyHid' : 'scale.familySerial');
}

function scaleButton(text, action) {
  const btn = el('button', 'btn', text);
  btn.type = 'button';
  btn.addEventListener('click', (ev) => {
    ev.stopPropagation();
    action(btn);
  });
  return btn;
}

function buildConfiguredScaleRow(s) {
  const id = String(s.device_id);
  const row = el('div', 'scale-row');
  row.dataset.sid = id;
  const head = el('div', 'sc-head');
  head.appendChild(makeDevDot(scaleOnline(s), 'sid', id));
  const main = el('div', 'sc-main');
  main.appendChild(el('b', 'sc-name', has(s.name) ? s.name : id));
  let sub = scaleFamilyText(s.family);
  if (s.family !== 'hid') sub += ' · ' + scalePresetName(s.protocol);
  sub += ' · ' + (has(s.port) ? String(s.port) : s.family === 'hid' ? id : '');
  if (s.is_default) sub += ' · ' + t('scale.defaultBadge');
  main.appendChild(el('div', 'muted small', sub));
  head.appendChild(main);
  const weight = el('span', 'sc-weight', '—');
  const state = el('span', 'sc-state small');
  head.appendChild(weight);
  head.appendChild(state);
  scaleLiveEls.set(id, { weight, state });
  row.appendChild(head);

  const actions = el('div', 'sc-actions');
  const forms = el('div', 'sc-forms');
  actions.appendChild(scaleButton(t('scale.testRead'), async (btn) => {
    btn.disabled = true;
    btn.textContent = t('status.readingWeight');
    try {
      const r = (await invokeScaleCmd('cmd_scale_test_read', { deviceId: id })) || {};
      weight.textContent = fmtWeight(r.weight_g, r.stable);
      state.textContent = '';
    } catch (e) {
      showToast(t('status.weightFail') + scaleCmdErrText(e), 'error');
    } finally {
      btn.textContent = t('scale.testRead');
      btn.disabled = false;
    }
  }));
  const previewLabel = () => t(scalePreviewOn.has(id) ? 'scale.previewOff' : 'scale.previewOn');
  actions.appendChild(scaleButton(previewLabel(), async (btn) => {
    btn.disabled = true;
    try {
      if (scalePreviewOn.has(id)) {
        await invoke('cmd_stop_scale_preview', { deviceId: id });
        scalePreviewOn.delete(id);
      } else {
        await invokeScaleCmd('cmd_start_scale_preview', { deviceId: id });
        scalePreviewOn.add(id);
      }
    } catch (e) {
      showToast(scaleCmdErrText(e), 'error');
    } finally {
      btn.textContent = previewLabel();
      btn.disabled = false;
    }
  }));
  if (!s.is_default) {
    actions.appendChild(scaleButton(t('scale.setDefault'), async (btn) => {
      btn.disabled = true;
      try {
        await invoke('cmd_set_default_scale', { deviceId: id });
        await reloadScales().catch(() => {});
      } catch (e) {
        showToast(errText(e), 'error');
      } finally {
        btn.disabled = false;
      }
    }));
  }
  if (s.family !== 'hid') {
    actions.appendChild(scaleButton(t('scale.settings'), () => {
      forms.appendChild(buildSerialForm(s, async (entry) => {
        await invoke('cmd_register_scale', { entry });
        showToast(t('scale.saved'), 'success');
        await reloadScales().catch(() => {});
      }));
    }));
  }
  actions.appendChild(scaleButton(t('scale.remove'), async (btn) => {
    if (!(await showConfirmDialog(tf('scale.removeConfirm', { name: has(s.name) ? s.name : id })))) return;
    btn.disabled = true;
    try {
      if (scalePreviewOn.has(id)) {
        await invoke('cmd_stop_scale_preview', { deviceId: id });
        scalePreviewOn.delete(id);
      }
      await invoke('cmd_remove_scale', { deviceId: id });
      await reloadScales().catch(() => {});
    } catch (e) {
      showToast(errText(e), 'error');
    } finally {
      btn.disabled = false;
    }
  }));
  row.appendChild(actions);
  if (s.family === 'hid') row.appendChild(el('div', 'muted small sc-note', t('scale.hidUnverified')));
  row.appendChild(forms);
  return row;
}

function labelled(labelKey, control) {
  const wrap = el('label', 'sf-field');
  wrap.appendChild(el('span', 'muted small', t(labelKey)));
  wrap.appendChild(control);
  return wrap;
}

function selectOf(className, options, value) {
  const select = el('select', 'select ' + className);
  for (const [v, text] of options) {
    const opt = el('option', '', text);
    opt.value = String(v);
    select.appendChild(opt);
  }
  if (value !== undefined && value !== null && !options.some(([v]) => String(v) === String(value))) {
    const opt = el('option', '', String(value));
    opt.value = String(value);
    select.appendChild(opt);
  }
  select.value = value === undefined || value === null ? String(options[0][0]) : String(value);
  return select;
}

// The serial settings form, shared by adding and editing. `onSave` gets the
// collected record.
function buildSerialForm(base, onSave) {
  const seed = base || {};
  const form = el('div', 'serial-form');
  form.addEventListener('click', (ev) => ev.stopPropagation());
  const protocol = selectOf('sf-protocol', scalePresets.map((p) => [p.code, scalePresetName(p.code)]), seed.protocol);
  const name = el('input', 'input sf-name');
  name.value = has(seed.name) ? String(seed.name) : '';
  name.placeholder = t('scale.namePlaceholder');
  const baud = selectOf('sf-baud', SCALE_BAUDS.map((b) => [b, String(b)]), seed.baud);
  const dataBits = selectOf('sf-data-bits', [[7, '7'], [8, '8']], seed.data_bits);
  const parity = selectOf('sf-parity', [['none', t('scale.parityNone')], ['even', t('scale.parityEven')], ['odd', t('scale.parityOdd')]], seed.parity);
  const stopBits = selectOf('sf-stop-bits', [[1, '1'], [2, '2']], seed.stop_bits);
  const unit = selectOf('sf-unit', [['', t('scale.unitAuto')], ['kg', 'kg'], ['lb', 'lb'], ['g', 'g']], has(seed.unit_hint) ? seed.unit_hint : '');
  protocol.addEventListener('change', () => {
    const preset = scalePresets.find((p) => p.code === protocol.value);
    if (!preset) return;
    baud.value = String(preset.baud);
    dataBits.value = String(preset.data_bits);
    parity.value = String(preset.parity);
    stopBits.value = String(preset.stop_bits);
  });
  const fields = el('div', 'sf-fields');
  fields.appendChild(labelled('scale.fProtocol', protocol));
  fields.appendChild(labelled('scale.fName', name));
  fields.appendChild(labelled('scale.fBaud', baud));
  fields.appendChild(labelled('scale.fDataBits', dataBits));
  fields.appendChild(labelled('scale.fParity', parity));
  fields.appendChild(labelled('scale.fStopBits', stopBits));
  fields.appendChild(labelled('scale.fUnit', unit));
  form.appendChild(fields);

  const collect = () => ({
    device_id: seed.device_id,
    name: name.value.trim() || (has(seed.name) ? String(seed.name) : ''),
    family: 'serial',
    protocol: protocol.value,
    port: has(seed.port) ? String(seed.port) : '',
    baud: Number(baud.value),
    data_bits: Number(dataBits.value),
    parity: parity.value,
    stop_bits: Number(stopBits.value),
    is_default: Boolean(seed.is_default),
    unit_hint: unit.value === '' ? null : unit.value,
  });
  const buttons = el('div', 'btn-row');
  const reading = el('span', 'sf-reading');
  const test = scaleButton(t('scale.testRead'), async (btn) => {
    btn.disabled = true;
    try {
      const r = (await invokeScaleCmd('cmd_scale_probe_read', { entry: collect() })) || {};
      reading.textContent = fmtWeight(r.weight_g, r.stable);
    } catch (e) {
      reading.textContent = '';
      showToast(t('status.weightFail') + scaleCmdErrText(e), 'error');
    } finally {
      btn.disabled = false;
    }
  });
  const save = scaleButton(t('scale.save'), async (btn) => {
    btn.disabled = true;
    try {
      await onSave(collect());
    } catch (e) {
      showToast(errText(e), 'error');
    } finally {
      btn.disabled = false;
    }
  });
  save.classList.add('btn-primary');
  const cancel = scaleButton(t('scale.cancel'), () => form.remove());
  test.classList.add('sf-test');
  save.classList.add('sf-save');
  cancel.classList.add('sf-cancel');
  buttons.appendChild(test);
  buttons.appendChild(reading);
  buttons.appendChild(save);
  buttons.appendChild(cancel);
  form.appendChild(buttons);
  return form;
}

function stopAddScaleWatch() {
  if (addScaleWatch !== null) clearInterval(addScaleWatch);
  addScaleWatch = null;
}

// Closes the dialog once a scale has been added; gives up after a while.
function startAddScaleWatch() {
  stopAddScaleWatch();
  const before = configuredScales.length;
  const began = Date.now();
  addScaleWatch = setInterval(() => {
    if (currentAddRoute !== 'scales') {
      stopAddScaleWatch();
    } else if (configuredScales.length > before) {
      stopAddScaleWatch();
      closeAddDeviceModal();
    } else if (Date.now() - began >= ADD_SCALE_WATCH_LIMIT_MS) {
      stopAddScaleWatch();
    }
  }, ADD_SCALE_WATCH_MS);
}

function renderAddScales() {
  const list = $('add-scales-list');
  list.textContent = '';
  if (!lastFreshScales.length) {
    list.appendChild(el('div', 'muted', t('addDevice.noScales')));
    return;
  }
  for (const s of lastFreshScales) list.appendChild(buildDiscoveredScaleRow(s));
  startAddScaleWatch();
}

function buildDiscoveredScaleRow(s) {
  const id = String(s.device_id);
  const row = el('div', 'scale-row found');
  row.dataset.sid = id;
  const head = el('div', 'sc-head');
  head.appendChild(makeDevDot(true));
  const main = el('div', 'sc-main');
  main.appendChild(el('b', 'sc-name', has(s.name) ? s.name : id));
  main.appendChild(el('div', 'muted small', [scaleFamilyText(s.family), s.address].filter(has).map(String).join(' · ')));
  head.appendChild(main);
  const forms = el('div', 'sc-forms');
  const firstScale = () => configuredScales.length === 0;
  head.appendChild(scaleButton(t('scale.add'), async (btn) => {
    if (s.family === 'hid') {
      btn.disabled = true;
      try {
        await invoke('cmd_register_scale', { entry: {
          device_id: id, name: has(s.name) ? String(s.name) : id, family: 'hid', protocol: 'hid',
          port: has(s.address) ? String(s.address) : '', baud: 9600, data_bits: 8, parity: 'none', stop_bits: 1,
          is_default: firstScale(), unit_hint: null,
        } });
        await reloadScales().catch(() => {});
      } catch (e) {
        showToast(errText(e), 'error');
      } finally {
        btn.disabled = false;
      }
      return;
    }
    forms.appendChild(buildSerialForm({
      device_id: id, name: has(s.name) ? String(s.name) : '', family: 'serial', protocol: 'generic_ascii',
      port: has(s.address) ? String(s.address) : '', baud: 9600, data_bits: 8, parity: 'none', stop_bits: 1,
      is_default: firstScale(), unit_hint: null,
    }, async (entry) => {
      await invoke('cmd_register_scale', { entry });
      await reloadScales().catch(() => {});
    }));
  }));
  row.appendChild(head);
  // An id made from the port name changes when the scale moves to another port.
  if (s.family !== 'hid' && id.split(':').length === 2) row.appendChild(el('div', 'muted small sc-note', t('scale.portDriftHint')));
  row.appendChild(forms);
  return row;
}

function onScalePreview(p) {
  if (!p || !has(p.device_id)) return;
  const id = String(p.device_id);
  lastScaleAt.set(id, Date.now());
  if (configuredScales.length) {
    recountScales();
    writeCount('scale-count', cntScales);
  }
  const hasWeight = p.weight_g !== undefined && p.weight_g !== null;
  const def = defaultScale();
  if (def && String(def.device_id) === id && hasWeight) {
    scaleSummaryLive = fmtWeight(p.weight_g, p.stable);
    renderScaleSummary();
  }
  const live = scaleLiveEls.get(id);
  if (live) {
    if (hasWeight) live.weight.textContent = fmtWeight(p.weight_g, p.stable);
    live.state.textContent = p.state === 'overload' ? t('scale.stateOverload') : p.state === 'error' ? t('scale.stateError') : '';
  }
}

// Every 20 s: the online count and the dots follow the preview events' age.
function recountScalePresence() {
  recountScales();
  writeCount('scale-count', cntScales);
  const byId = new Map(configuredScales.map((s) => [String(s.device_id), s]));
  for (const [id, dots] of dotsBy($('scale-list'), 'sid')) {
    const s = byId.get(id);
    if (!s) continue;
    for (const dot of dots) patchDevDot(dot, scaleOnline(s));
  }
  renderDeviceOverview();
}

function wireScales() {
  $('btn-add-scales-rescan').addEventListener('click', async () => {
    await reloadScales().catch(() => {});
    renderAddScales();
  });
  listenEvent('scale-preview', onScalePreview);
}

/* ================================================================ *
 * Log viewer
 * ================================================================ */

const LOG_TAIL_LINES = 200;
const LOG_LINK_RELEASE_MS = 4000;
let logAllLines = [];

function logLineLevel(line) {
  const head = String(line).slice(0, 40).toUpperCase();
  if (head.includes('ERROR')) return 'error';
  if (head.includes('WARN')) return 'warning';
  return 'info';
}

function openLogModal() {
  setHidden($('log-modal'), false);
  loadLog();
}

async function loadLog() {
  const content = $('log-content');
  content.textContent = t('status.loading');
  try {
    const [lines, path] = await Promise.all([
      invoke('cmd_get_log_tail', { lines: LOG_TAIL_LINES }),
      invoke('cmd_get_log_path'),
    ]);
    $('log-path').textContent = t('log.pathPrefix') + (path === undefined || path === null ? '' : String(path));
    logAllLines = Array.isArray(lines) ? lines.map((l) => (l === undefined || l === null ? '' : String(l))) : [];
    renderLogLines();
  } catch (e) {
    logAllLines = [];
    $('log-match-count').textContent = tf('log.matchCount', { hit: 0, total: 0 });
    content.textContent = t('log.readFail') + errText(e);
  }
}

// One line with every occurrence of `keyword` marked. The occurrences are
// found in the line as it is (never in an escaped form), and each piece goes
// into the page as text of its own.
function appendMarkedLine(parent, line, keyword) {
  const lower = line.toLowerCase();
  let from = 0;
  let at = lower.indexOf(keyword);
  const sameLength = lower.length === line.length;
  if (!sameLength) {
    parent.appendChild(document.createTextNode(line));
    return;
  }
  while (at >= 0) {
    if (at > from) parent.appendChild(document.createTextNode(line.slice(from, at)));
    parent.appendChild(el('mark', '', line.slice(at, at + keyword.length)));
    from = at + keyword.length;
    at = lower.indexOf(keyword, from);
  }
  if (from < line.length) parent.appendChild(document.createTextNode(line.slice(from)));
}

function renderLogLines() {
  const content = $('log-content');
  const keyword = $('log-search').value.trim().toLowerCase();
  const level = $('log-level').value;
  const matches = logAllLines.filter((line) => (level === 'all' || logLineLevel(line) === level)
    && (keyword === '' || line.toLowerCase().includes(keyword)));
  $('log-match-count').textContent = tf('log.matchCount', { hit: matches.length, total: logAllLines.length });
  content.textContent = '';
  if (!matches.length) {
    content.textContent = t(logAllLines.length ? 'log.noMatch' : 'log.empty');
    return;
  }
  if (!keyword) {
    content.textContent = matches.join('\n');
  } else {
    matches.forEach((line, i) => {
      if (i > 0) content.appendChild(document.createTextNode('\n'));
      appendMarkedLine(content, line, keyword);
    });
  }
  // The newest line is the last: the viewer opens on it.
  content.scrollTop = content.scrollHeight;
}

async function copyLogText(text) {
  const ok = await copyTextToClipboard(text);
  showToast(t(ok ? 'log.copied' : 'log.copyFail'), ok ? 'success' : 'error');
}

const two = (n) => String(n).padStart(2, '0');

function logFileName(now) {
  const d = now || new Date();
  return 'plenwarth-log-' + d.getFullYear() + two(d.getMonth() + 1) + two(d.getDate())
    + '-' + two(d.getHours()) + two(d.getMinutes()) + two(d.getSeconds()) + '.log';
}

// The full log, never the preview, saved as a file; when saving fails the
// text goes to the clipboard instead.
async function downloadLogFile() {
  let text;
  try {
    text = await invoke('cmd_get_full_log_text');
  } catch (e) {
    showToast(t('log.readFail') + errText(e), 'error');
    return;
  }
  const full = text === undefined || text === null ? '' : String(text);
  try {
    const blob = new Blob([full], { type: 'text/plain;charset=utf-8' });
    const url = URL.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = url;
    const name = logFileName(new Date());
    link.download = name;
    link.style.display = 'none';
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), LOG_LINK_RELEASE_MS);
    showToast(tf('log.downloaded', { name }), 'success');
  } catch (_) {
    await copyLogText(full);
  }
}

// Escape closes the dialog on top as its cancel or close button would (a
// question asked over another dialog first), and an open actions menu.
const ESCAPE_CLOSERS = [
  ['confirm-modal', 'btn-confirm-cancel'],
  ['paper-modal', 'btn-paper-cancel'],
  ['rename-modal', 'btn-rename-cancel'],
  ['device-modal', 'btn-device-close'],
  ['release-modal', 'btn-release-close'],
  ['log-modal', 'btn-log-close'],
  ['add-device-modal', null],
];

function closeTopDialog() {
  for (const [id, button] of ESCAPE_CLOSERS) {
    const modal = $(id);
    if (!modal || modal.classList.contains('hidden')) continue;
    if (button) $(button).click();
    else closeAddDeviceModal();
    return true;
  }
  return false;
}

function wireEscape() {
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape' || ev.defaultPrevented) return;
    if (closeTopDialog()) ev.preventDefault();
    else closeAllMenus();
  });
}

function wireLogViewer() {
  const open = $('btn-open-log');
  setHidden(open, false);
  open.addEventListener('click', openLogModal);
  $('log-search').addEventListener('input', renderLogLines);
  $('log-level').addEventListener('change', renderLogLines);
  $('btn-log-refresh').addEventListener('click', loadLog);
  $('btn-log-close').addEventListener('click', () => setHidden($('log-modal'), true));
  $('btn-log-copy').addEventListener('click', () => copyLogText(logAllLines.join('\n')));
  $('btn-log-download').addEventListener('click', downloadLogFile);
  const modal = $('log-modal');
  modal.addEventListener('click', (ev) => { if (ev.target === modal) setHidden(modal, true); });
}

/* ================================================================ *
 * Status refresh, service banners, pairing card
 * ================================================================ */

let lastWsState = null;
let lastPortOwner = null;
let lastTakeoverMode = null;
let lastPairCode = '';

function formatPairCode(code) {
  const s = code === null || code === undefined ? '' : String(code);
  if (/^[0-9]{6}$/.test(s)) return s.slice(0, 3) + ' ' + s.slice(3);
  return s;
}

function setPairingCodes(code) {
  lastPairCode = code === null || code === undefined ? '' : String(code);
  const shown = $('pairing-code');
  shown.textContent = formatPairCode(lastPairCode);
  shown.title = '';
}

async function copyPairCode() {
  const text = lastPairCode || $('pairing-code').textContent.replace(/\s+/g, '');
  const ok = await copyTextToClipboard(text);
  if (ok) showToast(t('pair.copied'), 'success');
  else showToast(t('pair.copyFail'), 'error');
}

async function regeneratePairCode() {
  const btn = $('btn-regen');
  btn.disabled = true;
  btn.textContent = t('status.regenerating');
  try {
    const code = await invoke('cmd_regenerate_pairing_code');
    setPairingCodes(code);
    showToast(t('wiz.regenAlert'), 'success');
  } catch (e) {
    showToast(t('status.regenFail') + errText(e), 'error');
  } finally {
    btn.textContent = t('status.regen');
    btn.disabled = false;
  }
}

function wsPortBusyText(owner) {
  const o = owner || {};
  if (o.kind === 'own_legacy') return t('ws.portLegacy');
  if (o.kind === 'foreign_named' && o.name) return tf('ws.portBusyNamed', { name: o.name });
  return t('ws.portBusy');
}

function renderTakeoverNotice(mode) {
  const banner = $('takeover-banner');
  const unsettled = lastWsState === null || lastWsState === 'starting';
  const show = Boolean(mode && mode.port_takeover) && unsettled;
  banner.textContent = show ? t('ws.portTakeover') : '';
  setHidden(banner, !show);
}

function syncTakeoverNotice() {
  renderTakeoverNotice(lastTakeoverMode);
  syncDiagSendRow();
}

function syncDiagSendRow() {
  const noticeShown = !$('takeover-banner').classList.contains('hidden');
  setHidden($('diag-send-row'), !(noticeShown || lastWsState === 'port_in_use_other'));
  $('btn-send-diag').textContent = t('diag.send');
}

function renderWsBanner(state, owner, takeover) {
  lastWsState = state === undefined || state === null ? null : String(state);
  lastPortOwner = owner === undefined || owner === null ? null : owner;
  syncTakeoverNotice();

  let text = '';
  if (lastWsState === 'port_in_use_own') text = t('ws.alreadyRunning');
  else if (lastWsState === 'port_in_use_other') text = wsPortBusyText(lastPortOwner);
  else if (lastWsState === 'failed') text = t('ws.failed');
  const banner = $('ws-banner');
  banner.textContent = text;
  setHidden(banner, !text);
  $('status-dot').classList.toggle('bad', Boolean(text));

  const okBanner = $('takeover-ok-banner');
  const takeoverDone = Boolean(takeover) && lastWsState === 'running';
  okBanner.textContent = takeoverDone ? t('ws.takeoverDone') : '';
  setHidden(okBanner, !takeoverDone);

  const forceRow = $('force-takeover-row');
  const legacy = lastWsState === 'port_in_use_other' && lastPortOwner && lastPortOwner.kind === 'own_legacy';
  setHidden(forceRow, !legacy);
  $('btn-force-takeover').textContent = t('ws.forceTakeover');
}

async function forceTakeover() {
  const btn = $('btn-force-takeover');
  btn.disabled = true;
  try {
    await invoke('cmd_force_takeover_port');
    showToast(t('ws.takeoverDone'), 'success');
  } catch (e) {
    showToast(errText(e), 'error');
  } finally {
    btn.disabled = false;
  }
  refreshStatus();
}

/* ================================================================ *
 * Self-check card and diagnostic bundle requests
 * ================================================================ */

// The check names the page knows; every other key is named generically.
const SELFCHECK_BASE_KEYS = [
  'os_baseline', 'ffmpeg', 'pdfium', 'python_sidecar', 'camera', 'printer', 'scale', 'clock',
  'storage', 'cloud_link', 'cloud_relay', 'local_state', 'dimensioning_camera',
  'dimensioning_ready', 'calibration',
];
const SELFCHECK_DETAIL_KEYS = {
  enum_unavailable: 'selfcheck.detail.enumUnavailable',
  'enum_unavailable:spooler_windows': 'selfcheck.detail.enumUnavailableSpooler',
  not_found: 'selfcheck.detail.notFound',
  port_missing: 'selfcheck.detail.portMissing',
  permission_denied: 'selfcheck.detail.permissionDenied',
  check_error: 'selfcheck.detail.checkError',
  unreachable: 'selfcheck.detail.unreachable',
  bundled: 'selfcheck.detail.sourceBundled',
  system: 'selfcheck.detail.sourceSystem',
  none: 'selfcheck.detail.sourceNone',
  not_writable: 'selfcheck.detail.notWritable',
  dir_not_writable: 'selfcheck.detail.notWritable',
  serial_set: 'selfcheck.detail.serialSet',
  valid: 'selfcheck.detail.calValid',
  due: 'selfcheck.detail.calDue',
  invalid: 'selfcheck.detail.calInvalid',
  not_enabled: 'selfcheck.detail.notEnabled',
  no_device_token: 'selfcheck.detail.noDeviceToken',
  no_api_base: 'selfcheck.detail.noApiBase',
  no_station_or_device: 'selfcheck.detail.noStation',
};
// Verdicts the station cannot act on (the checks keep them): shown as
// information, with no advice to reinstall or to check the network.
function selfcheckInfoKey(item) {
  const base = selfcheckBaseKey(item.key);
  const detail = item.detail === undefined || item.detail === null ? '' : String(item.detail);
  if (base === 'ffmpeg' && item.result === 'warn' && detail === 'system') return 'selfcheck.info.ffmpegSystem';
  if (base === 'clock' && item.result === 'warn' && detail === '') return 'selfcheck.info.clockNotCompared';
  if (base === 'cloud_link' && detail === 'not_configured') return 'selfcheck.info.cloudNotConfigured';
  return null;
}
const DIAG_BUNDLE_POLL_MS = 15000;
const DIAG_BUNDLE_DEFAULT_HOURS = 24;

let lastSelfcheckReport = null;

function selfcheckBaseKey(key) {
  const text = String(key);
  const cut = text.indexOf(':');
  const base = cut < 0 ? text : text.slice(0, cut);
  return SELFCHECK_BASE_KEYS.includes(base) ? base : 'generic';
}

// The item's detail in words: free bytes for storage, the known codes from
// the dictionary, anything else (versions, file names) as it came.
function selfcheckDetailText(item) {
  const d = item ? item.detail : null;
  if (d === undefined || d === null || d === '') return '';
  const text = String(d);
  const base = selfcheckBaseKey(item.key);
  if (base === 'storage' && /^[0-9]+$/.test(text)) return pvFmtBytes(Number(text));
  if (base === 'clock' && /^-?[0-9]+s$/.test(text)) return tf('selfcheck.detail.clockOffset', { s: text.slice(0, -1) });
  if (text.startsWith('unparsable:')) return tf('selfcheck.detail.unparsable', { name: text.slice('unparsable:'.length) });
  const word = (code) => (Object.prototype.hasOwnProperty.call(SELFCHECK_DETAIL_KEYS, code) ? t(SELFCHECK_DETAIL_KEYS[code]) : null);
  const whole = word(text);
  if (whole) return whole;
  // A list of codes ("not_enabled,no_device_token"): each worded.
  const parts = text.split(',');
  if (parts.length > 1 && parts.every((p) => word(p))) return parts.map(word).join(', ');
  return text;
}

function selfcheckLocalTime(ranAt) {
  const d = new Date(String(ranAt));
  return Number.isNaN(d.getTime()) ? String(ranAt) : d.toLocaleString();
}

// The reason line and the fix line of one item (null when not shown).
function selfcheckLines(item) {
  const base = selfcheckBaseKey(item.key);
  const result = String(item.result);
  if (!item.applicable) {
    const key = 'selfcheck.na.' + base;
    const text = t(key);
    return { reason: text !== key ? text : null, fix: null };
  }
  if (result === 'skipped_timeout') return { reason: t('selfcheck.detail.timeout'), fix: null };
  const info = selfcheckInfoKey(item);
  if (info) return { reason: t(info), fix: null };
  const detail = selfcheckDetailText(item);
  if (result === 'warn' || result === 'fail') {
    const parts = [];
    const consequence = t('selfcheck.reason.' + base);
    if (consequence !== '—') parts.push(consequence);
    if (detail) parts.push(detail);
    return { reason: parts.length ? parts.join('：') : null, fix: t('selfcheck.fix.' + base) };
  }
  if (result === 'pass' && detail) return { reason: detail, fix: null };
  return { reason: null, fix: null };
}

function selfcheckRow(item) {
  const row = el('div', 'chk-row');
  const head = el('div', 'chk-head');
  const result = String(item.result);
  head.append(el('span', 'sc-dot ' + (item.applicable ? result : 'na')));
  head.append(el('span', 'chk-name', t('selfcheck.name.' + selfcheckBaseKey(item.key))));
  const key = String(item.key);
  const cut = key.indexOf(':');
  if (cut >= 0) head.append(el('span', 'chk-id muted', key.slice(cut + 1)));
  const verdictKey = item.applicable ? 'selfcheck.result.' + result : 'selfcheck.result.na';
  head.append(el('span', 'chk-verdict', ' — ' + t(verdictKey)));
  row.append(head);
  const lines = selfcheckLines(item);
  if (lines.reason) row.append(el('div', 'chk-reason small', lines.reason));
  if (lines.fix) row.append(el('div', 'chk-fix small muted', lines.fix));
  return row;
}

function renderSelfcheck(report) {
  lastSelfcheckReport = report && typeof report === 'object' ? report : null;
  const summary = $('selfcheck-summary');
  const list = $('selfcheck-list');
  summary.textContent = '';
  list.textContent = '';
  if (!lastSelfcheckReport) {
    summary.textContent = t('selfcheck.never');
    $('selfcheck-last').textContent = '';
    return;
  }
  const items = Array.isArray(lastSelfcheckReport.items) ? lastSelfcheckReport.items.filter((i) => i && typeof i === 'object') : [];
  const applicable = items.filter((i) => i.applicable);
  const ok = applicable.filter((i) => i.result === 'pass').length;
  const fix = applicable.length - ok;
  const anyFail = applicable.some((i) => i.result === 'fail');
  const second = anyFail ? 'fail' : fix === 0 ? 'pass' : 'warn';
  summary.append(
    el('span', 'sc-dot pass'),
    el('span', null, tf('selfcheck.okCount', { n: ok })),
    document.createTextNode(' · '),
    el('span', 'sc-dot ' + second),
    el('span', null, tf('selfcheck.fixCount', { n: fix })),
  );
  $('selfcheck-last').textContent = tf('selfcheck.lastRun', { time: selfcheckLocalTime(lastSelfcheckReport.ran_at) });
  for (const item of items) list.append(selfcheckRow(item));
}

async function runSelfcheck() {
  const btn = $('btn-selfcheck-rerun');
  btn.disabled = true;
  $('selfcheck-summary').textContent = t('selfcheck.running');
  try {
    renderSelfcheck(await invoke('cmd_run_selfcheck'));
  } catch (e) {
    $('selfcheck-summary').textContent = errText(e);
  } finally {
    btn.disabled = false;
  }
}

// Shows the stored report, then checks once when this version has not
// checked itself yet.
async function initSelfcheck() {
  setHidden($('selfcheck-card'), false);
  let stored = null;
  try {
    stored = await invoke('cmd_get_selfcheck_state');
  } catch (_) {
    stored = null;
  }
  renderSelfcheck(stored);
  try {
    const info = (await invoke('cmd_get_hub_info')) || {};
    if (!lastSelfcheckReport || lastSelfcheckReport.hub_version !== info.version) await runSelfcheck();
  } catch (_) {
    /* the next start tries again */
  }
}

function renderDiagBundle(list) {
  const area = $('diag-bundle-area');
  area.textContent = '';
  const requests = Array.isArray(list) ? list.filter((r) => r && typeof r === 'object') : [];
  setHidden(area, requests.length === 0);
  for (const r of requests) {
    const card = el('div', 'diag-card');
    card.append(el('div', 'diag-title', t('diag.title')));
    const hours = r.hours === undefined || r.hours === null ? DIAG_BUNDLE_DEFAULT_HOURS : r.hours;
    card.append(el('div', 'diag-desc', tf('diag.desc', { hours })));
    if (has(r.note)) card.append(el('div', 'diag-note small', t('diag.notePrefix') + String(r.note)));
    const buttons = el('div', 'diag-actions');
    const decline = el('button', 'btn', t('diag.decline'));
    const approve = el('button', 'btn btn-primary', t('diag.approve'));
    decline.type = 'button';
    approve.type = 'button';
    decline.addEventListener('click', () => respondDiagBundle(r.id, false, decline));
    approve.addEventListener('click', () => respondDiagBundle(r.id, true, approve));
    buttons.append(decline, approve);
    card.append(buttons);
    area.append(card);
  }
}

// Reads the pending requests; never starts an upload.
async function pollDiagBundle() {
  let list;
  try {
    list = await invoke('cmd_get_diag_bundle_pending');
  } catch (_) {
    return;
  }
  renderDiagBundle(Array.isArray(list) ? list : []);
}

async function respondDiagBundle(requestId, approved, btn) {
  if (btn) btn.disabled = true;
  try {
    await invoke('cmd_respond_diag_bundle', { requestId, approved });
    showToast(t(approved ? 'diag.approved' : 'diag.declined'), 'success');
  } catch (e) {
    showToast(t('diag.fail') + errText(e), 'error');
  } finally {
    if (btn) btn.disabled = false;
    pollDiagBundle();
  }
}

async function sendDiagBundle() {
  const btn = $('btn-send-diag');
  if (btn.disabled) return;
  btn.disabled = true;
  try {
    await invoke('cmd_send_diag_bundle');
    showToast(t('diag.sent'), 'success');
  } catch (e) {
    showToast(t('diag.fail') + errText(e), 'error');
  } finally {
    btn.disabled = false;
  }
}

function showStatusLoadFailure(e) {
  const text = errText(e);
  const code = $('pairing-code');
  code.textContent = t('status.loadFail');
  code.title = text;
  const list = $('printer-list');
  list.textContent = '';
  list.appendChild(el('div', 'muted', t('status.loadFailPrefix') + text));
}

let setupOffered = false;  // the printer set-up has opened by itself this start

async function refreshStatus() {
  if (startupYielded) return;
  try {
    setPairingCodes(await invoke('cmd_get_pairing_code'));

    const info = (await invoke('cmd_get_hub_info')) || {};
    renderWsBanner(info.ws_state, info.port_owner, info.port_takeover);

    try {
      const ws = await invoke('cmd_get_ws_status');
      if (ws && typeof ws === 'object') renderWsBanner(ws.state, ws.port_owner, ws.port_takeover);
    } catch (_) {
      /* the banners stay as the hub information rendered them */
    }

    $('hub-version').textContent = 'v' + (info.version === undefined || info.version === null ? '' : String(info.version));
    renderPaired(info.paired);

    renderPrinterList(await invoke('cmd_list_configured_printers'));
    refreshPrinterPresence();

    try {
      await reloadScales();
    } catch (_) {
      /* shown inside the scale block */
    }

    const setupDone = await invoke('cmd_get_setup_done');
    // An operator who opened the station view meanwhile (during the first
    // round, or by a language change in its settings) stays there.
    if ($('view-station').classList.contains('hidden')) showView('status');
    // The set-up opens by itself once per start: a later refresh (a language
    // change) leaves a set-up the operator closed closed.
    if (!setupDone && !setupOffered) {
      setupOffered = true;
      openAddDevice('printers');
    }
  } catch (e) {
    showStatusLoadFailure(e);
    return;
  }
  refreshIdentity();
  refreshBindings();
}

/* ================================================================ *
 * Identity card and rename dialog
 * ================================================================ */

let identityVm = null;

function renderIdentity(vm) {
  const state = vm.state;
  const dot = $('identity-dot');
  let cls = 'dot identity-dot';
  if (state === 'connected') cls += ' ok';
  else if (state === 'error') cls += ' bad';
  dot.className = cls;
  dot.title = t('identity.state.' + state);

  $('identity-label').textContent = vm.label ? String(vm.label) : '—';

  const meta = [];
  if (vm.platform) meta.push(String(vm.platform));
  meta.push('v' + (vm.version === undefined || vm.version === null ? '' : String(vm.version)));
  meta.push(t('identity.state.' + state));
  let metaText = meta.join(' · ');
  if (vm.shortIdIsLocal === true) metaText += ' · ' + t('identity.localIdNote');
  $('identity-meta').textContent = metaText;

  const duty = $('identity-duty');
  duty.textContent = '';
  if (state === 'unbound') duty.appendChild(el('div', 'duty-line muted', t('identity.noDuty')));
  const overview = el('div', 'duty-line');
  overview.id = 'identity-overview';
  duty.appendChild(overview);
  renderDeviceOverview();
  const dim = vm.dimensioningLine;
  const entry = $('station-entry-card');
  if (dim && typeof dim === 'object') {
    const parts = [t('identity.dimensioning')];
    const summary = [];
    if (dim.station_code) {
      parts.push(String(dim.station_code));
      summary.push(String(dim.station_code));
    }
    if (dim.enabled === false) {
      parts.push(t('identity.disabledSuffix'));
      summary.push(t('identity.disabledSuffix'));
    }
    duty.appendChild(el('div', 'duty-line', parts.join(' · ')));
    $('station-entry-summary').textContent = summary.join(' · ');
  } else {
    $('station-entry-summary').textContent = '';
  }
  // The station entry shows while the identity carries a dimensioning line.
  setHidden(entry, !(dim && typeof dim === 'object'));
}

async function refreshIdentity() {
  let vm;
  try {
    vm = await invoke('cmd_get_identity_view');
  } catch (_) {
    return;
  }
  if (!vm || typeof vm !== 'object') return;
  identityVm = vm;
  renderIdentity(vm);
}

function renameBlocked() {
  return !identityVm || identityVm.state === 'unbound' || identityVm.state === 'error';
}

function applyRenameBlock() {
  const blocked = renameBlocked();
  $('btn-rename-save').disabled = blocked;
  $('rename-input').disabled = blocked;
  setHidden($('rename-hint'), !blocked);
  return blocked;
}

function openRenameModal() {
  const input = $('rename-input');
  input.value = identityVm && identityVm.displayName ? String(identityVm.displayName) : '';
  const err = $('rename-err');
  err.textContent = '';
  setHidden(err, true);
  setHidden($('rename-modal'), false);
  if (!applyRenameBlock()) nextFrame(() => input.focus());
}

function closeRenameModal() {
  setHidden($('rename-modal'), true);
}

async function saveRename() {
  const btn = $('btn-rename-save');
  if (renameBlocked()) return;
  btn.disabled = true;
  const name = $('rename-input').value.trim();
  const err = $('rename-err');
  try {
    await invoke('cmd_rename_hub', {
      bindingKey: identityVm && identityVm.renameKey ? identityVm.renameKey : null,
      displayName: name === '' ? null : name,
    });
    closeRenameModal();
    showToast(t('identity.renamed'), 'success');
    refreshIdentity();
    refreshBindings();
  } catch (e) {
    err.textContent = errText(e);
    setHidden(err, false);
  } finally {
    btn.disabled = false;
  }
}

function wireRenameDialog() {
  const modal = $('rename-modal');
  $('btn-rename-hub').addEventListener('click', openRenameModal);
  $('btn-rename-cancel').addEventListener('click', closeRenameModal);
  $('btn-rename-save').addEventListener('click', saveRename);
  modal.addEventListener('click', (ev) => { if (ev.target === modal) closeRenameModal(); });
}

/* ================================================================ *
 * Connected bindings card
 * ================================================================ */

const BINDINGS_REFRESH_MS = 30000;
const UNBIND_FOLLOW_UP_MS = 4000;
let bindingsVm = null;

function relTimeText(ms) {
  if (ms === undefined || ms === null || ms === '') return '';
  const at = Number(ms);
  if (!Number.isFinite(at)) return '';
  const ago = Date.now() - at;
  if (ago < 60000) return t('connected.justNow');
  if (ago < 3600000) return tf('connected.minAgo', { n: Math.floor(ago / 60000) });
  if (ago < 86400000) return tf('connected.hourAgo', { n: Math.floor(ago / 3600000) });
  return new Date(at).toLocaleDateString();
}

// The brand square: the logo when one loads, else the brand colour and letter.
function bindingBadge(short, accent, letter, icon) {
  const badge = el('div', 'binding-badge');
  badge.title = short;
  const plain = () => {
    badge.classList.remove('has-icon');
    badge.textContent = letter ? String(letter) : '?';
    badge.style.background = accent ? String(accent) : '#0f766e';
  };
  plain();
  if (icon) {
    const img = document.createElement('img');
    img.alt = short;
    img.addEventListener('error', () => {
      img.remove();
      plain();
    });
    badge.textContent = '';
    badge.classList.add('has-icon');
    badge.appendChild(img);
    img.src = String(icon);
  }
  return badge;
}

function bindingStateLine(row) {
  const state = String(row.state === undefined || row.state === null ? '' : row.state);
  let text = t('connected.state.' + state);
  if (state === 'offline' && row.lastSeenMs !== undefined && row.lastSeenMs !== null) {
    text += ' · ' + tf('connected.lastSeen', { time: relTimeText(row.lastSeenMs) });
  }
  if (state === 'cloud_missing' && row.cloudMissingNote) text += ' · ' + t('connected.cloudMissingNote');
  return el('div', 'binding-state ' + state, text);
}

async function openBindingSite(url) {
  try {
    await invoke('cmd_open_binding_site', { url });
  } catch (e) {
    showToast(errText(e), 'error');
  }
}

async function unbindBinding(row, btn) {
  const org = row.orgName || row.brandShortName || '';
  if (!(await showConfirmDialog(tf('connected.unbindConfirm', { org })))) return;
  btn.disabled = true;
  try {
    await invoke('cmd_unbind_binding', { unbindKey: row.unbindKey });
    showToast(t('connected.unbindDone'), 'success');
    refreshBindings();
    setTimeout(() => {
      refreshBindings();
      refreshIdentity();
    }, UNBIND_FOLLOW_UP_MS);
  } catch (e) {
    showToast(errText(e), 'error');
  } finally {
    btn.disabled = false;
  }
}

async function forceRemoveBinding(row, btn) {
  if (!(await showConfirmDialog(t('connected.forceRemoveConfirm')))) return;
  btn.disabled = true;
  try {
    await invoke('cmd_force_remove_binding', { unbindKey: row.unbindKey });
    showToast(t('connected.forceRemoved'), 'success');
    refreshBindings();
  } catch (e) {
    showToast(errText(e), 'error');
  } finally {
    btn.disabled = false;
  }
}

function buildBindingRow(row) {
  const short = String(row.brandShortName || row.brand || '');
  const line = el('div', 'binding-row');
  line.appendChild(bindingBadge(short, row.brandAccent, row.brandLetter, row.brandIcon));

  const main = el('div', 'binding-main');
  main.appendChild(el('div', 'binding-brand', short));
  main.appendChild(el('div', 'binding-org', row.orgName || short));
  const site = [row.warehouseName, row.openUrl].filter((v) => v).map(String).join(' · ');
  main.appendChild(el('div', 'binding-site', site));
  main.appendChild(bindingStateLine(row));
  line.appendChild(main);

  const actions = el('div', 'binding-actions');
  const open = el('button', 'btn btn-ghost btn-open-site', t('connected.openSite'));
  open.type = 'button';
  if (row.openUrl) {
    open.addEventListener('click', () => openBindingSite(row.openUrl));
  } else {
    open.disabled = true;
    open.title = t('connected.noSiteUrl');
  }
  actions.appendChild(open);

  const unbind = el('button', 'btn btn-unbind', t('connected.unbind'));
  unbind.type = 'button';
  unbind.addEventListener('click', () => unbindBinding(row, unbind));
  actions.appendChild(unbind);

  if (row.state === 'revoking' || row.state === 'cloud_missing') {
    const force = el('button', 'btn btn-danger btn-force-remove', t('connected.forceRemove'));
    force.type = 'button';
    force.addEventListener('click', () => forceRemoveBinding(row, force));
    actions.appendChild(force);
  }
  line.appendChild(actions);
  return line;
}

function renderBindings(view) {
  const list = $('connected-list');
  const rows = Array.isArray(view.bindings) ? view.bindings : [];
  list.textContent = '';
  const online = rows.filter((r) => r && r.state === 'online').length;
  $('connected-summary').textContent = rows.length ? tf('connected.summary', { n: rows.length, m: online }) : '';
  if (view.legacyOnly === true) {
    const short = String(view.legacyBrandShortName || view.legacyBrand || '');
    const line = el('div', 'binding-row binding-legacy');
    line.appendChild(bindingBadge(short, view.legacyBrandAccent, view.legacyBrandLetter, view.legacyBrandIcon));
    const main = el('div', 'binding-main');
    main.appendChild(el('div', 'binding-brand', short));
    main.appendChild(el('div', 'binding-org', t('connected.legacyRow')));
    line.appendChild(main);
    list.appendChild(line);
    return;
  }
  if (!rows.length) {
    list.appendChild(el('div', 'muted empty-line', t('connected.empty')));
    return;
  }
  for (const row of rows) {
    if (row && typeof row === 'object') list.appendChild(buildBindingRow(row));
  }
}

async function refreshBindings() {
  let view;
  try {
    view = await invoke('cmd_get_bindings_view');
  } catch (_) {
    return;
  }
  if (!view || typeof view !== 'object') return;
  // A page that paired or unlinked changes the identity as well.
  const changed = bindingsVm !== null && JSON.stringify(view) !== JSON.stringify(bindingsVm);
  bindingsVm = view;
  renderBindings(view);
  if (changed) refreshIdentity();
}

// Pairing and unlinking happen in the pages, over the local API: a cheap
// look at the paired state every few seconds redraws the pairing state, the
// identity and the bindings as soon as it changes.
const PAIRING_WATCH_MS = 5000;
let lastPaired = null;

function renderPaired(paired) {
  lastPaired = Boolean(paired);
  $('paired-state').textContent = t(lastPaired ? 'status.paired' : 'status.unpaired');
}

async function watchPairing() {
  if (document.hidden || lastPaired === null) return;
  let info;
  try {
    info = await invoke('cmd_get_hub_info');
  } catch (_) {
    return;
  }
  if (!info || typeof info !== 'object' || Boolean(info.paired) === lastPaired) return;
  renderPaired(info.paired);
  refreshIdentity();
  refreshBindings();
}

/* ================================================================ *
 * Station view: entry, navigation, status bar, home, live measuring,
 * calibration, records, output channels, settings
 * ================================================================ */

// Every figure in the station view comes from the last answer of its
// command; nothing here polls. Each panel load numbers its request and only
// the answer of the newest one is drawn, so a slow older answer (quick page
// clicks, a refresh crossing a measurement) never overwrites a newer one.

const STATION_PANELS = ['home', 'live', 'calibrate', 'records', 'output', 'settings'];
const STATION_STATES = ['measured', 'queued', 'rejected', 'cloud_rejected'];
const STATION_RECORDS_PAGE_SIZE = 20;

let stationStatus = null;
let stationPanel = 'home';
let stationPanelUserChosen = false;
const stationRecords = { page: 1, pageSize: STATION_RECORDS_PAGE_SIZE, matched: 0, rows: [] };
let stationDispatchCfg = null;
let stationSettingsCache = null;
const stationSeq = { status: 0, records: 0, output: 0, settings: 0 };

// Runs a command as the newest request of its kind. Resolves to
// { current, value } or rejects with { current, error }; a caller draws
// nothing when `current` is false.
async function stationLatest(kind, cmd, args) {
  stationSeq[kind] += 1;
  const mine = stationSeq[kind];
  try {
    const value = await invoke(cmd, args);
    return { current: mine === stationSeq[kind], value };
  } catch (error) {
    throw { current: mine === stationSeq[kind], error };
  }
}

function stationHas(v) {
  return v !== undefined && v !== null && v !== '';
}

function stationShown(v, dash) {
  return stationHas(v) ? String(v) : dash;
}

function stationRecord(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : {};
}

// A stored time (UTC with its offset) as "YYYY-MM-DD HH:MM:SS" in the page's
// local time, the time the day filter and the export names use; a text that
// is no such time is shown as it came.
function stationLocalTime(v) {
  const lt = StationLogic.localDateTime(v);
  if (lt) return lt.date + ' ' + lt.time;
  return stationHas(v) ? String(v).replace('T', ' ').slice(0, 19) : '';
}

function stationMmText(v) {
  const mm = StationLogic.formatMm(v);
  return mm === null ? String(v) : mm;
}

// A code the back end sends, worded through the dictionary when it is one of
// `codes` (the key is `prefix` + code); another code is shown as it came.
function stationCodeText(prefix, codes, v) {
  if (!stationHas(v)) return '—';
  return codes.includes(v) ? t(prefix + v) : String(v);
}

function stationCalStateText(v) {
  return stationCodeText('station.calState.', StationLogic.CALIBRATION_STATES, v);
}

function stationRejectText(reason) {
  return t(StationLogic.rejectKey(reason));
}

// The wording of a record state; a state outside the known four is never
// turned into a dictionary key.
function stationStateText(state) {
  return STATION_STATES.includes(state) ? t('station.home.state.' + state) : '—';
}

function stationAlert(text, kind) {
  return el('div', 'ws-banner station-alert-' + (kind === 'error' ? 'error' : 'warn'), text);
}

function stationCard(ok, text) {
  return el('div', 'station-result-card ' + (ok ? 'station-result-ok' : 'station-result-reject'), text);
}

function stationNote(node, text, ok) {
  node.className = 'small ' + (ok ? 'station-success' : 'station-error');
  node.textContent = text;
}

function applyStationPanelVisibility(name) {
  stationPanel = name;
  for (const p of STATION_PANELS) setHidden($('station-panel-' + p), p !== name);
  for (const btn of document.querySelectorAll('.station-nav-btn')) {
    const on = btn.dataset.stationPanel === name;
    btn.classList.toggle('btn-primary', on);
    btn.classList.toggle('btn-ghost', !on);
  }
}

function showStationPanel(name) {
  if (!STATION_PANELS.includes(name)) return;
  applyStationPanelVisibility(name);
  if (name === 'home' || name === 'calibrate') refreshStation();
  else if (name === 'records') refreshStationRecords();
  else if (name === 'output') refreshStationOutput();
  else if (name === 'settings') refreshStationSettings();
}

async function refreshStation() {
  let status = null;
  try {
    const r = await stationLatest('status', 'cmd_dimensioning_status');
    if (!r.current) return;
    status = r.value && typeof r.value === 'object' ? r.value : null;
  } catch (e) {
    if (!e.current) return;
    status = null;
  }
  stationStatus = status;
  renderStationStatusbar();
  renderStationHome();
  renderStationLiveGate();
  if (stationStatus) renderStationCalHistory();
  if (!stationPanelUserChosen) applyStationPanelVisibility('home');
}

function renderStationStatusbar() {
  const s = stationRecord(stationStatus);
  const snap = stationRecord(s.snapshot);
  const state = StationLogic.deriveStationStatus(stationStatus);
  const bar = $('station-statusbar');
  bar.className = 'station-statusbar station-state-' + state;
  const parts = [t(state === 'ready' ? 'station.bar.ready' : 'station.bar.attention')];
  if (stationHas(s.station_label)) parts.push(String(s.station_label));
  if (stationHas(snap.station_code)) parts.push(String(snap.station_code));
  const channels = StationLogic.dispatchChannels(snap);
  if (channels.length) {
    parts.push(t('station.bar.dispatch') + ': ' + channels.map((c) => t('station.dispatch.' + c)).join('/'));
  }
  if (Number(snap.queued_uploads) > 0) parts.push(tf('station.bar.queued', { n: snap.queued_uploads }));
  bar.textContent = parts.join(' · ');

  const sub = [];
  if (stationHas(s.organization_name)) sub.push(String(s.organization_name));
  if (stationHas(s.binding_state)) sub.push(t(s.binding_state === 'active' ? 'station.bar.bound' : 'station.bar.pending'));
  $('station-subtitle').textContent = sub.join(' · ');
}

function renderStationHome() {
  if (!stationStatus) return;
  const s = stationRecord(stationStatus);
  const today = stationRecord(s.today);
  const snap = stationRecord(s.snapshot);
  $('st-today-measured').textContent = stationShown(today.measured, '–');
  $('st-today-rejected').textContent = stationShown(today.rejected, '–');
  $('st-total').textContent = stationShown(s.total_count, '–');
  $('st-last-cal').textContent = stationHas(snap.calibrated_at)
    ? stationLocalTime(snap.calibrated_at).slice(0, 10)
    : t('station.home.never');

  const alerts = $('station-home-alerts');
  alerts.textContent = '';
  if (Number(snap.queued_uploads) > 0) {
    alerts.appendChild(stationAlert(tp('station.home.queuedAlert', snap.queued_uploads, { n: snap.queued_uploads }), 'warn'));
  }
  if (Number(snap.dead_letter_uploads) > 0) {
    alerts.appendChild(stationAlert(tp('station.home.deadAlert', snap.dead_letter_uploads, {
      n: snap.dead_letter_uploads,
      reason: stationHas(snap.dead_letter_first_reason) ? snap.dead_letter_first_reason : '',
    }), 'error'));
  }
  if (snap.calibration_state === 'due') alerts.appendChild(stationAlert(t('station.home.calDue'), 'warn'));
  if (snap.calibration_state === 'invalid') alerts.appendChild(stationAlert(t('station.home.calInvalid'), 'error'));
  if (stationHas(snap.config_warning)) alerts.appendChild(stationAlert(String(snap.config_warning), 'warn'));

  const recent = $('station-home-recent');
  recent.textContent = '';
  const entries = Array.isArray(s.recent_history) ? s.recent_history : [];
  if (!entries.length) {
    recent.appendChild(el('div', 'muted empty-line', t('station.home.noRecords')));
  }
  for (const entry of entries) {
    const row = StationLogic.historyRowSummary(entry);
    if (!row) continue;
    const left = [];
    const when = stationLocalTime(row.at).slice(5, 16);
    if (when) left.push(when);
    if (row.subject) left.push(String(row.subject));
    if (row.dims) left.push(row.dims);
    if (row.weight_g !== null) left.push(String(row.weight_g) + 'g');
    const line = el('div', 'station-recent-line');
    line.appendChild(el('span', 'station-recent-main', left.join(' · ')));
    if (row.state === 'rejected') {
      line.appendChild(el('span', 'station-recent-state err-text', stationRejectText(row.reject_reason)));
    } else {
      line.appendChild(el('span', 'station-recent-state muted', stationStateText(row.state)));
    }
    recent.appendChild(line);
  }
  renderStationCalHistory();
}

async function stationHomeFlush() {
  const btn = $('btn-station-flush');
  btn.disabled = true;
  try {
    await invoke('cmd_dimensioning_flush_queue');
  } catch (_) {
    /* the queue counts after the refresh tell the outcome */
  }
  await refreshStation();
  btn.disabled = false;
}

/* ---------- live measuring ---------- */

function renderStationLiveGate() {
  const snap = stationStatus ? stationStatus.snapshot : undefined;
  const gate = StationLogic.calibrationGate(snap);
  const banner = $('station-live-banner');
  setHidden(banner, true);
  const measure = $('btn-station-measure');
  if (gate.blocked) {
    banner.className = 'banner banner-err';
    banner.textContent = t('station.live.blocked');
    measure.disabled = true;
    setHidden($('btn-station-goto-cal'), false);
  } else {
    measure.disabled = false;
    setHidden($('btn-station-goto-cal'), true);
    if (gate.warn) {
      banner.className = 'banner banner-warn';
      banner.textContent = t('station.live.dueWarn');
    }
  }
}

async function stationPreview() {
  const btn = $('btn-station-preview');
  btn.disabled = true;
  try {
    const r = await invoke('cmd_dimensioning_preview');
    const b64 = r && typeof r.jpeg_b64 === 'string' ? r.jpeg_b64 : '';
    if (b64) {
      const img = $('station-preview-img');
      img.src = 'data:image/jpeg;base64,' + b64;
      setHidden(img, false);
      setHidden($('station-preview-empty'), true);
    }
  } catch (e) {
    showToast(errText(e), 'error');
  }
  btn.disabled = false;
}

// The weight as whole grams, or null: sent only when it is a finite number
// of at least one gram.
function stationWeightValue(text) {
  const raw = String(text === undefined || text === null ? '' : text);
  if (raw.trim() === '') return null;
  const n = Math.trunc(Number(raw));
  return Number.isFinite(n) && n >= 1 ? n : null;
}

function stationTrimmedOrNull(text) {
  const v = String(text === undefined || text === null ? '' : text).trim();
  return v === '' ? null : v;
}

async function stationMeasure() {
  const btn = $('btn-station-measure');
  const params = {
    capture_scene: stationTrimmedOrNull($('station-capture-scene').value),
    subject_code: stationTrimmedOrNull($('station-subject-code').value),
    subject_type: $('station-subject-type').value,
    weight_g: stationWeightValue($('station-weight').value),
  };
  btn.disabled = true;
  try {
    const result = await invoke('cmd_dimensioning_measure_live', { params });
    renderMeasureResult(result);
    await refreshStation();
    renderStationLiveGate();
  } catch (e) {
    const text = errText(e);
    renderStationLiveGate();
    if (text.includes('STATION_CALIBRATION_BLOCKED')) showToast(t('station.live.blocked'), 'error');
    else showToast(text, 'error');
  }
}

function stationDimsLine(source) {
  const s = stationRecord(source);
  const side = (v) => (stationHas(v) ? String(v) : '—');
  let vol = stationHas(s.dim_volume_cm3) ? s.dim_volume_cm3 : s.true_volume_cm3;
  vol = stationHas(vol) && Number.isFinite(Number(vol)) ? String(Math.round(Number(vol))) : '—';
  return tf('station.live.resultDims', { l: side(s.length_mm), w: side(s.width_mm), h: side(s.height_mm), v: vol });
}

function renderMeasureResult(result) {
  const box = $('station-measure-result');
  box.textContent = '';
  const out = StationLogic.measureOutcome(result);
  if (out.kind !== 'ok' && out.kind !== 'queued' && out.kind !== 'cloud_rejected') {
    // A refusal, and also an answer that carries no outcome at all.
    box.appendChild(stationCard(false, stationRejectText(out.reason)));
    return;
  }
  const parts = [stationDimsLine(StationLogic.resultDimsSource(result))];
  const weight = StationLogic.resultWeight(result);
  if (weight !== null && weight !== undefined) parts.push(String(weight) + ' g');
  if (out.kind === 'queued') parts.push(t('station.live.queuedNote'));
  if (out.kind === 'cloud_rejected') parts.push(t('station.live.cloudRejectedNote'));
  box.appendChild(stationCard(true, parts.join(' · ')));
}

/* ---------- calibration ---------- */

function stationKnownMm() {
  return ['station-cal-l', 'station-cal-w', 'station-cal-h'].map((id) => {
    const n = Number($(id).value);
    return Number.isFinite(n) ? n : 0;
  });
}

function renderStationCalResult(r) {
  const box = $('station-cal-result');
  box.textContent = '';
  const res = stationRecord(r);
  const pass = res.calibrated === true || (Boolean(res.check_only) && res.drift_within_tolerance === true);
  if (pass) {
    const parts = [t('station.cal.passed')];
    if (stationHas(res.max_err_after_mm)) parts.push(tf('station.cal.maxErr', { mm: stationMmText(res.max_err_after_mm) }));
    for (const row of StationLogic.perSideRows(res)) {
      const known = row.known_mm !== null && row.known_mm !== undefined ? String(row.known_mm) + 'mm ' : '';
      parts.push(row.side + ' ' + known + '±' + stationMmText(row.err_mm) + 'mm');
    }
    box.appendChild(stationCard(true, parts.join(' · ')));
  } else {
    let text = t('station.cal.rejected');
    if (stationHas(res.reject_reason)) text += '：' + stationRejectText(res.reject_reason);
    box.appendChild(stationCard(false, text));
  }
}

async function stationCalibrate(btn, cmd, params) {
  btn.disabled = true;
  try {
    renderStationCalResult(await invoke(cmd, { params }));
    await refreshStation();
  } catch (e) {
    showToast(errText(e), 'error');
  }
  btn.disabled = false;
}

function stationCalLive(checkOnly) {
  const btn = $(checkOnly ? 'btn-station-cal-check' : 'btn-station-cal-live');
  return stationCalibrate(btn, 'cmd_dimensioning_calibrate_live', {
    capture_scene: stationTrimmedOrNull($('station-cal-scene').value),
    check_only: checkOnly,
    known_mm: stationKnownMm(),
  });
}

function stationCalFile() {
  const path = $('station-cal-cloud').value.trim();
  if (!path) {
    showToast(t('station.cal.cloudPh'), 'error');
    return Promise.resolve();
  }
  return stationCalibrate($('btn-station-cal-file'), 'cmd_dimensioning_calibrate', {
    check_only: false,
    cloud_path: path,
    known_mm: stationKnownMm(),
  });
}

// A decimal number from one piece of text; a blank piece is no number.
function stationDecimal(text) {
  const s = String(text).trim();
  return s === '' ? NaN : Number(s);
}

// The station marks as [x, y] pairs, or null unless every part is a valid
// pair.
function stationDualMarks(text) {
  const marks = [];
  for (const part of String(text).split(';')) {
    const nums = part.split(',').map(stationDecimal);
    if (nums.length !== 2 || !nums.every(Number.isFinite)) return null;
    marks.push(nums);
  }
  return marks;
}

function stationPathList(text) {
  return String(text).split(',').map((p) => p.trim()).filter((p) => p !== '');
}

async function stationCalDual() {
  const marks = stationDualMarks($('station-cal-dual-marks').value);
  const a = stationPathList($('station-cal-dual-clouds-a').value);
  const b = stationPathList($('station-cal-dual-clouds-b').value);
  if (!marks || marks.length !== 3 || a.length !== 3 || b.length !== 3) {
    showToast(t('station.cal.dualIncomplete'), 'error');
    return;
  }
  const btn = $('btn-station-cal-dual');
  btn.disabled = true;
  try {
    const r = await invoke('cmd_dimensioning_calibrate_dual', {
      params: { clouds_a: a, clouds_b: b, known_mm: stationKnownMm(), marks },
    });
    const alignment = stationRecord(stationRecord(r).alignment);
    const box = $('station-cal-result');
    box.textContent = '';
    if (alignment.aligned === true) {
      box.appendChild(stationCard(true, tf('station.cal.dualPassed', { mm: stationHas(alignment.residual_mm) ? stationMmText(alignment.residual_mm) : '—' })));
    } else {
      box.appendChild(stationCard(false, t('station.cal.dualRejected')));
    }
    await refreshStation();
  } catch (e) {
    showToast(errText(e), 'error');
  }
  btn.disabled = false;
}

function renderStationCalSteps() {
  $('station-cal-steps').textContent = [
    '① ' + t('station.cal.stepPlace'),
    '② ' + t('station.cal.stepRun'),
    '③ ' + t('station.cal.stepResult'),
  ].join('  →  ');
}

function renderStationCalHistory() {
  const box = $('station-cal-history');
  box.textContent = '';
  const list = stationStatus && Array.isArray(stationStatus.calibration_log_recent)
    ? stationStatus.calibration_log_recent
    : [];
  if (!list.length) {
    box.appendChild(el('div', 'muted empty-line', t('station.cal.noHistory')));
    return;
  }
  for (const raw of list) {
    if (!raw || typeof raw !== 'object') continue;
    const when = stationHas(raw.at) ? stationLocalTime(raw.at).slice(0, 16) : '—';
    const route = t(raw.route === 'dual' ? 'station.cal.routeDual' : 'station.cal.routeSingle');
    let right = '';
    if (stationHas(raw.max_err_after_mm)) right = tf('station.cal.maxErr', { mm: stationMmText(raw.max_err_after_mm) });
    else if (stationHas(raw.reject_reason)) right = stationRejectText(raw.reject_reason);
    const line = el('div', 'station-recent-line');
    line.appendChild(el('span', 'station-recent-main', when + ' · ' + route));
    line.appendChild(el('span', 'station-recent-state muted', right));
    box.appendChild(line);
  }
}

/* ---------- records ---------- */

function stationFilterParams() {
  return StationLogic.historyFilterParams({
    from_date: $('st-rec-from').value,
    to_date: $('st-rec-to').value,
    state: $('st-rec-state').value,
    keyword: $('st-rec-keyword').value,
  });
}

// Loads page `wanted` (the page shown when not given); the page becomes the
// current one only once its answer is drawn, so a failed load stays put.
async function refreshStationRecords(wanted) {
  const page = wanted === undefined ? stationRecords.page : wanted;
  const params = { ...stationFilterParams(), page, page_size: STATION_RECORDS_PAGE_SIZE };
  let answer;
  try {
    const r = await stationLatest('records', 'cmd_dimensioning_history_page', { params });
    if (!r.current) return;
    answer = stationRecord(r.value);
  } catch (e) {
    if (e.current) showToast(errText(e.error), 'error');
    return;
  }
  // A row that changed between the history's passes comes back as null.
  stationRecords.rows = Array.isArray(answer.rows)
    ? answer.rows.filter((row) => row !== null && typeof row === 'object' && !Array.isArray(row))
    : [];
  const matched = Number(answer.matched);
  stationRecords.matched = Number.isFinite(matched) && matched > 0 ? matched : 0;
  stationRecords.page = page;
  renderStationRecords();
}

function stationDispatchText(d) {
  if (d === null || d === undefined) return '—';
  if (d === 'skipped_cloud_rejected') return t('station.records.skipped');
  if (typeof d !== 'object') return String(d);
  const parts = [];
  for (const ch of ['csv', 'serial', 'wedge']) {
    const v = d[ch];
    if (stationHas(v) && v !== 'off') parts.push(t('station.dispatch.' + ch) + ': ' + String(v));
  }
  return parts.length ? parts.join(' · ') : '—';
}

function stationRowTime(row) {
  return stationHas(row.at) ? stationLocalTime(row.at) : '—';
}

function stationRowState(row) {
  return row.state === 'rejected' ? stationRejectText(row.reject_reason) : stationStateText(row.state);
}

function stationRowVolume(row) {
  if (stationHas(row.dim_volume_cm3)) return String(row.dim_volume_cm3);
  return stationShown(row.true_volume_cm3, '—');
}

function renderStationRecords() {
  const tbody = $('st-rec-table').querySelector('tbody');
  tbody.textContent = '';
  for (const row of stationRecords.rows) {
    const detail = StationLogic.recordDetail(row) || {};
    const summary = StationLogic.historyRowSummary(row) || {};
    const tr = el('tr', 'st-rec-row');
    const cells = [
      stationRowTime(row),
      summary.subject ? String(summary.subject) : '—',
      summary.dims || '—',
      stationRowVolume(row),
      stationShown(detail.dimWeight_g, '—'),
      stationShown(row.weight_g, '—'),
      stationShown(row.confidence, '—'),
      stationRowState(row),
      stationDispatchText(row.dispatch),
    ];
    for (const text of cells) tr.appendChild(el('td', '', text));
    const last = el('td');
    const btn = el('button', 'btn btn-ghost', t('station.records.detailTitle'));
    btn.type = 'button';
    btn.addEventListener('click', (ev) => {
      ev.stopPropagation();
      renderStationRecordDetail(row);
    });
    last.appendChild(btn);
    tr.appendChild(last);
    tr.addEventListener('click', () => renderStationRecordDetail(row));
    tbody.appendChild(tr);
  }
  setHidden($('st-rec-empty'), stationRecords.rows.length > 0);
  const info = StationLogic.pageInfo(stationRecords.matched, stationRecords.page, STATION_RECORDS_PAGE_SIZE);
  stationRecords.page = info.page;
  $('st-rec-pageinfo').textContent = tp('station.records.pageInfo', stationRecords.matched, {
    page: info.page,
    total: info.totalPages,
    n: stationRecords.matched,
  });
  $('btn-st-rec-prev').disabled = !info.hasPrev;
  $('btn-st-rec-next').disabled = !info.hasNext;
}

function renderStationRecordDetail(row) {
  const box = $('st-rec-detail');
  box.textContent = '';
  const detail = StationLogic.recordDetail(row);
  if (!detail) {
    setHidden(box, true);
    return;
  }
  box.appendChild(el('h4', '', t('station.records.detailTitle')));
  const rows = el('dl', 'edge-rows');
  const line = (key, value) => {
    rows.appendChild(el('dt', '', t(key)));
    rows.appendChild(el('dd', '', value));
  };
  const subject = [row.subject_code, row.subject_ref].filter(stationHas).map(String);
  const dims = stationHas(row.length_mm)
    ? [row.length_mm, row.width_mm, row.height_mm].map((v) => stationShown(v, '—')).join('×')
    : '—';
  const volumes = [row.true_volume_cm3, row.dim_volume_cm3].filter(stationHas).map(String);
  line('station.records.colTime', stationRowTime(row));
  line('station.records.colSubject', subject.length ? subject.join(' · ') : stationShown(row.subject_type, '—'));
  line('station.records.colDims', dims);
  line('station.records.colVolume', volumes.length ? volumes.join(' / ') : '—');
  line('station.records.colDimWeight', stationShown(detail.dimWeight_g, '—'));
  line('station.records.colWeight', stationShown(row.weight_g, '—'));
  line('station.records.colConfidence', stationShown(row.confidence, '—'));
  line('station.records.colState', stationRowState(row));
  if (row.state === 'rejected') line('station.records.reject', stationRejectText(row.reject_reason));
  let calib = stationCalStateText(row.calibration_state);
  if (row.simulated) calib += ' · ' + t('station.records.simulated');
  line('station.records.calib', calib);
  line('station.records.colDispatch', stationDispatchText(row.dispatch));
  box.appendChild(rows);
  let evidenceKey = 'station.records.evidenceNone';
  if (detail.evidence === 'cloud') evidenceKey = 'station.records.evidenceCloud';
  else if (detail.evidence === 'evidence_queue') evidenceKey = 'station.records.evidenceQueue';
  box.appendChild(el('div', 'small st-rec-evidence', t(evidenceKey)));
  if (detail.canRedispatch) {
    const wrap = el('div', 'btn-row');
    const btn = el('button', 'btn', t('station.records.redispatch'));
    btn.type = 'button';
    btn.id = 'btn-st-rec-redispatch';
    const note = el('span', 'small st-rec-redispatch-note');
    btn.addEventListener('click', async () => {
      btn.disabled = true;
      try {
        const r = await invoke('cmd_dimensioning_redispatch', { params: { at: row.at, client_ref: row.client_ref } });
        note.textContent = ' ' + tf('station.records.redispatchDone', { r: stationDispatchText(stationRecord(r).results) });
      } catch (e) {
        showToast(errText(e), 'error');
      }
      btn.disabled = false;
    });
    wrap.appendChild(btn);
    wrap.appendChild(note);
    box.appendChild(wrap);
  }
  setHidden(box, false);
  // The drawer opens below a table of up to 20 rows: bring it into sight.
  if (typeof box.scrollIntoView === 'function') box.scrollIntoView({ block: 'nearest' });
}

async function stationRecordsExport() {
  const btn = $('btn-st-rec-export');
  btn.disabled = true;
  try {
    const r = stationRecord(await invoke('cmd_dimensioning_export_csv', { params: stationFilterParams() }));
    $('st-rec-export-note').textContent = tp('station.records.exportDone', stationShown(r.rows, '0'), { n: stationShown(r.rows, '0'), path: stationShown(r.path, '') });
  } catch (e) {
    showToast(errText(e), 'error');
  }
  btn.disabled = false;
}

/* ---------- output channels ---------- */

function stationKnownColumns() {
  const cfg = stationRecord(stationDispatchCfg);
  return Array.isArray(cfg.csv_columns_known) ? cfg.csv_columns_known.filter((c) => typeof c === 'string') : [];
}

async function refreshStationOutput() {
  let cfg;
  try {
    const r = await stationLatest('output', 'cmd_dimensioning_dispatch_config');
    if (!r.current) return;
    cfg = stationRecord(r.value);
  } catch (e) {
    if (e.current) showToast(errText(e.error), 'error');
    return;
  }
  stationDispatchCfg = cfg;
  const d = stationRecord(cfg.dispatch);
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  $('st-out-wedge-enabled').checked = Boolean(d.wedge_enabled);
  $('st-out-wedge-template').value = str(d.wedge_template);
  $('st-out-wedge-enter').checked = d.wedge_enter !== false;
  $('st-out-serial-enabled').checked = Boolean(d.serial_enabled);
  $('st-out-serial-path').value = str(d.serial_path);
  $('st-out-serial-template').value = str(d.serial_template);
  $('st-out-csv-enabled').checked = Boolean(d.csv_enabled);
  $('st-out-csv-dir').value = str(d.csv_dir);
  const known = stationKnownColumns();
  const selected = [];
  for (const c of Array.isArray(d.csv_columns) ? d.csv_columns : []) {
    if (known.includes(c) && !selected.includes(c)) selected.push(c);
  }
  const box = $('st-out-csv-columns');
  box.textContent = '';
  for (const name of [...selected, ...known.filter((c) => !selected.includes(c))]) {
    const label = el('label', 'st-out-col');
    const tick = el('input');
    tick.type = 'checkbox';
    tick.value = name;
    tick.checked = selected.includes(name);
    label.appendChild(tick);
    label.appendChild(el('span', '', name));
    box.appendChild(label);
  }
  renderStationApiCard(cfg.api);
}

function renderStationApiCard(api) {
  const a = stationRecord(api);
  const body = $('st-out-api-body');
  body.textContent = '';
  const rows = el('dl', 'edge-rows');
  const row = (key, value) => {
    rows.appendChild(el('dt', '', key ? t(key) : ''));
    rows.appendChild(el('dd', '', value));
  };
  row('station.output.apiBase', stationShown(a.api_base, '—'));
  row(null, t(a.device_token_set ? 'station.output.tokenSet' : 'station.output.tokenUnset'));
  row('station.output.queued', stationShown(a.queued_uploads, '—'));
  row('station.output.dead', stationShown(a.dead_letter_uploads, '—'));
  row('station.output.evidence', stationShown(a.evidence_pending_uploads, '—'));
  row('station.output.lastSuccess', stationHas(a.last_upload_success_at) ? stationLocalTime(a.last_upload_success_at) : '—');
  body.appendChild(rows);
}

const STATION_OUTPUT_CODES = {
  serialPathRequired: 'station.output.errSerialPath',
  templateEmpty: 'station.output.errTemplate',
  csvColumnsEmpty: 'station.output.errCsvEmpty',
  csvUnknownColumn: 'station.output.errCsvUnknown',
};
const STATION_OUTPUT_BACKEND_CODES = [
  ['dispatch_serial_path_required', 'station.output.errSerialPath'],
  ['dispatch_template_empty', 'station.output.errTemplate'],
  ['dispatch_csv_unknown_column', 'station.output.errCsvUnknown'],
  ['dispatch_csv_columns_empty', 'station.output.errCsvEmpty'],
];

function stationOutputErrText(codeOrError) {
  const text = typeof codeOrError === 'string' ? codeOrError : errText(codeOrError);
  if (Object.prototype.hasOwnProperty.call(STATION_OUTPUT_CODES, text)) return t(STATION_OUTPUT_CODES[text]);
  for (const [prefix, key] of STATION_OUTPUT_BACKEND_CODES) if (text.startsWith(prefix)) return t(key);
  return t('station.output.errGeneric');
}

function stationShowError(line, text) {
  if (!line) {
    showToast(text, 'error');
    return;
  }
  line.textContent = text;
  setHidden(line, false);
}

async function stationDispatchSave(patch, errLine) {
  if (errLine) {
    errLine.textContent = '';
    setHidden(errLine, true);
  }
  const current = stationRecord(stationDispatchCfg).dispatch;
  const check = StationLogic.validateDispatchPatch(patch, current, stationKnownColumns());
  if (!check.ok) {
    stationShowError(errLine, stationOutputErrText(check.code));
    return false;
  }
  try {
    const cfg = await invoke('cmd_dimensioning_set_dispatch', { params: patch });
    if (cfg && typeof cfg === 'object') stationDispatchCfg = cfg;
    return true;
  } catch (e) {
    stationShowError(errLine, stationOutputErrText(errText(e)));
    return false;
  }
}

async function stationDispatchTest(channel, resultLine) {
  setHidden(resultLine, true);
  resultLine.textContent = '';
  try {
    const r = stationRecord(await invoke('cmd_dimensioning_dispatch_test', { params: { channel } }));
    const text = stationHas(r.result) ? String(r.result) : '';
    stationNote(resultLine, tf('station.output.testResult', { r: text }), text.startsWith('ok'));
    setHidden(resultLine, false);
  } catch (e) {
    showToast(errText(e), 'error');
  }
}

function stationCsvTicked() {
  return Array.from($('st-out-csv-columns').querySelectorAll('input[type="checkbox"]'))
    .filter((box) => box.checked)
    .map((box) => box.value);
}

async function stationOutputSaveButton(btn, patch, errLine) {
  btn.disabled = true;
  if (await stationDispatchSave(patch, errLine)) showToast(t('station.output.saved'), 'success');
  btn.disabled = false;
}

async function stationOutputFlush() {
  const btn = $('btn-st-out-api-flush');
  const note = $('st-out-api-flush-note');
  btn.disabled = true;
  let outcome = StationLogic.flushOutcome(null);
  try {
    outcome = StationLogic.flushOutcome(await invoke('cmd_dimensioning_flush_queue'));
  } catch (_) {
    /* reported as failed below */
  }
  if (outcome.complete) stationNote(note, t('station.output.flushDone'), true);
  else if (typeof outcome.remaining === 'number' && outcome.remaining > 0) {
    stationNote(note, tf('station.output.flushPartial', { n: outcome.remaining }), false);
  } else stationNote(note, t('station.output.flushFailed'), false);
  btn.disabled = false;
  await refreshStationOutput();
  await refreshStation();
}

function wireStationOutput() {
  for (const ch of ['wedge', 'serial', 'csv']) {
    const sw = $('st-out-' + ch + '-enabled');
    sw.addEventListener('change', async () => {
      const wanted = sw.checked;
      const ok = await stationDispatchSave({ [ch + '_enabled']: wanted }, $('st-out-' + ch + '-error'));
      if (!ok) sw.checked = !wanted;
    });
    $('btn-st-out-' + ch + '-test').addEventListener('click', () => stationDispatchTest(ch, $('st-out-' + ch + '-result')));
  }
  $('btn-st-out-wedge-save').addEventListener('click', () => stationOutputSaveButton($('btn-st-out-wedge-save'), {
    wedge_enter: $('st-out-wedge-enter').checked,
    wedge_template: $('st-out-wedge-template').value,
  }, $('st-out-wedge-error')));
  $('btn-st-out-serial-save').addEventListener('click', () => stationOutputSaveButton($('btn-st-out-serial-save'), {
    serial_path: $('st-out-serial-path').value.trim(),
    serial_template: $('st-out-serial-template').value,
  }, $('st-out-serial-error')));
  $('btn-st-out-csv-save').addEventListener('click', () => stationOutputSaveButton($('btn-st-out-csv-save'), {
    csv_columns: stationCsvTicked(),
    csv_dir: $('st-out-csv-dir').value.trim(),
  }, $('st-out-csv-error')));
  $('btn-st-out-api-flush').addEventListener('click', stationOutputFlush);
}

/* ---------- settings ---------- */

function fillStationSelect(select, options, value) {
  select.textContent = '';
  for (const [code, label] of options) {
    const opt = el('option', '', label);
    opt.value = code;
    select.appendChild(opt);
  }
  select.value = value;
}

async function refreshStationSettings() {
  let s;
  try {
    const r = await stationLatest('settings', 'cmd_station_settings');
    if (!r.current) return;
    s = stationRecord(r.value);
  } catch (e) {
    if (e.current) showToast(errText(e.error), 'error');
    return;
  }
  stationSettingsCache = s;
  renderStationSettings();
}

function renderStationSettings() {
  const s = stationRecord(stationSettingsCache);
  $('st-set-name-label').textContent = stationShown(s.station_label, '—');
  $('st-set-org').textContent = stationShown(s.organization_name, '—');
  $('st-set-code').textContent = stationHas(s.station_code) ? String(s.station_code) : t('station.settings.codeUnset');

  const scenes = [['', t('station.settings.sceneUnset')]];
  for (const code of StationLogic.SCENE_TYPE_CODES) scenes.push([code, t('station.settings.scene.' + code)]);
  fillStationSelect($('st-set-scene'), scenes,
    StationLogic.SCENE_TYPE_CODES.includes(s.scene_type) ? s.scene_type : '');
  const days = StationLogic.RETENTION_CHOICES.includes(Number(s.retention_days)) ? Number(s.retention_days) : 90;
  fillStationSelect($('st-set-retention'),
    StationLogic.RETENTION_CHOICES.map((d) => [String(d), tf('station.settings.retentionDays', { n: d })]), String(days));

  const device = $('st-set-device');
  device.textContent = '';
  const rows = el('dl', 'edge-rows');
  const row = (key, value) => {
    rows.appendChild(el('dt', '', t(key)));
    rows.appendChild(el('dd', '', value));
  };
  row('station.settings.cameraMode', stationCodeText('station.settings.cameraMode.', StationLogic.CAMERA_MODES, s.camera_mode));
  row('station.settings.serial', t(s.capture_serial_set ? 'station.settings.serialSet' : 'station.settings.serialUnset'));
  row('station.settings.calibration', stationCalStateText(s.calibration_state));
  row('station.settings.scales', stationShown(s.scales_count, '—'));
  row('station.settings.printers', stationShown(s.printers_count, '—'));
  row('station.settings.sidecar', t(s.sidecar_found ? 'station.settings.sidecarOk' : 'station.settings.sidecarMissing'));
  device.appendChild(rows);

  const storage = $('st-set-storage');
  storage.textContent = '';
  const list = el('dl', 'edge-rows');
  for (const entry of Array.isArray(s.storage) ? s.storage : []) {
    if (!entry || typeof entry !== 'object' || !(Number(entry.bytes) > 0)) continue;
    list.appendChild(el('dt', '', stationShown(entry.name, '—')));
    list.appendChild(el('dd', '', StationLogic.formatBytes(Number(entry.bytes))));
  }
  list.appendChild(el('dt', '', t('station.settings.storageTotal')));
  const total = Number(s.storage_total);
  list.appendChild(el('dd', '', StationLogic.formatBytes(Number.isFinite(total) ? total : 0)));
  storage.appendChild(list);

  const queuedNote = $('st-set-unbind-queued');
  if (Number(s.queued_uploads) > 0) {
    queuedNote.textContent = tp('station.settings.unbindQueued', s.queued_uploads, { n: s.queued_uploads });
    setHidden(queuedNote, false);
  } else {
    queuedNote.textContent = '';
    setHidden(queuedNote, true);
  }

  const labelled = stationHas(s.station_label) && String(s.station_label).trim() !== '';
  setHidden($('st-set-reset-label'), !labelled);
  setHidden($('st-set-reset-check-wrap'), labelled);

  $('st-set-lang').value = hubLang;
}

async function stationSceneSave() {
  const btn = $('btn-st-set-scene-save');
  btn.disabled = true;
  const value = $('st-set-scene').value;
  try {
    await invoke('cmd_station_set_scene_type', { params: { scene_type: value === '' ? null : value } });
    $('st-set-scene-note').textContent = t('station.settings.sceneSaved');
  } catch (_) {
    showToast(t('station.settings.saveFailed'), 'error');
  }
  btn.disabled = false;
}

async function stationRetentionSave() {
  const btn = $('btn-st-set-retention-save');
  btn.disabled = true;
  const days = Math.trunc(Number($('st-set-retention').value));
  try {
    const r = stationRecord(await invoke('cmd_station_set_retention', { params: { days } }));
    const count = (v) => (Number.isFinite(Number(v)) && stationHas(v) ? Number(v) : 0);
    const removed = count(r.removed_history) + count(r.removed_calibration);
    $('st-set-retention-note').textContent = tp('station.settings.retentionSaved', removed, { n: removed });
    await refreshStationSettings();
  } catch (_) {
    showToast(t('station.settings.saveFailed'), 'error');
  }
  btn.disabled = false;
}

async function stationExportAll() {
  const btn = $('btn-st-set-export-all');
  btn.disabled = true;
  try {
    const history = stationRecord(await invoke('cmd_dimensioning_export_csv', { params: {} }));
    await invoke('cmd_dimensioning_export_csv', { params: { kind: 'calibration' } });
    $('st-set-export-note').textContent = tf('station.settings.exportDone', { path: stationShown(history.path, '') });
  } catch (e) {
    showToast(errText(e), 'error');
  }
  btn.disabled = false;
}

function stationConfirmArea(which, open) {
  setHidden($('st-set-' + which + '-confirm'), !open);
  setHidden($('btn-st-set-' + which), open);
  if (open) refreshStationSettings();
}

async function stationUnbind() {
  const btn = $('btn-st-set-unbind-do');
  btn.disabled = true;
  try {
    const r = stationRecord(await invoke('cmd_station_unbind'));
    $('st-set-unbind-note').textContent = t(r.cloud_revoked === true ? 'station.settings.unbindDone' : 'station.settings.unbindDonePending');
    setHidden($('st-set-unbind-confirm'), true);
    setHidden($('btn-st-set-unbind'), true);
    refreshStation();
  } catch (e) {
    showToast(errText(e), 'error');
  }
  btn.disabled = false;
}

async function stationFactoryReset() {
  const err = $('st-set-reset-error');
  err.textContent = '';
  setHidden(err, true);
  const s = stationRecord(stationSettingsCache);
  const labelled = stationHas(s.station_label) && String(s.station_label).trim() !== '';
  const typed = $('st-set-reset-label').value;
  const ticked = $('st-set-reset-check').checked;
  if (labelled ? typed.trim() === '' : !ticked) {
    stationShowError(err, t('station.settings.notConfirmed'));
    return;
  }
  const btn = $('btn-st-set-reset-do');
  btn.disabled = true;
  try {
    const r = stationRecord(await invoke('cmd_station_factory_reset', {
      params: { confirm_checked: ticked, confirm_label: typed },
    }));
    $('st-set-reset-note').textContent = t('station.settings.resetDone');
    setHidden($('st-set-reset-confirm'), true);
    if (r.cloud_revoked === true) showToast(t('station.settings.resetDone'), 'success');
    else showToast(t('station.settings.unbindDonePending'), 'info');
    refreshStation();
    refreshStationSettings();
  } catch (e) {
    const text = errText(e);
    if (text.includes('factory_reset_label_mismatch')) stationShowError(err, t('station.settings.mismatch'));
    else if (text.includes('factory_reset_not_confirmed')) stationShowError(err, t('station.settings.notConfirmed'));
    else showToast(t('station.settings.saveFailed'), 'error');
  }
  btn.disabled = false;
}

function wireStationSettings() {
  $('btn-st-set-scene-save').addEventListener('click', stationSceneSave);
  $('btn-st-set-retention-save').addEventListener('click', stationRetentionSave);
  $('btn-st-set-export-all').addEventListener('click', stationExportAll);
  $('btn-st-set-goto-devices').addEventListener('click', () => showView('status'));
  const lang = $('st-set-lang');
  lang.addEventListener('change', () => {
    onLanguageChosen(lang.value);
    refreshStation();
    refreshStationSettings();
  });
  $('btn-st-set-unbind').addEventListener('click', () => stationConfirmArea('unbind', true));
  $('btn-st-set-unbind-cancel').addEventListener('click', () => stationConfirmArea('unbind', false));
  $('btn-st-set-unbind-do').addEventListener('click', stationUnbind);
  $('btn-st-set-reset').addEventListener('click', () => stationConfirmArea('reset', true));
  $('btn-st-set-reset-cancel').addEventListener('click', () => stationConfirmArea('reset', false));
  $('btn-st-set-reset-do').addEventListener('click', stationFactoryReset);
}

// After a language change: the texts the station view wrote itself, again
// from what it last received.
function stationRelabel() {
  renderStationCalSteps();
  renderStationStatusbar();
  renderStationHome();
  renderStationLiveGate();
  if (stationStatus) renderStationCalHistory();
  renderStationRecords();
  if (stationDispatchCfg) renderStationApiCard(stationRecord(stationDispatchCfg).api);
  if (stationSettingsCache) renderStationSettings();
}

function wireStation() {
  $('btn-open-station').addEventListener('click', () => showView('station'));
  $('btn-station-back').addEventListener('click', () => showView('status'));
  for (const btn of document.querySelectorAll('.station-nav-btn')) {
    btn.addEventListener('click', () => {
      stationPanelUserChosen = true;
      showStationPanel(btn.dataset.stationPanel);
    });
  }
  applyStationPanelVisibility(stationPanel);
  $('btn-station-flush').addEventListener('click', stationHomeFlush);
  $('btn-station-refresh').addEventListener('click', () => refreshStation());
  $('btn-station-preview').addEventListener('click', stationPreview);
  $('btn-station-measure').addEventListener('click', stationMeasure);
  $('btn-station-goto-cal').addEventListener('click', () => {
    stationPanelUserChosen = true;
    showStationPanel('calibrate');
  });
  renderStationCalSteps();
  $('btn-station-cal-live').addEventListener('click', () => stationCalLive(false));
  $('btn-station-cal-check').addEventListener('click', () => stationCalLive(true));
  $('btn-station-cal-file').addEventListener('click', stationCalFile);
  $('btn-station-cal-dual').addEventListener('click', stationCalDual);
  $('btn-st-rec-apply').addEventListener('click', () => refreshStationRecords(1));
  $('btn-st-rec-reset').addEventListener('click', () => {
    for (const id of ['st-rec-from', 'st-rec-to', 'st-rec-state', 'st-rec-keyword']) $(id).value = '';
    refreshStationRecords(1);
  });
  $('btn-st-rec-prev').addEventListener('click', () => {
    if (stationRecords.page > 1) refreshStationRecords(stationRecords.page - 1);
  });
  $('btn-st-rec-next').addEventListener('click', () => refreshStationRecords(stationRecords.page + 1));
  $('btn-st-rec-export').addEventListener('click', stationRecordsExport);
  wireStationOutput();
  wireStationSettings();
}

/* ================================================================ *
 * Start-up
 * ================================================================ */

/* ================================================================ *
 * Update card, its banners and the release notes
 * ================================================================ */

const UPDATE_POLL_MS = 3000;
const UPDATE_NOTES_LONG_CHARS = 140;
const UPDATE_NOTES_LONG_LINES = 2;
const RELEASE_VERSIONS = ['0.1.18', '0.1.17', '0.1.15', '0.1.14', '0.1.13', '0.1.12', '0.1.11'];
const UPDATE_REMOTE_ORIGINS = {
  platform: 'update.remoteOriginPlatform',
  tenant: 'update.remoteOriginTenant',
  system_floor: 'update.remoteOriginSystemFloor',
  hub_local: 'update.remoteOriginHubLocal',
};
const UPDATE_REMOTE_STAGES = {
  issued: 'update.remoteStageIssued',
  acked: 'update.remoteStageAcked',
  downloading: 'update.remoteStageDownloading',
  installing: 'update.remoteStageInstalling',
  health_check: 'update.remoteStageHealthCheck',
  succeeded: 'update.remoteStageSucceeded',
  rolled_back: 'update.remoteStageRolledBack',
  failed: 'update.remoteStageFailed',
  expired: 'update.remoteStageExpired',
  cancelled: 'update.remoteStageCancelled',
};
const UPDATE_INSTALL_BUTTONS = ['btn-install-update', 'btn-avail-install', 'btn-postponed-install', 'btn-header-install'];

let lastPrintBusy = false;
let manualInstallInFlight = false;
let localDismissedAvailVersion = null;
let localClearedAutoNoticeVersion = null;
let availBannerVersion = null;
let autoBannerVersion = null;
let availNotesExpanded = false;
let autoNotesExpanded = false;
let lastKnownUpdateVersion = null;
let lastUpdateSnapshot = null;

const vText = (v) => 'v' + String(v);

// Bytes as mebibytes with one decimal; empty for no value.
function fmtMB(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return '';
  return (bytes / 1048576).toFixed(1) + ' MB';
}

function updateNotesLong(text) {
  const s = String(text);
  return s.length > UPDATE_NOTES_LONG_CHARS || s.split('\n').length > UPDATE_NOTES_LONG_LINES;
}

// Notes as plain text, clamped while long and not expanded.
function renderUpdateNotes(box, toggle, notes, expanded) {
  const has = notes !== undefined && notes !== null && String(notes) !== '';
  setHidden(box, !has);
  box.textContent = has ? String(notes) : '';
  const long = has && updateNotesLong(notes);
  box.classList.toggle('clamped', long && !expanded);
  setHidden(toggle, !long);
  toggle.textContent = t(expanded ? 'update.notesShowLess' : 'update.notesShowMore');
}

function showUpdateProgress(percent, text) {
  setHidden($('update-progress-wrap'), false);
  $('update-progress-bar').style.width = Math.max(0, Math.min(100, percent)) + '%';
  $('update-progress-text').textContent = text;
}

function postponedReasonText(reason) {
  if (reason === 'awaiting_confirm') return t('update.awaitingConfirm');
  if (reason === 'user') return t('update.postponedUser');
  return t('update.postponedBusy');
}

function resumeText(resumeAt) {
  if (typeof resumeAt !== 'number') return '';
  const leftMs = resumeAt * 1000 - Date.now();
  if (leftMs <= 0) return t('update.postponedOverdue');
  const at = new Date(resumeAt * 1000);
  return tf('update.postponedUntil', {
    mins: Math.max(1, Math.round(leftMs / 60000)),
    time: two(at.getHours()) + ':' + two(at.getMinutes()),
  });
}

function renderPendingInstall(p) {
  const wrap = $('update-progress-wrap');
  const card = $('update-postponed-card');
  if (!p) {
    if (!manualInstallInFlight) setHidden(wrap, true);
    setHidden(card, true);
    return;
  }
  if (p.phase === 'downloading') {
    const total = typeof p.totalBytes === 'number' && p.totalBytes > 0 ? p.totalBytes : null;
    const done = typeof p.downloadedBytes === 'number' ? p.downloadedBytes : 0;
    const percent = total ? Math.round((done / total) * 100) : 30;
    const sizes = total ? ' ' + fmtMB(done) + ' / ' + fmtMB(total) : '';
    showUpdateProgress(percent, t('update.downloading') + sizes);
    setHidden(card, true);
  } else if (p.phase === 'postponed') {
    setHidden(wrap, true);
    const resume = resumeText(p.resumeAt);
    $('update-postponed-text').textContent =
      postponedReasonText(p.postponeReason) + '（v' + String(p.version) + '）' + (resume ? ' ' + resume : '');
    setHidden(card, false);
  } else if (p.phase === 'installing') {
    setHidden(wrap, true);
    setHidden(card, true);
    $('update-result').textContent = t('update.installing');
  }
}

function availableVersionOf(st) {
  const a = st && st.availableUpdate;
  return a && a.available && a.version ? String(a.version) : null;
}

function showNewVersion(version, notes) {
  lastKnownUpdateVersion = version;
  $('update-result').textContent = tf('update.newVersion', { version: vText(version) });
  const box = $('update-notes');
  const has = notes !== undefined && notes !== null && String(notes) !== '';
  box.textContent = has ? String(notes) : '';
  setHidden(box, !has);
  setHidden($('btn-install-update'), false);
}

// The station's own installation is under way (another attempt would only wait for it).
function stationInstalling() {
  const p = lastUpdateSnapshot && lastUpdateSnapshot.pendingInstall;
  return Boolean(p && p.phase === 'installing');
}

function installButtonsBlocked() {
  return lastPrintBusy || stationInstalling();
}

function applyPrintBusy(st) {
  lastPrintBusy = Boolean(st && st.printBusy);
  if (!manualInstallInFlight) {
    for (const id of UPDATE_INSTALL_BUTTONS) $(id).disabled = installButtonsBlocked();
  }
  setHidden($('update-busy-reason'), !lastPrintBusy);
  $('update-avail-busy').textContent = lastPrintBusy ? t('update.printBusyReason') : '';
  setHidden($('update-avail-busy'), !lastPrintBusy);
}

function dismissedVersionOf(st) {
  return (st && st.dismissedVersion) || null;
}

function availableBannerVersion(st) {
  const v = availableVersionOf(st);
  if (!v || (st && st.pendingInstall) || v === String(st.currentVersion)) return null;
  if (v === dismissedVersionOf(st) || v === localDismissedAvailVersion) return null;
  return v;
}

function renderAvailableBanner(st) {
  const v = availableBannerVersion(st);
  setHidden($('update-available-banner'), !v);
  if (!v) return;
  if (v !== availBannerVersion) {
    availBannerVersion = v;
    availNotesExpanded = false;
  }
  $('update-avail-title').textContent = tf('update.bannerTitle', { version: vText(v) });
  renderUpdateNotes($('update-avail-notes'), $('btn-avail-notes-toggle'), st.availableUpdate.notes, availNotesExpanded);
}

function renderUpdateDot(st) {
  const v = availableVersionOf(st);
  const show = Boolean(v) && !(st && st.pendingInstall) &&
    (v === dismissedVersionOf(st) || v === localDismissedAvailVersion) &&
    $('update-available-banner').classList.contains('hidden');
  setHidden($('update-red-dot'), !show);
}

function updateSummaryState(st) {
  const p = st && st.pendingInstall;
  if (p) {
    const version = vText(p.version);
    if (p.phase === 'installing') return { dot: 'warn', text: tf('update.summaryInstalling', { version }) };
    if (p.phase === 'downloading') return { dot: 'warn', text: tf('update.summaryDownloading', { version }) };
    if (p.phase === 'postponed') {
      const key = p.postponeReason === 'awaiting_confirm' ? 'update.summaryPendingConfirm' : 'update.summaryPostponed';
      return { dot: 'warn', text: tf(key, { version }) };
    }
  }
  const v = availableVersionOf(st);
  if (v && v !== String(st.currentVersion)) return { dot: 'warn', text: tf('update.summaryAvailable', { version: vText(v) }) };
  // A build that cannot check is never called up to date.
  if (updateCannotCheckText(st)) return { dot: 'warn', text: t('update.summaryCannotCheck') };
  return { dot: 'pass', text: t('update.summaryUpToDate') };
}

// Why this build cannot check for updates (worded), or null.
function updateCannotCheckText(st) {
  const why = st && st.checkUnavailable;
  if (!why) return null;
  return why === 'no_update_key' ? t('update.cannotCheckNoKey') : String(why);
}

let updateCheckBlocked = false;  // the check button is off because the build cannot check

function renderCannotCheck(st) {
  const why = updateCannotCheckText(st);
  const btn = $('btn-check-update');
  if (why) {
    $('update-result').textContent = why;
    btn.disabled = true;
    updateCheckBlocked = true;
  } else if (updateCheckBlocked) {
    btn.disabled = false;
    updateCheckBlocked = false;
  }
}

function renderUpdateSummary(st) {
  const state = updateSummaryState(st);
  const box = $('update-summary');
  box.textContent = '';
  box.appendChild(document.createTextNode(vText(st.currentVersion) + ' · '));
  box.appendChild(el('span', 'sc-dot ' + state.dot));
  box.appendChild(document.createTextNode(state.text));
  syncUpdateHeaderBtn();
}

function updateHeaderBtnActionable(st) {
  if (!st) return false;
  const p = st.pendingInstall;
  if (p) return p.phase === 'postponed';
  const v = availableVersionOf(st);
  return Boolean(v) && v !== String(st.currentVersion);
}

function updateHeaderBtnPresent(st) {
  const p = st && st.pendingInstall;
  return manualInstallInFlight || Boolean(p && p.phase === 'downloading') || updateHeaderBtnActionable(st);
}

function syncUpdateHeaderBtn() {
  const btn = $('btn-header-install');
  const toggle = document.querySelector('#update-card .dev-toggle');
  const folded = !toggle || !toggle.classList.contains('open');
  const st = lastUpdateSnapshot;
  setHidden(btn, !(folded && updateHeaderBtnPresent(st)));
  const p = st && st.pendingInstall;
  const downloading = Boolean(p && p.phase === 'downloading');
  if (downloading) {
    btn.disabled = true;
    btn.textContent = tf('update.summaryDownloading', { version: vText(p.version) });
  } else {
    btn.disabled = manualInstallInFlight || installButtonsBlocked();
    btn.textContent = t('update.installBtn');
  }
}

function renderHealthWarning(st) {
  const h = st && st.pendingHealth;
  setHidden($('update-health-warning'), !h);
  if (!h) return;
  $('update-health-text').textContent = tf('update.healthWarning', {
    version: vText(h.version),
    attempts: typeof h.bootAttempts === 'number' ? h.bootAttempts : 0,
    fromVersion: h.fromVersion ? vText(h.fromVersion) : '—',
  });
  const parts = [];
  if (h.wsOk === false) parts.push(t('update.healthWsFail'));
  if (h.cloudOk === false) parts.push(t('update.healthCloudFail'));
  if (h.configOk === false) parts.push(t('update.healthConfigFail'));
  $('update-health-detail').textContent = parts.join(' ');
  setHidden($('update-health-detail'), parts.length === 0);
}

function renderLastInstallFailure(st) {
  const f = st && st.lastInstallFailure;
  setHidden($('update-failure-banner'), !f);
  if (!f) return;
  $('update-failure-text').textContent = tf('update.lastFailure', {
    version: f.version ? vText(f.version) : '—',
    code: f.code,
    error: f.error,
  });
}

function remoteWord(table, value, unknownKey) {
  if (value === undefined || value === null || value === '') return t(unknownKey);
  const key = table[value];
  return key ? t(key) : String(value);
}

function renderRemoteUpgrade(st) {
  const r = st && st.remoteUpgrade;
  const show = Boolean(r && r.command_id && r.target_version);
  setHidden($('update-remote-banner'), !show);
  if (!show) return;
  let text = tf('update.remoteActive', {
    origin: remoteWord(UPDATE_REMOTE_ORIGINS, r.origin, 'update.remoteOriginUnknown'),
    version: vText(r.target_version),
    stage: remoteWord(UPDATE_REMOTE_STAGES, r.stage, 'update.remoteStageUnknown'),
  });
  if (r.detail === 'macos_manual_install_required') text += ' ' + t('update.remoteMacManual');
  $('update-remote-text').textContent = text;
}

function renderAutoUpdatedBanner(st) {
  const v = st && st.autoUpdatedTo ? String(st.autoUpdatedTo) : null;
  const show = Boolean(v) && v !== localClearedAutoNoticeVersion;
  setHidden($('auto-updated-banner'), !show);
  if (!show) return;
  if (v !== autoBannerVersion) {
    autoBannerVersion = v;
    autoNotesExpanded = false;
  }
  const key = st.autoUpdatedOrigin ? 'update.remoteUpdated' : 'update.autoUpdated';
  $('auto-updated-text').textContent = tf(key, { version: vText(v) });
  renderUpdateNotes($('auto-updated-notes'), $('btn-auto-updated-notes-toggle'), st.autoUpdatedNotes, autoNotesExpanded);
}

function renderRollbackInfo(info) {
  const i = info || {};
  $('btn-rollback').disabled = !i.available;
  $('update-rollback-info').textContent = i.available
    ? tf('update.rollbackReady', { version: vText(i.version) })
    : (i.reason ? String(i.reason) : t('update.rollbackNone'));
}

async function refreshRollbackInfo() {
  try {
    renderRollbackInfo(await invoke('cmd_get_rollback_info'));
  } catch (_) {
    /* the next poll renders it */
  }
}

function pollUpdateStatusRest(st) {
  const v = availableVersionOf(st);
  if (v && v !== lastKnownUpdateVersion) showNewVersion(v, st.availableUpdate.notes);
  if (st.rollback) renderRollbackInfo(st.rollback);
  applyPrintBusy(st);
  renderAvailableBanner(st);
  renderUpdateDot(st);
  renderHealthWarning(st);
  renderLastInstallFailure(st);
  renderRemoteUpgrade(st);
  renderAutoUpdatedBanner(st);
  renderUpdateSummary(st);
  renderCannotCheck(st);
}

async function pollUpdateStatus() {
  let st;
  try {
    st = await invoke('cmd_get_update_status');
  } catch (_) {
    return;
  }
  if (!st || typeof st !== 'object') return;
  lastUpdateSnapshot = st;
  $('update-current-version').textContent = vText(st.currentVersion);
  renderPendingInstall(st.pendingInstall || null);
  pollUpdateStatusRest(st);
}

function syncConfirmAvailability() {
  $('update-confirm-toggle').disabled = !$('update-fullauto-toggle').checked;
}

async function saveUpdateSwitch(toggle, cmd, args) {
  try {
    await invoke(cmd, args);
  } catch (e) {
    toggle.checked = !toggle.checked;
    showToast(t('update.settingsFail') + ' ' + errText(e), 'error');
  }
  syncConfirmAvailability();
}

async function checkForUpdate() {
  const btn = $('btn-check-update');
  btn.disabled = true;
  btn.textContent = t('update.checking');
  try {
    const r = await invoke('cmd_check_update');
    if (r && r.available && r.version) {
      showNewVersion(String(r.version), r.notes);
    } else {
      $('update-result').textContent = t('update.upToDate');
      setHidden($('update-notes'), true);
      setHidden($('btn-install-update'), true);
    }
    await refreshRollbackInfo();
  } catch (e) {
    showToast(t('update.checkFail') + ' ' + errText(e), 'error');
  } finally {
    btn.disabled = false;
    btn.textContent = t('update.checkBtn');
  }
}

async function startManualUpdate() {
  if (installButtonsBlocked() || manualInstallInFlight) return;
  if (!(await showConfirmDialog(t('update.installConfirm')))) return;
  manualInstallInFlight = true;
  for (const id of UPDATE_INSTALL_BUTTONS) $(id).disabled = true;
  $('btn-check-update').disabled = true;
  showUpdateProgress(0, t('update.downloading'));
  try {
    const answer = await invoke('cmd_download_and_install_update');
    if (answer === 'deferred') {
      setHidden($('update-progress-wrap'), true);
      $('update-result').textContent = t('update.deferredPrinting');
    } else if (answer === 'superseded') {
      setHidden($('update-progress-wrap'), true);
      $('update-result').textContent = t('update.superseded');
    }
  } catch (e) {
    setHidden($('update-progress-wrap'), true);
    showToast(t('update.installFail') + ' ' + errText(e), 'error');
  } finally {
    manualInstallInFlight = false;
    for (const id of UPDATE_INSTALL_BUTTONS) $(id).disabled = installButtonsBlocked();
    $('btn-check-update').disabled = false;
    syncUpdateHeaderBtn();
  }
}

async function startRollback() {
  let info;
  try {
    info = await invoke('cmd_get_rollback_info');
  } catch (e) {
    showToast(t('update.rollbackFail') + ' ' + errText(e), 'error');
    return;
  }
  if (!info || !info.available) {
    showToast(info && info.reason ? String(info.reason) : t('update.rollbackNone'), 'success');
    return;
  }
  if (!(await showConfirmDialog(tf('update.rollbackConfirm', { version: vText(info.version) })))) return;
  const buttons = [$('btn-rollback'), $('btn-health-rollback')];
  for (const b of buttons) b.disabled = true;
  try {
    await invoke('cmd_do_rollback');
  } catch (e) {
    showToast(t('update.rollbackFail') + ' ' + errText(e), 'error');
  } finally {
    for (const b of buttons) b.disabled = false;
  }
}

function dismissAvailableBanner() {
  const v = availBannerVersion;
  if (!v) return;
  localDismissedAvailVersion = v;
  setHidden($('update-available-banner'), true);
  setHidden($('update-red-dot'), false);
  invoke('cmd_dismiss_update_banner', { version: v }).catch((e) => {
    showToast(t('update.dismissFail') + ' ' + errText(e), 'error');
  });
}

function closeAutoUpdatedBanner() {
  localClearedAutoNoticeVersion = autoBannerVersion;
  setHidden($('auto-updated-banner'), true);
  invoke('cmd_clear_auto_update_notice').catch((e) => {
    showToast(t('update.dismissFail') + ' ' + errText(e), 'error');
  });
}

async function showBootNotice() {
  try {
    const from = await invoke('cmd_get_boot_notice');
    if (!from) return;
    const info = await invoke('cmd_get_hub_info');
    const banner = $('rollback-banner');
    banner.textContent = tf('update.rolledBack', { from: vText(from), version: vText(info && info.version) });
    setHidden(banner, false);
  } catch (_) {
    /* no notice */
  }
}

function wireUpdateCard() {
  const full = $('update-fullauto-toggle');
  const confirm = $('update-confirm-toggle');
  full.addEventListener('change', () => saveUpdateSwitch(full, 'cmd_set_update_settings', { autoUpdate: full.checked }));
  confirm.addEventListener('change', () => saveUpdateSwitch(confirm, 'cmd_set_confirm_before_install', { enabled: confirm.checked }));
  $('btn-check-update').addEventListener('click', checkForUpdate);
  for (const id of UPDATE_INSTALL_BUTTONS) $(id).addEventListener('click', startManualUpdate);
  $('btn-rollback').addEventListener('click', startRollback);
  $('btn-health-rollback').addEventListener('click', startRollback);
  $('btn-avail-dismiss').addEventListener('click', dismissAvailableBanner);
  $('btn-auto-updated-close').addEventListener('click', closeAutoUpdatedBanner);
  $('btn-avail-notes-toggle').addEventListener('click', () => {
    availNotesExpanded = !availNotesExpanded;
    if (lastUpdateSnapshot) renderAvailableBanner(lastUpdateSnapshot);
  });
  $('btn-auto-updated-notes-toggle').addEventListener('click', () => {
    autoNotesExpanded = !autoNotesExpanded;
    if (lastUpdateSnapshot) renderAutoUpdatedBanner(lastUpdateSnapshot);
  });
  const toggle = document.querySelector('#update-card .dev-toggle');
  if (toggle) toggle.addEventListener('click', () => nextFrame(syncUpdateHeaderBtn));
  $('btn-release-notes').addEventListener('click', openReleaseNotes);
  $('btn-release-close').addEventListener('click', () => setHidden($('release-modal'), true));
  $('release-modal').addEventListener('click', (ev) => {
    if (ev.target === $('release-modal')) setHidden($('release-modal'), true);
  });
}

async function initUpdateCard() {
  setHidden($('update-card'), false);
  try {
    const s = await invoke('cmd_get_update_settings');
    if (s) {
      $('update-fullauto-toggle').checked = Boolean(s.autoUpdate);
      $('update-confirm-toggle').checked = Boolean(s.confirmBeforeInstall);
    }
  } catch (_) {
    /* the markup's state stays */
  }
  syncConfirmAvailability();
  await refreshRollbackInfo();
  await showBootNotice();
  listenEvent('update-progress', () => pollUpdateStatus());
  listenEvent('update-deferred', () => pollUpdateStatus());
  listenEvent('update-install-failed', (p) => {
    showToast(t('update.installFail') + ' ' + (p && p.error !== undefined ? String(p.error) : ''), 'error');
  });
  setInterval(pollUpdateStatus, UPDATE_POLL_MS);
  pollUpdateStatus();
}

async function renderReleaseNotes() {
  let running = null;
  let rollbackTo = null;
  try {
    const info = await invoke('cmd_get_hub_info');
    running = info && info.version ? String(info.version) : null;
  } catch (_) { /* no mark */ }
  try {
    const r = await invoke('cmd_get_rollback_info');
    rollbackTo = r && r.available && r.version ? String(r.version) : null;
  } catch (_) { /* no mark */ }
  const list = $('release-list');
  list.textContent = '';
  for (const version of RELEASE_VERSIONS) {
    const item = el('div', 'release-item');
    const head = el('div', 'release-head');
    head.appendChild(el('strong', '', vText(version)));
    if (version === running) head.appendChild(el('span', 'tag default', t('rel.current')));
    if (version === rollbackTo) head.appendChild(el('span', 'tag', t('rel.canRollback')));
    item.appendChild(head);
    item.appendChild(el('div', 'muted', t('rel.notes.' + version)));
    list.appendChild(item);
  }
}

async function openReleaseNotes() {
  setHidden($('release-modal'), false);
  await renderReleaseNotes();
}

function wireStatusButtons() {
  $('btn-regen').addEventListener('click', regeneratePairCode);
  $('btn-force-takeover').addEventListener('click', forceTakeover);
  $('btn-send-diag').addEventListener('click', sendDiagBundle);
  $('btn-selfcheck-rerun').addEventListener('click', runSelfcheck);
}

function initNewUi() {
  applyTheme();
  storageRemove('hub-scanners-v1');
}

function hideBrokenLogo() {
  const logo = $('brand-logo');
  if (!logo) return;
  const hide = () => setHidden(logo, true);
  logo.addEventListener('error', hide);
  if (logo.complete && logo.naturalWidth === 0 && logo.getAttribute('src')) hide();
}

// 1. theme
applyTheme();
followSystemTheme();
hideBrokenLogo();
// 2. error reporting
installErrorHandlers();
// 4. buttons of the status view
wireStatusButtons();
wireYieldButtons();
// 5. brand, static texts, language
applyBrand();
applyI18n();
initLangSelect();
// 6. start-up gate
initStartupGate();
// 7. the camera card
initCameraCard();
// 8. folding blocks and header buttons
initCollapsibles();
$('btn-theme').addEventListener('click', toggleTheme);
$('btn-copy-pair').addEventListener('click', copyPairCode);
// 9.
initNewUi();
// 10. dialogs and the device section
wireRenameDialog();
wireAddDevice();
wirePrinterList();
wireWizard();
wireScales();
wireLogViewer();
wireUpdateCard();
wireEscape();
// 11. cards that refresh on their own
refreshIdentity();
refreshBindings();
initSelfcheck();
setInterval(() => {
  if (!document.hidden) refreshBindings();
}, BINDINGS_REFRESH_MS);
setInterval(watchPairing, PAIRING_WATCH_MS);
refreshHostInfo();
setInterval(refreshHostInfo, HOST_INFO_MS);
setInterval(recountScalePresence, SCALE_RECOUNT_MS);
// 12. the station view
wireStation();
