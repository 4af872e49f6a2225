// The page frame: the bridge and its wait, error reporting, the confirm
// dialog, the start-up gate and yield screen, theme, brand and language.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { closeBrowser, openPage, repoRoot, settle, uiDir } from './harness.mjs';
import { pageScripts, readUi } from '../page_files.mjs';

after(closeBrowser);

describe('command bridge', () => {
  test('a bridge injected 3 s late still answers every command issued meanwhile', async () => {
    const h = await openPage({ clock: true, bridgeDelayMs: 3000 });
    try {
      const { page } = h;
      const early = page.evaluate(() => invoke('cmd_get_pairing_code'));
      await page.clock.runFor(2900);
      assert.equal(await page.evaluate(() => window.plenwarth), undefined);
      await page.clock.runFor(300);
      assert.equal(await early, '482913');
      // The start-up commands waited too and the page rendered.
      await settle(page);
      assert.equal(await h.text('#pairing-code'), '482 913');
      assert.equal(await h.text('#hub-version'), 'v0.1.18');
      assert.deepEqual(await h.wrongCalls(), []);
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });

  test('a bridge that never comes fails each wait after 5 s, then every new command at once', async () => {
    const h = await openPage({ clock: true, bridgeDelayMs: null });
    try {
      const { page } = h;
      const missing = await h.t('sys.bridgeMissing');
      await page.clock.runFor(1000);
      const outcome = page.evaluate(() => invoke('cmd_get_pairing_code').then(() => 'ok', (e) => e.message));
      await page.clock.runFor(4000);
      // The start-up's own waits (begun at load) have failed by now: the
      // status view shows the failure instead of its placeholders.
      await settle(page);
      assert.equal(await h.text('#pairing-code'), await h.t('status.loadFail'));
      assert.equal(await page.getAttribute('#pairing-code', 'title'), missing);
      assert.equal(await h.text('#printer-list'), (await h.t('status.loadFailPrefix')) + missing);
      await page.clock.runFor(1100);
      assert.equal(await outcome, missing);
      const began = await page.evaluate(() => Date.now());
      const immediate = await page.evaluate(() => invoke('cmd_get_hub_info').then(() => 'ok', (e) => [e.message, Date.now()]));
      assert.deepEqual(immediate, [missing, began]);
    } finally {
      await h.close();
    }
  });

  test('events wait for the bridge like commands and reach their listener', async () => {
    const h = await openPage({ clock: true, bridgeDelayMs: 2000 });
    try {
      const { page } = h;
      await page.evaluate(() => {
        window.got = [];
        listenEvent('scale-preview', (p) => window.got.push(p));
        listenEvent('update-progress', () => { throw new Error('handler fault'); });
      });
      await page.clock.runFor(2100);
      await settle(page);
      await h.emit('scale-preview', { device_id: 's1', weight_g: 12.5 });
      await h.emit('scale-preview', null);
      await h.emit('update-progress', { pct: 3 });
      assert.deepEqual(await page.evaluate(() => window.got), [{ device_id: 's1', weight_g: 12.5 }, {}]);
      assert.deepEqual(await h.toasts(), []);
    } finally {
      await h.close();
    }
  });
});

describe('feedback', () => {
  test('one uncaught error repeated within 3 s shows one toast; after 3 s a second', async () => {
    const h = await openPage({ clock: true });
    try {
      const { page } = h;
      await settle(page);
      // A listener that throws: a real uncaught error of the page.
      const raise = () => page.evaluate(() => {
        const b = document.createElement('button');
        b.addEventListener('click', () => { throw new Error('boom'); });
        b.click();
      });
      await raise();
      await page.clock.runFor(10);
      await page.clock.runFor(1000);
      await raise();
      await page.clock.runFor(10);
      const prefix = await h.t('sys.errorPrefix');
      let toasts = (await h.toasts()).filter((x) => x.text.startsWith(prefix));
      assert.equal(toasts.length, 1);
      assert.match(toasts[0].text, /boom/);
      assert.match(toasts[0].cls, /toast-error/);
      await page.clock.runFor(3000);
      await raise();
      await page.clock.runFor(10);
      // Two distinct texts are never merged, and rejections report as well.
      await page.evaluate(() => { Promise.reject(new Error('lost promise')); });
      await page.clock.runFor(10);
      toasts = (await h.toasts()).filter((x) => x.text.startsWith(prefix));
      assert.equal(toasts.filter((x) => /boom/.test(x.text)).length, 2);
      assert.equal(toasts.filter((x) => /lost promise/.test(x.text)).length, 1);
    } finally {
      await h.close();
    }
  });

  test('toasts leave after 3.5 s, errors after 6 s, or at a click', async () => {
    const h = await openPage({ clock: true });
    try {
      const { page } = h;
      await settle(page);
      await page.evaluate(() => { showToast('fine', 'success'); showToast('bad', 'error'); showToast('click me', 'info'); });
      await page.click('.toast-info');
      assert.deepEqual((await h.toasts()).map((x) => x.text), ['fine', 'bad']);
      await page.clock.runFor(3600);
      assert.deepEqual((await h.toasts()).map((x) => x.text), ['bad']);
      await page.clock.runFor(2500);
      assert.deepEqual(await h.toasts(), []);
    } finally {
      await h.close();
    }
  });

  test('the confirm dialog answers true on OK and false on Cancel or the backdrop', async () => {
    const h = await openPage();
    try {
      const { page } = h;
      const ask = () => page.evaluate(() => { window.answer = undefined; showConfirmDialog('Sure?').then((v) => { window.answer = v; }); });
      await ask();
      assert.equal(await h.text('#confirm-message'), 'Sure?');
      await page.mouse.click(5, 5); // the dimmed backdrop, outside the box
      await page.waitForFunction(() => window.answer !== undefined);
      assert.equal(await page.evaluate(() => window.answer), false);
      assert.equal(await h.hidden('confirm-modal'), true);

      await ask();
      await page.click('#confirm-message'); // inside the box: no answer
      assert.equal(await page.evaluate(() => window.answer), undefined);
      await page.click('#btn-confirm-ok');
      await page.waitForFunction(() => window.answer !== undefined);
      assert.equal(await page.evaluate(() => window.answer), true);

      await ask();
      await page.click('#btn-confirm-cancel');
      await page.waitForFunction(() => window.answer !== undefined);
      assert.equal(await page.evaluate(() => window.answer), false);
      // An answered dialog leaves no listener behind: a later OK answers only the new question.
      await ask();
      await page.click('#btn-confirm-ok');
      await page.waitForFunction(() => window.answer !== undefined);
      assert.equal(await page.evaluate(() => window.answer), true);
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });
});

describe('start-up gate', () => {
  const yielded = (cls, extra = {}) => ({
    cmd_get_startup_mode: { ok: { mode: 'yielded', class: cls, peer_version: '0.2.0', probe_attempts: 1, probe_summary: cls + '/ok/12ms', port_takeover: false, ...extra } },
  });

  const cases = [
    { cls: 'family', title: 'yield.familyTitle', body: 'yield.familyBody', restart: false },
    { cls: 'legacy', title: 'yield.legacyTitle', body: 'yield.legacyBody', restart: true },
    { cls: 'foreign', title: 'yield.foreignTitle', body: 'yield.foreignBody', restart: true },
  ];
  for (const c of cases) {
    test(`yielded to a ${c.cls} peer: its wording, ${c.restart ? 'with' : 'without'} restart`, async () => {
      const h = await openPage({ answers: yielded(c.cls) });
      try {
        const { page } = h;
        await page.waitForSelector('#view-yield:not(.hidden)');
        assert.equal(await h.hidden('view-status'), true);
        assert.equal(await h.text('#yield-title'), await h.t(c.title));
        assert.equal(await h.text('#yield-body'), await h.t(c.body));
        assert.equal(await h.text('#yield-peer'), 'Plenwarth v0.2.0');
        assert.equal(await h.text('#yield-diag'),
          (await h.t('yield.diagLabel')) + ' — ' + (await h.t('yield.class.' + c.cls)) + ' · ' + c.cls + '/ok/12ms');
        assert.equal(await h.hidden('btn-yield-restart'), !c.restart);
        assert.equal(await h.hidden('btn-yield-exit'), false);
        assert.equal(await h.hidden('btn-yield-log'), false);
        await page.click('#btn-yield-log');
        await page.click('#btn-yield-exit');
        if (c.restart) await page.click('#btn-yield-restart');
        await settle(page);
        const cmds = (await h.calls()).map((x) => x.cmd);
        assert.ok(cmds.includes('cmd_open_log_dir') && cmds.includes('cmd_exit_app'));
        assert.equal(cmds.includes('cmd_restart_app'), c.restart);
        // A yielded page never refreshes the status view, reports itself ready
        // nor polls bundle requests (the self-check card reads the hub
        // information whatever the mode, so the status refresh is told by
        // its service status call).
        for (const never of ['cmd_get_pairing_code', 'cmd_get_ws_status', 'cmd_mark_app_ready', 'cmd_get_diag_bundle_pending']) {
          assert.equal(cmds.includes(never), false, never);
        }
        assert.deepEqual(h.errors, []);
      } finally {
        await h.close();
      }
    });
  }

  test('a class without a dictionary entry shows only the probe summary; no peer version, no peer line', async () => {
    const h = await openPage({ answers: yielded('martian', { peer_version: null, probe_summary: 'martian/garbled/40ms' }) });
    try {
      await h.page.waitForSelector('#view-yield:not(.hidden)');
      assert.equal(await h.text('#yield-title'), await h.t('yield.foreignTitle'));
      assert.equal(await h.text('#yield-diag'), (await h.t('yield.diagLabel')) + ' — martian/garbled/40ms');
      assert.equal(await h.text('#yield-peer'), '');
    } finally {
      await h.close();
    }
  });

  test('a failing start-up mode command starts the page normally and marks it ready after the refresh', async () => {
    const h = await openPage({ answers: { cmd_get_startup_mode: { err: '命令失败' } } });
    try {
      const { page } = h;
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'cmd_mark_app_ready'));
      assert.equal(await h.hidden('view-yield'), true);
      assert.equal(await h.hidden('view-status'), false);
      assert.equal(await h.text('#pairing-code'), '482 913');
      const cmds = (await h.calls()).map((x) => x.cmd);
      assert.ok(cmds.indexOf('cmd_mark_app_ready') > cmds.indexOf('cmd_get_setup_done'));
    } finally {
      await h.close();
    }
  });
});

// The page's own policy: scripts, styles and images only from the page's
// origin (images also as data: addresses), no plug-in objects, no <base>.
describe('content security policy', () => {
  // Shared with the web view's test of the same policy.
  const probe = fs.readFileSync(path.join(repoRoot, 'tests', 'fixtures', 'csp_probe.js'), 'utf8');
  test('inline script, a foreign image, an object and a base address are refused; own and data: images load', async () => {
    const h = await openPage({});
    try {
      const { page } = h;
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'cmd_mark_app_ready'));
      const outcome = await page.evaluate(`(async () => {\n${probe}\n})()`);
      assert.deepEqual(outcome, {
        inlineRan: false,
        ownImage: true,
        dataImage: true,
        foreignImage: false,
        linksStayHome: true,
        violations: ['base-uri', 'img-src', 'object-src', 'script-src-elem'],
      });
      // Refused before any request was made.
      assert.deepEqual(h.outside, []);
      assert.deepEqual(h.errors, []);
      assert.deepEqual(await h.wrongCalls(), []);
    } finally {
      await h.close();
    }
  });
});

describe('theme', () => {
  const theme = (page) => page.evaluate(() => document.documentElement.getAttribute('data-theme'));

  test('without a stored choice the page follows every change of the system scheme', async () => {
    const h = await openPage({ colorScheme: 'dark' });
    try {
      const { page } = h;
      assert.equal(await theme(page), 'dark');
      assert.equal(await h.text('#btn-theme'), '☀');
      await page.emulateMedia({ colorScheme: 'light' });
      await page.waitForFunction(() => !document.documentElement.hasAttribute('data-theme'));
      assert.equal(await h.text('#btn-theme'), '☾');
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
    } finally {
      await h.close();
    }
  });

  test('a stored "light" wins over a dark system and ignores its changes; the button stores the other theme', async () => {
    const h = await openPage({ colorScheme: 'dark', storage: { 'hub-theme': 'light' } });
    try {
      const { page } = h;
      assert.equal(await theme(page), null);
      await page.emulateMedia({ colorScheme: 'light' });
      await page.emulateMedia({ colorScheme: 'dark' });
      await settle(page);
      assert.equal(await theme(page), null);
      await page.click('#btn-theme');
      assert.equal(await theme(page), 'dark');
      assert.equal(await page.evaluate(() => localStorage.getItem('hub-theme')), 'dark');
      // The log area keeps its dark colours in both themes; cards change.
      const colours = () => page.evaluate(() => {
        const s = getComputedStyle(document.documentElement);
        return { log: s.getPropertyValue('--log-bg').trim(), card: getComputedStyle(document.getElementById('pair-card')).backgroundColor };
      });
      const dark = await colours();
      await page.click('#btn-theme');
      const light = await colours();
      assert.equal(dark.log, light.log);
      assert.notEqual(dark.card, light.card);
    } finally {
      await h.close();
    }
  });
});

describe('brand', () => {
  // The dictionary as ui/i18n/ defines it, read afresh beside the page (its
  // policy allows no evaluation of text in the page), its files in the order
  // index.html loads them.
  const pristine = async () => {
    const ctx = vm.createContext({});
    const scripts = pageScripts().filter((name) => name.startsWith('i18n/'));
    assert.ok(scripts.length > 1);
    for (const name of scripts) vm.runInContext(readUi(name), ctx, { filename: name });
    return vm.runInContext('JSON.stringify(HUB_I18N);', ctx);
  };

  test('the default brand leaves the dictionary as it is', async () => {
    const h = await openPage();
    try {
      const { page } = h;
      assert.equal(await page.evaluate(() => JSON.stringify(HUB_I18N)), await pristine());
      assert.equal(await page.title(), 'Trevolan Plenwarth');
      assert.equal(await h.text('#brand-title'), 'Plenwarth');
    } finally {
      await h.close();
    }
  });

  test('another brand rewrites the product names in every language, its colours reach the buttons, switches keep theirs', async () => {
    const os = await import('node:os');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brand-'));
    const file = path.join(dir, 'brand.js');
    fs.writeFileSync(file, 'window.__HUB_BRAND__ = {"id":"velmora","name":"Velmora Desk","short":"Velmora","accent":"#7c3aed","accentDark":"#5b21b6","downloadUrl":"https://velmora.example/"};\n');
    const h = await openPage({ files: { 'brand.js': file } });
    try {
      const { page } = h;
      assert.equal(await page.title(), 'Velmora Desk');
      assert.equal(await h.text('#brand-title'), 'Velmora');
      assert.equal(await page.getAttribute('#brand-logo', 'alt'), 'Velmora Desk');
      const all = await page.evaluate(() => JSON.stringify(HUB_I18N));
      const before = await pristine();
      const count = (text, word) => text.split(word).length - 1;
      assert.ok(count(before, 'Plenwarth') > 0, 'the dictionary names the product');
      assert.equal(count(all, 'Plenwarth'), 0);
      assert.equal(count(all, 'Velmora Desk'), count(before, 'Trevolan Plenwarth'));
      assert.equal(count(all, 'Velmora'), count(before, 'Plenwarth'));
      for (const scheme of ['light', 'dark']) {
        await page.evaluate((s) => { localStorage.setItem('hub-theme', s); applyTheme(); }, scheme);
        const c = await page.evaluate(() => ({
          primary: getComputedStyle(document.getElementById('btn-open-station')).backgroundColor,
          switchOn: getComputedStyle(document.documentElement).getPropertyValue('--switch-on').trim(),
        }));
        assert.equal(c.primary, 'rgb(124, 58, 237)', scheme);
        assert.equal(c.switchOn.toLowerCase(), '#00a79a');
      }
    } finally {
      await h.close();
      fs.rmSync(dir, { recursive: true });
    }
  });

  test('a missing brand record keeps the default teal and a missing logo shows no broken image', async () => {
    const h = await openPage({ files: { 'brand.js': '', 'brand.png': '' } });
    try {
      const { page } = h;
      await page.waitForFunction(() => document.getElementById('brand-logo').classList.contains('hidden'));
      const teal = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--teal').trim());
      assert.equal(teal, '#0f766e');
      assert.equal(await page.title(), 'Trevolan Plenwarth');
    } finally {
      await h.close();
    }
  });
});

describe('language', () => {
  test('choosing a language rewrites static texts, the dynamic ones, and refreshes the status', async () => {
    const h = await openPage({ answers: { cmd_get_startup_mode: { ok: { mode: 'normal', class: 'uncertain', peer_version: null, probe_attempts: 2, probe_summary: '', port_takeover: true } }, cmd_get_ws_status: { ok: { state: 'starting' } }, cmd_get_hub_info: { ok: { version: '0.1.18', paired: false, ws_state: 'starting' } } } });
    try {
      const { page } = h;
      await page.waitForSelector('#takeover-banner:not(.hidden)');
      const options = await page.$$eval('#lang-select option', (o) => o.map((x) => [x.value, x.textContent]));
      assert.deepEqual(options, [['zh', '中文'], ['en', 'English'], ['es', 'Español'], ['pt', 'Português'], ['fr', 'Français'], ['ja', '日本語']]);
      const before = (await h.callsOf('cmd_get_pairing_code')).length;
      await page.selectOption('#lang-select', 'ja');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'ja');
      assert.equal(await page.evaluate(() => localStorage.getItem('trevolan-hub-lang')), 'ja');
      assert.equal(await h.text('[data-i18n="status.pairingTitle"]'), await h.t('status.pairingTitle'));
      assert.equal(await h.text('#takeover-banner'), await h.t('ws.portTakeover'));
      await page.waitForFunction(() => document.getElementById('paired-state').textContent === t('status.unpaired'));
      await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === 'cmd_get_pairing_code').length > n, before);
      assert.equal(await h.text('#identity-meta'), ['Linux', 'v0.1.18', await h.t('identity.state.connected')].join(' · '));
    } finally {
      await h.close();
    }
  });

  test('each change of language raises one plenwarth:lang event, after the texts are in the new language', async () => {
    const h = await openPage();
    try {
      const { page } = h;
      await page.waitForSelector('#pairing-code');
      await page.evaluate(() => {
        window.__langEvents = [];
        document.addEventListener('plenwarth:lang', (ev) => {
          window.__langEvents.push([ev.detail.lang, hubLang, document.documentElement.lang, document.getElementById('st-set-lang').value]);
        });
      });
      await page.selectOption('#lang-select', 'fr');
      await page.evaluate(() => {
        const s = document.getElementById('st-set-lang');
        s.value = 'pt';
        s.dispatchEvent(new Event('change'));
      });
      assert.deepEqual(await page.evaluate(() => window.__langEvents), [['fr', 'fr', 'fr', 'fr'], ['pt', 'pt', 'pt', 'pt']]);
    } finally {
      await h.close();
    }
  });

  test('a yielded page re-words its yield screen in the new language', async () => {
    const h = await openPage({ answers: { cmd_get_startup_mode: { ok: { mode: 'yielded', class: 'legacy', peer_version: '0.0.9', probe_summary: 'legacy/ok/3ms' } } } });
    try {
      const { page } = h;
      await page.waitForSelector('#view-yield:not(.hidden)');
      // The header's selector is hidden with the status view; its change
      // handler is what any selector runs.
      await page.evaluate(() => {
        const s = document.getElementById('lang-select');
        s.value = 'zh';
        s.dispatchEvent(new Event('change'));
      });
      assert.equal(await h.text('#yield-title'), await h.t('yield.legacyTitle'));
      assert.equal(await page.evaluate(() => hubLang), 'zh');
      assert.equal(await h.text('#yield-diag'), (await h.t('yield.diagLabel')) + ' — ' + (await h.t('yield.class.legacy')) + ' · legacy/ok/3ms');
      assert.deepEqual(await h.callsOf('cmd_get_pairing_code'), []);
    } finally {
      await h.close();
    }
  });
});

describe('folding blocks', () => {
  test('at most one block is open; a click on an open block closes it', async () => {
    const h = await openPage();
    try {
      const { page } = h;
      const state = () => page.$$eval('.dev-toggle', (list) => list.map((b) => [b.dataset.target, b.getAttribute('aria-expanded'), document.getElementById(b.dataset.target).classList.contains('hidden')]));
      for (const [, expanded, hiddenBody] of await state()) {
        assert.equal(expanded, 'false');
        assert.equal(hiddenBody, true);
      }
      await page.click('[data-target="body-connected"]');
      await page.click('[data-target="body-printers"]');
      const open = (await state()).filter(([, e]) => e === 'true').map(([t]) => t);
      assert.deepEqual(open, ['body-printers']);
      assert.equal(await page.evaluate(() => document.getElementById('block-printers').classList.contains('open')), true);
      assert.equal(await page.evaluate(() => document.getElementById('connected-card').classList.contains('open')), false);
      await page.click('[data-target="body-printers"]');
      assert.deepEqual((await state()).filter(([, e]) => e === 'true'), []);
    } finally {
      await h.close();
    }
  });
});
