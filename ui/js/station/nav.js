/* Station view: panel navigation and the status bar. */
'use strict';

function applyStationPanelVisibility(name) {
  setStationPanel(name);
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
function renderStationStatusbar() {
  const s = stationRecord(stationStatus);
  const snap = stationRecord(s.snapshot);
  const state = StationLogic.deriveStationStatus(stationStatus);
  const bar = $('station-statusbar');
  bar.className = 'station-statusbar station-state-' + state;
  const parts = [t(state === 'ready' ? 'station.bar.ready' : 'station.bar.attention')];
  if (has(s.station_label)) parts.push(String(s.station_label));
  if (has(snap.station_code)) parts.push(String(snap.station_code));
  const channels = StationLogic.dispatchChannels(snap);
  if (channels.length) {
    parts.push(t('station.bar.dispatch') + ': ' + channels.map((c) => t('station.dispatch.' + c)).join('/'));
  }
  if (Number(snap.queued_uploads) > 0)
    parts.push(tp('station.bar.queued', snap.queued_uploads, { n: snap.queued_uploads }));
  bar.textContent = parts.join(' · ');

  const sub = [];
  if (has(s.organization_name)) sub.push(String(s.organization_name));
  if (has(s.binding_state)) sub.push(t(s.binding_state === 'active' ? 'station.bar.bound' : 'station.bar.pending'));
  $('station-subtitle').textContent = sub.join(' · ');
}
