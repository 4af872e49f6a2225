/* Feedback: toasts, the confirm dialog, the clipboard, global errors, the
 * Escape key and the row actions menus. */
'use strict';

function showToast(message, kind) {
  const wrap = $('toast-wrap');
  if (!wrap) return;
  const k = kind === 'error' || kind === 'info' ? kind : 'success';
  const toast = el('div', 'toast toast-' + k, textOr(message));
  let gone = false;
  const remove = () => {
    if (gone) return;
    gone = true;
    toast.remove();
  };
  toast.addEventListener('click', remove);
  wrap.appendChild(toast);
  setTimeout(remove, k === 'error' ? 6000 : 3500);
}

// The in-page confirmation: true on OK, false on Cancel or a click on the
// dimmed backdrop. Never the web view's native boxes.
function showConfirmDialog(message) {
  const modal = $('confirm-modal');
  const ok = $('btn-confirm-ok');
  const cancel = $('btn-confirm-cancel');
  if (!modal || !ok || !cancel) return Promise.resolve(false);
  $('confirm-message').textContent = textOr(message);
  return new Promise((resolve) => {
    const done = (answer) => {
      modal.classList.add('hidden');
      ok.removeEventListener('click', onOk);
      cancel.removeEventListener('click', onCancel);
      modal.removeEventListener('click', onBackdrop);
      resolve(answer);
    };
    const onOk = () => done(true);
    const onCancel = () => done(false);
    const onBackdrop = (ev) => {
      if (ev.target === modal) done(false);
    };
    ok.addEventListener('click', onOk);
    cancel.addEventListener('click', onCancel);
    modal.addEventListener('click', onBackdrop);
    modal.classList.remove('hidden');
  });
}

async function copyTextToClipboard(text) {
  const value = textOr(text);
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      await navigator.clipboard.writeText(value);
      return true;
    }
  } catch (_) {
    /* fall back to the copy command */
  }
  const area = document.createElement('textarea');
  area.value = value;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.top = '0';
  area.style.left = '0';
  area.style.opacity = '0';
  document.body.appendChild(area);
  let ok = false;
  try {
    area.select();
    ok = document.execCommand('copy');
  } catch (_) {
    ok = false;
  }
  area.remove();
  return Boolean(ok);
}

const GLOBAL_ERROR_REPEAT_MS = 3000;
let lastGlobalErrorMsg = null;
let lastGlobalErrorAt = 0;

function reportGlobalError(msg) {
  const text = t('sys.errorPrefix') + msg;
  const now = Date.now();
  if (text === lastGlobalErrorMsg && now - lastGlobalErrorAt < GLOBAL_ERROR_REPEAT_MS) return;
  lastGlobalErrorMsg = text;
  lastGlobalErrorAt = now;
  showToast(text, 'error');
}

function installErrorHandlers() {
  window.addEventListener('error', (ev) => {
    let msg = ev && ev.message;
    if (!msg && ev && ev.error) msg = String(ev.error);
    reportGlobalError(msg || 'unknown error');
  });
  window.addEventListener('unhandledrejection', (ev) => {
    const reason = ev ? ev.reason : undefined;
    let msg = reason && typeof reason === 'object' ? reason.message : undefined;
    if (!msg && reason !== undefined && reason !== null) msg = String(reason);
    reportGlobalError(msg || 'unknown error');
  });
}

// Escape closes the dialog on top as its cancel or close button would (a
// question asked over another dialog first), and an open actions menu.
const ESCAPE_CLOSERS = [
  ['confirm-modal', 'btn-confirm-cancel'],
  ['paper-modal', 'btn-paper-cancel'],
  ['rename-modal', 'btn-rename-cancel'],
  ['device-modal', 'btn-device-close'],
  ['release-modal', 'btn-release-close'],
  ['log-modal', 'btn-log-close'],
  ['add-device-modal', null],
];

function closeTopDialog() {
  for (const [id, button] of ESCAPE_CLOSERS) {
    const modal = $(id);
    if (!modal || modal.classList.contains('hidden')) continue;
    if (button) $(button).click();
    else closeAddDeviceModal();
    return true;
  }
  return false;
}

function wireEscape() {
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape' || ev.defaultPrevented) return;
    if (closeTopDialog()) ev.preventDefault();
    else closeAllMenus();
  });
}

// Hides every open row actions menu (the printer rows' menus).
function closeAllMenus() {
  for (const menu of document.querySelectorAll('.pr-menu')) menu.classList.add('hidden');
}
