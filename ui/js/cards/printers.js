/* Printer list and printer details. */
'use strict';

const PAPER_PRESETS = { label: ['4x6', '4x3', '3x2', '2x1'], document: ['8.5x11', '8.27x11.69'] };
const PAPER_CUSTOM = '__custom__';
const DRIVER_MARK_PREFIX = 'trevolan.hub.driverHint.';
const DRIVER_TOOL_URL = 'https://zadig.akeo.ie/';

let currentPrinters = [];
let detailDeviceId = null;

// How a device is connected, worded; a code the page does not know as it came.
const CONNECTION_CODES = ['usb', 'network', 'spooler', 'cups', 'serial'];
function connectionText(c) {
  return CONNECTION_CODES.includes(c) ? t('conn.' + c) : String(c);
}

function printerKindOf(p) {
  return p && p.kind === 'document' ? 'document' : 'label';
}

function kindText(kind) {
  return t(kind === 'document' ? 'status.tagDocument' : 'status.tagLabel');
}

function kindTag(kind) {
  const k = kind === 'document' ? 'document' : 'label';
  return el('span', 'tag kind-' + k, kindText(k));
}

// Inches rounded to two decimals, without trailing zeros: 4, 8.5, 8.27.
function inchText(v) {
  return String(Number(Number(v).toFixed(2)));
}

// "WxH" in inches, as the presets are written.
function paperText(w, h) {
  return inchText(w) + 'x' + inchText(h);
}

// "WxH" in inches, or the empty text when no paper is declared.
function paperLabelOf(p) {
  const paper = p && p.paper;
  if (!paper || typeof paper !== 'object') return '';
  const w = Number(paper.w_in);
  const h = Number(paper.h_in);
  if (!Number.isFinite(w) || !Number.isFinite(h) || paper.w_in === null || paper.h_in === null) return '';
  return paperText(w, h);
}

// The plain "WxH" of a typed size, or null when it is not one. Both sides
// must be above zero.
function parsePaperSize(text) {
  const plain = String(text).trim().replace('×', 'x').replace(/\s/g, '');
  const m = /^(\d+(?:\.\d+)?)x(\d+(?:\.\d+)?)$/.exec(plain);
  if (!m) return null;
  if (!(Number(m[1]) > 0) || !(Number(m[2]) > 0)) return null;
  return plain;
}

function isWindowsPlatform() {
  const ua = (navigator && navigator.userAgent) || '';
  const platform = (navigator && navigator.platform) || '';
  return ua.includes('Windows') || platform.includes('Win');
}

function driverHintApplies(p) {
  return (
    Boolean(p) && p.connection === 'usb' && isWindowsPlatform() && storageGet(DRIVER_MARK_PREFIX + p.device_id) === '1'
  );
}

function buildDriverHint() {
  const line = el('div', 'muted small driver-hint');
  line.appendChild(document.createTextNode(t('driver.hint')));
  const link = el('a', '', t('driver.hintLink'));
  link.href = DRIVER_TOOL_URL;
  link.target = '_blank';
  link.rel = 'noopener';
  link.addEventListener('click', (ev) => ev.stopPropagation());
  line.appendChild(link);
  line.appendChild(document.createTextNode(t('driver.hintAfter')));
  return line;
}

// The in-page question for a custom paper size: the typed text on OK or
// Enter, null on Cancel, Escape or a click on the backdrop.
function askPaperSize(initial) {
  const modal = $('paper-modal');
  const input = $('paper-input');
  const ok = $('btn-paper-ok');
  const cancel = $('btn-paper-cancel');
  input.value = textOr(initial);
  return new Promise((resolve) => {
    const done = (answer) => {
      modal.classList.add('hidden');
      ok.removeEventListener('click', onOk);
      cancel.removeEventListener('click', onCancel);
      modal.removeEventListener('click', onBackdrop);
      input.removeEventListener('keydown', onKey);
      resolve(answer);
    };
    const onOk = () => done(input.value);
    const onCancel = () => done(null);
    const onBackdrop = (ev) => {
      if (ev.target === modal) done(null);
    };
    const onKey = (ev) => {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        done(input.value);
      }
      if (ev.key === 'Escape') {
        ev.preventDefault();
        done(null);
      }
    };
    ok.addEventListener('click', onOk);
    cancel.addEventListener('click', onCancel);
    modal.addEventListener('click', onBackdrop);
    input.addEventListener('keydown', onKey);
    modal.classList.remove('hidden');
    nextFrame(() => {
      input.focus();
      input.select();
    });
  });
}

function buildPaperControl(p) {
  const wrap = el('label', 'paper-ctl');
  wrap.appendChild(el('span', 'muted small', t('status.paperLabel')));
  const select = el('select', 'select paper-select');
  const current = paperLabelOf(p);
  const add = (value, text) => {
    const opt = el('option', '', text);
    opt.value = value;
    select.appendChild(opt);
  };
  add('', t('status.paperUndeclared'));
  const presets = PAPER_PRESETS[printerKindOf(p)];
  if (current && !presets.includes(current)) add(current, current);
  for (const size of presets) add(size, size);
  add(PAPER_CUSTOM, t('status.paperCustom'));
  select.value = current;
  wrap.appendChild(select);
  wrap.addEventListener('click', (ev) => ev.stopPropagation());
  select.addEventListener('change', () => onPaperChosen(p, select));
  return wrap;
}

async function onPaperChosen(p, select) {
  const current = paperLabelOf(p);
  let value = select.value;
  if (value === PAPER_CUSTOM) {
    const answer = await askPaperSize(current);
    if (answer === null) {
      select.value = current;
      return;
    }
    value = parsePaperSize(answer);
    if (value === null) {
      showToast(t('status.paperCustomInvalid'), 'error');
      select.value = current;
      return;
    }
  }
  // "8.50x11" typed is the loaded 8.5 x 11 as well.
  if (value === current || (value !== '' && paperText(...value.split('x')) === current)) {
    select.value = current;
    return;
  }
  await changePrinterPaper(p, value, select);
}

async function changePrinterPaper(p, value, select) {
  const restore = () => {
    if (select) select.value = paperLabelOf(p);
  };
  let wIn = null;
  let hIn = null;
  if (value !== '') {
    const [w, h] = value.split('x');
    wIn = Number(w);
    hIn = Number(h);
    const notes = [];
    try {
      const impact = (await invoke('cmd_get_paper_change_impact', { deviceId: p.device_id, wIn, hIn })) || {};
      const cloud = impact.cloud_unfit;
      const spool = impact.spool_pending;
      if (typeof cloud === 'number' && cloud > 0) notes.push(tp('status.paperWarnCloud', cloud, { n: cloud }));
      if (typeof spool === 'number' && spool > 0) notes.push(tp('status.paperWarnSpool', spool, { n: spool }));
      if (cloud === null || cloud === undefined || spool === null || spool === undefined)
        notes.push(t('status.paperWarnUnknown'));
    } catch (_) {
      notes.length = 0;
      notes.push(t('status.paperWarnUnknown'));
    }
    let question = tf('status.paperConfirm', { name: p.name, paper: value });
    if (notes.length) question += ' ' + notes.join(' ');
    if (!(await showConfirmDialog(question))) {
      restore();
      return;
    }
  }
  try {
    const list = await invoke('cmd_set_printer_paper', { deviceId: p.device_id, wIn, hIn });
    renderPrinterList(list);
    rerenderOpenDetail();
    showToast(value === '' ? t('status.paperUndeclared') : tf('status.paperChanged', { paper: value }), 'success');
  } catch (e) {
    showToast(t('status.paperChangeFail') + errText(e), 'error');
    restore();
  }
}

// The row's action buttons; one factory for the wide line and the menu.
function printerActionButtons(p, afterClick) {
  const kind = printerKindOf(p);
  const make = (cls, text, action) => {
    const btn = el('button', 'btn ' + cls, text);
    btn.type = 'button';
    btn.addEventListener('click', (ev) => {
      ev.stopPropagation();
      if (afterClick) afterClick();
      action(btn);
    });
    return btn;
  };
  const out = { def: null };
  const isDefault = kind === 'document' ? p.is_default_document : p.is_default;
  if (!isDefault) {
    out.def =
      kind === 'document'
        ? make('btn-set-default', t('status.setDefaultDocument'), (b) => setDefaultDocumentPrinter(p, b))
        : make('btn-set-default', t('status.setDefaultLabel'), (b) => setDefaultLabelPrinter(p, b));
  }
  out.kind = make('btn-kind', t(kind === 'document' ? 'status.changeToLabel' : 'status.changeToDocument'), (b) =>
    changePrinterKind(p, b),
  );
  out.test = make('btn-test', t('status.testPrint'), (b) => testPrint(p, b));
  return out;
}

function openMenu(btn, menu) {
  const wasOpen = !menu.classList.contains('hidden');
  closeAllMenus();
  if (wasOpen) return;
  const r = btn.getBoundingClientRect();
  menu.classList.remove('hidden');
  menu.style.position = 'fixed';
  menu.style.top = r.bottom + 4 + 'px';
  const width = menu.offsetWidth;
  let left = r.right - width;
  left = Math.min(left, window.innerWidth - 4 - width);
  left = Math.max(4, left);
  menu.style.left = left + 'px';
}

function buildPrinterRow(p) {
  const kind = printerKindOf(p);
  const row = el('div', 'printer-row');
  row.title = t('status.clickDetail');
  row.dataset.pid = String(p.device_id);
  row.addEventListener('click', () => showDeviceDetail(p));

  const main = el('div', 'pr-main');
  main.appendChild(makeDevDot(printerOnline(p), 'pid', p.device_id));
  main.appendChild(el('b', 'pr-name', p.name));
  main.appendChild(
    el(
      'span',
      'pr-conn muted small',
      [has(p.connection) ? connectionText(p.connection) : null, p.address].filter(has).map(String).join(' · '),
    ),
  );
  main.appendChild(kindTag(kind));
  if (kind === 'document' ? p.is_default_document : p.is_default) {
    main.appendChild(
      el('span', 'tag default', t(kind === 'document' ? 'status.tagDefaultDocument' : 'status.tagDefault')),
    );
  }
  const wide = el('div', 'pr-actions');
  const w = printerActionButtons(p);
  if (w.def) wide.appendChild(w.def);
  wide.appendChild(buildPaperControl(p));
  wide.appendChild(w.kind);
  wide.appendChild(w.test);
  main.appendChild(wide);
  row.appendChild(main);

  const compact = el('div', 'pr-compact');
  compact.appendChild(buildPaperControl(p));
  const menuBtn = el('button', 'btn pr-menu-btn', t('status.actions') + ' ▾');
  menuBtn.type = 'button';
  const menu = el('div', 'pr-menu hidden');
  const m = printerActionButtons(p, closeAllMenus);
  for (const b of [m.def, m.kind, m.test]) if (b) menu.appendChild(b);
  menu.addEventListener('click', (ev) => ev.stopPropagation());
  menuBtn.addEventListener('click', (ev) => {
    ev.stopPropagation();
    openMenu(menuBtn, menu);
  });
  compact.appendChild(menuBtn);
  compact.appendChild(menu);
  row.appendChild(compact);

  if (driverHintApplies(p)) row.appendChild(buildDriverHint());
  return row;
}

function renderPrinterList(printers) {
  currentPrinters = Array.isArray(printers) ? printers.filter((p) => p && typeof p === 'object') : [];
  recountPrinters();
  writeCount('printer-count', cntPrinters);
  const list = $('printer-list');
  closeAllMenus();
  list.textContent = '';
  if (!currentPrinters.length) {
    list.appendChild(emptyState(t('status.noDevices')));
    updateDeviceSummary();
    applySectionOrder();
    return;
  }
  const groups = [
    ['label', 'status.tagLabel', 'status.groupEmptyLabel'],
    ['document', 'status.tagDocument', 'status.groupEmptyDocument'],
  ];
  for (const [kind, titleKey, emptyKey] of groups) {
    const members = currentPrinters.filter((p) => printerKindOf(p) === kind);
    const group = el('div', 'printer-group');
    group.dataset.kind = kind;
    group.appendChild(el('div', 'group-title', t(titleKey) + '（' + members.length + '）'));
    if (!members.length) group.appendChild(el('div', 'muted small group-empty', t(emptyKey)));
    for (const p of members) group.appendChild(buildPrinterRow(p));
    list.appendChild(group);
  }
  updateDeviceSummary();
  applySectionOrder();
  nextFrame(fitPrinterList);
}

// Compact rows when any row overflows or any printer name is squeezed,
// measured on the real content rather than decided by a breakpoint.
function fitPrinterList() {
  const list = $('printer-list');
  if (!list) return;
  list.classList.remove('is-compact');
  let compact = false;
  for (const row of list.querySelectorAll('.printer-row')) {
    const main = row.querySelector('.pr-main');
    if (row.scrollWidth - row.clientWidth > 1 || (main && main.scrollWidth - main.clientWidth > 1)) compact = true;
    const name = row.querySelector('.pr-name');
    if (name && name.parentElement) {
      const over = name.getBoundingClientRect().right - name.parentElement.getBoundingClientRect().right;
      if (over > 1) compact = true;
    }
    if (compact) break;
  }
  list.classList.toggle('is-compact', compact);
}

function watchPrinterListWidth() {
  const list = $('printer-list');
  if (!list || typeof ResizeObserver !== 'function') return;
  let lastWidth = -1;
  new ResizeObserver(() => {
    const width = list.clientWidth;
    if (Math.abs(width - lastWidth) > 1) {
      lastWidth = width;
      // Measured on the next frame: a class change inside the observer's
      // callback would itself be a resize to deliver.
      nextFrame(fitPrinterList);
    }
  }).observe(list);
}

function detailPrinter() {
  return currentPrinters.find((p) => String(p.device_id) === String(detailDeviceId)) || null;
}

function detailOpen() {
  return !$('device-modal').classList.contains('hidden');
}

function rerenderOpenDetail() {
  if (!detailOpen() || detailDeviceId === null) return;
  const p = detailPrinter();
  if (p) showDeviceDetail(p);
}

async function setDefaultPrinter(cmd, okKey, failKey, p, btn) {
  if (btn) btn.disabled = true;
  try {
    renderPrinterList(await invoke(cmd, { deviceId: p.device_id }));
    rerenderOpenDetail();
    showToast(t(okKey), 'success');
  } catch (e) {
    showToast(t(failKey) + errText(e), 'error');
  } finally {
    if (btn) btn.disabled = false;
  }
}

function setDefaultLabelPrinter(p, btn) {
  return setDefaultPrinter(
    'cmd_set_default_label_printer',
    'status.defaultLabelSet',
    'status.setDefaultLabelFail',
    p,
    btn,
  );
}

function setDefaultDocumentPrinter(p, btn) {
  return setDefaultPrinter(
    'cmd_set_default_document_printer',
    'status.defaultDocumentSet',
    'status.setDefaultDocumentFail',
    p,
    btn,
  );
}

async function changePrinterKind(p, btn) {
  const target = printerKindOf(p) === 'document' ? 'label' : 'document';
  const hadDefault = Boolean(p.is_default || p.is_default_document);
  if (btn) btn.disabled = true;
  try {
    renderPrinterList(await invoke('cmd_set_printer_kind', { deviceId: p.device_id, kind: target }));
    rerenderOpenDetail();
    showToast(t('status.kindChanged') + (hadDefault ? ' ' + t('status.kindDefaultCleared') : ''), 'success');
  } catch (e) {
    showToast(t('status.kindChangeFail') + errText(e), 'error');
  } finally {
    if (btn) btn.disabled = false;
  }
}

function withTimeout(promise, ms, message) {
  let timer = null;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

async function testPrint(p, btn) {
  const documentKind = printerKindOf(p) === 'document';
  if (!(await showConfirmDialog(tf(documentKind ? 'test.confirmDocument' : 'test.confirm', { name: p.name })))) return;
  const label = btn ? btn.textContent : '';
  if (btn) {
    btn.disabled = true;
    btn.textContent = t('test.sending');
  }
  try {
    await withTimeout(
      invoke('cmd_test_print', { deviceId: p.device_id }),
      documentKind ? TEST_PRINT_DOCUMENT_MS : TEST_PRINT_LABEL_MS,
      t('test.timeout'),
    );
    storageRemove(DRIVER_MARK_PREFIX + p.device_id);
    renderPrinterList(currentPrinters);
    rerenderOpenDetail();
    showToast(t('test.sent'), 'success');
  } catch (e) {
    const text = errText(e);
    if (text.includes('USB_DRIVER_WINUSB_REQUIRED')) {
      storageSet(DRIVER_MARK_PREFIX + p.device_id, '1');
      renderPrinterList(currentPrinters);
      rerenderOpenDetail();
    }
    if (text.includes('WS_PORT_IN_USE_OTHER')) showToast(t('test.fail') + wsPortBusyText(lastPortOwner), 'error');
    else showToast(t('test.fail') + text, 'error');
  } finally {
    if (btn) {
      btn.textContent = label;
      btn.disabled = false;
    }
  }
}

function showDeviceDetail(p) {
  detailDeviceId = p.device_id;
  const kind = printerKindOf(p);
  const box = $('device-detail');
  box.textContent = '';
  const rows = el('dl', 'kv-rows');
  const add = (key, value) => {
    rows.appendChild(el('dt', '', t(key)));
    rows.appendChild(el('dd', '', value));
  };
  add('device.name', has(p.name) ? String(p.name) : '—');
  add('device.model', has(p.model) ? String(p.model) : '—');
  add('device.connection', has(p.connection) ? connectionText(p.connection) : '—');
  add('device.address', has(p.address) ? String(p.address) : '—');
  add('device.type', kindText(kind));
  if (kind === 'document') add('device.isDefaultDocument', t(p.is_default_document ? 'device.yes' : 'device.no'));
  else add('device.isDefault', t(p.is_default ? 'device.yes' : 'device.no'));
  add('device.status', t('device.configured'));
  box.appendChild(rows);
  if (driverHintApplies(p)) box.appendChild(buildDriverHint());
  $('btn-device-kind').textContent = t(kind === 'document' ? 'status.changeToLabel' : 'status.changeToDocument');
  setHidden($('device-modal'), false);
}

function closeDeviceDetail() {
  setHidden($('device-modal'), true);
}

// The details dialog acts on the printer as the list now holds it.
function withDetailPrinter(action) {
  const p = detailPrinter();
  if (!p) {
    showToast(t('test.deviceGone'), 'error');
    closeDeviceDetail();
    refreshStatus();
    return;
  }
  action(p);
}

async function removeDetailPrinter(p, btn) {
  if (!(await showConfirmDialog(tf('device.removeConfirm', { name: p.name })))) return;
  btn.disabled = true;
  try {
    renderPrinterList(await invoke('cmd_remove_printer', { deviceId: p.device_id }));
    detailDeviceId = null;
    closeDeviceDetail();
    showToast(tf('device.removed', { name: p.name }), 'success');
  } catch (e) {
    showToast(t('device.removeFail') + errText(e), 'error');
  } finally {
    btn.disabled = false;
  }
}

function wirePrinterList() {
  const modal = $('device-modal');
  $('btn-device-close').addEventListener('click', closeDeviceDetail);
  $('btn-device-kind').addEventListener('click', () =>
    withDetailPrinter((p) => changePrinterKind(p, $('btn-device-kind'))),
  );
  $('btn-device-test').addEventListener('click', () => withDetailPrinter((p) => testPrint(p, $('btn-device-test'))));
  $('btn-device-remove').addEventListener('click', () =>
    withDetailPrinter((p) => removeDetailPrinter(p, $('btn-device-remove'))),
  );
  modal.addEventListener('click', (ev) => {
    if (ev.target === modal) closeDeviceDetail();
  });
  document.addEventListener('click', (ev) => {
    const target = ev.target;
    if (target && target.closest && (target.closest('.pr-menu') || target.closest('.pr-menu-btn'))) return;
    closeAllMenus();
  });
  document.addEventListener('scroll', closeAllMenus, true);
  watchPrinterListWidth();
}
