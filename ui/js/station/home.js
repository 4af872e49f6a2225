/* Station view: the home panel. */
'use strict';

function renderStationHome() {
  if (!stationStatus) return;
  const s = stationRecord(stationStatus);
  const today = stationRecord(s.today);
  const snap = stationRecord(s.snapshot);
  $('st-today-measured').textContent = stationShown(today.measured, '–');
  $('st-today-rejected').textContent = stationShown(today.rejected, '–');
  $('st-total').textContent = stationShown(s.total_count, '–');
  $('st-last-cal').textContent = has(snap.calibrated_at)
    ? stationLocalTime(snap.calibrated_at).slice(0, 10)
    : t('station.home.never');

  const alerts = $('station-home-alerts');
  alerts.textContent = '';
  if (Number(snap.queued_uploads) > 0) {
    alerts.appendChild(
      stationAlert(tp('station.home.queuedAlert', snap.queued_uploads, { n: snap.queued_uploads }), 'warn'),
    );
  }
  if (Number(snap.dead_letter_uploads) > 0) {
    alerts.appendChild(
      stationAlert(
        tp('station.home.deadAlert', snap.dead_letter_uploads, {
          n: snap.dead_letter_uploads,
          reason: has(snap.dead_letter_first_reason) ? snap.dead_letter_first_reason : '',
        }),
        'error',
      ),
    );
  }
  if (snap.calibration_state === 'due') alerts.appendChild(stationAlert(t('station.home.calDue'), 'warn'));
  if (snap.calibration_state === 'invalid') alerts.appendChild(stationAlert(t('station.home.calInvalid'), 'error'));
  if (has(snap.config_warning)) alerts.appendChild(stationAlert(String(snap.config_warning), 'warn'));

  const recent = $('station-home-recent');
  recent.textContent = '';
  const entries = Array.isArray(s.recent_history) ? s.recent_history : [];
  if (!entries.length) {
    recent.appendChild(el('div', 'muted empty-line', t('station.home.noRecords')));
  }
  for (const entry of entries) {
    const row = StationLogic.historyRowSummary(entry);
    if (!row) continue;
    const left = [];
    const when = stationLocalTime(row.at).slice(5, 16);
    if (when) left.push(when);
    if (row.subject) left.push(String(row.subject));
    if (row.dims) left.push(row.dims);
    if (row.weight_g !== null) left.push(String(row.weight_g) + 'g');
    const line = el('div', 'station-recent-line');
    line.appendChild(el('span', 'station-recent-main', left.join(' · ')));
    if (row.state === 'rejected') {
      line.appendChild(el('span', 'station-recent-state err-text', stationRejectText(row.reject_reason)));
    } else {
      line.appendChild(el('span', 'station-recent-state muted', stationStateText(row.state)));
    }
    recent.appendChild(line);
  }
  renderStationCalHistory();
}

async function stationHomeFlush() {
  const btn = $('btn-station-flush');
  btn.disabled = true;
  try {
    await invoke('cmd_dimensioning_flush_queue');
  } catch (_) {
    /* the queue counts after the refresh tell the outcome */
  }
  await refreshStation();
  btn.disabled = false;
}
