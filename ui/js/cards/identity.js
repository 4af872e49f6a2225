/* Identity card and rename dialog. */
'use strict';

let identityVm = null;

function renderIdentity(vm) {
  const state = vm.state;
  const dot = $('identity-dot');
  let cls = 'dot identity-dot';
  if (state === 'connected') cls += ' ok';
  else if (state === 'error') cls += ' bad';
  dot.className = cls;
  dot.title = t('identity.state.' + state);

  $('identity-label').textContent = vm.label ? String(vm.label) : '—';

  const meta = [];
  if (vm.platform) meta.push(String(vm.platform));
  meta.push('v' + textOr(vm.version));
  meta.push(t('identity.state.' + state));
  let metaText = meta.join(' · ');
  if (vm.shortIdIsLocal === true) metaText += ' · ' + t('identity.localIdNote');
  $('identity-meta').textContent = metaText;

  const duty = $('identity-duty');
  duty.textContent = '';
  if (state === 'unbound') duty.appendChild(el('div', 'duty-line muted', t('identity.noDuty')));
  const overview = el('div', 'duty-line');
  overview.id = 'identity-overview';
  duty.appendChild(overview);
  renderDeviceOverview();
  const dim = vm.dimensioningLine;
  const entry = $('station-entry-card');
  if (dim && typeof dim === 'object') {
    const parts = [t('identity.dimensioning')];
    const summary = [];
    if (dim.station_code) {
      parts.push(String(dim.station_code));
      summary.push(String(dim.station_code));
    }
    if (dim.enabled === false) {
      parts.push(t('identity.disabledSuffix'));
      summary.push(t('identity.disabledSuffix'));
    }
    duty.appendChild(el('div', 'duty-line', parts.join(' · ')));
    $('station-entry-summary').textContent = summary.join(' · ');
  } else {
    $('station-entry-summary').textContent = '';
  }
  // The station entry shows while the identity carries a dimensioning line.
  setHidden(entry, !(dim && typeof dim === 'object'));
}

async function refreshIdentity() {
  let vm;
  try {
    vm = await invoke('cmd_get_identity_view');
  } catch (_) {
    return;
  }
  if (!vm || typeof vm !== 'object') return;
  identityVm = vm;
  renderIdentity(vm);
}

function renameBlocked() {
  return !identityVm || identityVm.state === 'unbound' || identityVm.state === 'error';
}

function applyRenameBlock() {
  const blocked = renameBlocked();
  $('btn-rename-save').disabled = blocked;
  $('rename-input').disabled = blocked;
  setHidden($('rename-hint'), !blocked);
  return blocked;
}

function openRenameModal() {
  const input = $('rename-input');
  input.value = identityVm && identityVm.displayName ? String(identityVm.displayName) : '';
  const err = $('rename-err');
  err.textContent = '';
  setHidden(err, true);
  setHidden($('rename-modal'), false);
  if (!applyRenameBlock()) nextFrame(() => input.focus());
}

function closeRenameModal() {
  setHidden($('rename-modal'), true);
}

async function saveRename() {
  const btn = $('btn-rename-save');
  if (renameBlocked()) return;
  btn.disabled = true;
  const name = $('rename-input').value.trim();
  const err = $('rename-err');
  try {
    await invoke('cmd_rename_hub', {
      bindingKey: identityVm && identityVm.renameKey ? identityVm.renameKey : null,
      displayName: name === '' ? null : name,
    });
    closeRenameModal();
    showToast(t('identity.renamed'), 'success');
    refreshIdentity();
    refreshBindings();
  } catch (e) {
    err.textContent = errText(e);
    setHidden(err, false);
  } finally {
    btn.disabled = false;
  }
}

function wireRenameDialog() {
  const modal = $('rename-modal');
  $('btn-rename-hub').addEventListener('click', openRenameModal);
  $('btn-rename-cancel').addEventListener('click', closeRenameModal);
  $('btn-rename-save').addEventListener('click', saveRename);
  modal.addEventListener('click', (ev) => {
    if (ev.target === modal) closeRenameModal();
  });
  onLanguageChange(() => {
    if (identityVm) renderIdentity(identityVm);
    if (!modal.classList.contains('hidden')) applyRenameBlock();
  });
}
