/* Language switch. */
'use strict';

function fillLangSelect(select) {
  if (!select) return;
  select.textContent = '';
  for (const code of HUB_LANGS) {
    const opt = el('option', '', HUB_LANG_NAMES[code] || code);
    opt.value = code;
    select.appendChild(opt);
  }
  select.value = hubLang;
}

function onLanguageChosen(code) {
  setHubLang(code);
  for (const id of ['lang-select', 'st-set-lang']) {
    const select = $(id);
    if (select) select.value = hubLang;
  }
  if (startupYielded) renderYieldScreen(startupModeCache);
  else syncTakeoverNotice();
  // Texts this page wrote itself are written again in the new language.
  if (identityVm) renderIdentity(identityVm);
  if (bindingsVm) renderBindings(bindingsVm);
  if (!$('rename-modal').classList.contains('hidden')) applyRenameBlock();
  if (!$('log-modal').classList.contains('hidden')) renderLogLines();
  if (lastSelfcheckReport && !$('btn-selfcheck-rerun').disabled) renderSelfcheck(lastSelfcheckReport);
  if (currentAddRoute === 'printers') renderManualKindPicker();
  pvRelabel();
  stationRelabel();
  refreshStatus();
}

function initLangSelect() {
  const select = $('lang-select');
  fillLangSelect(select);
  fillLangSelect($('st-set-lang'));
  select.addEventListener('change', () => onLanguageChosen(select.value));
}
