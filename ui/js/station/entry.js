/* Station view: its state, shared helpers, the refresh of its status, wiring. */
'use strict';

// Every figure in the station view comes from the last answer of its
// command; nothing here polls. Each panel load numbers its request and only
// the answer of the newest one is drawn, so a slow older answer (quick page
// clicks, a refresh crossing a measurement) never overwrites a newer one.

const STATION_PANELS = ['home', 'live', 'calibrate', 'records', 'output', 'settings'];
const STATION_STATES = ['measured', 'queued', 'rejected', 'cloud_rejected'];

let stationStatus = null;
let stationPanel = 'home';
let stationPanelUserChosen = false;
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

function setStationPanel(name) {
  stationPanel = name;
}

function stationShown(v, dash) {
  return has(v) ? String(v) : dash;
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
  return has(v) ? String(v).replace('T', ' ').slice(0, 19) : '';
}

function stationMmText(v) {
  const mm = StationLogic.formatMm(v);
  return mm === null ? String(v) : mm;
}

// A code the back end sends, worded through the dictionary when it is one of
// `codes` (the key is `prefix` + code); another code is shown as it came.
function stationCodeText(prefix, codes, v) {
  if (!has(v)) return '—';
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
  onLanguageChange(stationRelabel);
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
