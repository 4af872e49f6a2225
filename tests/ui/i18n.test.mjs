// The page's dictionary (ui/i18n/: i18n.js and one file per language), loaded
// as the page loads it: plain scripts, in index.html's order, whose globals
// land on the window. Each load gets its own context with the storage, language
// tag and document it needs.
import { test } from "node:test";
import assert from "node:assert/strict";
import vm from "node:vm";
import { filesBelow, pageScripts, readUi } from "./page_files.mjs";

const DICTIONARY = pageScripts().filter((name) => name.startsWith("i18n/"));
const SOURCES = DICTIONARY.map((name) => [name, readUi(name)]);
const LANGS = ["zh", "en", "es", "pt", "fr", "ja"];

function memoryStorage(initial = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k) => (data.has(k) ? data.get(k) : null),
    setItem: (k, v) => data.set(k, String(v)),
  };
}

const brokenStorage = {
  getItem() {
    throw new Error("storage disabled");
  },
  setItem() {
    throw new Error("storage disabled");
  },
};

// storage: undefined leaves localStorage out; language: undefined leaves the
// navigator out, as in a web view that reports neither.
function load({ storage, language, document } = {}) {
  const ctx = {};
  if (storage !== undefined) ctx.localStorage = storage;
  if (language !== undefined) ctx.navigator = { language };
  if (document !== undefined) ctx.document = document;
  vm.createContext(ctx);
  for (const [filename, source] of SOURCES) vm.runInContext(source, ctx, { filename });
  return ctx;
}

const page = load();
const dict = page.HUB_I18N;

function placeholders(text) {
  return [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]);
}

test("six languages in order, each named in its own language", () => {
  assert.deepEqual(DICTIONARY, ["i18n/i18n.js", ...LANGS.map((lang) => `i18n/${lang}.js`)]);
  assert.deepEqual([...page.HUB_LANGS], LANGS);
  assert.deepEqual(Object.keys(dict), LANGS);
  assert.deepEqual(
    { ...page.HUB_LANG_NAMES },
    { zh: "中文", en: "English", es: "Español", pt: "Português", fr: "Français", ja: "日本語" },
  );
});

test("every language holds the same keys in the same order, each a non-empty text", () => {
  const keys = Object.keys(dict.zh);
  for (const lang of LANGS) {
    assert.deepEqual(Object.keys(dict[lang]), keys, `key list of ${lang}`);
    for (const key of keys) {
      const text = dict[lang][key];
      assert.equal(typeof text, "string", `${lang} ${key}`);
      assert.notEqual(text.trim(), "", `${lang} ${key} is empty`);
    }
  }
});

test("texts are plain text: no tags, no character entities", () => {
  for (const lang of LANGS) {
    for (const [key, text] of Object.entries(dict[lang])) {
      assert.doesNotMatch(text, /[<>]/, `${lang} ${key}`);
      assert.doesNotMatch(text, /&(#\d+|#x[0-9a-f]+|[a-z]+);/i, `${lang} ${key}`);
    }
  }
});

test("placeholders: same set per key in all languages, none twice, no stray braces", () => {
  for (const key of Object.keys(dict.zh)) {
    const reference = placeholders(dict.zh[key]).sort();
    for (const lang of LANGS) {
      const text = dict[lang][key];
      const found = placeholders(text);
      assert.deepEqual([...found].sort(), reference, `${lang} ${key}`);
      assert.equal(new Set(found).size, found.length, `${lang} ${key} repeats a placeholder`);
      const rest = text.replace(/\{\w+\}/g, "");
      assert.doesNotMatch(rest, /[{}]/, `${lang} ${key} has a stray brace`);
    }
  }
});

test("the product is named only as Trevolan Plenwarth or Plenwarth", () => {
  for (const lang of LANGS) {
    for (const [key, text] of Object.entries(dict[lang])) {
      for (const m of text.matchAll(/trevolan(\s+plenwarth)?|plenwarth/gi)) {
        assert.ok(m[0] === "Plenwarth" || m[0] === "Trevolan Plenwarth", `${lang} ${key}: "${m[0]}"`);
      }
    }
  }
});

test("texts ending in a colon do so in every language; prefixes keep their space", () => {
  for (const key of Object.keys(dict.zh)) {
    const endsInColon = /[：:]\s?$/.test(dict.zh[key]);
    // A prefix: the page appends the back end's text right after it.
    const isPrefix = / $/.test(dict.en[key]) && endsInColon;
    for (const lang of LANGS) {
      const text = dict[lang][key];
      if (!endsInColon) {
        assert.doesNotMatch(text, /[：:]\s?$/, `${lang} ${key} ends in a colon but zh does not`);
      } else if (lang === "zh" || lang === "ja") {
        assert.match(text, /：$/, `${lang} ${key}`);
      } else {
        assert.match(text, isPrefix ? /: $/ : /:$/, `${lang} ${key}`);
      }
    }
  }
});

test("the quoted rows read exactly so in Chinese and English", () => {
  const rows = [
    ["common.ok", "确定", "OK"],
    ["common.cancel", "取消", "Cancel"],
    ["sys.errorPrefix", "出错了：", "Something went wrong: "],
    ["dev.online", "在线", "Online"],
    ["dev.offline", "离线", "Offline"],
    ["identity.state.connected", "已连接", "Connected"],
    ["identity.state.unbound", "未连接", "Not connected"],
    ["identity.state.error", "连接异常", "Connection problem"],
    ["identity.state.revoking", "解除中", "Disconnecting"],
    ["connected.state.online", "在线", "Online"],
    ["connected.state.offline", "离线（暂时联系不上，记录还在）", "Offline (can't reach it right now, record kept)"],
    ["connected.state.pending", "确认中", "Confirming"],
    ["connected.state.revoking", "解除中", "Disconnecting"],
    ["connected.state.cloud_missing", "云端已解除", "Removed in the cloud"],
    ["yield.class.legacy", "类别：旧版 Plenwarth", "Category: older Plenwarth"],
    ["yield.class.uncertain", "类别：身份未确认", "Category: identity not confirmed"],
    ["yield.class.no_peer", "类别：无对端", "Category: no peer"],
    ["log.matchCount", "命中 {hit} / 共 {total} 行", "{hit} of {total} lines match"],
    [
      "scale.cmdTimeout",
      "电子秤没有响应，这次操作已取消。请确认秤还连着，再试一次。",
      "The scale didn't respond, so this action was cancelled. Check that the scale is still connected, then try again.",
    ],
    ["station.bar.ready", "可用", "Ready"],
    ["station.bar.attention", "需处理", "Needs attention"],
    ["station.bar.queued", "待补传 {n} 条", "{n} waiting to upload"],
    ["station.home.state.measured", "已上传", "Uploaded"],
    ["station.home.state.queued", "待补传", "Pending upload"],
    ["station.home.state.rejected", "拒报", "Rejected"],
    ["station.home.state.cloud_rejected", "云端拒收", "Cloud rejected"],
    ["station.output.errSerialPath", "串口已启用，请先填串口设备路径。", "Serial is enabled — enter the serial device path first."],
    ["station.output.errTemplate", "模板不能为空。", "Template cannot be empty."],
    ["station.output.errCsvEmpty", "CSV 至少要选一列。", "Select at least one CSV column."],
    ["station.output.errCsvUnknown", "CSV 列名不在已知清单里。", "A CSV column is not in the known list."],
    ["station.output.errGeneric", "保存没成功，请稍后重试。", "Save failed — please try again."],
    ["station.reject.unknown", "这次没测出来，请摆正物品后重测。", "That one didn't measure — square the item up and retry."],
    ["station.records.pageInfo", "第 {page}/{total} 页 · 共 {n} 条", "Page {page}/{total} · {n} records"],
  ];
  for (const [key, zh, en] of rows) {
    assert.equal(dict.zh[key], zh, `zh ${key}`);
    assert.equal(dict.en[key], en, `en ${key}`);
  }
  assert.equal(dict.zh["status.weightFail"], "读取重量失败：");
  assert.equal(dict.zh["test.fail"], "测试打印失败：");
});

test("t: current language, then English, then Chinese, then the key itself", () => {
  const ctx = load({ storage: memoryStorage({ "trevolan-hub-lang": "ja" }) });
  assert.equal(ctx.hubLang, "ja");
  ctx.HUB_I18N.zh["probe.zhOnly"] = "只有中文";
  ctx.HUB_I18N.zh["probe.both"] = "中文";
  ctx.HUB_I18N.en["probe.both"] = "English";
  ctx.HUB_I18N.ja["probe.empty"] = "";
  ctx.HUB_I18N.en["probe.empty"] = "not this";
  assert.equal(ctx.t("common.ok"), dict.ja["common.ok"]);
  assert.equal(ctx.t("probe.both"), "English");
  assert.equal(ctx.t("probe.zhOnly"), "只有中文");
  assert.equal(ctx.t("probe.empty"), "", "a present empty text counts");
  assert.equal(ctx.t("probe.nowhere"), "probe.nowhere");
  // Names inherited by every object are not entries.
  assert.equal(ctx.t("constructor"), "constructor");
  assert.equal(ctx.t("__proto__"), "__proto__");
  assert.equal(ctx.t({ toString: () => { throw new Error("no text"); } }), "", "t never fails");
  for (const lang of LANGS) {
    ctx.setHubLang(lang);
    assert.equal(ctx.t("probe.zhOnly"), "只有中文", `in ${lang}`);
  }
});

test("hubLangFromOs takes the part before the first dash, lower-cased", () => {
  const cases = [
    ["zh-CN", "zh"],
    ["zh-TW", "zh"],
    ["ja-JP", "ja"],
    ["pt-BR", "pt"],
    ["fr-CA", "fr"],
    ["ES", "es"],
    ["en-GB", "en"],
    ["de-DE", "en"],
    ["ko-KR", "en"],
    ["zh_CN", "en"],
    ["", "en"],
    [undefined, "en"],
    [null, "en"],
    [{ toString: () => "ja-JP" }, "ja"],
    [{ toString: () => { throw new Error("no"); } }, "en"],
  ];
  cases.forEach(([tag, want], i) => assert.equal(page.hubLangFromOs(tag), want, `case ${i}`));
});

test("start-up choice: stored language, else the system's tag, else English", () => {
  const cases = [
    [{ storage: memoryStorage({ "trevolan-hub-lang": "ja" }), language: "zh-CN" }, "ja"],
    [{ storage: memoryStorage({ "trevolan-hub-lang": "de" }), language: "fr-CA" }, "fr"],
    [{ storage: memoryStorage(), language: "pt-BR" }, "pt"],
    [{ storage: memoryStorage(), language: "ko-KR" }, "en"],
    [{ storage: brokenStorage, language: "es-MX" }, "es"],
    [{ storage: brokenStorage }, "en"],
    [{}, "en"],
  ];
  for (const [env, want] of cases) assert.equal(load(env).hubLang, want, JSON.stringify(env));
});

test("setHubLang switches, stores and ignores codes outside the six", () => {
  const storage = memoryStorage();
  const ctx = load({ storage, language: "zh-CN" });
  assert.equal(ctx.hubLang, "zh");
  assert.equal(storage.data.size, 0, "the system's language is not stored");

  ctx.setHubLang("pt");
  assert.equal(ctx.hubLang, "pt");
  assert.equal(storage.getItem("trevolan-hub-lang"), "pt");
  for (const bad of ["de", "PT", "", undefined, null]) {
    ctx.setHubLang(bad);
    assert.equal(ctx.hubLang, "pt", String(bad));
    assert.equal(storage.getItem("trevolan-hub-lang"), "pt");
  }
  // A later start keeps the stored choice over the system's language.
  assert.equal(load({ storage, language: "zh-CN" }).hubLang, "pt");

  const unstored = load({ storage: brokenStorage, language: "en-US" });
  unstored.setHubLang("fr");
  assert.equal(unstored.hubLang, "fr", "a failed store still switches for this window");
});

// Just enough of a document for applyI18n: elements found by their binding
// attribute, the root element and the language selector.
function fakeDocument() {
  const make = (attrs) => ({
    attrs: { ...attrs },
    textContent: "",
    getAttribute(name) {
      return name in this.attrs ? this.attrs[name] : null;
    },
    setAttribute(name, value) {
      this.attrs[name] = String(value);
    },
  });
  const els = [
    make({ "data-i18n": "common.ok" }),
    make({ "data-i18n": "no.such.key" }),
    make({ "data-i18n-ph": "log.searchPh" }),
    make({ "data-i18n-title": "nav.log" }),
  ];
  const root = make({});
  const select = { value: "" };
  return {
    els,
    root,
    select,
    documentElement: root,
    querySelectorAll(selector) {
      const attr = selector.slice(1, -1);
      return els.filter((e) => e.getAttribute(attr) !== null);
    },
    getElementById: (id) => (id === "lang-select" ? select : null),
  };
}

test("setHubLang rewrites every bound text, the document's lang and the selector", () => {
  const doc = fakeDocument();
  const ctx = load({ storage: memoryStorage(), language: "en-US", document: doc });
  ctx.setHubLang("pt");
  const [text, missing, ph, title] = doc.els;
  assert.equal(text.textContent, dict.pt["common.ok"]);
  assert.equal(missing.textContent, "no.such.key");
  assert.equal(ph.getAttribute("placeholder"), dict.pt["log.searchPh"]);
  assert.equal(title.getAttribute("title"), dict.pt["nav.log"]);
  assert.equal(doc.root.getAttribute("lang"), "pt");
  assert.equal(doc.select.value, "pt");

  ctx.setHubLang("xx");
  assert.equal(ph.getAttribute("placeholder"), dict.pt["log.searchPh"]);
  assert.equal(doc.select.value, "pt");
});

test("placeholder names are those the page fills", () => {
  const known = new Set(
    ("n version name d total time m s paper h path r mm hit p code error mins from fromVersion attempts " +
      "origin stage hours tail free cat org page reason v w l").split(" "),
  );
  for (const [key, text] of Object.entries(dict.en)) {
    for (const name of placeholders(text)) assert.ok(known.has(name), `${key}: {${name}}`);
  }
});

// Every key the page names literally, in its markup or in t("…"), tf("…", …)
// and tp("…", …) calls, exists in the dictionary, whatever its area.
test("the page names only keys the dictionary has", () => {
  // Every script below ui/js/, read as it is on disk: a file that is missing
  // fails the read, and index.html must list each (page.test.mjs).
  const scripts = filesBelow("js", ".js");
  assert.ok(scripts.includes("js/main.js") && scripts.includes("js/station/logic.js"), scripts.join(" "));
  const used = new Set();
  for (const m of readUi("index.html").matchAll(/data-i18n(?:-ph|-title)?="([^"]+)"/g)) used.add(m[1]);
  for (const name of scripts) {
    for (const m of readUi(name).matchAll(/\bt[fp]?\(\s*["']([A-Za-z0-9_.]+)["']\s*[,)]/g)) used.add(m[1]);
  }
  assert.ok(used.has("status.loadFail") && used.has("diag.desc") && used.has("status.countSummary"));
  const missing = [...used].filter((k) => !(k in dict.en));
  assert.deepEqual(missing, []);

  // The station panels also keep keys in tables and build some from a prefix
  // and a code ("station.home.state." + state, `station.dispatch.${ch}`):
  // every station key written anywhere in the page's scripts exists, and
  // every such prefix leads to at least one key.
  const keys = Object.keys(dict.en);
  const wrong = [];
  for (const name of scripts) {
    const src = readUi(name);
    for (const m of src.matchAll(/["'`](station\.[A-Za-z0-9_.]+)(\$\{|["'`]\s*(\+)?)/g)) {
      const literal = m[1];
      const isPrefix = literal.endsWith(".") || m[2] === "${" || m[3] === "+";
      const ok = isPrefix ? keys.some((k) => k.startsWith(literal)) : literal in dict.en;
      if (!ok) wrong.push(`${name}: ${literal}`);
    }
  }
  assert.deepEqual(wrong, []);
});

// Station texts the page fills, and the values it puts in: a key that lost a
// placeholder would drop the value, one with an extra placeholder would show
// the braces. Every other station text carries none.
test("station texts carry exactly the placeholders the panels fill", () => {
  const fills = {
    "station.bar.queued": ["n"],
    "station.home.queuedAlert": ["n"],
    "station.home.deadAlert": ["n", "reason"],
    "station.live.resultDims": ["h", "l", "v", "w"],
    "station.cal.maxErr": ["mm"],
    "station.cal.dualPassed": ["mm"],
    "station.records.pageInfo": ["n", "page", "total"],
    "station.records.exportDone": ["n", "path"],
    "station.records.redispatchDone": ["r"],
    "station.output.testResult": ["r"],
    "station.output.flushPartial": ["n"],
    "station.settings.retentionSaved": ["n"],
    "station.settings.retentionDays": ["n"],
    "station.settings.unbindQueued": ["n"],
    "station.settings.exportDone": ["path"],
  };
  const stationKeys = Object.keys(dict.en).filter((k) => k.startsWith("station."));
  for (const key of Object.keys(fills)) assert.ok(stationKeys.includes(key), key);
  for (const lang of LANGS) {
    for (const key of stationKeys) {
      const want = fills[key.replace(/\.one$/, "")] || [];
      assert.deepEqual(placeholders(dict[lang][key]).sort(), want, `${lang} ${key}`);
    }
  }
});

// Keys the station panels derive from codes that the back end or the station
// logic hands them: each code of each family has its text in every language.
test("every code a station panel words has its key in all six maps", () => {
  const logicCtx = {};
  vm.createContext(logicCtx);
  vm.runInContext(readUi("js/station/logic.js"), logicCtx, { filename: "js/station/logic.js" });
  const L = logicCtx.StationLogic;
  const derived = [
    ...[...L.REJECT_CODES, "", "not_a_code", "<img src=x>", null].map((c) => L.rejectKey(c)),
    ...[null, {}, { snapshot: { calibration_state: "valid", enabled: true } }].map(
      (s) => "station.bar." + L.deriveStationStatus(s),
    ),
    ...L.dispatchChannels({ dispatch_enabled: { csv: true, serial: true, wedge: true } }).map(
      (c) => "station.dispatch." + c,
    ),
    ...L.SCENE_TYPE_CODES.map((c) => "station.settings.scene." + c),
    ...L.CALIBRATION_STATES.map((c) => "station.calState." + c),
    ...L.CAMERA_MODES.map((c) => "station.settings.cameraMode." + c),
    ...["measured", "queued", "rejected", "cloud_rejected"].map((s) => "station.home.state." + s),
  ];
  assert.ok(derived.includes("station.reject.unknown"));
  assert.ok(derived.includes("station.bar.ready") && derived.includes("station.bar.attention"));
  for (const lang of LANGS) {
    for (const key of derived) assert.ok(key in dict[lang], `${lang} ${key}`);
  }
  // Every reject text the dictionary holds is reachable from a code, so none
  // is left behind when the code list changes.
  const rejectKeys = Object.keys(dict.en).filter((k) => k.startsWith("station.reject."));
  assert.deepEqual(rejectKeys.filter((k) => !derived.includes(k)), []);
});

test("the measuring product is named Morvanta, in the same texts in every language", () => {
  const naming = (lang) =>
    Object.entries(dict[lang])
      .filter(([, text]) => /morvanta/i.test(text))
      .map(([key]) => key);
  const reference = naming("en");
  assert.ok(reference.includes("station.entry.title"), "the station entry names it");
  for (const lang of LANGS) {
    assert.deepEqual(naming(lang), reference, lang);
    for (const key of reference) {
      for (const m of dict[lang][key].matchAll(/morvanta/gi)) assert.equal(m[0], "Morvanta", `${lang} ${key}`);
      assert.doesNotMatch(dict[lang][key], /plenwarth|trevolan/i, `${lang} ${key} names two products`);
    }
  }
});

// Counted texts: the ".one" form (1 in English, 0 and 1 in French) stands
// beside its other form and fills the same placeholders.
test("every one form has its other form with the same placeholders", () => {
  const ones = Object.keys(dict.en).filter((k) => k.endsWith(".one"));
  assert.ok(ones.includes("status.countSummary.one") && ones.includes("pv.recommend.one"));
  for (const lang of LANGS) {
    for (const key of ones) {
      const other = key.slice(0, -".one".length);
      assert.ok(other in dict[lang], `${lang} ${other}`);
      assert.deepEqual(placeholders(dict[lang][key]).sort(), placeholders(dict[lang][other]).sort(), `${lang} ${key}`);
    }
  }
  assert.doesNotMatch(dict.en["status.countSummary.one"], /devices/);
  assert.doesNotMatch(dict.en["pv.recommend.one"], /days/);
});

// One plural rule per language: which counts take the ".one" form.
test("each language's plural rule", () => {
  const cases = [
    ["en", { one: [1, "1"], other: [0, 2, "1.0", "1.8", 21, -2] }],
    ["es", { one: [1, "1", -1], other: [0, 2, "1.8", 11] }],
    ["pt", { one: [0, 1, "1.8", "0.5"], other: [2, "2.0", 10] }],
    ["fr", { one: [0, 1, "1.8", "0.5"], other: [2, "2.0", 10] }],
    ["zh", { one: [], other: [0, 1, 2] }],
    ["ja", { one: [], other: [0, 1, 2] }],
  ];
  for (const [lang, { one, other }] of cases) {
    for (const n of one) assert.equal(page.hubPluralForm(n, lang), "one", `${lang} ${n}`);
    for (const n of other) assert.equal(page.hubPluralForm(n, lang), "other", `${lang} ${n}`);
  }
  for (const odd of [null, undefined, "", "—", "<1", NaN, {}]) assert.equal(page.hubPluralForm(odd, "fr"), "other");
  assert.deepEqual(Object.keys(page.HUB_PLURAL_RULES), LANGS, "a rule for each language, none more");
});

// A counted text reaches the page only through tp, which picks its form: a
// script that fills a key having a ".one" form with tf would show "1 associés".
test("every counted text is filled through the plural rule", () => {
  const counted = new Set(Object.keys(dict.en).filter((k) => k.endsWith(".one")).map((k) => k.slice(0, -4)));
  const wrong = [];
  for (const name of filesBelow("js", ".js")) {
    for (const m of readUi(name).matchAll(/\btf\(\s*'([^']+)'/g)) if (counted.has(m[1])) wrong.push(`${name}: ${m[1]}`);
  }
  assert.deepEqual(wrong, []);
  // The slips that were seen: each count-bearing noun has its one form.
  for (const key of ["connected.summary", "selfcheck.okCount", "selfcheck.noteCount", "station.bar.queued", "pv.retCustom", "log.matchCount", "station.output.flushPartial"])
    assert.ok(counted.has(key), key);
  assert.equal(dict.fr["connected.summary.one"], "{n} associé · {m} en ligne");
});
