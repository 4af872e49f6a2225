/* Station view: live measuring. */
'use strict';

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
  const raw = textOr(text);
  if (raw.trim() === '') return null;
  const n = Math.trunc(Number(raw));
  return Number.isFinite(n) && n >= 1 ? n : null;
}

function stationTrimmedOrNull(text) {
  const v = textOr(text).trim();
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
  const side = (v) => (has(v) ? String(v) : '—');
  let vol = has(s.dim_volume_cm3) ? s.dim_volume_cm3 : s.true_volume_cm3;
  vol = has(vol) && Number.isFinite(Number(vol)) ? String(Math.round(Number(vol))) : '—';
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
