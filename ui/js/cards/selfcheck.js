/* Self-check card and diagnostic bundle requests. */
'use strict';

// The check names the page knows; every other key is named generically.
const SELFCHECK_BASE_KEYS = [
  'os_baseline',
  'ffmpeg',
  'pdfium',
  'python_sidecar',
  'camera',
  'printer',
  'scale',
  'clock',
  'storage',
  'cloud_link',
  'cloud_relay',
  'local_state',
  'dimensioning_camera',
  'dimensioning_ready',
  'calibration',
];
const SELFCHECK_DETAIL_KEYS = {
  enum_unavailable: 'selfcheck.detail.enumUnavailable',
  'enum_unavailable:spooler_windows': 'selfcheck.detail.enumUnavailableSpooler',
  not_found: 'selfcheck.detail.notFound',
  port_missing: 'selfcheck.detail.portMissing',
  permission_denied: 'selfcheck.detail.permissionDenied',
  check_error: 'selfcheck.detail.checkError',
  unreachable: 'selfcheck.detail.unreachable',
  bundled: 'selfcheck.detail.sourceBundled',
  system: 'selfcheck.detail.sourceSystem',
  none: 'selfcheck.detail.sourceNone',
  not_writable: 'selfcheck.detail.notWritable',
  dir_not_writable: 'selfcheck.detail.notWritable',
  serial_set: 'selfcheck.detail.serialSet',
  valid: 'selfcheck.detail.calValid',
  due: 'selfcheck.detail.calDue',
  invalid: 'selfcheck.detail.calInvalid',
  not_enabled: 'selfcheck.detail.notEnabled',
  no_device_token: 'selfcheck.detail.noDeviceToken',
  no_api_base: 'selfcheck.detail.noApiBase',
  no_station_or_device: 'selfcheck.detail.noStation',
};
// Verdicts the station cannot act on (the checks keep them): shown as
// information, with no advice to reinstall or to check the network.
function selfcheckInfoKey(item) {
  const base = selfcheckBaseKey(item.key);
  const detail = textOr(item.detail);
  if (base === 'ffmpeg' && item.result === 'warn' && detail === 'system') return 'selfcheck.info.ffmpegSystem';
  if (base === 'clock' && item.result === 'warn' && detail === '') return 'selfcheck.info.clockNotCompared';
  if (base === 'cloud_link' && detail === 'not_configured') return 'selfcheck.info.cloudNotConfigured';
  return null;
}
const DIAG_BUNDLE_POLL_MS = 15000;
const DIAG_BUNDLE_DEFAULT_HOURS = 24;

let lastSelfcheckReport = null;

function selfcheckBaseKey(key) {
  const text = String(key);
  const cut = text.indexOf(':');
  const base = cut < 0 ? text : text.slice(0, cut);
  return SELFCHECK_BASE_KEYS.includes(base) ? base : 'generic';
}

// The item's detail in words: free bytes for storage, the known codes from
// the dictionary, anything else (versions, file names) as it came.
function selfcheckDetailText(item) {
  const d = item ? item.detail : null;
  if (!has(d)) return '';
  const text = String(d);
  const base = selfcheckBaseKey(item.key);
  if (base === 'storage' && /^[0-9]+$/.test(text)) return pvFmtBytes(Number(text));
  if (base === 'clock' && /^-?[0-9]+s$/.test(text)) return tf('selfcheck.detail.clockOffset', { s: text.slice(0, -1) });
  if (text.startsWith('unparsable:'))
    return tf('selfcheck.detail.unparsable', { name: text.slice('unparsable:'.length) });
  const word = (code) =>
    Object.prototype.hasOwnProperty.call(SELFCHECK_DETAIL_KEYS, code) ? t(SELFCHECK_DETAIL_KEYS[code]) : null;
  const whole = word(text);
  if (whole) return whole;
  // A list of codes ("not_enabled,no_device_token"): each worded.
  const parts = text.split(',');
  if (parts.length > 1 && parts.every((p) => word(p))) return parts.map(word).join(', ');
  return text;
}

function selfcheckLocalTime(ranAt) {
  const d = new Date(String(ranAt));
  return Number.isNaN(d.getTime()) ? String(ranAt) : d.toLocaleString();
}

// The reason line and the fix line of one item (null when not shown).
function selfcheckLines(item) {
  const base = selfcheckBaseKey(item.key);
  const result = String(item.result);
  if (!item.applicable) {
    const key = 'selfcheck.na.' + base;
    const text = t(key);
    return { reason: text !== key ? text : null, fix: null };
  }
  if (result === 'skipped_timeout') return { reason: t('selfcheck.detail.timeout'), fix: null };
  const info = selfcheckInfoKey(item);
  if (info) return { reason: t(info), fix: null };
  const detail = selfcheckDetailText(item);
  if (result === 'warn' || result === 'fail') {
    const parts = [];
    const consequence = t('selfcheck.reason.' + base);
    if (consequence !== '—') parts.push(consequence);
    if (detail) parts.push(detail);
    return { reason: parts.length ? parts.join('：') : null, fix: t('selfcheck.fix.' + base) };
  }
  if (result === 'pass' && detail) return { reason: detail, fix: null };
  return { reason: null, fix: null };
}

// The row's verdict: the result, "na" for a check that does not apply, and
// "note" for a verdict worded as information (the head counts it as a note).
function selfcheckVerdict(item) {
  if (!item.applicable) return 'na';
  const result = String(item.result);
  return result !== 'pass' && selfcheckInfoKey(item) ? 'note' : result;
}

function selfcheckRow(item) {
  const row = el('div', 'chk-row');
  const head = el('div', 'chk-head');
  const verdict = selfcheckVerdict(item);
  head.append(el('span', 'sc-dot ' + verdict));
  head.append(el('span', 'chk-name', t('selfcheck.name.' + selfcheckBaseKey(item.key))));
  const key = String(item.key);
  const cut = key.indexOf(':');
  if (cut >= 0) head.append(el('span', 'chk-id muted', key.slice(cut + 1)));
  head.append(el('span', 'chk-verdict', ' — ' + t('selfcheck.result.' + verdict)));
  row.append(head);
  const lines = selfcheckLines(item);
  if (lines.reason) row.append(el('div', 'chk-reason small', lines.reason));
  if (lines.fix) row.append(el('div', 'chk-fix small muted', lines.fix));
  return row;
}

function renderSelfcheck(report) {
  lastSelfcheckReport = report && typeof report === 'object' ? report : null;
  const summary = $('selfcheck-summary');
  const list = $('selfcheck-list');
  summary.textContent = '';
  list.textContent = '';
  if (!lastSelfcheckReport) {
    summary.textContent = t('selfcheck.never');
    $('selfcheck-last').textContent = '';
    return;
  }
  const items = Array.isArray(lastSelfcheckReport.items)
    ? lastSelfcheckReport.items.filter((i) => i && typeof i === 'object')
    : [];
  // Verdicts worded as information count apart: nothing there to fix.
  const applicable = items.filter((i) => i.applicable);
  const notes = applicable.filter((i) => i.result !== 'pass' && selfcheckInfoKey(i)).length;
  const counted = applicable.filter((i) => i.result === 'pass' || !selfcheckInfoKey(i));
  const ok = counted.filter((i) => i.result === 'pass').length;
  const fix = counted.length - ok;
  const anyFail = counted.some((i) => i.result === 'fail');
  const second = anyFail ? 'fail' : fix === 0 ? 'pass' : 'warn';
  summary.append(
    el('span', 'sc-dot pass'),
    el('span', null, tp('selfcheck.okCount', ok, { n: ok })),
    document.createTextNode(' · '),
    el('span', 'sc-dot ' + second),
    el('span', null, tp('selfcheck.fixCount', fix, { n: fix })),
  );
  if (notes > 0)
    summary.append(
      document.createTextNode(' · '),
      el('span', 'sc-note muted', tp('selfcheck.noteCount', notes, { n: notes })),
    );
  $('selfcheck-last').textContent = tf('selfcheck.lastRun', { time: selfcheckLocalTime(lastSelfcheckReport.ran_at) });
  for (const item of items) list.append(selfcheckRow(item));
}

async function runSelfcheck() {
  const btn = $('btn-selfcheck-rerun');
  btn.disabled = true;
  $('selfcheck-summary').textContent = t('selfcheck.running');
  try {
    renderSelfcheck(await invoke('cmd_run_selfcheck'));
  } catch (e) {
    $('selfcheck-summary').textContent = errText(e);
  } finally {
    btn.disabled = false;
  }
}

// Reads the saved report again and redraws it when it changed: the station
// runs its cloud checks again once a binding becomes active. Not while a run
// of the operator's is under way (its answer is drawn then).
async function reloadSelfcheck() {
  if ($('btn-selfcheck-rerun').disabled) return;
  let stored;
  try {
    stored = await invoke('cmd_get_selfcheck_state');
  } catch (_) {
    return;
  }
  if (!stored || typeof stored !== 'object' || $('btn-selfcheck-rerun').disabled) return;
  if (JSON.stringify(stored) !== JSON.stringify(lastSelfcheckReport)) renderSelfcheck(stored);
}

// Shows the stored report, then checks once when this version has not
// checked itself yet.
async function initSelfcheck() {
  setHidden($('selfcheck-card'), false);
  onLanguageChange(() => {
    if (lastSelfcheckReport && !$('btn-selfcheck-rerun').disabled) renderSelfcheck(lastSelfcheckReport);
  });
  let stored = null;
  try {
    stored = await invoke('cmd_get_selfcheck_state');
  } catch (_) {
    stored = null;
  }
  renderSelfcheck(stored);
  try {
    const info = (await invoke('cmd_get_hub_info')) || {};
    if (!lastSelfcheckReport || lastSelfcheckReport.hub_version !== info.version) await runSelfcheck();
  } catch (_) {
    /* the next start tries again */
  }
}

function renderDiagBundle(list) {
  const area = $('diag-bundle-area');
  area.textContent = '';
  const requests = Array.isArray(list) ? list.filter((r) => r && typeof r === 'object') : [];
  setHidden(area, requests.length === 0);
  for (const r of requests) {
    const card = el('div', 'diag-card');
    card.append(el('div', 'diag-title', t('diag.title')));
    const hours = r.hours === undefined || r.hours === null ? DIAG_BUNDLE_DEFAULT_HOURS : r.hours;
    card.append(el('div', 'diag-desc', tf('diag.desc', { hours })));
    if (has(r.note)) card.append(el('div', 'diag-note small', t('diag.notePrefix') + String(r.note)));
    const buttons = el('div', 'diag-actions');
    const decline = el('button', 'btn', t('diag.decline'));
    const approve = el('button', 'btn btn-primary', t('diag.approve'));
    decline.type = 'button';
    approve.type = 'button';
    decline.addEventListener('click', () => respondDiagBundle(r.id, false, decline));
    approve.addEventListener('click', () => respondDiagBundle(r.id, true, approve));
    buttons.append(decline, approve);
    card.append(buttons);
    area.append(card);
  }
}

// Reads the pending requests; never starts an upload.
async function pollDiagBundle() {
  let list;
  try {
    list = await invoke('cmd_get_diag_bundle_pending');
  } catch (_) {
    return;
  }
  renderDiagBundle(Array.isArray(list) ? list : []);
}

async function respondDiagBundle(requestId, approved, btn) {
  if (btn) btn.disabled = true;
  try {
    await invoke('cmd_respond_diag_bundle', { requestId, approved });
    showToast(t(approved ? 'diag.approved' : 'diag.declined'), 'success');
  } catch (e) {
    showToast(t('diag.fail') + errText(e), 'error');
  } finally {
    if (btn) btn.disabled = false;
    pollDiagBundle();
  }
}

async function sendDiagBundle() {
  const btn = $('btn-send-diag');
  if (btn.disabled) return;
  btn.disabled = true;
  try {
    await invoke('cmd_send_diag_bundle');
    showToast(t('diag.sent'), 'success');
  } catch (e) {
    showToast(t('diag.fail') + errText(e), 'error');
  } finally {
    btn.disabled = false;
  }
}
