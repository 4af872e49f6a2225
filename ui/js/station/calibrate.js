/* Station view: calibration. */
'use strict';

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
    if (has(res.max_err_after_mm)) parts.push(tf('station.cal.maxErr', { mm: stationMmText(res.max_err_after_mm) }));
    for (const row of StationLogic.perSideRows(res)) {
      const known = row.known_mm !== null && row.known_mm !== undefined ? String(row.known_mm) + 'mm ' : '';
      parts.push(row.side + ' ' + known + '±' + stationMmText(row.err_mm) + 'mm');
    }
    box.appendChild(stationCard(true, parts.join(' · ')));
  } else {
    let text = t('station.cal.rejected');
    if (has(res.reject_reason)) text += '：' + stationRejectText(res.reject_reason);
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
  return String(text)
    .split(',')
    .map((p) => p.trim())
    .filter((p) => p !== '');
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
      box.appendChild(
        stationCard(
          true,
          tf('station.cal.dualPassed', {
            mm: has(alignment.residual_mm) ? stationMmText(alignment.residual_mm) : '—',
          }),
        ),
      );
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
  const list =
    stationStatus && Array.isArray(stationStatus.calibration_log_recent) ? stationStatus.calibration_log_recent : [];
  if (!list.length) {
    box.appendChild(el('div', 'muted empty-line', t('station.cal.noHistory')));
    return;
  }
  for (const raw of list) {
    if (!raw || typeof raw !== 'object') continue;
    const when = has(raw.at) ? stationLocalTime(raw.at).slice(0, 16) : '—';
    const route = t(raw.route === 'dual' ? 'station.cal.routeDual' : 'station.cal.routeSingle');
    let right = '';
    if (has(raw.max_err_after_mm)) right = tf('station.cal.maxErr', { mm: stationMmText(raw.max_err_after_mm) });
    else if (has(raw.reject_reason)) right = stationRejectText(raw.reject_reason);
    const line = el('div', 'station-recent-line');
    line.appendChild(el('span', 'station-recent-main', when + ' · ' + route));
    line.appendChild(el('span', 'station-recent-state muted', right));
    box.appendChild(line);
  }
}
