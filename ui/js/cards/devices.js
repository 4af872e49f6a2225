/* Device blocks: presence, counts, section order, add-device dialog. */
'use strict';

const HOST_INFO_MS = 5000;
const SCALE_RECOUNT_MS = 20000;
const SCALE_EVENT_FRESH_MS = 60000;
const ADD_SCALE_WATCH_MS = 600;
const ADD_SCALE_WATCH_LIMIT_MS = 20000;
const TEST_PRINT_LABEL_MS = 30000;
const TEST_PRINT_DOCUMENT_MS = 125000;

// Per block: N configured devices and M of them online.
const cntPrinters = { n: 0, m: 0 };
const cntScales = { n: 0, m: 0 };
const cntCamera = { n: 0, m: 0 };

let printerPresence = new Map(); // device id → online, from the latest printer discovery
let scaleDiscoveredIds = new Set(); // device ids of the latest scale discovery
const lastScaleAt = new Map(); // device id → time of its last preview event
let currentAddRoute = null;
let hostInfoInFlight = false;

// The status dot of a device row. With an attribute name and a device id the
// dot carries the id, so that presence updates find it without re-rendering.
function makeDevDot(online, attr, id) {
  const dot = el('span', 'dev-dot' + (online ? ' on' : ''));
  dot.title = t(online ? 'dev.online' : 'dev.offline');
  if (attr && id !== undefined && id !== null) dot.dataset[attr] = String(id);
  return dot;
}

function patchDevDot(dot, online) {
  dot.classList.toggle('on', Boolean(online));
  dot.title = t(online ? 'dev.online' : 'dev.offline');
}

// The key a printer is found by in the discovery's list: a CUPS queue is
// listed as "cups:<queue>", whichever of its two forms the printer was
// registered with ("spooler:<queue>" names the same queue).
function presenceKey(id) {
  const text = String(id);
  return text.startsWith('spooler:') ? 'cups:' + text.slice('spooler:'.length) : text;
}

function printerOnline(p) {
  return Boolean(p) && printerPresence.get(presenceKey(p.device_id)) === true;
}

// The scales the latest discovery found, by device id.
function setScaleDiscoveredIds(ids) {
  scaleDiscoveredIds = new Set(ids);
}

function scaleOnline(s) {
  if (!s) return false;
  const id = String(s.device_id);
  if (scaleDiscoveredIds.has(id)) return true;
  const at = lastScaleAt.get(id);
  return at !== undefined && Date.now() - at < SCALE_EVENT_FRESH_MS;
}

function fmtCount(n, m) {
  return tp('status.countSummary', n, { n, m });
}

function writeCount(id, count) {
  const node = $(id);
  if (node) node.textContent = count.n ? fmtCount(count.n, count.m) : '';
}

function recountPrinters() {
  cntPrinters.n = currentPrinters.length;
  cntPrinters.m = currentPrinters.filter(printerOnline).length;
}

function recountScales() {
  cntScales.n = configuredScales.length;
  cntScales.m = configuredScales.filter(scaleOnline).length;
}

// Dots found by their data attribute inside `root`, as id → dot list.
function dotsBy(root, attr) {
  const out = new Map();
  if (!root) return out;
  for (const dot of root.querySelectorAll('.dev-dot')) {
    const id = dot.dataset[attr];
    if (id === undefined) continue;
    if (!out.has(id)) out.set(id, []);
    out.get(id).push(dot);
  }
  return out;
}

// Asks the printer discovery who is reachable and patches the dots in place;
// the list is never rebuilt, so an open row menu stays open. A failed
// discovery changes nothing.
async function refreshPrinterPresence() {
  let found;
  try {
    found = await invoke('cmd_discover_printers');
  } catch (_) {
    return;
  }
  const presence = new Map();
  for (const d of Array.isArray(found) ? found : []) {
    if (d && d.device_id !== undefined && d.device_id !== null) {
      presence.set(String(d.device_id), d.state !== 'offline');
    }
  }
  printerPresence = presence;
  for (const [id, dots] of dotsBy($('printer-list'), 'pid')) {
    for (const dot of dots) patchDevDot(dot, presence.get(presenceKey(id)) === true);
  }
  recountPrinters();
  writeCount('printer-count', cntPrinters);
  updateDeviceSummary();
}

function defaultLabelPrinter() {
  return currentPrinters.find((p) => p && p.is_default && printerKindOf(p) === 'label') || currentPrinters[0] || null;
}

function updateDeviceSummary() {
  recountPrinters();
  recountScales();
  const lead = defaultLabelPrinter();
  $('sum-printers').textContent = lead ? '· ' + textOr(lead.name) : '';
  renderScaleSummary();
  const n = cntPrinters.n + cntScales.n + cntCamera.n;
  const m = cntPrinters.m + cntScales.m + cntCamera.m;
  $('device-summary').textContent = n ? fmtCount(n, m) : '';
  renderDeviceOverview();
}

// Devices online per category in the identity card; empty categories are left out.
function renderDeviceOverview() {
  const line = $('identity-overview');
  if (!line) return;
  const parts = [];
  const cats = [
    [cntPrinters, 'identity.ovPrinter'],
    [cntScales, 'identity.ovScale'],
    [cntCamera, 'identity.ovCamera'],
  ];
  for (const [count, key] of cats) {
    if (count.n > 0) parts.push(tf('identity.ovLine', { m: count.m, n: count.n, cat: t(key) }));
  }
  line.textContent = parts.join(' · ');
  setHidden(line, parts.length === 0);
}

// Blocks with devices first, then the empty ones, each group in the fixed
// order. Blocks are moved by appending them again, which keeps their state.
function applySectionOrder() {
  const parent = $('device-blocks');
  if (!parent) return;
  const blocks = [
    [$('block-printers'), currentPrinters.length > 0],
    [$('block-scales'), configuredScales.length > 0],
    [$('pv-card'), cameraDevices.length > 0],
    [$('block-edge'), true],
  ].filter(([node]) => node);
  const order = blocks
    .filter(([, has]) => has)
    .concat(blocks.filter(([, has]) => !has))
    .map(([node]) => node);
  const now = Array.from(parent.children).filter((c) => order.includes(c));
  if (now.length === order.length && now.every((node, i) => node === order[i])) return;
  for (const node of order) parent.appendChild(node);
}

// The text of an empty block; the block's head carries its add button.
function emptyState(text) {
  const box = el('div', 'empty-state');
  box.appendChild(el('div', 'muted', text));
  return box;
}

const ADD_ROUTE_TITLES = { printers: 'status.printersTitle', scales: 'status.scalesTitle', camera: 'pv.title' };

function openAddDevice(route) {
  currentAddRoute = route;
  const titleKey = ADD_ROUTE_TITLES[route] || 'dev.addDevice';
  $('add-device-title').textContent = t(titleKey) + ' · ' + t('dev.addDevice');
  setHidden($('add-pane-printers'), route !== 'printers');
  setHidden($('add-pane-scales'), route !== 'scales');
  setHidden($('add-pane-camera'), route !== 'camera');
  setHidden($('add-device-close-row'), route === 'camera');
  setHidden($('add-device-modal'), false);
  if (route === 'printers') {
    renderManualKindPicker();
    renderSummary();
    runDiscover();
  } else if (route === 'scales') {
    reloadScales()
      .catch(() => {
        /* shown in the scale block */
      })
      .then(() => {
        if (currentAddRoute === 'scales') renderAddScales();
      });
  } else if (route === 'camera') {
    refreshDeziZidado(true);
    nextFrame(() => {
      const select = $('pv-source-type');
      if (select) select.focus();
    });
  }
}

function closeAddDeviceModal() {
  setHidden($('add-device-modal'), true);
  currentAddRoute = null;
  pvClearIdentityPin();
  pvSyncDeviceIdentity();
  stopAddScaleWatch();
}

function wireAddDevice() {
  onLanguageChange(() => {
    if (currentAddRoute === 'printers') renderManualKindPicker();
  });
  for (const btn of document.querySelectorAll('.dev-add')) {
    if (btn.dataset.add !== 'camera') setHidden(btn, false);
    btn.addEventListener('click', () => openAddDevice(btn.dataset.add));
  }
  const modal = $('add-device-modal');
  $('btn-add-device-close').addEventListener('click', closeAddDeviceModal);
  $('pv-close').addEventListener('click', closeAddDeviceModal);
  modal.addEventListener('click', (ev) => {
    if (ev.target === modal) closeAddDeviceModal();
  });
}

/* ---------------- this computer ---------------- */

async function refreshHostInfo() {
  if (startupYielded || document.hidden || hostInfoInFlight) return;
  hostInfoInFlight = true;
  try {
    const info = await invoke('cmd_get_host_info');
    if (!info || typeof info !== 'object' || Object.keys(info).length === 0) throw new Error('empty');
    $('edge-hostname').textContent = has(info.hostname) ? String(info.hostname) : '—';
    let os = '—';
    if (has(info.os)) os = has(info.os_version) ? String(info.os) + ' ' + String(info.os_version) : String(info.os);
    $('edge-os').textContent = os;
    const cpu = info.cpu_percent;
    $('edge-cpu').textContent =
      cpu === null || cpu === undefined || !Number.isFinite(Number(cpu)) ? '—' : Math.round(Number(cpu)) + '%';
    const used = info.mem_used_bytes;
    const total = info.mem_total_bytes;
    $('edge-mem').textContent =
      used === null || used === undefined || total === null || total === undefined
        ? '—'
        : pvFmtBytes(used) + ' / ' + pvFmtBytes(total);
    const head = [info.hostname, info.os].filter(has).map(String);
    $('sum-edge').textContent = head.length ? '· ' + head.join(' · ') : '';
    setHidden($('edge-unavailable'), true);
  } catch (_) {
    setHidden($('edge-unavailable'), false);
  } finally {
    hostInfoInFlight = false;
  }
}
