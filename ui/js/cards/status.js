/* Status refresh, service banners, pairing card. */
'use strict';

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

function wireStatusButtons() {
  $('btn-regen').addEventListener('click', regeneratePairCode);
  $('btn-force-takeover').addEventListener('click', forceTakeover);
  $('btn-send-diag').addEventListener('click', sendDiagBundle);
  $('btn-selfcheck-rerun').addEventListener('click', runSelfcheck);
  onLanguageChange(refreshStatus);
}
