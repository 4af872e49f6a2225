/* Status refresh, service banners, pairing card. */
'use strict';

let lastWsState = null;
let lastPortOwner = null;
let lastTakeoverMode = null;
let lastPairCode = '';

function formatPairCode(code) {
  const s = textOr(code);
  if (/^[0-9]{6}$/.test(s)) return s.slice(0, 3) + ' ' + s.slice(3);
  return s;
}

function setPairingCodes(code) {
  lastPairCode = textOr(code);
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

// The pairing card's closing line says what closing the window does: it hides
// to the tray while a tray host shows the icon, and ends the station while
// none does. An answer that does not say keeps the tray line.
let trayStateHeard = false; // a "tray-changed" event arrived

function renderTrayFooter(state) {
  const noTray = Boolean(state) && typeof state === 'object' && state.shown === false;
  const key = noTray ? 'status.footerNoTray' : 'status.footer';
  const line = $('pair-footer');
  line.setAttribute('data-i18n', key);
  line.textContent = t(key);
}

function watchTrayIcon() {
  listenEvent('tray-changed', (state) => {
    trayStateHeard = true;
    renderTrayFooter(state);
  });
  invoke('cmd_get_tray_state').then(
    (state) => {
      // An event that came first is newer than this answer.
      if (!trayStateHeard) renderTrayFooter(state);
    },
    () => {
      /* a shell without the command: the tray line stays */
    },
  );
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

// The start-up mode, whose port takeover the notice tells while the service
// is still starting.
function setTakeoverMode(mode) {
  lastTakeoverMode = mode;
  syncTakeoverNotice();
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
  lastWsState = textOr(state, null);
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

function showStatusLoadFailure(e) {
  const text = errText(e);
  const code = $('pairing-code');
  code.textContent = t('status.loadFail');
  code.title = text;
  const list = $('printer-list');
  list.textContent = '';
  list.appendChild(el('div', 'muted', t('status.loadFailPrefix') + text));
}

let setupOffered = false; // the printer set-up has opened by itself this start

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

    $('hub-version').textContent = 'v' + textOr(info.version);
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

function wireStatusButtons() {
  $('btn-regen').addEventListener('click', regeneratePairCode);
  $('btn-force-takeover').addEventListener('click', forceTakeover);
  $('btn-send-diag').addEventListener('click', sendDiagBundle);
  $('btn-selfcheck-rerun').addEventListener('click', runSelfcheck);
  onLanguageChange(refreshStatus);
}
