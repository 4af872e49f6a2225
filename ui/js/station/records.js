/* Station view: records. */
'use strict';

const STATION_RECORDS_PAGE_SIZE = 20;
const stationRecords = { page: 1, pageSize: STATION_RECORDS_PAGE_SIZE, matched: 0, rows: [] };

function stationFilterParams() {
  return StationLogic.historyFilterParams({
    from_date: $('st-rec-from').value,
    to_date: $('st-rec-to').value,
    state: $('st-rec-state').value,
    keyword: $('st-rec-keyword').value,
  });
}

// Loads page `wanted` (the page shown when not given); the page becomes the
// current one only once its answer is drawn, so a failed load stays put.
async function refreshStationRecords(wanted) {
  const page = wanted === undefined ? stationRecords.page : wanted;
  const params = { ...stationFilterParams(), page, page_size: STATION_RECORDS_PAGE_SIZE };
  let answer;
  try {
    const r = await stationLatest('records', 'cmd_dimensioning_history_page', { params });
    if (!r.current) return;
    answer = stationRecord(r.value);
  } catch (e) {
    if (e.current) showToast(errText(e.error), 'error');
    return;
  }
  // A row that changed between the history's passes comes back as null.
  stationRecords.rows = Array.isArray(answer.rows)
    ? answer.rows.filter((row) => row !== null && typeof row === 'object' && !Array.isArray(row))
    : [];
  const matched = Number(answer.matched);
  stationRecords.matched = Number.isFinite(matched) && matched > 0 ? matched : 0;
  stationRecords.page = page;
  renderStationRecords();
}

function stationDispatchText(d) {
  if (d === null || d === undefined) return '—';
  if (d === 'skipped_cloud_rejected') return t('station.records.skipped');
  if (typeof d !== 'object') return String(d);
  const parts = [];
  for (const ch of ['csv', 'serial', 'wedge']) {
    const v = d[ch];
    if (has(v) && v !== 'off') parts.push(t('station.dispatch.' + ch) + ': ' + String(v));
  }
  return parts.length ? parts.join(' · ') : '—';
}

function stationRowTime(row) {
  return has(row.at) ? stationLocalTime(row.at) : '—';
}

function stationRowState(row) {
  return row.state === 'rejected' ? stationRejectText(row.reject_reason) : stationStateText(row.state);
}

function stationRowVolume(row) {
  if (has(row.dim_volume_cm3)) return String(row.dim_volume_cm3);
  return stationShown(row.true_volume_cm3, '—');
}

function renderStationRecords() {
  const tbody = $('st-rec-table').querySelector('tbody');
  tbody.textContent = '';
  for (const row of stationRecords.rows) {
    const detail = StationLogic.recordDetail(row) || {};
    const summary = StationLogic.historyRowSummary(row) || {};
    const tr = el('tr', 'st-rec-row');
    const cells = [
      stationRowTime(row),
      summary.subject ? String(summary.subject) : '—',
      summary.dims || '—',
      stationRowVolume(row),
      stationShown(detail.dimWeight_g, '—'),
      stationShown(row.weight_g, '—'),
      stationShown(row.confidence, '—'),
      stationRowState(row),
      stationDispatchText(row.dispatch),
    ];
    // The time breaks at its space only: the date above the hour, each whole.
    const time = el('td');
    cells[0].split(' ').forEach((word, i) => {
      if (i) time.appendChild(document.createTextNode(' '));
      time.appendChild(el('span', 'st-rec-word', word));
    });
    tr.appendChild(time);
    for (const text of cells.slice(1)) tr.appendChild(el('td', '', text));
    const last = el('td');
    const btn = el('button', 'btn btn-ghost', t('station.records.detailTitle'));
    btn.type = 'button';
    btn.addEventListener('click', (ev) => {
      ev.stopPropagation();
      renderStationRecordDetail(row);
    });
    last.appendChild(btn);
    tr.appendChild(last);
    tr.addEventListener('click', () => renderStationRecordDetail(row));
    tbody.appendChild(tr);
  }
  setHidden($('st-rec-empty'), stationRecords.rows.length > 0);
  const info = StationLogic.pageInfo(stationRecords.matched, stationRecords.page, STATION_RECORDS_PAGE_SIZE);
  stationRecords.page = info.page;
  $('st-rec-pageinfo').textContent = tp('station.records.pageInfo', stationRecords.matched, {
    page: info.page,
    total: info.totalPages,
    n: stationRecords.matched,
  });
  $('btn-st-rec-prev').disabled = !info.hasPrev;
  $('btn-st-rec-next').disabled = !info.hasNext;
}

function renderStationRecordDetail(row) {
  const box = $('st-rec-detail');
  box.textContent = '';
  const detail = StationLogic.recordDetail(row);
  if (!detail) {
    setHidden(box, true);
    return;
  }
  box.appendChild(el('h4', '', t('station.records.detailTitle')));
  const rows = el('dl', 'edge-rows');
  const line = (key, value) => {
    rows.appendChild(el('dt', '', t(key)));
    rows.appendChild(el('dd', '', value));
  };
  const subject = [row.subject_code, row.subject_ref].filter(has).map(String);
  const dims = has(row.length_mm)
    ? [row.length_mm, row.width_mm, row.height_mm].map((v) => stationShown(v, '—')).join('×')
    : '—';
  const volumes = [row.true_volume_cm3, row.dim_volume_cm3].filter(has).map(String);
  line('station.records.colTime', stationRowTime(row));
  line('station.records.colSubject', subject.length ? subject.join(' · ') : stationShown(row.subject_type, '—'));
  line('station.records.colDims', dims);
  line('station.records.colVolume', volumes.length ? volumes.join(' / ') : '—');
  line('station.records.colDimWeight', stationShown(detail.dimWeight_g, '—'));
  line('station.records.colWeight', stationShown(row.weight_g, '—'));
  line('station.records.colConfidence', stationShown(row.confidence, '—'));
  line('station.records.colState', stationRowState(row));
  if (row.state === 'rejected') line('station.records.reject', stationRejectText(row.reject_reason));
  let calib = stationCalStateText(row.calibration_state);
  if (row.simulated) calib += ' · ' + t('station.records.simulated');
  line('station.records.calib', calib);
  line('station.records.colDispatch', stationDispatchText(row.dispatch));
  box.appendChild(rows);
  let evidenceKey = 'station.records.evidenceNone';
  if (detail.evidence === 'cloud') evidenceKey = 'station.records.evidenceCloud';
  else if (detail.evidence === 'evidence_queue') evidenceKey = 'station.records.evidenceQueue';
  box.appendChild(el('div', 'small st-rec-evidence', t(evidenceKey)));
  if (detail.canRedispatch) {
    const wrap = el('div', 'btn-row');
    const btn = el('button', 'btn', t('station.records.redispatch'));
    btn.type = 'button';
    btn.id = 'btn-st-rec-redispatch';
    const note = el('span', 'small st-rec-redispatch-note');
    btn.addEventListener('click', async () => {
      btn.disabled = true;
      try {
        const r = await invoke('cmd_dimensioning_redispatch', { params: { at: row.at, client_ref: row.client_ref } });
        note.textContent =
          ' ' + tf('station.records.redispatchDone', { r: stationDispatchText(stationRecord(r).results) });
      } catch (e) {
        showToast(errText(e), 'error');
      }
      btn.disabled = false;
    });
    wrap.appendChild(btn);
    wrap.appendChild(note);
    box.appendChild(wrap);
  }
  setHidden(box, false);
  // The drawer opens below a table of up to 20 rows: bring it into sight.
  if (typeof box.scrollIntoView === 'function') box.scrollIntoView({ block: 'nearest' });
}

async function stationRecordsExport() {
  const btn = $('btn-st-rec-export');
  btn.disabled = true;
  try {
    const r = stationRecord(await invoke('cmd_dimensioning_export_csv', { params: stationFilterParams() }));
    $('st-rec-export-note').textContent = tp('station.records.exportDone', stationShown(r.rows, '0'), {
      n: stationShown(r.rows, '0'),
      path: stationShown(r.path, ''),
    });
  } catch (e) {
    showToast(errText(e), 'error');
  }
  btn.disabled = false;
}
