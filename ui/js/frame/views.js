/* Views, start-up gate and yield screen. */
'use strict';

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
  const run = (cmd) =>
    invoke(cmd).catch(() => {
      /* ignored */
    });
  $('btn-yield-restart').addEventListener('click', () => run('cmd_restart_app'));
  $('btn-yield-exit').addEventListener('click', () => run('cmd_exit_app'));
  $('btn-yield-log').addEventListener('click', () => run('cmd_open_log_dir'));
  onLanguageChange(() => {
    if (startupYielded) renderYieldScreen(startupModeCache);
    else syncTakeoverNotice();
  });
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
  setTakeoverMode(startupModeCache);
  try {
    await refreshStatus();
  } finally {
    await markAppReady();
  }
  initUpdateCard();
  pollDiagBundle();
  setInterval(pollDiagBundle, DIAG_BUNDLE_POLL_MS);
}
