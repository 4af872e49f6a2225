/* Connected bindings card. */
'use strict';

const BINDINGS_REFRESH_MS = 30000;
const UNBIND_FOLLOW_UP_MS = 4000;
let bindingsVm = null;

function relTimeText(ms) {
  if (!has(ms)) return '';
  const at = Number(ms);
  if (!Number.isFinite(at)) return '';
  const ago = Date.now() - at;
  if (ago < 60000) return t('connected.justNow');
  if (ago < 3600000) return tf('connected.minAgo', { n: Math.floor(ago / 60000) });
  if (ago < 86400000) return tf('connected.hourAgo', { n: Math.floor(ago / 3600000) });
  return new Date(at).toLocaleDateString();
}

// The brand square: the logo when one loads, else the brand colour and letter.
function bindingBadge(short, accent, letter, icon) {
  const badge = el('div', 'binding-badge');
  badge.title = short;
  const plain = () => {
    badge.classList.remove('has-icon');
    badge.textContent = letter ? String(letter) : '?';
    badge.style.background = accent ? String(accent) : '#0f766e';
  };
  plain();
  if (icon) {
    const img = document.createElement('img');
    img.alt = short;
    img.addEventListener('error', () => {
      img.remove();
      plain();
    });
    badge.textContent = '';
    badge.classList.add('has-icon');
    badge.appendChild(img);
    img.src = String(icon);
  }
  return badge;
}

function bindingStateLine(row) {
  const state = textOr(row.state);
  let text = t('connected.state.' + state);
  if (state === 'offline' && row.lastSeenMs !== undefined && row.lastSeenMs !== null) {
    text += ' · ' + tf('connected.lastSeen', { time: relTimeText(row.lastSeenMs) });
  }
  if (state === 'cloud_missing' && row.cloudMissingNote) text += ' · ' + t('connected.cloudMissingNote');
  return el('div', 'binding-state ' + state, text);
}

async function openBindingSite(url) {
  try {
    await invoke('cmd_open_binding_site', { url });
  } catch (e) {
    showToast(errText(e), 'error');
  }
}

async function unbindBinding(row, btn) {
  const org = row.orgName || row.brandShortName || '';
  if (!(await showConfirmDialog(tf('connected.unbindConfirm', { org })))) return;
  btn.disabled = true;
  try {
    await invoke('cmd_unbind_binding', { unbindKey: row.unbindKey });
    showToast(t('connected.unbindDone'), 'success');
    refreshBindings();
    setTimeout(() => {
      refreshBindings();
      refreshIdentity();
    }, UNBIND_FOLLOW_UP_MS);
  } catch (e) {
    showToast(errText(e), 'error');
  } finally {
    btn.disabled = false;
  }
}

async function forceRemoveBinding(row, btn) {
  if (!(await showConfirmDialog(t('connected.forceRemoveConfirm')))) return;
  btn.disabled = true;
  try {
    await invoke('cmd_force_remove_binding', { unbindKey: row.unbindKey });
    showToast(t('connected.forceRemoved'), 'success');
    refreshBindings();
  } catch (e) {
    showToast(errText(e), 'error');
  } finally {
    btn.disabled = false;
  }
}

function buildBindingRow(row) {
  const short = String(row.brandShortName || row.brand || '');
  const line = el('div', 'binding-row');
  line.appendChild(bindingBadge(short, row.brandAccent, row.brandLetter, row.brandIcon));

  const main = el('div', 'binding-main');
  main.appendChild(el('div', 'binding-brand', short));
  main.appendChild(el('div', 'binding-org', row.orgName || short));
  const site = [row.warehouseName, row.openUrl]
    .filter((v) => v)
    .map(String)
    .join(' · ');
  main.appendChild(el('div', 'binding-site', site));
  main.appendChild(bindingStateLine(row));
  line.appendChild(main);

  const actions = el('div', 'binding-actions');
  const open = el('button', 'btn btn-ghost btn-open-site', t('connected.openSite'));
  open.type = 'button';
  if (row.openUrl) {
    open.addEventListener('click', () => openBindingSite(row.openUrl));
  } else {
    open.disabled = true;
    open.title = t('connected.noSiteUrl');
  }
  actions.appendChild(open);

  const unbind = el('button', 'btn btn-unbind', t('connected.unbind'));
  unbind.type = 'button';
  unbind.addEventListener('click', () => unbindBinding(row, unbind));
  actions.appendChild(unbind);

  if (row.state === 'revoking' || row.state === 'cloud_missing') {
    const force = el('button', 'btn btn-danger btn-force-remove', t('connected.forceRemove'));
    force.type = 'button';
    force.addEventListener('click', () => forceRemoveBinding(row, force));
    actions.appendChild(force);
  }
  line.appendChild(actions);
  return line;
}

function renderBindings(view) {
  const list = $('connected-list');
  const rows = Array.isArray(view.bindings) ? view.bindings : [];
  list.textContent = '';
  const online = rows.filter((r) => r && r.state === 'online').length;
  $('connected-summary').textContent = rows.length
    ? tp('connected.summary', rows.length, { n: rows.length, m: online })
    : '';
  if (view.legacyOnly === true) {
    const short = String(view.legacyBrandShortName || view.legacyBrand || '');
    const line = el('div', 'binding-row binding-legacy');
    line.appendChild(bindingBadge(short, view.legacyBrandAccent, view.legacyBrandLetter, view.legacyBrandIcon));
    const main = el('div', 'binding-main');
    main.appendChild(el('div', 'binding-brand', short));
    main.appendChild(el('div', 'binding-org', t('connected.legacyRow')));
    line.appendChild(main);
    list.appendChild(line);
    return;
  }
  if (!rows.length) {
    list.appendChild(el('div', 'muted empty-line', t('connected.empty')));
    return;
  }
  for (const row of rows) {
    if (row && typeof row === 'object') list.appendChild(buildBindingRow(row));
  }
}

// Its texts follow a change of language.
function wireBindings() {
  onLanguageChange(() => {
    if (bindingsVm) renderBindings(bindingsVm);
  });
}

async function refreshBindings() {
  let view;
  try {
    view = await invoke('cmd_get_bindings_view');
  } catch (_) {
    return;
  }
  if (!view || typeof view !== 'object') return;
  // A page that paired or unlinked changes the identity as well.
  const changed = bindingsVm !== null && JSON.stringify(view) !== JSON.stringify(bindingsVm);
  bindingsVm = view;
  renderBindings(view);
  if (changed) refreshIdentity();
  reloadSelfcheck();
}

// Pairing and unlinking happen in the pages, over the local API: a cheap
// look at the paired state every few seconds redraws the pairing state, the
// identity and the bindings as soon as it changes.
const PAIRING_WATCH_MS = 5000;
let lastPaired = null;

function renderPaired(paired) {
  lastPaired = Boolean(paired);
  $('paired-state').textContent = t(lastPaired ? 'status.paired' : 'status.unpaired');
}

async function watchPairing() {
  if (document.hidden || lastPaired === null) return;
  let info;
  try {
    info = await invoke('cmd_get_hub_info');
  } catch (_) {
    return;
  }
  if (!info || typeof info !== 'object' || Boolean(info.paired) === lastPaired) return;
  renderPaired(info.paired);
  refreshIdentity();
  refreshBindings();
}
