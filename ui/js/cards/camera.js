/* Camera card. */
'use strict';

const PV_REFRESH_MS = 5000;
// Retention tiers in hours with their texts.
const PV_RET_TIERS = [
  [24, 'pv.ret1d'],
  [72, 'pv.ret3d'],
  [168, 'pv.ret7d'],
  [336, 'pv.ret14d'],
  [720, 'pv.ret30d'],
];
const PV_FPS_CHOICES = [5, 10, 15, 20, 25, 30, 60];
const PV_CAP_MIN_GB = 1;
const PV_CAP_MAX_GB = 4096;
const PV_DEFAULT_WIDTH = 1280;
const PV_DEFAULT_HEIGHT = 720;
const PV_DEFAULT_FPS = 30;
const PV_MANUAL = '__manual__';
const PV_RES_AUTO = 'auto';
const PV_GIB = 1024 * 1024 * 1024;
// Reasons of the recorder that call for the permission row while enabled.
const PV_PERMISSION_REASONS = ['camera_permission_denied', 'frames_missing_despite_permission', 'no_frames'];

let pvLastState = null;
let pvLastStorage = null;
let pvEnabledCurrent = true; // a save before the first state must not switch recording off
let pvFormDirty = false; // the operator edited the form since the last fill
let pvFormLoaded = false; // the form has been filled from a state at least once
let pvPrevCameraAccess = null; // the last definite permission answer
let pvPickDevices = []; // found cameras, screen-capture sources excluded
let pvIdentityPinned = null; // a found device shown in the identity box outside the pick list
let pvPickLastValue = '';
let pvRefreshWaiting = false; // a state call has not answered yet
let pvRefreshQueued = false; // a refresh asked for while one waits
let cameraDevices = []; // camera rows, each with an online flag

const pvNum = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const pvPositiveInt = (v) => (Number.isInteger(v) && v > 0 ? v : null);

function pvOption(value, text) {
  const opt = el('option', '', text);
  opt.value = value;
  return opt;
}

// The short tag the web application's packing station shows beside a camera:
// the last six letters and digits of the stable id's last part, upper-cased;
// fewer than four give no tag.
function pvIdentityTail(d) {
  if (!d || typeof d !== 'object') return '';
  if (typeof d.identityTail === 'string' && d.identityTail !== '') return d.identityTail;
  if (typeof d.stable_id !== 'string') return '';
  let part = d.stable_id;
  const colon = part.indexOf(':');
  if (colon >= 0) part = part.slice(colon + 1);
  const hash = part.lastIndexOf('#');
  if (hash >= 0) part = part.slice(hash + 1);
  const tail = part
    .replace(/[^A-Za-z0-9]/g, '')
    .slice(-6)
    .toUpperCase();
  return tail.length >= 4 ? tail : '';
}

function pvIsScreenCapture(d) {
  if (!d || typeof d !== 'object') return false;
  if (typeof d.isScreenCapture === 'boolean') return d.isScreenCapture;
  const label = textOr(d.label).trim().toLowerCase();
  return label.startsWith('capture screen') || label.includes('screen-capture') || label === 'screen';
}

function pvFmtDays(d) {
  if (typeof d !== 'number' || !Number.isFinite(d)) return '—';
  if (d < 1) return '<1';
  if (d >= 10) return String(Math.round(d));
  return d.toFixed(1);
}

function pvDeviceKey(d) {
  return has(d.id) ? String(d.id) : textOr(d.label);
}

function pvFoundDevices(s) {
  const list = s && Array.isArray(s.discoveredDevices) ? s.discoveredDevices : [];
  return list.filter((d) => d && typeof d === 'object');
}

function pvStatus(s) {
  return s && s.status && typeof s.status === 'object' ? s.status : {};
}

// "used / cap", or null while either is unknown.
function pvDiskText(status) {
  if (pvNum(status.diskUsedBytes) === null || pvNum(status.diskCapBytes) === null) return null;
  return pvFmtBytes(status.diskUsedBytes) + ' / ' + pvFmtBytes(status.diskCapBytes);
}

// At load, every 5 s, after saves and removals and when the camera pane
// opens. Never two calls at once: a periodic refresh while one waits is
// dropped; one asked for by an action (`queue`) runs once after it.
async function refreshDeziZidado(queue) {
  if (startupYielded) return;
  if (pvRefreshWaiting) {
    if (queue) pvRefreshQueued = true;
    return;
  }
  pvRefreshWaiting = true;
  try {
    let s = null;
    try {
      s = await invoke('cmd_get_dezizidado_state');
    } catch (_) {
      s = null;
    }
    if (!s || typeof s !== 'object') {
      // A back end without the command: no camera card.
      setHidden($('pv-card'), true);
      return;
    }
    setHidden($('pv-card'), false);
    setHidden(document.querySelector('.dev-add[data-add="camera"]'), false);
    pvRender(s);
  } finally {
    pvRefreshWaiting = false;
    if (pvRefreshQueued) {
      pvRefreshQueued = false;
      refreshDeziZidado();
    }
  }
}

function pvRender(s) {
  pvLastState = s;
  pvLastStorage = s.storage && typeof s.storage === 'object' ? s.storage : null;
  if (typeof s.enabled === 'boolean') pvEnabledCurrent = s.enabled;
  const status = pvStatus(s);
  const configured = textOr(s.device).trim();

  setHidden($('pv-remove'), !(configured !== '' || s.cameraLinked === true));

  // Permission just granted: let the web application's camera list fill now.
  const access = status.cameraAccess;
  if (StationLogic.pvAccessJustGranted(pvPrevCameraAccess, access)) {
    invoke('cmd_refresh_camera_discovery').catch(() => {
      /* the next round lists them */
    });
  }
  if (access === 'granted' || access === 'denied' || access === 'not_determined') pvPrevCameraAccess = access;

  const found = pvFoundDevices(s);
  pvPickDevices = found.filter((d) => !pvIsScreenCapture(d) && has(d.id));
  if (!pvFormDirty) {
    $('pv-source-type').value = s.sourceType === 'rtsp' ? 'rtsp' : 'uvc';
    $('pv-device').value = textOr(s.device);
    if (pvLastStorage) {
      pvSetRetentionValue(pvLastStorage.ringHours);
      $('pv-cap-gb').value = textOr(pvLastStorage.diskCapGb);
    }
    pvRenderCapture(s);
    pvRenderDevicePicker(configured);
    pvFormLoaded = true;
  }
  pvSyncSourceRows();

  $('pv-rtsp-state').textContent = s.hasRtspSecret === true ? t('pv.rtspPassSet') : '';
  setHidden($('pv-rtsp-clear'), s.hasRtspSecret !== true);

  const pres = StationLogic.pvPermissionPresentation(access, status.recording);
  const recorderAsks =
    s.enabled !== false && (PV_PERMISSION_REASONS.includes(status.reasonCode) || access === 'not_determined');
  setHidden($('pv-privacy-row'), !(pres.showActions || recorderAsks));
  const request = $('pv-request-access');
  const settings = $('pv-open-privacy');
  setHidden(request, pres.action === 'settings');
  request.classList.toggle('btn-primary', pres.action === 'request');
  settings.classList.toggle('btn-primary', pres.action === 'settings');

  let last = '—';
  if (has(status.lastSegmentAt)) {
    const at = new Date(status.lastSegmentAt);
    if (!Number.isNaN(at.getTime())) last = at.toLocaleString();
  }
  $('pv-last-segment').textContent = last;
  $('pv-disk').textContent = pvDiskText(status) || '—';

  pvRenderStorage();
  pvRenderRows(s, found, status, configured);
  updatePvSummaries(s);
  applySectionOrder();
}

// The camera rows: found cameras, then a configured one that was not found,
// else the cloud's camera when nothing else is there.
function pvCameraRows(s, found, status, configured) {
  const rows = [];
  const known = new Set();
  for (const d of found) {
    const key = pvDeviceKey(d);
    known.add(key);
    if (pvIsScreenCapture(d)) continue;
    rows.push({ key, name: has(d.label) ? String(d.label) : key, kind: textOr(d.kind), online: true, device: d });
  }
  const recorderUp = status.state === 'recording' || status.state === 'idle';
  if (configured !== '' && !known.has(configured)) {
    rows.push({
      key: configured,
      name: configured,
      kind: s.sourceType === 'rtsp' ? 'RTSP' : '',
      online: recorderUp,
      device: null,
    });
  } else if (rows.length === 0 && s.cameraLinked === true) {
    const cloud = s.cloudCamera && typeof s.cloudCamera === 'object' ? s.cloudCamera : {};
    rows.push({
      key: 'cloud',
      name: has(cloud.name) ? String(cloud.name) : '—',
      kind: '',
      online: recorderUp,
      device: null,
    });
  }
  return rows;
}

function pvRenderRows(s, found, status, configured) {
  cameraDevices = pvCameraRows(s, found, status, configured);
  const list = $('pv-devices');
  list.textContent = '';
  if (cameraDevices.length === 0) {
    list.appendChild(emptyState(t('pv.discoveredNone')));
    return;
  }
  for (const row of cameraDevices) {
    const line = el('div', 'pv-row');
    line.dataset.key = row.key;
    line.appendChild(makeDevDot(row.online));
    const main = el('div', 'pv-main');
    main.appendChild(el('b', 'pv-name', row.name));
    const tail = row.device ? pvIdentityTail(row.device) : '';
    if (tail) main.appendChild(el('span', 'pv-tail muted', '#' + tail));
    if (row.kind) main.appendChild(el('span', 'tag tag-gray', row.kind));
    line.appendChild(main);
    const details = el('button', 'btn', t('camera.details'));
    details.type = 'button';
    details.addEventListener('click', () => openCameraDevice(row.device));
    line.appendChild(details);
    list.appendChild(line);
  }
}

// The picker for a configured device: automatic when none, the device when
// it is in the pick list, manual otherwise (the value stays in the manual
// field, so an unplugged or typed camera keeps its configuration).
// Forgets the found device the identity box shows outside the pick list.
function pvClearIdentityPin() {
  pvIdentityPinned = null;
}

function pvRenderDevicePicker(configured) {
  pvIdentityPinned = null;
  const select = $('pv-device-pick');
  select.textContent = '';
  select.appendChild(pvOption('', t('pv.devicePickAuto')));
  for (const d of pvPickDevices) {
    const id = String(d.id);
    const tail = pvIdentityTail(d);
    select.appendChild(pvOption(id, (has(d.label) ? String(d.label) : id) + (tail ? ' · #' + tail : '')));
  }
  select.appendChild(pvOption(PV_MANUAL, t('pv.devicePickManual')));
  const want = textOr(configured).trim();
  if (want === '') select.value = '';
  else select.value = pvPickDevices.some((d) => String(d.id) === want) ? want : PV_MANUAL;
  pvPickLastValue = select.value;
}

function pvIsRtsp() {
  return $('pv-source-type').value === 'rtsp';
}

function pvSyncSourceRows() {
  const rtsp = pvIsRtsp();
  const manual = $('pv-device-pick').value === PV_MANUAL;
  setHidden($('pv-device-pick-row'), rtsp);
  setHidden($('pv-device-manual-row'), !(rtsp || manual));
  pvSyncDeviceIdentity();
  setHidden($('pv-rtsp-cred'), !rtsp);
  setHidden($('pv-res-block'), rtsp);
  $('pv-fps').disabled = $('pv-resolution').value === PV_RES_AUTO;
  $('pv-device-hint').textContent = t(rtsp ? 'pv.deviceHintRtsp' : 'pv.deviceHintUvc');
  $('pv-rtsp-user').placeholder = t('pv.rtspUser');
  $('pv-rtsp-pass').placeholder = t('pv.rtspPass');
}

function pvSyncDeviceIdentity() {
  let d = null;
  if (!pvIsRtsp()) {
    const v = $('pv-device-pick').value;
    d =
      pvIdentityPinned || (v !== '' && v !== PV_MANUAL ? pvPickDevices.find((p) => String(p.id) === v) : null) || null;
  }
  pvFillIdentityBox(d);
}

function pvFillIdentityBox(d) {
  const box = $('pv-device-identity');
  if (!d) {
    setHidden(box, true);
    return;
  }
  setHidden(box, false);
  const value = $('pv-device-identity-value');
  const stable = typeof d.stable_id === 'string' && d.stable_id !== '' ? d.stable_id : '';
  value.textContent = stable;
  setHidden(value, !stable);
  setHidden($('pv-device-identity-copy'), !stable);
  let note = t('pv.identityNone');
  if (stable) {
    const tail = pvIdentityTail(d);
    note = tail ? tf('pv.identityNote', { tail: '#' + tail }) : t('pv.identityNoteNoTail');
  }
  $('pv-device-identity-note').textContent = note;
}

async function pvCopyIdentity() {
  const text = $('pv-device-identity-value').textContent;
  try {
    if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') {
      if (!(await copyTextToClipboard(text))) throw new Error(t('log.copyFail'));
    } else {
      await navigator.clipboard.writeText(text);
    }
    showToast(t('pv.copiedId'), 'success');
  } catch (e) {
    showToast(errText(e), 'error');
  }
}

// A row's details: the camera pane on that device.
function openCameraDevice(d) {
  openAddDevice('camera');
  if (!d) return;
  $('pv-source-type').value = 'uvc';
  const id = has(d.id) ? String(d.id) : '';
  pvRenderDevicePicker(id);
  if ($('pv-device-pick').value === PV_MANUAL) $('pv-device').value = id;
  pvFormDirty = true;
  if (!pvPickDevices.includes(d)) pvIdentityPinned = d;
  pvSyncSourceRows();
  pvRenderStorageWarn();
}

function pvRenderCapture(s) {
  const width = pvPositiveInt(s.width) || PV_DEFAULT_WIDTH;
  const height = pvPositiveInt(s.height) || PV_DEFAULT_HEIGHT;
  const fps = pvPositiveInt(s.fps) || PV_DEFAULT_FPS;
  const auto = s.captureAuto === true;
  const res = $('pv-resolution');
  res.textContent = '';
  res.appendChild(pvOption(PV_RES_AUTO, t('pv.resAuto')));
  const seen = new Set();
  for (const m of Array.isArray(s.deviceModes) ? s.deviceModes : []) {
    if (!m || !pvPositiveInt(m.width) || !pvPositiveInt(m.height)) continue;
    const value = m.width + 'x' + m.height;
    if (seen.has(value)) continue;
    seen.add(value);
    res.appendChild(pvOption(value, m.width + '×' + m.height));
  }
  const own = width + 'x' + height;
  if (!auto && !seen.has(own)) res.appendChild(pvOption(own, width + '×' + height));
  res.value = auto ? PV_RES_AUTO : own;

  const rate = $('pv-fps');
  for (const opt of rate.querySelectorAll('option[data-added]')) opt.remove();
  if (!PV_FPS_CHOICES.includes(fps)) {
    const opt = pvOption(String(fps), String(fps));
    opt.dataset.added = '1';
    rate.appendChild(opt);
  }
  rate.value = String(fps);
  rate.disabled = auto;
}

function pvSetRetentionValue(hours) {
  const select = $('pv-retention');
  for (const opt of select.querySelectorAll('option[data-added]')) opt.remove();
  const h = pvNum(typeof hours === 'string' && hours.trim() !== '' ? Number(hours) : hours);
  if (h === null) return;
  if (!PV_RET_TIERS.some(([tier]) => tier === h)) {
    const opt = pvOption(String(h), tp('pv.retCustom', h, { h }));
    opt.dataset.added = '1';
    const before = Array.from(select.options).find((o) => Number(o.value) > h) || null;
    select.insertBefore(opt, before);
  }
  select.value = String(h);
}

function pvRetentionText() {
  const select = $('pv-retention');
  const opt = select.options[select.selectedIndex];
  return opt ? opt.textContent : '';
}

function pvRenderStorage() {
  const st = pvLastStorage;
  setHidden($('pv-storage'), !st);
  if (!st) return;
  $('pv-storage-dir').textContent = has(st.dir) ? String(st.dir) : '—';
  const useRec = $('pv-use-rec');
  if (pvNum(st.freeBytes) === null || pvNum(st.estDaysBySpace) === null) {
    // No space-based advice without a space reading.
    $('pv-est').textContent = '—';
    $('pv-rec').textContent = '';
    setHidden(useRec, true);
  } else {
    const source = t(st.measured === true ? 'pv.estMeasured' : 'pv.estNominal');
    $('pv-est').textContent =
      tp('pv.estLine', pvFmtDays(st.estDaysBySpace), {
        free: pvFmtBytes(st.freeBytes),
        d: pvFmtDays(st.estDaysBySpace),
      }) +
      '（' +
      source +
      '）';
    const rec = pvNum(st.recommendedRingHours);
    $('pv-rec').textContent = rec === null ? '' : tp('pv.recommend', Math.round(rec / 24), { d: Math.round(rec / 24) });
    setHidden(useRec, rec === null);
  }
  pvRenderStorageWarn();
}

// Warnings for the retention and cap as typed, from the back end's estimate.
// Free space comes first: when the disk cannot hold the retention, the cap
// does not matter yet.
function pvRenderStorageWarn() {
  const box = $('pv-warn');
  const st = pvLastStorage;
  const lines = [];
  if (st) {
    const hours = Number($('pv-retention').value);
    const retention = Number.isFinite(hours) ? hours : 0;
    const rate = pvNum(st.bytesPerHour) || 0;
    const need = retention * rate;
    const free = pvNum(st.freeBytes);
    const bySpace = pvNum(st.estDaysBySpace);
    if (st.capNearlyFull === true) lines.push(t('pv.warnFull'));
    // The estimate keeps half the free space in hand: a retention longer than
    // the days it gives does not fit either.
    const spaceBlocked =
      free !== null &&
      (st.retentionUnreachable === true ||
        need > free ||
        (bySpace !== null && rate > 0 && (bySpace < 1 || retention > bySpace * 24)));
    const typed = $('pv-cap-gb').value.trim();
    const capGb = typed !== '' && Number.isFinite(Number(typed)) ? Number(typed) : pvNum(st.diskCapGb);
    const capBlocked =
      st.capNearlyFull !== true && (st.retentionUnreachableCap === true || (capGb !== null && need > capGb * PV_GIB));
    if (spaceBlocked) lines.push(tp('pv.warnSpace', pvFmtDays(bySpace), { d: pvFmtDays(bySpace) }));
    else if (capBlocked)
      lines.push(tp('pv.warnCap', pvFmtDays(pvNum(st.estDaysByCap)), { d: pvFmtDays(pvNum(st.estDaysByCap)) }));
  }
  box.textContent = '';
  lines.forEach((line) => box.appendChild(el('div', '', line)));
  setHidden(box, lines.length === 0);
}

function pvUseRecommend() {
  const rec = pvLastStorage ? pvNum(pvLastStorage.recommendedRingHours) : null;
  if (rec === null) return;
  pvSetRetentionValue(rec);
  pvFormDirty = true;
  pvRenderStorageWarn();
}

function pvEffectiveDeviceValue() {
  const pick = $('pv-device-pick').value;
  if (pvIsRtsp() || pick === PV_MANUAL) return $('pv-device').value;
  return pick;
}

function pvShowMessage(text, isError) {
  const msg = $('pv-msg');
  msg.textContent = text;
  msg.classList.toggle('err-text', Boolean(isError));
  showToast(text, isError ? 'error' : 'success');
}

// The cap as typed: a whole number of gigabytes from 1 to 4096, else null.
function pvTypedCap() {
  const text = $('pv-cap-gb').value.trim();
  const n = Number(text);
  return text !== '' && Number.isInteger(n) && n >= PV_CAP_MIN_GB && n <= PV_CAP_MAX_GB ? n : null;
}

async function pvSaveSettings() {
  const cap = pvTypedCap();
  if (cap === null) {
    pvShowMessage(t('pv.capInvalid'), true);
    return;
  }
  const s = pvLastState || {};
  let width = pvPositiveInt(s.width) || PV_DEFAULT_WIDTH;
  let height = pvPositiveInt(s.height) || PV_DEFAULT_HEIGHT;
  let fps = pvPositiveInt(s.fps) || PV_DEFAULT_FPS;
  const res = $('pv-resolution').value;
  const captureAuto = res === PV_RES_AUTO || res === '';
  if (!captureAuto) {
    const m = /^(\d+)x(\d+)$/.exec(res);
    if (m) {
      width = Number(m[1]);
      height = Number(m[2]);
    }
    fps = pvPositiveInt(Number($('pv-fps').value)) || fps;
  }
  const hours = Number($('pv-retention').value);
  const args = {
    enabled: pvEnabledCurrent,
    sourceType: pvIsRtsp() ? 'rtsp' : 'uvc',
    device: pvEffectiveDeviceValue(),
    ringHours: Number.isFinite(hours) ? hours : null,
    diskCapGb: cap,
    width,
    height,
    fps,
    captureAuto,
  };
  const btn = $('pv-save');
  btn.disabled = true;
  try {
    await invoke('cmd_save_dezizidado_settings', args);
  } catch (e) {
    pvShowMessage(errText(e), true);
    return;
  } finally {
    btn.disabled = false;
  }
  pvFormDirty = false;
  pvShowMessage(t('pv.saved'), false);
  refreshDeziZidado(true);
  if (currentAddRoute === 'camera') closeAddDeviceModal();
}

async function pvSaveRtspSecret() {
  const user = $('pv-rtsp-user');
  const pass = $('pv-rtsp-pass');
  try {
    await invoke('cmd_set_dezizidado_rtsp_secret', { username: user.value, password: pass.value });
  } catch (e) {
    pvShowMessage(errText(e), true);
    return;
  }
  pass.value = '';
  $('pv-rtsp-state').textContent = t('pv.rtspPassSet');
  refreshDeziZidado(true);
}

async function pvClearRtspSecret() {
  try {
    await invoke('cmd_clear_dezizidado_rtsp_secret');
  } catch (e) {
    pvShowMessage(errText(e), true);
    return;
  }
  $('pv-rtsp-user').value = '';
  $('pv-rtsp-pass').value = '';
  refreshDeziZidado(true);
}

async function pvRemoveCamera() {
  if (!(await showConfirmDialog(t('pv.removeCameraConfirm')))) return;
  const btn = $('pv-remove');
  btn.disabled = true;
  try {
    await invoke('cmd_remove_pack_camera');
  } catch (e) {
    showToast(t('pv.removeCameraFail') + errText(e), 'error');
    return;
  } finally {
    btn.disabled = false;
  }
  pvFormDirty = false;
  showToast(t('pv.cameraRemoved'), 'success');
  closeAddDeviceModal();
  refreshDeziZidado(true);
}

function pvRunAction(cmd) {
  invoke(cmd).catch((e) => showToast(errText(e), 'error'));
}

function updatePvSummaries(s) {
  const status = pvStatus(s);
  cntCamera.n = cameraDevices.length;
  cntCamera.m = cameraDevices.filter((row) => row.online).length;
  writeCount('camera-count', cntCamera);
  const disk = pvDiskText(status);
  const parts = [];
  if (disk) parts.push(disk);
  const pending = pvNum(status.pendingSegments);
  if (pending !== null && pending > 0) parts.push(tp('pv.pendingSync', pending, { n: pending }));
  $('sum-camera').textContent = parts.length ? '· ' + parts.join(' · ') : '';
  const dir = pvLastStorage && has(pvLastStorage.dir) ? String(pvLastStorage.dir) : '';
  $('edge-disk').textContent = disk ? disk + (dir ? ' · ' + dir : '') : '—';
  const retention = $('edge-retention');
  retention.textContent = pvRetentionText() || '—';
  setHidden(retention, !pvLastStorage);
  setHidden(retention.previousElementSibling, !pvLastStorage);
  updateDeviceSummary();
}

// The form's edits: each marks the form dirty and re-evaluates the warnings;
// a change also re-syncs the rows.
function pvMarkEdited(resync) {
  pvFormDirty = true;
  if (resync) pvSyncSourceRows();
  pvRenderStorageWarn();
}

function pvOnPickChange() {
  const select = $('pv-device-pick');
  pvFormDirty = true;
  if (select.value === PV_MANUAL) {
    const before = pvIdentityPinned
      ? textOr(pvIdentityPinned.id)
      : pvPickLastValue !== '' && pvPickLastValue !== PV_MANUAL
        ? pvPickLastValue
        : '';
    if (before !== '') $('pv-device').value = before;
  }
  pvIdentityPinned = null;
  pvPickLastValue = select.value;
  pvSyncSourceRows();
  pvRenderStorageWarn();
}

// Texts the card built itself, again in the current language.
function pvRelabel() {
  for (const opt of $('pv-retention').options) {
    const tier = PV_RET_TIERS.find(([h]) => String(h) === opt.value);
    opt.textContent = tier ? t(tier[1]) : tp('pv.retCustom', opt.value, { h: opt.value });
  }
  const pick = $('pv-device-pick');
  for (const opt of pick.options) {
    if (opt.value === '') opt.textContent = t('pv.devicePickAuto');
    else if (opt.value === PV_MANUAL) opt.textContent = t('pv.devicePickManual');
  }
  for (const opt of $('pv-resolution').options) {
    if (opt.value === PV_RES_AUTO) opt.textContent = t('pv.resAuto');
  }
  if (pvLastState) pvRender(pvLastState);
}

function initCameraCard() {
  onLanguageChange(pvRelabel);
  const retention = $('pv-retention');
  for (const [h, key] of PV_RET_TIERS) retention.appendChild(pvOption(String(h), t(key)));
  retention.value = '72';
  const rate = $('pv-fps');
  for (const f of PV_FPS_CHOICES) rate.appendChild(pvOption(String(f), String(f)));
  rate.value = String(PV_DEFAULT_FPS);
  pvRenderCapture({});
  pvRenderDevicePicker('');

  $('pv-source-type').addEventListener('input', () => pvMarkEdited(false));
  $('pv-source-type').addEventListener('change', () => {
    pvIdentityPinned = null;
    pvMarkEdited(true);
  });
  for (const id of ['pv-device', 'pv-retention', 'pv-cap-gb', 'pv-resolution', 'pv-fps']) {
    $(id).addEventListener('input', () => pvMarkEdited(false));
    $(id).addEventListener('change', () => pvMarkEdited(true));
  }
  $('pv-device-pick').addEventListener('change', pvOnPickChange);
  $('pv-device-identity-copy').addEventListener('click', pvCopyIdentity);
  $('pv-use-rec').addEventListener('click', pvUseRecommend);
  $('pv-save').addEventListener('click', pvSaveSettings);
  $('pv-rtsp-save').addEventListener('click', pvSaveRtspSecret);
  $('pv-rtsp-clear').addEventListener('click', pvClearRtspSecret);
  $('pv-remove').addEventListener('click', pvRemoveCamera);
  $('pv-request-access').addEventListener('click', () => pvRunAction('cmd_request_camera_access'));
  $('pv-open-privacy').addEventListener('click', () => pvRunAction('cmd_open_camera_privacy_settings'));
  $('pv-open-folder').addEventListener('click', () => pvRunAction('cmd_open_dezizidado_folder'));

  refreshDeziZidado();
  setInterval(() => refreshDeziZidado(), PV_REFRESH_MS);
}
