/* Theme: light or dark, chosen or following the system. */
'use strict';

const THEME_KEY = 'hub-theme';

function storedTheme() {
  const v = storageGet(THEME_KEY);
  return v === 'dark' || v === 'light' ? v : null;
}

function systemDark() {
  try {
    return Boolean(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
  } catch (_) {
    return false;
  }
}

function applyTheme() {
  const theme = storedTheme() || (systemDark() ? 'dark' : 'light');
  if (theme === 'dark') document.documentElement.setAttribute('data-theme', 'dark');
  else document.documentElement.removeAttribute('data-theme');
  const btn = $('btn-theme');
  if (btn) btn.textContent = theme === 'dark' ? '☀' : '☾';
}

function followSystemTheme() {
  try {
    const mq = window.matchMedia('(prefers-color-scheme: dark)');
    const onChange = () => {
      if (!storedTheme()) applyTheme();
    };
    if (typeof mq.addEventListener === 'function') mq.addEventListener('change', onChange);
    else if (typeof mq.addListener === 'function') mq.addListener(onChange);
  } catch (_) {
    /* no colour-scheme query: light unless stored */
  }
}

function toggleTheme() {
  const dark = document.documentElement.getAttribute('data-theme') === 'dark';
  storageSet(THEME_KEY, dark ? 'light' : 'dark');
  applyTheme();
}
