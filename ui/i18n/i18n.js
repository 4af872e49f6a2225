// The page's dictionary and language switch. Every text the window shows
// comes from HUB_I18N: static texts through the data-i18n, data-i18n-ph and
// data-i18n-title attributes (applyI18n), dynamic ones through t(). Plain
// globals, no build step; loaded after brand.js, before the six dictionaries.
//
// Rules for the texts: the six maps hold the same keys in the same order;
// plain text only (no tags, no entities); a key carries the same {placeholders}
// in every language, each at most once (the page fills the first occurrence
// only); the product is named only "Trevolan Plenwarth" or "Plenwarth", which
// the brand application rewrites for other brands, and the measuring product
// of the station view only "Morvanta", which no brand rewrites. Texts ending in
// a colon are prefixes: the page appends the back end's error text after them.

var HUB_LANGS = ["zh", "en", "es", "pt", "fr", "ja"];

var HUB_LANG_NAMES = {
  zh: "中文",
  en: "English",
  es: "Español",
  pt: "Português",
  fr: "Français",
  ja: "日本語",
};

var HUB_LANG_STORAGE_KEY = "trevolan-hub-lang";

// The current language; decided once below when this script loads.
var hubLang = "en";

// The six dictionaries (zh.js … ja.js, loaded right after this script) each
// add their map here, in the order of HUB_LANGS.
var HUB_I18N = {};

function hubHasKey(map, key) {
  return !!map && Object.prototype.hasOwnProperty.call(map, key);
}

// Current language, then English, then Chinese; a key missing everywhere comes
// back as itself so that the page shows which entry is missing.
function t(key) {
  try {
    var order = [hubLang, "en", "zh"];
    for (var i = 0; i < order.length; i++) {
      var map = HUB_I18N[order[i]];
      if (hubHasKey(map, key)) return map[key];
    }
    return String(key);
  } catch (e) {
    // a key that cannot even be turned into text
    return "";
  }
}

// The plural rule of each language: whether a count, as the page shows it,
// takes the ".one" form of a counted text. English: exactly 1 with no
// decimals ("1.0 days"); Spanish: the value 1; French and Portuguese: a whole
// part of 0 or 1 ("0 appareil", "1,5 jour"); Chinese and Japanese have no
// singular. Every count that meets a noun goes through here (tp in the page).
var HUB_PLURAL_RULES = {
  zh: function () {
    return false;
  },
  en: function (n, decimals) {
    return n === 1 && !decimals;
  },
  es: function (n) {
    return n === 1;
  },
  pt: function (n) {
    return Math.floor(n) <= 1;
  },
  fr: function (n) {
    return Math.floor(n) <= 1;
  },
  ja: function () {
    return false;
  },
};

// "one" or "other" for a count (a number or its shown text, "1.8") in
// `lang` (the current language when left out); "other" for anything that is
// not a number.
function hubPluralForm(count, lang) {
  try {
    var shown = String(count).trim();
    var n = Math.abs(Number(shown));
    if (shown === "" || !isFinite(n)) return "other";
    var rule = HUB_PLURAL_RULES[lang === undefined ? hubLang : lang] || HUB_PLURAL_RULES.en;
    return rule(n, shown.indexOf(".") >= 0) ? "one" : "other";
  } catch (e) {
    return "other";
  }
}

// First-run choice from an operating-system language tag ("zh-CN", "pt-BR").
function hubLangFromOs(osLang) {
  var tag = "";
  try {
    tag = osLang == null ? "" : String(osLang);
  } catch (e) {
    tag = "";
  }
  var base = tag.toLowerCase().split("-")[0];
  return HUB_LANGS.indexOf(base) >= 0 ? base : "en";
}

function hubSetAttrAll(selector, apply) {
  var els = document.querySelectorAll(selector);
  for (var i = 0; i < els.length; i++) apply(els[i]);
}

// Rewrites every statically bound text of the page in the current language.
// Dynamic texts are left to the callers of setHubLang.
function applyI18n() {
  if (typeof document === "undefined" || !document) return;
  hubSetAttrAll("[data-i18n]", function (el) {
    el.textContent = t(el.getAttribute("data-i18n"));
  });
  hubSetAttrAll("[data-i18n-ph]", function (el) {
    el.setAttribute("placeholder", t(el.getAttribute("data-i18n-ph")));
  });
  hubSetAttrAll("[data-i18n-title]", function (el) {
    el.setAttribute("title", t(el.getAttribute("data-i18n-title")));
  });
  try {
    document.documentElement.setAttribute("lang", hubLang);
  } catch (e) {
    // the page goes on without its lang attribute
  }
  var select = document.getElementById("lang-select");
  if (select) select.value = hubLang;
}

function setHubLang(lang) {
  if (HUB_LANGS.indexOf(lang) < 0) return;
  hubLang = lang;
  try {
    globalThis.localStorage.setItem(HUB_LANG_STORAGE_KEY, lang);
  } catch (e) {
    // not stored: the choice lasts until the window closes
  }
  applyI18n();
}

// Start-up choice: a stored language wins; otherwise the operating system's
// tag as the web view reports it; "en" when neither can be read.
(function initHubLang() {
  var stored = null;
  try {
    stored = globalThis.localStorage.getItem(HUB_LANG_STORAGE_KEY);
  } catch (e) {
    stored = null;
  }
  if (HUB_LANGS.indexOf(stored) >= 0) {
    hubLang = stored;
    return;
  }
  try {
    hubLang = hubLangFromOs(globalThis.navigator.language);
  } catch (e) {
    hubLang = "en";
  }
})();
