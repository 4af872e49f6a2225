/* The station window's page is plain scripts that share one global scope,
 * loaded in the order index.html lists them: brand.js (the brand record), the
 * dictionary (i18n/), the station logic, the frame (js/frame/: these helpers,
 * the bridge to the desktop commands and events, feedback, theme, brand,
 * folding blocks, views, language), the cards (js/cards/), the station view
 * (js/station/) and last js/main.js, the start-up. Every script but main.js
 * only declares.
 *
 * Text from outside the page (names from the cloud, sites, port owners,
 * versions, error texts) is only ever put in as text: textContent, value,
 * title, alt. Nothing here builds markup from strings.
 *
 * This file: small helpers.
 */
'use strict';

const $ = (id) => document.getElementById(id);

function setHidden(el, hidden) {
  if (el) el.classList.toggle('hidden', Boolean(hidden));
}

// Builds an element with its classes and text (as text, never markup).
function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

// Fills the named placeholders of a dictionary text. Each placeholder is
// replaced once, at its first occurrence; the value goes in literally (a
// function replacement, so "$&" and the like in a name stay as they are).
function fillText(text, vars) {
  let out = String(text);
  for (const [name, value] of Object.entries(vars || {})) {
    const shown = textOr(value);
    out = out.replace('{' + name + '}', () => shown);
  }
  return out;
}

function tf(key, vars) {
  return fillText(t(key), vars);
}

// The text of an error as the back end sent it.
// A counted text: the key's ".one" form when the current language's plural
// rule (hubPluralForm, ui/i18n/i18n.js) words `n` as one and the dictionary
// has that form; the key itself otherwise.
function tp(key, n, vars) {
  const one = key + '.one';
  const form = hubPluralForm(n) === 'one' && t(one) !== one ? one : key;
  return tf(form, vars);
}

function errText(e) {
  if (e && typeof e === 'object' && typeof e.message === 'string') return e.message;
  return String(e);
}

function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (_) {
    return null;
  }
}

function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (_) {
    /* the preference lasts until the window closes */
  }
}

function storageRemove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch (_) {
    /* nothing to remove */
  }
}

function nextFrame(fn) {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => fn());
  else setTimeout(fn, 0);
}

// A value as text, or `fallback` (an empty text unless given) when it is
// undefined or null.
function textOr(v, fallback = '') {
  return v === undefined || v === null ? fallback : String(v);
}

// Whether a value is there: neither undefined, null nor an empty text.
const has = (v) => v !== undefined && v !== null && v !== '';

// A clock or date figure in two digits.
const two = (n) => String(n).padStart(2, '0');

// A byte count in B, KB, MB or GB (steps of 1024); a dash for no number.
function pvFmtBytes(n) {
  if (n === undefined || n === null || n === '' || !Number.isFinite(Number(n))) return '—';
  const v = Number(n);
  if (v < 1024) return v + ' B';
  if (v < 1024 * 1024) return (v / 1024).toFixed(1) + ' KB';
  if (v < 1024 * 1024 * 1024) return (v / (1024 * 1024)).toFixed(1) + ' MB';
  return (v / (1024 * 1024 * 1024)).toFixed(2) + ' GB';
}

// A form control under its dictionary label.
function labelled(labelKey, control) {
  const wrap = el('label', 'sf-field');
  wrap.appendChild(el('span', 'muted small', t(labelKey)));
  wrap.appendChild(control);
  return wrap;
}
