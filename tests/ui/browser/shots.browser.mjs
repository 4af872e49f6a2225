// Screenshots of each card and of the yield screen, wide and narrow, light
// and once dark, into build/ui-shots/ for a person to look at. The checks
// here are only that the layout holds: nothing wider than the window.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { closeBrowser, defaultAnswers, openPage, repoRoot } from './harness.mjs';

after(closeBrowser);

const outDir = path.join(process.env.PLENWARTH_BUILD_DIR || path.join(repoRoot, 'build'), 'ui-shots');

const busy = {
  ...defaultAnswers(),
  cmd_get_startup_mode: { ok: { mode: 'normal', class: 'uncertain', peer_version: null, probe_attempts: 3, probe_summary: 'uncertain/response_timeout/1500ms', port_takeover: true } },
  cmd_get_ws_status: { ok: { state: 'port_in_use_other', port_owner: { kind: 'own_legacy', pid: 4242, name: 'plenwarth' } } },
  cmd_get_identity_view: { ok: { state: 'connected', label: '打包台 3（hub-a1b2c3d4）', platform: 'Linux', version: '0.1.18', shortIdIsLocal: true, displayName: '打包台 3', renameKey: 'k', dimensioningLine: { station_code: 'DIM-01', enabled: true } } },
  cmd_get_bindings_view: { ok: { legacyOnly: false, bindings: [
    { brand: 'trevolan', brandShortName: 'Plenwarth', brandAccent: '#0f766e', brandLetter: 'P', brandIcon: null, orgName: 'North Warehouse Ltd', warehouseName: 'Dock A', openUrl: 'https://north.example/app', state: 'online', lastSeenMs: null, unbindKey: 'a' },
    { brand: 'velmora', brandShortName: 'Velmora', brandAccent: '#C94335', brandLetter: 'V', brandIcon: null, orgName: 'Südhafen Logistik GmbH & Co. KG — Zentrallager', warehouseName: 'Halle 12', openUrl: null, state: 'offline', lastSeenMs: Date.now() - 2 * 3600000, unbindKey: 'b' },
    { brand: 'trevolan', brandShortName: 'Plenwarth', brandAccent: '#0f766e', brandLetter: 'P', brandIcon: null, orgName: '东区仓', warehouseName: '', openUrl: 'https://east.example', state: 'cloud_missing', cloudMissingNote: true, unbindKey: 'c' },
  ] } },
};

const views = [
  { name: 'status', answers: busy, open: 'body-connected' },
  { name: 'rename', answers: busy, act: async (page) => page.click('#btn-rename-hub') },
  { name: 'confirm', answers: busy, act: async (page) => { await page.click('[data-target="body-connected"]'); await page.click('.btn-unbind'); } },
  { name: 'yield-legacy', answers: { cmd_get_startup_mode: { ok: { mode: 'yielded', class: 'legacy', peer_version: '0.0.9', probe_attempts: 1, probe_summary: 'legacy/ok/14ms' } } } },
  { name: 'yield-family', answers: { cmd_get_startup_mode: { ok: { mode: 'yielded', class: 'family', peer_version: '0.2.0', probe_attempts: 1, probe_summary: 'family/ok/9ms' } } } },
];

test('screenshots at 1100 and 600 px, and dark once', async () => {
  fs.mkdirSync(outDir, { recursive: true });
  const runs = [];
  for (const v of views) for (const width of [1100, 600]) runs.push({ ...v, width, scheme: 'light' });
  runs.push({ ...views[0], width: 1100, scheme: 'dark' });
  runs.push({ ...views[3], width: 600, scheme: 'dark' });
  for (const r of runs) {
    const h = await openPage({ width: r.width, height: 1000, colorScheme: r.scheme, answers: r.answers });
    try {
      const { page } = h;
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'cmd_get_bindings_view'));
      await page.waitForFunction(() => document.getElementById('connected-list').childElementCount > 0
        || !document.getElementById('view-yield').classList.contains('hidden'));
      if (r.open) await page.click(`[data-target="${r.open}"]`);
      if (r.act) await r.act(page);
      await page.waitForTimeout(150);
      const file = path.join(outDir, `${r.name}-${r.width}-${r.scheme}.png`);
      await page.screenshot({ path: file, fullPage: true });
      // No shown text is a dictionary key that the dictionary lacks.
      const rawKeys = await page.evaluate(() => Array.from(document.querySelectorAll('body *'))
        .filter((n) => n.offsetParent !== null || n.getClientRects().length > 0)
        .flatMap((n) => [n.childElementCount === 0 ? n.textContent : '', n.title || '', n.placeholder || ''])
        .filter((text) => /^[a-z]+(\.[A-Za-z0-9_]+)+$/.test(text.trim())));
      assert.deepEqual(rawKeys, [], `${r.name}: untranslated keys shown`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${r.name} at ${r.width}px is ${overflow}px too wide`);
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  }
});
