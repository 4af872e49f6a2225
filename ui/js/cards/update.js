/* Update card, its banners and the release notes. */
'use strict';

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
const UPDATE_INSTALL_BUTTONS = [
  'btn-install-update',
  'btn-avail-install',
  'btn-postponed-install',
  'btn-header-install',
];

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
  const show =
    Boolean(v) &&
    !(st && st.pendingInstall) &&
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
  if (v && v !== String(st.currentVersion))
    return { dot: 'warn', text: tf('update.summaryAvailable', { version: vText(v) }) };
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

let updateCheckBlocked = false; // the check button is off because the build cannot check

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
  if (!has(value)) return t(unknownKey);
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
  renderUpdateNotes(
    $('auto-updated-notes'),
    $('btn-auto-updated-notes-toggle'),
    st.autoUpdatedNotes,
    autoNotesExpanded,
  );
}

function renderRollbackInfo(info) {
  const i = info || {};
  $('btn-rollback').disabled = !i.available;
  $('update-rollback-info').textContent = i.available
    ? tf('update.rollbackReady', { version: vText(i.version) })
    : i.reason
      ? String(i.reason)
      : t('update.rollbackNone');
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

// A language change words the card again from the last status, its folded
// head included (the head button's static text would otherwise stand in for
// its download progress).
function relabelUpdateCard() {
  const st = lastUpdateSnapshot;
  if (!st) return;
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
  full.addEventListener('change', () =>
    saveUpdateSwitch(full, 'cmd_set_update_settings', { autoUpdate: full.checked }),
  );
  confirm.addEventListener('change', () =>
    saveUpdateSwitch(confirm, 'cmd_set_confirm_before_install', { enabled: confirm.checked }),
  );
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
  onLanguageChange(relabelUpdateCard);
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
  } catch (_) {
    /* no mark */
  }
  try {
    const r = await invoke('cmd_get_rollback_info');
    rollbackTo = r && r.available && r.version ? String(r.version) : null;
  } catch (_) {
    /* no mark */
  }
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
