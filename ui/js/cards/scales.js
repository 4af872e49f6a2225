/* Scale card. */
'use strict';

const BUILTIN_SCALE_PRESETS = [
  { code: 'generic_ascii', baud: 9600, data_bits: 8, parity: 'none', stop_bits: 1 },
  { code: 'toledo_continuous', baud: 9600, data_bits: 7, parity: 'even', stop_bits: 1 },
  { code: 'nci', baud: 9600, data_bits: 8, parity: 'none', stop_bits: 1 },
  { code: 'cas', baud: 9600, data_bits: 8, parity: 'none', stop_bits: 1 },
  { code: 'and_stream', baud: 9600, data_bits: 7, parity: 'even', stop_bits: 1 },
  { code: 'custom_ascii', baud: 9600, data_bits: 8, parity: 'none', stop_bits: 1 },
];
const SCALE_BAUDS = [1200, 2400, 4800, 9600, 19200, 38400];

let scalePresets = BUILTIN_SCALE_PRESETS;
let configuredScales = [];
let currentScales = [];
let lastFreshScales = [];
const scalePreviewOn = new Set();
const scaleLiveEls = new Map(); // device id → { weight, state }
let scaleSummaryLive = '';
let addScaleWatch = null;

function fmtWeight(g, stable) {
  if (g === undefined || g === null || !Number.isFinite(Number(g))) return '—';
  const grams = Number(g);
  const rounded = Math.round(grams * 10) / 10;
  const shown = rounded >= 1000 ? (grams / 1000).toFixed(2) + ' kg' : rounded.toFixed(1) + ' g';
  return shown + ' ' + t(stable ? 'status.weightStable' : 'status.weighing');
}

function scalePresetName(code) {
  const preset = scalePresets.find((p) => p.code === code);
  const key = preset && preset.name_key ? String(preset.name_key) : 'scale.proto.' + code;
  const text = t(key);
  return text === key ? textOr(code) : text;
}

async function loadScalePresets() {
  try {
    const list = await invoke('cmd_list_scale_presets');
    const usable = Array.isArray(list) ? list.filter((p) => p && typeof p.code === 'string' && p.code) : [];
    if (usable.length) scalePresets = usable;
  } catch (_) {
    /* the current table stays */
  }
}

function defaultScale() {
  return configuredScales.find((s) => s.is_default) || configuredScales[0] || null;
}

function renderScaleSummary() {
  const s = defaultScale();
  let text = '';
  if (s) {
    text = '· ' + String(has(s.name) ? s.name : s.device_id);
    if (scaleSummaryLive) text += ' · ' + scaleSummaryLive;
  }
  $('sum-scales').textContent = text;
}

function renderScaleListError(msg) {
  const list = $('scale-list');
  list.textContent = '';
  scaleLiveEls.clear();
  list.appendChild(el('div', 'err-text', msg));
}

// Reads the configured and the found scales. A failure stays inside the scale
// block and is passed on to the caller.
async function reloadScales() {
  await loadScalePresets();
  let configured;
  let found;
  try {
    [configured, found] = await Promise.all([invoke('cmd_list_configured_scales'), invoke('cmd_discover_scales')]);
  } catch (e) {
    configuredScales = [];
    currentScales = [];
    lastFreshScales = [];
    setScaleDiscoveredIds([]);
    $('scale-count').textContent = '';
    renderScaleListError(t('status.loadFailPrefix') + errText(e));
    updateDeviceSummary();
    applySectionOrder();
    throw e;
  }
  configuredScales = Array.isArray(configured) ? configured.filter((s) => s && has(s.device_id)) : [];
  currentScales = Array.isArray(found) ? found.filter((s) => s && has(s.device_id)) : [];
  setScaleDiscoveredIds(currentScales.map((s) => String(s.device_id)));
  renderScaleSection();
}

function renderScaleSection() {
  const ids = new Set(configuredScales.map((s) => String(s.device_id)));
  lastFreshScales = currentScales.filter((s) => !ids.has(String(s.device_id)));
  recountScales();
  writeCount('scale-count', cntScales);
  const list = $('scale-list');
  list.textContent = '';
  scaleLiveEls.clear();
  if (!configuredScales.length) list.appendChild(emptyState(t('scale.noneYet')));
  for (const s of configuredScales) list.appendChild(buildConfiguredScaleRow(s));
  updateDeviceSummary();
  applySectionOrder();
}

function scaleFamilyText(family) {
  return t(family === 'hid' ? 'scale.familyHid' : 'scale.familySerial');
}

function scaleButton(text, action) {
  const btn = el('button', 'btn', text);
  btn.type = 'button';
  btn.addEventListener('click', (ev) => {
    ev.stopPropagation();
    action(btn);
  });
  return btn;
}

function buildConfiguredScaleRow(s) {
  const id = String(s.device_id);
  const row = el('div', 'scale-row');
  row.dataset.sid = id;
  const head = el('div', 'sc-head');
  head.appendChild(makeDevDot(scaleOnline(s), 'sid', id));
  const main = el('div', 'sc-main');
  main.appendChild(el('b', 'sc-name', has(s.name) ? s.name : id));
  let sub = scaleFamilyText(s.family);
  if (s.family !== 'hid') sub += ' · ' + scalePresetName(s.protocol);
  sub += ' · ' + (has(s.port) ? String(s.port) : s.family === 'hid' ? id : '');
  if (s.is_default) sub += ' · ' + t('scale.defaultBadge');
  main.appendChild(el('div', 'muted small', sub));
  head.appendChild(main);
  const weight = el('span', 'sc-weight', '—');
  const state = el('span', 'sc-state small');
  head.appendChild(weight);
  head.appendChild(state);
  scaleLiveEls.set(id, { weight, state });
  row.appendChild(head);

  const actions = el('div', 'sc-actions');
  const forms = el('div', 'sc-forms');
  actions.appendChild(
    scaleButton(t('scale.testRead'), async (btn) => {
      btn.disabled = true;
      btn.textContent = t('status.readingWeight');
      try {
        const r = (await invokeScaleCmd('cmd_scale_test_read', { deviceId: id })) || {};
        weight.textContent = fmtWeight(r.weight_g, r.stable);
        state.textContent = '';
      } catch (e) {
        showToast(t('status.weightFail') + scaleCmdErrText(e), 'error');
      } finally {
        btn.textContent = t('scale.testRead');
        btn.disabled = false;
      }
    }),
  );
  const previewLabel = () => t(scalePreviewOn.has(id) ? 'scale.previewOff' : 'scale.previewOn');
  actions.appendChild(
    scaleButton(previewLabel(), async (btn) => {
      btn.disabled = true;
      try {
        if (scalePreviewOn.has(id)) {
          await invoke('cmd_stop_scale_preview', { deviceId: id });
          scalePreviewOn.delete(id);
        } else {
          await invokeScaleCmd('cmd_start_scale_preview', { deviceId: id });
          scalePreviewOn.add(id);
        }
      } catch (e) {
        showToast(scaleCmdErrText(e), 'error');
      } finally {
        btn.textContent = previewLabel();
        btn.disabled = false;
      }
    }),
  );
  if (!s.is_default) {
    actions.appendChild(
      scaleButton(t('scale.setDefault'), async (btn) => {
        btn.disabled = true;
        try {
          await invoke('cmd_set_default_scale', { deviceId: id });
          await reloadScales().catch(() => {});
        } catch (e) {
          showToast(errText(e), 'error');
        } finally {
          btn.disabled = false;
        }
      }),
    );
  }
  if (s.family !== 'hid') {
    actions.appendChild(
      scaleButton(t('scale.settings'), () => {
        forms.appendChild(
          buildSerialForm(s, async (entry) => {
            await invoke('cmd_register_scale', { entry });
            showToast(t('scale.saved'), 'success');
            await reloadScales().catch(() => {});
          }),
        );
      }),
    );
  }
  actions.appendChild(
    scaleButton(t('scale.remove'), async (btn) => {
      if (!(await showConfirmDialog(tf('scale.removeConfirm', { name: has(s.name) ? s.name : id })))) return;
      btn.disabled = true;
      try {
        if (scalePreviewOn.has(id)) {
          await invoke('cmd_stop_scale_preview', { deviceId: id });
          scalePreviewOn.delete(id);
        }
        await invoke('cmd_remove_scale', { deviceId: id });
        await reloadScales().catch(() => {});
      } catch (e) {
        showToast(errText(e), 'error');
      } finally {
        btn.disabled = false;
      }
    }),
  );
  row.appendChild(actions);
  if (s.family === 'hid') row.appendChild(el('div', 'muted small sc-note', t('scale.hidUnverified')));
  row.appendChild(forms);
  return row;
}

function selectOf(className, options, value) {
  const select = el('select', 'select ' + className);
  for (const [v, text] of options) {
    const opt = el('option', '', text);
    opt.value = String(v);
    select.appendChild(opt);
  }
  if (value !== undefined && value !== null && !options.some(([v]) => String(v) === String(value))) {
    const opt = el('option', '', String(value));
    opt.value = String(value);
    select.appendChild(opt);
  }
  select.value = value === undefined || value === null ? String(options[0][0]) : String(value);
  return select;
}

// The serial settings form, shared by adding and editing. `onSave` gets the
// collected record.
function buildSerialForm(base, onSave) {
  const seed = base || {};
  const form = el('div', 'serial-form');
  form.addEventListener('click', (ev) => ev.stopPropagation());
  const protocol = selectOf(
    'sf-protocol',
    scalePresets.map((p) => [p.code, scalePresetName(p.code)]),
    seed.protocol,
  );
  const name = el('input', 'input sf-name');
  name.value = has(seed.name) ? String(seed.name) : '';
  name.placeholder = t('scale.namePlaceholder');
  const baud = selectOf(
    'sf-baud',
    SCALE_BAUDS.map((b) => [b, String(b)]),
    seed.baud,
  );
  const dataBits = selectOf(
    'sf-data-bits',
    [
      [7, '7'],
      [8, '8'],
    ],
    seed.data_bits,
  );
  const parity = selectOf(
    'sf-parity',
    [
      ['none', t('scale.parityNone')],
      ['even', t('scale.parityEven')],
      ['odd', t('scale.parityOdd')],
    ],
    seed.parity,
  );
  const stopBits = selectOf(
    'sf-stop-bits',
    [
      [1, '1'],
      [2, '2'],
    ],
    seed.stop_bits,
  );
  const unit = selectOf(
    'sf-unit',
    [
      ['', t('scale.unitAuto')],
      ['kg', 'kg'],
      ['lb', 'lb'],
      ['g', 'g'],
    ],
    has(seed.unit_hint) ? seed.unit_hint : '',
  );
  protocol.addEventListener('change', () => {
    const preset = scalePresets.find((p) => p.code === protocol.value);
    if (!preset) return;
    baud.value = String(preset.baud);
    dataBits.value = String(preset.data_bits);
    parity.value = String(preset.parity);
    stopBits.value = String(preset.stop_bits);
  });
  const fields = el('div', 'sf-fields');
  fields.appendChild(labelled('scale.fProtocol', protocol));
  fields.appendChild(labelled('scale.fName', name));
  fields.appendChild(labelled('scale.fBaud', baud));
  fields.appendChild(labelled('scale.fDataBits', dataBits));
  fields.appendChild(labelled('scale.fParity', parity));
  fields.appendChild(labelled('scale.fStopBits', stopBits));
  fields.appendChild(labelled('scale.fUnit', unit));
  form.appendChild(fields);

  const collect = () => ({
    device_id: seed.device_id,
    name: name.value.trim() || (has(seed.name) ? String(seed.name) : ''),
    family: 'serial',
    protocol: protocol.value,
    port: has(seed.port) ? String(seed.port) : '',
    baud: Number(baud.value),
    data_bits: Number(dataBits.value),
    parity: parity.value,
    stop_bits: Number(stopBits.value),
    is_default: Boolean(seed.is_default),
    unit_hint: unit.value === '' ? null : unit.value,
  });
  const buttons = el('div', 'btn-row');
  const reading = el('span', 'sf-reading');
  const test = scaleButton(t('scale.testRead'), async (btn) => {
    btn.disabled = true;
    try {
      const r = (await invokeScaleCmd('cmd_scale_probe_read', { entry: collect() })) || {};
      reading.textContent = fmtWeight(r.weight_g, r.stable);
    } catch (e) {
      reading.textContent = '';
      showToast(t('status.weightFail') + scaleCmdErrText(e), 'error');
    } finally {
      btn.disabled = false;
    }
  });
  const save = scaleButton(t('scale.save'), async (btn) => {
    btn.disabled = true;
    try {
      await onSave(collect());
    } catch (e) {
      showToast(errText(e), 'error');
    } finally {
      btn.disabled = false;
    }
  });
  save.classList.add('btn-primary');
  const cancel = scaleButton(t('scale.cancel'), () => form.remove());
  test.classList.add('sf-test');
  save.classList.add('sf-save');
  cancel.classList.add('sf-cancel');
  buttons.appendChild(test);
  buttons.appendChild(reading);
  buttons.appendChild(save);
  buttons.appendChild(cancel);
  form.appendChild(buttons);
  return form;
}

function stopAddScaleWatch() {
  if (addScaleWatch !== null) clearInterval(addScaleWatch);
  addScaleWatch = null;
}

// Closes the dialog once a scale has been added; gives up after a while.
function startAddScaleWatch() {
  stopAddScaleWatch();
  const before = configuredScales.length;
  const began = Date.now();
  addScaleWatch = setInterval(() => {
    if (currentAddRoute !== 'scales') {
      stopAddScaleWatch();
    } else if (configuredScales.length > before) {
      stopAddScaleWatch();
      closeAddDeviceModal();
    } else if (Date.now() - began >= ADD_SCALE_WATCH_LIMIT_MS) {
      stopAddScaleWatch();
    }
  }, ADD_SCALE_WATCH_MS);
}

function renderAddScales() {
  const list = $('add-scales-list');
  list.textContent = '';
  if (!lastFreshScales.length) {
    list.appendChild(el('div', 'muted', t('addDevice.noScales')));
    return;
  }
  for (const s of lastFreshScales) list.appendChild(buildDiscoveredScaleRow(s));
  startAddScaleWatch();
}

function buildDiscoveredScaleRow(s) {
  const id = String(s.device_id);
  const row = el('div', 'scale-row found');
  row.dataset.sid = id;
  const head = el('div', 'sc-head');
  head.appendChild(makeDevDot(true));
  const main = el('div', 'sc-main');
  main.appendChild(el('b', 'sc-name', has(s.name) ? s.name : id));
  main.appendChild(
    el('div', 'muted small', [scaleFamilyText(s.family), s.address].filter(has).map(String).join(' · ')),
  );
  head.appendChild(main);
  const forms = el('div', 'sc-forms');
  const firstScale = () => configuredScales.length === 0;
  head.appendChild(
    scaleButton(t('scale.add'), async (btn) => {
      if (s.family === 'hid') {
        btn.disabled = true;
        try {
          await invoke('cmd_register_scale', {
            entry: {
              device_id: id,
              name: has(s.name) ? String(s.name) : id,
              family: 'hid',
              protocol: 'hid',
              port: has(s.address) ? String(s.address) : '',
              baud: 9600,
              data_bits: 8,
              parity: 'none',
              stop_bits: 1,
              is_default: firstScale(),
              unit_hint: null,
            },
          });
          await reloadScales().catch(() => {});
        } catch (e) {
          showToast(errText(e), 'error');
        } finally {
          btn.disabled = false;
        }
        return;
      }
      forms.appendChild(
        buildSerialForm(
          {
            device_id: id,
            name: has(s.name) ? String(s.name) : '',
            family: 'serial',
            protocol: 'generic_ascii',
            port: has(s.address) ? String(s.address) : '',
            baud: 9600,
            data_bits: 8,
            parity: 'none',
            stop_bits: 1,
            is_default: firstScale(),
            unit_hint: null,
          },
          async (entry) => {
            await invoke('cmd_register_scale', { entry });
            await reloadScales().catch(() => {});
          },
        ),
      );
    }),
  );
  row.appendChild(head);
  // An id made from the port name changes when the scale moves to another port.
  if (s.family !== 'hid' && id.split(':').length === 2)
    row.appendChild(el('div', 'muted small sc-note', t('scale.portDriftHint')));
  row.appendChild(forms);
  return row;
}

function onScalePreview(p) {
  if (!p || !has(p.device_id)) return;
  const id = String(p.device_id);
  lastScaleAt.set(id, Date.now());
  if (configuredScales.length) {
    recountScales();
    writeCount('scale-count', cntScales);
  }
  const hasWeight = p.weight_g !== undefined && p.weight_g !== null;
  const def = defaultScale();
  if (def && String(def.device_id) === id && hasWeight) {
    scaleSummaryLive = fmtWeight(p.weight_g, p.stable);
    renderScaleSummary();
  }
  const live = scaleLiveEls.get(id);
  if (live) {
    if (hasWeight) live.weight.textContent = fmtWeight(p.weight_g, p.stable);
    live.state.textContent =
      p.state === 'overload' ? t('scale.stateOverload') : p.state === 'error' ? t('scale.stateError') : '';
  }
}

// Every 20 s: the online count and the dots follow the preview events' age.
function recountScalePresence() {
  recountScales();
  writeCount('scale-count', cntScales);
  const byId = new Map(configuredScales.map((s) => [String(s.device_id), s]));
  for (const [id, dots] of dotsBy($('scale-list'), 'sid')) {
    const s = byId.get(id);
    if (!s) continue;
    for (const dot of dots) patchDevDot(dot, scaleOnline(s));
  }
  renderDeviceOverview();
}

function wireScales() {
  $('btn-add-scales-rescan').addEventListener('click', async () => {
    await reloadScales().catch(() => {});
    renderAddScales();
  });
  listenEvent('scale-preview', onScalePreview);
}
