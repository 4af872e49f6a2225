// The page's scripts are in the formatter's layout (prettier, pinned in
// package.json; ui/.prettierrc.json holds its settings). Installed by
// `npm ci --ignore-scripts` here, as make test-ui-node does. To reformat:
//   tests/ui/node_modules/.bin/prettier --write 'ui/**/*.js'
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { filesBelow, uiDir } from "./page_files.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const prettier = path.join(here, "node_modules", "prettier", "bin", "prettier.cjs");

test("every script under ui/ is formatted", () => {
  assert.ok(existsSync(prettier), `no formatter at ${prettier}: run npm ci --ignore-scripts in tests/ui`);
  const files = [...filesBelow("js", ".js"), ...filesBelow("i18n", ".js")];
  assert.ok(files.length > 20, files.join(" "));
  const run = spawnSync(process.execPath, [prettier, "--list-different", ...files], {
    cwd: uiDir,
    encoding: "utf8",
    timeout: 60000,
  });
  assert.equal(run.error, undefined, String(run.error));
  assert.equal(run.stderr, "");
  assert.deepEqual(run.stdout.split("\n").filter(Boolean), [], "not formatted (see the comment above)");
  assert.equal(run.status, 0);
});
