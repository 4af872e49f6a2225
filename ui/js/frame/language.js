/* Language switch. Choosing a language rewrites the page's static texts
 * (setHubLang) and raises LANG_EVENT on the document; every card that wrote
 * texts itself handles it (onLanguageChange) and writes them again from what it
 * last received. */
'use strict';

const LANG_EVENT = 'plenwarth:lang';

// Calls relabel() after each change of language, in the order of the calls.
function onLanguageChange(relabel) {
  document.addEventListener(LANG_EVENT, () => relabel());
}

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
  document.dispatchEvent(new CustomEvent(LANG_EVENT, { detail: { lang: hubLang } }));
}

function initLangSelect() {
  const select = $('lang-select');
  fillLangSelect(select);
  fillLangSelect($('st-set-lang'));
  select.addEventListener('change', () => onLanguageChosen(select.value));
}
