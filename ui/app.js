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
  const stationSelect = $('st-set-lang');
  if (stationSelect) stationSelect.value = hubLang;
  if (startupYielded) renderYieldScreen(startupModeCache);
  else syncTakeoverNotice();
  // Texts this page wrote itself are written again in the new language.
  if (identityVm) renderIdentity(identityVm);
  if (bindingsVm) renderBindings(bindingsVm);
  if (!$('rename-modal').classList.contains('hidden')) applyRenameBlock();
  refreshStatus();
}

function initLangSelect() {
  const select = $('lang-select');
  fillLangSelect(select);
  fillLangSelect($('st-set-lang'));
  select.addEventListener('change', () => onLanguageChosen(select.value));
}

/* ================================================================ *
 * Parts of the status view that come with later cards. The status
 * refresh already calls them; until their cards arrive they keep the
 * list as the refresh leaves it.
 * ================================================================ */

let currentPrinters = [];

function renderPrinterList(printers) {
  currentPrinters = Array.isArray(printers) ? printers : [];
}

function refreshPrinterPresence() {
  /* presence dots come with the printer list */
}

async function reloadScales() {
  /* the scale section comes with the scale card */
}

function openAddDevice(_route) {
  /* the add-device dialog comes with the device cards */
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
    $('paired-state').textContent = t(info.paired ? 'status.paired' : 'status.unpaired');

    renderPrinterList(await invoke('cmd_list_configured_printers'));
    refreshPrinterPresence();

    try {
      await reloadScales();
    } catch (_) {
      /* shown inside the scale block */
    }

    const setupDone = await invoke('cmd_get_setup_done');
    showView('status');
    if (!setupDone) openAddDevice('printers');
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
  // The station entry follows the dimensioning line once the station view is
  // part of the page; until then it stays hidden.
  setHidden(entry, true);
}

// The overview of devices online per category; filled by the device blocks.
function renderDeviceOverview() {
  const line = $('identity-overview');
  if (line) setHidden(line, !line.textContent);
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
  bindingsVm = view;
  renderBindings(view);
}

/* ================================================================ *
 * Start-up
 * ================================================================ */

function wireStatusButtons() {
  $('btn-regen').addEventListener('click', regeneratePairCode);
  $('btn-force-takeover').addEventListener('click', forceTakeover);
  $('btn-send-diag').addEventListener('click', sendDiagBundle);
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
// 8. folding blocks and header buttons
initCollapsibles();
$('btn-theme').addEventListener('click', toggleTheme);
$('btn-copy-pair').addEventListener('click', copyPairCode);
// 9.
initNewUi();
// 10. dialogs
wireRenameDialog();
// 11. cards that refresh on their own
refreshIdentity();
refreshBindings();
setInterval(() => {
  if (!document.hidden) refreshBindings();
}, BINDINGS_REFRESH_MS);
