/* Printer discovery and setup wizard. */
'use strict';

const LABEL_NAME_WORDS = ['zebra', 'label', 'thermal', 'zpl', 'barcode'];

const wizSelected = new Map(); // device id → { name, isDefault, kind }, in ticking order
const kindChoices = new Map(); // device id → "label" | "document"
let wizDiscovered = [];
let wizardConfigured = [];
let manualKind = 'label';

function guessKindByName(name) {
  const lower = textOr(name).toLowerCase();
  return LABEL_NAME_WORDS.some((w) => lower.includes(w)) ? 'label' : 'document';
}

function wizardKindOf(d) {
  if (d && (d.kind === 'label' || d.kind === 'document')) return d.kind;
  return guessKindByName(d ? d.name : '');
}

function buildKindPicker(initialKind, onPick) {
  const picker = el('div', 'kind-picker');
  const options = [
    ['label', 'status.tagLabel', 'wiz.kindLabelDesc'],
    ['document', 'status.tagDocument', 'wiz.kindDocDesc'],
  ];
  for (const [kind, titleKey, descKey] of options) {
    const opt = el('button', 'kind-opt' + (kind === initialKind ? ' selected' : ''));
    opt.type = 'button';
    opt.dataset.kind = kind;
    opt.appendChild(el('b', '', t(titleKey)));
    opt.appendChild(el('span', 'muted small', t(descKey)));
    opt.addEventListener('click', () => {
      for (const other of picker.querySelectorAll('.kind-opt')) other.classList.toggle('selected', other === opt);
      onPick(kind);
    });
    picker.appendChild(opt);
  }
  return picker;
}

function renderManualKindPicker() {
  const slot = $('manual-kind-picker');
  slot.textContent = '';
  slot.appendChild(
    buildKindPicker(manualKind, (k) => {
      manualKind = k;
    }),
  );
}

function printerName(d) {
  return has(d.name) ? String(d.name) : String(d.device_id);
}

async function runDiscover() {
  const list = $('wiz-discover-list');
  list.textContent = '';
  list.appendChild(el('div', 'muted', t('wiz.searching')));
  let found;
  try {
    found = await invoke('cmd_discover_printers');
  } catch (e) {
    const text = errText(e);
    list.textContent = '';
    list.appendChild(el('div', 'err-text', text === t('sys.bridgeMissing') ? text : t('wiz.searchFail') + text));
    return;
  }
  wizDiscovered = Array.isArray(found) ? found.filter((d) => d && has(d.device_id)) : [];
  try {
    const configured = await invoke('cmd_list_configured_printers');
    wizardConfigured = Array.isArray(configured) ? configured.filter((p) => p && has(p.device_id)) : [];
  } catch (e) {
    list.textContent = '';
    list.appendChild(el('div', 'err-text', t('status.loadFailPrefix') + errText(e)));
    return;
  }
  const known = new Set(wizardConfigured.map((p) => String(p.device_id)));
  const rows = wizardConfigured
    .map((p) => ({ d: p, known: true }))
    .concat(wizDiscovered.filter((d) => !known.has(String(d.device_id))).map((d) => ({ d, known: false })));
  list.textContent = '';
  if (!rows.length) {
    list.appendChild(el('div', 'muted', t('wiz.noFound')));
    setHidden($('winusb-warn'), true);
    renderSummary();
    return;
  }
  for (const { d, known: isKnown } of rows) {
    const id = String(d.device_id);
    const ticked = wizSelected.get(id);
    const kind = ticked ? ticked.kind : kindChoices.get(id) || wizardKindOf(d);
    kindChoices.set(id, kind);
    // The wizard's one default is the label default: a document printer's
    // own default flag is kept by the back end and never seeds it.
    if (isKnown && !ticked) wizSelected.set(id, { name: printerName(d), isDefault: Boolean(d.is_default), kind });
    list.appendChild(buildWizardRow(d, id));
  }
  setHidden($('winusb-warn'), !(rows.some(({ d }) => d.connection === 'usb') && isWindowsPlatform()));
  renderSummary();
}

function buildWizardRow(d, id) {
  const row = el('div', 'wiz-row');
  row.dataset.id = id;
  const line = el('div', 'wiz-line');
  const tick = document.createElement('input');
  tick.type = 'checkbox';
  tick.className = 'wiz-tick';
  tick.checked = wizSelected.has(id);
  const text = el('div', 'wiz-text');
  text.appendChild(el('b', '', printerName(d)));
  text.appendChild(
    el(
      'div',
      'muted small',
      [has(d.connection) ? connectionText(d.connection) : null, d.address].filter(has).map(String).join(' · '),
    ),
  );
  const radioWrap = el('label', 'wiz-default');
  radioWrap.title = t('wiz.setDefault');
  const radio = document.createElement('input');
  radio.type = 'radio';
  radio.name = 'default-printer';
  radio.className = 'wiz-radio';
  // The radio picks the default label printer; a document row cannot hold it.
  const showDefault = () => {
    radio.disabled = kindChoices.get(id) === 'document';
    radio.checked = wizardLabelDefault(wizSelected.get(id));
  };
  showDefault();
  radioWrap.appendChild(radio);
  radioWrap.appendChild(el('span', 'small', t('wiz.default')));

  tick.addEventListener('change', () => {
    if (tick.checked) {
      wizSelected.set(id, { name: printerName(d), isDefault: false, kind: kindChoices.get(id) || wizardKindOf(d) });
    } else {
      wizSelected.delete(id);
      radio.checked = false;
    }
    renderSummary();
  });
  // Choosing the default of an unticked printer ticks it as well.
  radio.addEventListener('change', () => {
    for (const entry of wizSelected.values()) entry.isDefault = false;
    if (!wizSelected.has(id)) {
      wizSelected.set(id, { name: printerName(d), isDefault: false, kind: kindChoices.get(id) || wizardKindOf(d) });
      tick.checked = true;
    }
    wizSelected.get(id).isDefault = true;
    renderSummary();
  });
  line.appendChild(tick);
  line.appendChild(text);
  line.appendChild(radioWrap);
  row.appendChild(line);
  row.appendChild(
    buildKindPicker(kindChoices.get(id), (kind) => {
      kindChoices.set(id, kind);
      const entry = wizSelected.get(id);
      if (entry) entry.kind = kind;
      showDefault();
      renderSummary();
    }),
  );
  return row;
}

// Whether finishing makes this ticked printer the default label printer:
// registering sets only that flag, so a document printer never takes it.
function wizardLabelDefault(entry) {
  return Boolean(entry && entry.isDefault) && entry.kind === 'label';
}

function renderSummary() {
  const box = $('wiz-summary');
  box.textContent = '';
  if (!wizSelected.size) {
    box.appendChild(el('div', 'muted', t('wiz.noPrinter')));
  } else {
    for (const entry of wizSelected.values()) {
      box.appendChild(
        el(
          'div',
          'wiz-sum-line',
          entry.name + (wizardLabelDefault(entry) ? t('wiz.defaultSuffix') : '') + ' · ' + kindText(entry.kind),
        ),
      );
    }
  }
  const removals = $('wiz-removals');
  removals.textContent = '';
  const gone = wizardConfigured.filter((p) => !wizSelected.has(String(p.device_id)));
  if (gone.length) {
    removals.appendChild(el('div', 'warn-text small', t('wiz.removeTitle')));
    const ul = el('ul', 'wiz-remove-list');
    for (const p of gone) ul.appendChild(el('li', '', printerName(p)));
    removals.appendChild(ul);
  }
  setHidden(removals, gone.length === 0);
}

// An IPv4 address with an optional port 1–65535, as typed; null otherwise.
function parseManualAddress(text) {
  const cut = text.indexOf(':');
  const host = cut < 0 ? text : text.slice(0, cut);
  const port = cut < 0 ? null : text.slice(cut + 1);
  const groups = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(host);
  if (!groups || groups.slice(1).some((g) => Number(g) > 255)) return null;
  if (port !== null && (!/^\d{1,5}$/.test(port) || Number(port) < 1 || Number(port) > 65535)) return null;
  return { host, port };
}

function addManualPrinter() {
  const input = $('manual-ip');
  const text = input.value.trim();
  if (!text) return;
  const addr = parseManualAddress(text);
  if (!addr) {
    showToast(t('wiz.invalidIp'), 'error');
    return;
  }
  const id = 'net:' + addr.host + ':' + (addr.port === null ? '9100' : addr.port);
  wizSelected.set(id, { name: t('wiz.netPrinter') + ' ' + text, isDefault: false, kind: manualKind });
  kindChoices.set(id, manualKind);
  input.value = '';
  renderSummary();
  runDiscover();
}

async function rescanPrinters() {
  const btn = $('btn-rescan');
  btn.disabled = true;
  btn.textContent = t('wiz.rescanning');
  try {
    await runDiscover();
  } finally {
    btn.textContent = t('wiz.rescan');
    btn.disabled = false;
  }
}

async function finishWizard() {
  const btn = $('btn-finish');
  const errBox = $('wiz-finish-err');
  renderSummary();
  setHidden(errBox, true);
  btn.disabled = true;
  btn.textContent = t('wiz.finishing');
  try {
    for (const [id, entry] of wizSelected) {
      if (entry.kind !== 'label' && entry.kind !== 'document') throw new Error(t('wiz.kindRequired'));
      await invoke('cmd_register_printer', {
        deviceId: id,
        name: entry.name,
        isDefault: wizardLabelDefault(entry),
        kind: entry.kind,
      });
    }
    await invoke('cmd_prune_unselected_printers', { keepIds: Array.from(wizSelected.keys()) });
    await invoke('cmd_complete_setup');
  } catch (e) {
    errBox.textContent = t('wiz.finishFail') + errText(e);
    setHidden(errBox, false);
    showToast(t('wiz.finishFail') + errText(e) + t('wiz.finishFailHint'), 'error');
    btn.textContent = t('wiz.done');
    btn.disabled = false;
    return;
  }
  btn.textContent = t('wiz.done');
  btn.disabled = false;
  closeAddDeviceModal();
  showView('status');
  refreshStatus();
}

function wireWizard() {
  $('btn-manual-add').addEventListener('click', addManualPrinter);
  $('manual-ip').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') addManualPrinter();
  });
  $('btn-rescan').addEventListener('click', rescanPrinters);
  $('btn-finish').addEventListener('click', finishWizard);
  $('btn-zadig').addEventListener('click', () => showToast(t('wiz.zadigAlert'), 'info'));
}
