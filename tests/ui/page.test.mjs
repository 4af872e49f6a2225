// The page's scripts as a whole: what index.html loads is what the program
// embeds, every script below ui/js/ and ui/i18n/ is loaded once, and no two
// scripts declare the same top-level name (they share one global scope, where
// a second classic function would silently replace the first), and no script
// assigns another's top-level let.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { filesBelow, pageScripts, readUi, uiDir } from "./page_files.mjs";

// The names ui/embedded_files.txt stands for, as tools/embed_ui.py reads it: a
// line ending in "/" is every file below that folder.
function embeddedNames() {
  const names = [];
  for (const line of readUi("embedded_files.txt").split("\n")) {
    const name = line.split("#")[0].trim();
    if (!name) continue;
    if (name.endsWith("/")) names.push(...filesBelow(name.slice(0, -1), ""));
    else names.push(name);
  }
  return names;
}

// brand.js is written by the build (cmake/brand_table.cmake), not kept in ui/.
const GENERATED = ["brand.js"];

test("every script index.html loads is embedded and on disk, the start-up last", () => {
  const scripts = pageScripts();
  const embedded = new Set(embeddedNames());
  assert.ok(scripts.length > 10, scripts.join(" "));
  for (const src of scripts) {
    assert.ok(embedded.has(src), `${src} is loaded but not embedded`);
    if (!GENERATED.includes(src)) assert.ok(existsSync(path.join(uiDir, src)), `${src} is loaded but missing`);
  }
  assert.equal(scripts.at(-1), "js/main.js");
});

test("every script below ui/js/ and ui/i18n/ is loaded exactly once", () => {
  const scripts = pageScripts();
  for (const file of [...filesBelow("js", ".js"), ...filesBelow("i18n", ".js")]) {
    assert.equal(scripts.filter((s) => s === file).length, 1, `${file} loaded ${scripts.filter((s) => s === file).length} times`);
  }
  assert.equal(new Set(scripts).size, scripts.length, "a script loaded twice");
});

// Top-level declarations start a line; the page keeps no other top-level
// statements but main.js's, so a name at column 0 is a global.
function topLevelNames(source) {
  const names = [];
  const re = /^(?:async\s+)?(?:function\s*\*?|const|let|var|class)\s+([A-Za-z_$][\w$]*)/gm;
  for (const m of source.matchAll(re)) names.push(m[1]);
  return names;
}

test("no top-level name is declared in two scripts, nor twice in one", () => {
  const owner = new Map();
  const twice = [];
  for (const src of pageScripts()) {
    if (GENERATED.includes(src)) continue;
    for (const name of topLevelNames(readUi(src))) {
      if (owner.has(name)) twice.push(`${name}: ${owner.get(name)} and ${src}`);
      else owner.set(name, src);
    }
  }
  assert.ok(owner.has("t") && owner.has("StationLogic") && owner.has("wireStation"), [...owner.keys()].join(" "));
  assert.deepEqual(twice, []);
});

test("the top-level name check sees every form of declaration", () => {
  const source = [
    "const A = 1;",
    "let b;",
    "var C = {};",
    "function d() {}",
    "async function e() {}",
    "function* f() {}",
    "class G {}",
    "  const inner = 2;",
    "// const comment = 3;",
  ].join("\n");
  assert.deepEqual(topLevelNames(source), ["A", "b", "C", "d", "e", "f", "G"]);
});

// The page's source with comments and the insides of its texts blanked, so a
// name in a comment or a message is not taken for code. Line breaks stay.
function codeOnly(source) {
  return source.replace(/\/\/[^\n]*|\/\*[\s\S]*?\*\/|'(?:\\.|[^'\\\n])*'|"(?:\\.|[^"\\\n])*"|`(?:\\.|[^`\\])*`/g, (m) =>
    m.startsWith("/") ? m.replace(/[^\n]/g, " ") : m[0] + m.slice(1, -1).replace(/[^\n]/g, " ") + m.at(-1),
  );
}

// Each top-level `let` is the state of the script that declares it: other
// scripts may read it, and change it only by calling a function of that
// script. Gives "name (owner) <- script:line" for every write from elsewhere:
// an assignment of any kind, ++ or --. A `let`, `const` or `var` of the same
// name inside another script's function is its own variable, not a write.
function foreignLetWrites(sources) {
  const owner = new Map();
  for (const [src, text] of sources) {
    for (const m of text.matchAll(/^let\s+([A-Za-z_$][\w$]*)/gm)) owner.set(m[1], src);
  }
  const writes = [];
  for (const [src, text] of sources) {
    const lines = codeOnly(text).split("\n");
    for (const [name, home] of owner) {
      if (home === src) continue;
      const n = name.replace(/\$/g, "\\$");
      const write = new RegExp(
        `(?<![\\w$.]|\\b(?:let|const|var)\\s+)${n}\\s*(?:\\+\\+|--|(?:\\*\\*|<<|>>>?|&&|\\|\\||\\?\\?|[-+*/%&|^])?=(?![=>]))` +
          `|(?:\\+\\+|--)\\s*${n}(?![\\w$])`,
      );
      lines.forEach((line, i) => {
        if (write.test(line)) writes.push(`${name} (${home}) <- ${src}:${i + 1}`);
      });
    }
  }
  return writes;
}

test("no script assigns a top-level let of another script", () => {
  const sources = pageScripts()
    .filter((src) => !GENERATED.includes(src))
    .map((src) => [src, readUi(src)]);
  const lets = sources.flatMap(([, text]) => [...text.matchAll(/^let\s+(\w+)/gm)].map((m) => m[1]));
  assert.ok(lets.includes("stationPanel") && lets.includes("scaleDiscoveredIds"), lets.join(" "));
  assert.deepEqual(foreignLetWrites(sources), []);
});

test("the let-write check sees every kind of write and no read", () => {
  const owner = ["let shared = 0;", "let $other = null;", "function setShared(v) {", "  shared = v;", "}"].join("\n");
  const other = [
    "shared = 1;",
    "  shared += 2;",
    "shared++;",
    "--shared;",
    "x(shared ??= 3);",
    "$other = {};",
    "if (shared == 1 || shared === 2 || shared != 3) setShared(shared);",
    "const f = (shared) => shared;",
    "function g() { const shared = 4; let $other = 5; }",
    "obj.shared = 6;",
    "sharedMore = 7;",
    "// shared = 8;",
    "showToast('shared = 9');",
    "/* shared = 10; */",
  ].join("\n");
  assert.deepEqual(
    foreignLetWrites([
      ["owner.js", owner],
      ["other.js", other],
    ]),
    [
      "shared (owner.js) <- other.js:1",
      "shared (owner.js) <- other.js:2",
      "shared (owner.js) <- other.js:3",
      "shared (owner.js) <- other.js:4",
      "shared (owner.js) <- other.js:5",
      "$other (owner.js) <- other.js:6",
    ],
  );
});
