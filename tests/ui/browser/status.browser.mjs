// The status refresh, the service banners and the pairing card.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { closeBrowser, openPage, settle } from './harness.mjs';

after(closeBrowser);

// Waits until the start-up refresh has run to its end.
const ready = (h) => h.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'cmd_mark_app_ready'));

const banners = (h) => h.page.evaluate(() => {
  const shown = (id) => !document.getElementById(id).classList.contains('hidden');
  return {
    ws: shown('ws-banner') ? document.getElementById('ws-banner').textContent : null,
    force: shown('force-takeover-row'),
    ok: shown('takeover-ok-banner'),
    notice: shown('takeover-banner'),
    diag: shown('diag-send-row'),
    dotBad: document.getElementById('status-dot').classList.contains('bad'),
  };
});

describe('service banners', () => {
  const cases = [
    { name: 'running', ws: { state: 'running' }, expect: { ws: null, force: false, ok: false, diag: false, dotBad: false } },
    { name: 'starting', ws: { state: 'starting' }, expect: { ws: null, force: false, ok: false, diag: false, dotBad: false } },
    { name: 'own instance holds the port', ws: { state: 'port_in_use_own' }, expect: { ws: 'ws.alreadyRunning', force: false, ok: false, diag: false, dotBad: true } },
    { name: 'failed', ws: { state: 'failed' }, expect: { ws: 'ws.failed', force: false, ok: false, diag: false, dotBad: true } },
    { name: 'older build holds the port', ws: { state: 'port_in_use_other', port_owner: { kind: 'own_legacy', pid: 4242, name: 'plenwarth', path: '/opt/old/plenwarth' } }, expect: { ws: 'ws.portLegacy', force: true, ok: false, diag: true, dotBad: true } },
    { name: 'a named program holds the port', ws: { state: 'port_in_use_other', port_owner: { kind: 'foreign_named', pid: 7, name: 'Foo', path: '/usr/bin/foo' } }, expect: { ws: ['ws.portBusyNamed', { name: 'Foo' }], force: false, ok: false, diag: true, dotBad: true } },
    { name: 'a named program without a name', ws: { state: 'port_in_use_other', port_owner: { kind: 'foreign_named', pid: 7, name: '' } }, expect: { ws: 'ws.portBusy', force: false, ok: false, diag: true, dotBad: true } },
    { name: 'an unknown program holds the port', ws: { state: 'port_in_use_other', port_owner: { kind: 'unknown' } }, expect: { ws: 'ws.portBusy', force: false, ok: false, diag: true, dotBad: true } },
    { name: 'running after a takeover', ws: { state: 'running', port_takeover: { at: '2026-12-01T08:00:00+00:00' } }, expect: { ws: null, force: false, ok: true, diag: false, dotBad: false } },
    { name: 'failed after a takeover', ws: { state: 'failed', port_takeover: { at: '2026-12-01T08:00:00+00:00' } }, expect: { ws: 'ws.failed', force: false, ok: false, diag: false, dotBad: true } },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const h = await openPage({ answers: { cmd_get_ws_status: { ok: c.ws } } });
      try {
        await ready(h);
        const want = { ...c.expect, notice: false };
        if (want.ws) want.ws = Array.isArray(want.ws) ? await h.t(want.ws[0], want.ws[1]) : await h.t(want.ws);
        assert.deepEqual(await banners(h), want);
        if (want.force) assert.equal(await h.text('#btn-force-takeover'), await h.t('ws.forceTakeover'));
      } finally {
        await h.close();
      }
    });
  }

  test('a failing service status keeps the banners the hub information rendered', async () => {
    const h = await openPage({ answers: {
      cmd_get_hub_info: { ok: { version: '0.1.18', paired: true, ws_state: 'failed', port_owner: null } },
      cmd_get_ws_status: { err: '状态读取失败' },
    } });
    try {
      await ready(h);
      assert.equal((await banners(h)).ws, await h.t('ws.failed'));
      assert.deepEqual(await h.toasts(), []);
    } finally {
      await h.close();
    }
  });

  test('a forced takeover reports success, refreshes, and the banners follow the new state', async () => {
    const h = await openPage({ answers: {
      cmd_get_ws_status: [
        { ok: { state: 'port_in_use_other', port_owner: { kind: 'own_legacy', pid: 9 } } },
        { ok: { state: 'running', port_takeover: { at: 'now' } } },
      ],
      cmd_force_takeover_port: { ok: null },
    } });
    try {
      const { page } = h;
      await ready(h);
      await page.click('#btn-force-takeover');
      await page.waitForSelector('#takeover-ok-banner:not(.hidden)');
      const b = await banners(h);
      assert.equal(b.ws, null);
      assert.equal(b.force, false);
      assert.equal(b.dotBad, false);
      assert.deepEqual((await h.toasts()).map((x) => [x.text, x.cls]), [[await h.t('ws.takeoverDone'), 'toast toast-success']]);
      assert.equal(await page.isDisabled('#btn-force-takeover'), false);
    } finally {
      await h.close();
    }
  });

  test('a refused forced takeover shows the back end text and leaves the row for another try', async () => {
    const h = await openPage({ answers: {
      cmd_get_ws_status: { ok: { state: 'port_in_use_other', port_owner: { kind: 'own_legacy', pid: 9 } } },
      cmd_force_takeover_port: { err: '端口占用者已变化，未接管' },
    } });
    try {
      const { page } = h;
      await ready(h);
      await page.click('#btn-force-takeover');
      await page.waitForFunction(() => document.querySelector('.toast-error'));
      assert.deepEqual((await h.toasts()).map((x) => x.text), ['端口占用者已变化，未接管']);
      assert.equal((await banners(h)).force, true);
      assert.equal(await page.isDisabled('#btn-force-takeover'), false);
    } finally {
      await h.close();
    }
  });
});

describe('takeover notice', () => {
  test('shows while the service is unsettled after a takeover start, and leaves with the next settled report', async () => {
    const h = await openPage({ answers: {
      cmd_get_startup_mode: { ok: { mode: 'normal', class: 'uncertain', peer_version: null, probe_attempts: 3, probe_summary: 'uncertain/response_timeout/1500ms', port_takeover: true } },
      cmd_get_hub_info: { ok: { version: '0.1.18', paired: true, ws_state: 'starting' } },
      cmd_get_ws_status: [{ ok: { state: 'starting' } }, { ok: { state: 'running' } }],
    } });
    try {
      const { page } = h;
      await ready(h);
      let b = await banners(h);
      assert.equal(b.notice, true);
      assert.equal(b.diag, true);
      assert.equal(await h.text('#takeover-banner'), await h.t('ws.portTakeover'));
      assert.equal(await h.text('#btn-send-diag'), await h.t('diag.send'));
      await page.evaluate(() => refreshStatus());
      await page.waitForFunction(() => document.getElementById('takeover-banner').classList.contains('hidden'));
      b = await banners(h);
      assert.equal(b.diag, false);
      assert.equal(b.ok, false);
    } finally {
      await h.close();
    }
  });

  test('the diagnostic send button shows the refusal after the failure text and comes back', async () => {
    const h = await openPage({ answers: { cmd_get_ws_status: { ok: { state: 'port_in_use_other', port_owner: { kind: 'unknown' } } } } });
    try {
      const { page } = h;
      await ready(h);
      await page.click('#btn-send-diag');
      await page.waitForFunction(() => document.querySelector('.toast-error'));
      const calls = await h.callsOf('cmd_send_diag_bundle');
      assert.equal(calls.length, 1);
      const toast = (await h.toasts())[0].text;
      const failText = await h.t('diag.fail');
      assert.ok(toast.startsWith(failText), toast);
      if (calls[0].refused) assert.equal(toast, failText + 'Command cmd_send_diag_bundle not found');
      assert.equal(await page.isDisabled('#btn-send-diag'), false);
    } finally {
      await h.close();
    }
  });
});

describe('status refresh', () => {
  test('a failing pairing-code call shows the load failure on the code and in the printer list', async () => {
    const h = await openPage({ answers: { cmd_get_pairing_code: { err: '读取配置失败: 权限不足' } } });
    try {
      const { page } = h;
      await page.waitForFunction(() => document.getElementById('pairing-code').textContent === t('status.loadFail'));
      assert.equal(await page.getAttribute('#pairing-code', 'title'), '读取配置失败: 权限不足');
      assert.equal(await h.text('#printer-list'), (await h.t('status.loadFailPrefix')) + '读取配置失败: 权限不足');
      // The refresh stopped there (the self-check card reads the hub
      // information by itself); the page still reports itself ready.
      await ready(h);
      assert.deepEqual(await h.callsOf('cmd_get_ws_status'), []);
    } finally {
      await h.close();
    }
  });

  test('version, pairing state and the order of the refresh', async () => {
    const h = await openPage({ answers: { cmd_get_hub_info: { ok: { version: '0.1.17', paired: false, ws_state: 'running' } } } });
    try {
      await ready(h);
      assert.equal(await h.text('#hub-version'), 'v0.1.17');
      assert.equal(await h.text('#paired-state'), await h.t('status.unpaired'));
      const cmds = (await h.calls()).map((c) => c.cmd);
      // The self-check card reads the hub information too, at a moment of
      // its own: the refresh's order is checked without it, and the refresh's
      // read comes between the pairing code and the service status.
      const order = ['cmd_get_startup_mode', 'cmd_get_pairing_code', 'cmd_get_ws_status', 'cmd_list_configured_printers', 'cmd_get_setup_done', 'cmd_mark_app_ready'];
      const seen = cmds.filter((c) => order.includes(c));
      assert.deepEqual(seen, order.filter((c) => seen.includes(c)));
      assert.deepEqual(seen.slice(0, order.length), order);
      assert.ok(cmds.slice(cmds.indexOf('cmd_get_pairing_code'), cmds.indexOf('cmd_get_ws_status')).includes('cmd_get_hub_info'));
      assert.deepEqual(await h.wrongCalls(), []);
    } finally {
      await h.close();
    }
  });
});

describe('pairing card', () => {
  test('six digits show in two groups and copy without the space; five digits show unchanged', async () => {
    const h = await openPage();
    try {
      const { page } = h;
      await ready(h);
      assert.equal(await h.text('#pairing-code'), '482 913');
      await page.click('#btn-copy-pair');
      await page.waitForFunction(() => document.querySelector('.toast'));
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '482913');
      assert.deepEqual((await h.toasts()).map((x) => [x.text, x.cls]), [[await h.t('pair.copied'), 'toast toast-success']]);
      // Without the clipboard interface the copy command carries the text.
      await page.evaluate(() => {
        Object.defineProperty(navigator, 'clipboard', { configurable: true, get: () => undefined });
        document.addEventListener('copy', () => { window.copied = String(window.getSelection()) || document.activeElement.value; });
      });
      await page.click('#btn-copy-pair');
      await page.waitForFunction(() => document.querySelectorAll('.toast').length === 2);
      assert.equal(await page.evaluate(() => window.copied), '482913');
      assert.equal((await h.toasts())[1].text, await h.t('pair.copied'));
      assert.equal(await page.locator('textarea').count(), 0);
      const shown = await page.evaluate(() => ['12345', '1234567', '12a456', ''].map(formatPairCode));
      assert.deepEqual(shown, ['12345', '1234567', '12a456', '']);
    } finally {
      await h.close();
    }
  });

  test('regenerate: the button waits, then the new code and a success toast; a failure keeps the code', async () => {
    const h = await openPage({ clock: true, answers: { cmd_regenerate_pairing_code: [{ delay: 500, ok: '777888' }, { err: '保存失败: 只读文件系统' }] } });
    try {
      const { page } = h;
      await page.clock.runFor(100);
      await settle(page);
      await ready(h);
      await page.click('#btn-regen');
      assert.equal(await page.isDisabled('#btn-regen'), true);
      assert.equal(await h.text('#btn-regen'), await h.t('status.regenerating'));
      await page.clock.runFor(600);
      await settle(page);
      assert.equal(await h.text('#pairing-code'), '777 888');
      assert.equal(await h.text('#btn-regen'), await h.t('status.regen'));
      assert.equal(await page.isDisabled('#btn-regen'), false);
      assert.deepEqual((await h.toasts()).map((x) => x.text), [await h.t('wiz.regenAlert')]);
      await page.click('#btn-regen');
      await settle(page);
      assert.equal(await h.text('#pairing-code'), '777 888');
      const last = (await h.toasts()).pop();
      assert.equal(last.text, (await h.t('status.regenFail')) + '保存失败: 只读文件系统');
      assert.match(last.cls, /toast-error/);
      assert.equal(await page.isDisabled('#btn-regen'), false);
    } finally {
      await h.close();
    }
  });
});

// The pairing card's closing line tells what closing the window does: with
// no tray icon shown the window's close ends the station.
describe('the pairing card and the tray', () => {
  const footer = (h) => h.text('#pair-footer');
  const cases = [
    { name: 'a tray host shows the icon', tray: { ok: { shown: true } }, key: 'status.footer' },
    { name: 'no tray icon', tray: { ok: { shown: false } }, key: 'status.footerNoTray' },
    { name: 'a shell that cannot say keeps the tray line', tray: { err: 'Command cmd_get_tray_state not found' }, key: 'status.footer' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const h = await openPage({ answers: { cmd_get_tray_state: c.tray } });
      try {
        await ready(h);
        await h.page.waitForFunction(() => window.__fake.calls.some((x) => x.cmd === 'cmd_get_tray_state'));
        await settle(h.page, 10);
        assert.equal(await footer(h), await h.t(c.key));
      } finally {
        await h.close();
      }
    });
  }

  test('the line follows the tray as it comes and goes, in the language chosen', async () => {
    const h = await openPage({ answers: { cmd_get_tray_state: { ok: { shown: false } } } });
    try {
      await ready(h);
      await h.page.waitForFunction((want) => document.getElementById('pair-footer').textContent === want, await h.t('status.footerNoTray'));
      await h.page.selectOption('#lang-select', 'fr');
      assert.equal(await footer(h), await h.t('status.footerNoTray'));
      assert.match(await footer(h), /fermer cette fenêtre quitte Plenwarth/);
      await h.emit('tray-changed', { shown: true });
      assert.equal(await footer(h), await h.t('status.footer'));
      await h.emit('tray-changed', { shown: false });
      await h.page.selectOption('#lang-select', 'en');
      assert.equal(await footer(h), 'No tray icon is shown: closing this window quits Plenwarth, and printing stops with it.');
      assert.deepEqual(await h.wrongCalls(), []);
    } finally {
      await h.close();
    }
  });
});
