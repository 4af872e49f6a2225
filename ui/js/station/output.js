/* Station view: output channels. */
'use strict';

let stationDispatchCfg = null;

function stationKnownColumns() {
  const cfg = stationRecord(stationDispatchCfg);
  return Array.isArray(cfg.csv_columns_known) ? cfg.csv_columns_known.filter((c) => typeof c === 'string') : [];
}

async function refreshStationOutput() {
  let cfg;
  try {
    const r = await stationLatest('output', 'cmd_dimensioning_dispatch_config');
    if (!r.current) return;
    cfg = stationRecord(r.value);
  } catch (e) {
    if (e.current) showToast(errText(e.error), 'error');
    return;
  }
  stationDispatchCfg = cfg;
  const d = stationRecord(cfg.dispatch);
  $('st-out-wedge-enabled').checked = Boolean(d.wedge_enabled);
  $('st-out-wedge-template').value = textOr(d.wedge_template);
  $('st-out-wedge-enter').checked = d.wedge_enter !== false;
  $('st-out-serial-enabled').checked = Boolean(d.serial_enabled);
  $('st-out-serial-path').value = textOr(d.serial_path);
  $('st-out-serial-template').value = textOr(d.serial_template);
  $('st-out-csv-enabled').checked = Boolean(d.csv_enabled);
  $('st-out-csv-dir').value = textOr(d.csv_dir);
  const known = stationKnownColumns();
  const selected = [];
  for (const c of Array.isArray(d.csv_columns) ? d.csv_columns : []) {
    if (known.includes(c) && !selected.includes(c)) selected.push(c);
  }
  const box = $('st-out-csv-columns');
  box.textContent = '';
  for (const name of [...selected, ...known.filter((c) => !selected.includes(c))]) {
    const label = el('label', 'st-out-col');
    const tick = el('input');
    tick.type = 'checkbox';
    tick.value = name;
    tick.checked = selected.includes(name);
    label.appendChild(tick);
    label.appendChild(el('span', '', name));
    box.appendChild(label);
  }
  renderStationApiCard(cfg.api);
}

function renderStationApiCard(api) {
  const a = stationRecord(api);
  const body = $('st-out-api-body');
  body.textContent = '';
  const rows = el('dl', 'edge-rows');
  const row = (key, value) => {
    rows.appendChild(el('dt', '', key ? t(key) : ''));
    rows.appendChild(el('dd', '', value));
  };
  row('station.output.apiBase', stationShown(a.api_base, '—'));
  row(null, t(a.device_token_set ? 'station.output.tokenSet' : 'station.output.tokenUnset'));
  row('station.output.queued', stationShown(a.queued_uploads, '—'));
  row('station.output.dead', stationShown(a.dead_letter_uploads, '—'));
  row('station.output.evidence', stationShown(a.evidence_pending_uploads, '—'));
  row('station.output.lastSuccess', has(a.last_upload_success_at) ? stationLocalTime(a.last_upload_success_at) : '—');
  body.appendChild(rows);
}

const STATION_OUTPUT_CODES = {
  serialPathRequired: 'station.output.errSerialPath',
  templateEmpty: 'station.output.errTemplate',
  csvColumnsEmpty: 'station.output.errCsvEmpty',
  csvUnknownColumn: 'station.output.errCsvUnknown',
};
const STATION_OUTPUT_BACKEND_CODES = [
  ['dispatch_serial_path_required', 'station.output.errSerialPath'],
  ['dispatch_template_empty', 'station.output.errTemplate'],
  ['dispatch_csv_unknown_column', 'station.output.errCsvUnknown'],
  ['dispatch_csv_columns_empty', 'station.output.errCsvEmpty'],
];

function stationOutputErrText(codeOrError) {
  const text = typeof codeOrError === 'string' ? codeOrError : errText(codeOrError);
  if (Object.prototype.hasOwnProperty.call(STATION_OUTPUT_CODES, text)) return t(STATION_OUTPUT_CODES[text]);
  for (const [prefix, key] of STATION_OUTPUT_BACKEND_CODES) if (text.startsWith(prefix)) return t(key);
  return t('station.output.errGeneric');
}

function stationShowError(line, text) {
  if (!line) {
    showToast(text, 'error');
    return;
  }
  line.textContent = text;
  setHidden(line, false);
}

async function stationDispatchSave(patch, errLine) {
  if (errLine) {
    errLine.textContent = '';
    setHidden(errLine, true);
  }
  const current = stationRecord(stationDispatchCfg).dispatch;
  const check = StationLogic.validateDispatchPatch(patch, current, stationKnownColumns());
  if (!check.ok) {
    stationShowError(errLine, stationOutputErrText(check.code));
    return false;
  }
  try {
    const cfg = await invoke('cmd_dimensioning_set_dispatch', { params: patch });
    if (cfg && typeof cfg === 'object') stationDispatchCfg = cfg;
    return true;
  } catch (e) {
    stationShowError(errLine, stationOutputErrText(errText(e)));
    return false;
  }
}

async function stationDispatchTest(channel, resultLine) {
  setHidden(resultLine, true);
  resultLine.textContent = '';
  try {
    const r = stationRecord(await invoke('cmd_dimensioning_dispatch_test', { params: { channel } }));
    const text = has(r.result) ? String(r.result) : '';
    stationNote(resultLine, tf('station.output.testResult', { r: text }), text.startsWith('ok'));
    setHidden(resultLine, false);
  } catch (e) {
    showToast(errText(e), 'error');
  }
}

function stationCsvTicked() {
  return Array.from($('st-out-csv-columns').querySelectorAll('input[type="checkbox"]'))
    .filter((box) => box.checked)
    .map((box) => box.value);
}

async function stationOutputSaveButton(btn, patch, errLine) {
  btn.disabled = true;
  if (await stationDispatchSave(patch, errLine)) showToast(t('station.output.saved'), 'success');
  btn.disabled = false;
}

async function stationOutputFlush() {
  const btn = $('btn-st-out-api-flush');
  const note = $('st-out-api-flush-note');
  btn.disabled = true;
  let outcome = StationLogic.flushOutcome(null);
  try {
    outcome = StationLogic.flushOutcome(await invoke('cmd_dimensioning_flush_queue'));
  } catch (_) {
    /* reported as failed below */
  }
  if (outcome.complete) stationNote(note, t('station.output.flushDone'), true);
  else if (typeof outcome.remaining === 'number' && outcome.remaining > 0) {
    stationNote(note, tp('station.output.flushPartial', outcome.remaining, { n: outcome.remaining }), false);
  } else stationNote(note, t('station.output.flushFailed'), false);
  btn.disabled = false;
  await refreshStationOutput();
  await refreshStation();
}

function wireStationOutput() {
  for (const ch of ['wedge', 'serial', 'csv']) {
    const sw = $('st-out-' + ch + '-enabled');
    sw.addEventListener('change', async () => {
      const wanted = sw.checked;
      const ok = await stationDispatchSave({ [ch + '_enabled']: wanted }, $('st-out-' + ch + '-error'));
      if (!ok) sw.checked = !wanted;
    });
    $('btn-st-out-' + ch + '-test').addEventListener('click', () =>
      stationDispatchTest(ch, $('st-out-' + ch + '-result')),
    );
  }
  $('btn-st-out-wedge-save').addEventListener('click', () =>
    stationOutputSaveButton(
      $('btn-st-out-wedge-save'),
      {
        wedge_enter: $('st-out-wedge-enter').checked,
        wedge_template: $('st-out-wedge-template').value,
      },
      $('st-out-wedge-error'),
    ),
  );
  $('btn-st-out-serial-save').addEventListener('click', () =>
    stationOutputSaveButton(
      $('btn-st-out-serial-save'),
      {
        serial_path: $('st-out-serial-path').value.trim(),
        serial_template: $('st-out-serial-template').value,
      },
      $('st-out-serial-error'),
    ),
  );
  $('btn-st-out-csv-save').addEventListener('click', () =>
    stationOutputSaveButton(
      $('btn-st-out-csv-save'),
      {
        csv_columns: stationCsvTicked(),
        csv_dir: $('st-out-csv-dir').value.trim(),
      },
      $('st-out-csv-error'),
    ),
  );
  $('btn-st-out-api-flush').addEventListener('click', stationOutputFlush);
}
