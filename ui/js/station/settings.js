/* Station view: settings. */
'use strict';

let stationSettingsCache = null;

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
  $('st-set-code').textContent = has(s.station_code) ? String(s.station_code) : t('station.settings.codeUnset');

  const scenes = [['', t('station.settings.sceneUnset')]];
  for (const code of StationLogic.SCENE_TYPE_CODES) scenes.push([code, t('station.settings.scene.' + code)]);
  fillStationSelect(
    $('st-set-scene'),
    scenes,
    StationLogic.SCENE_TYPE_CODES.includes(s.scene_type) ? s.scene_type : '',
  );
  const days = StationLogic.RETENTION_CHOICES.includes(Number(s.retention_days)) ? Number(s.retention_days) : 90;
  fillStationSelect(
    $('st-set-retention'),
    StationLogic.RETENTION_CHOICES.map((d) => [String(d), tf('station.settings.retentionDays', { n: d })]),
    String(days),
  );

  const device = $('st-set-device');
  device.textContent = '';
  const rows = el('dl', 'edge-rows');
  const row = (key, value) => {
    rows.appendChild(el('dt', '', t(key)));
    rows.appendChild(el('dd', '', value));
  };
  row(
    'station.settings.cameraMode',
    stationCodeText('station.settings.cameraMode.', StationLogic.CAMERA_MODES, s.camera_mode),
  );
  row(
    'station.settings.serial',
    t(s.capture_serial_set ? 'station.settings.serialSet' : 'station.settings.serialUnset'),
  );
  row('station.settings.calibration', stationCalStateText(s.calibration_state));
  row('station.settings.scales', stationShown(s.scales_count, '—'));
  row('station.settings.printers', stationShown(s.printers_count, '—'));
  row(
    'station.settings.sidecar',
    t(s.sidecar_found ? 'station.settings.sidecarOk' : 'station.settings.sidecarMissing'),
  );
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

  const labelled = has(s.station_label) && String(s.station_label).trim() !== '';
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
    const count = (v) => (Number.isFinite(Number(v)) && has(v) ? Number(v) : 0);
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
    $('st-set-unbind-note').textContent = t(
      r.cloud_revoked === true ? 'station.settings.unbindDone' : 'station.settings.unbindDonePending',
    );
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
  const labelled = has(s.station_label) && String(s.station_label).trim() !== '';
  const typed = $('st-set-reset-label').value;
  const ticked = $('st-set-reset-check').checked;
  if (labelled ? typed.trim() === '' : !ticked) {
    stationShowError(err, t('station.settings.notConfirmed'));
    return;
  }
  const btn = $('btn-st-set-reset-do');
  btn.disabled = true;
  try {
    const r = stationRecord(
      await invoke('cmd_station_factory_reset', {
        params: { confirm_checked: ticked, confirm_label: typed },
      }),
    );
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
