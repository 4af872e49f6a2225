// The page's files as the window loads them: the scripts index.html lists, in
// its order, and every script below ui/js/. A file that is listed but missing
// is an error, never an empty text.
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "ui");

export function readUi(name) {
  return readFileSync(path.join(uiDir, name), "utf8");
}

// The src of every <script> of index.html, in order.
export function pageScripts() {
  return [...readUi("index.html").matchAll(/<script\b[^>]*\bsrc="([^"]+)"/g)].map((m) => m[1]);
}

// Every file below `folder` (relative to ui/) whose name ends in `ext`, sorted.
export function filesBelow(folder, ext) {
  const found = [];
  for (const entry of readdirSync(path.join(uiDir, folder), { withFileTypes: true })) {
    const name = folder + "/" + entry.name;
    if (entry.isDirectory()) found.push(...filesBelow(name, ext));
    else if (entry.name.endsWith(ext)) found.push(name);
  }
  return found.sort();
}
