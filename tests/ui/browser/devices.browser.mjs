// The device section of the status view: presence and counts, section order,
// the add-device dialog, printers, the printer setup, scales and this
// computer's block.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { closeBrowser, openPage, settle } from './harness.mjs';

after(closeBrowser);

const ready = (h) => h.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'cmd_mark_app_ready'));
const idle = (h, ms = 50) => h.page.waitForTimeout(ms);

const printer = (o) => ({ device_id: 'usb:1', name: 'Zebra ZD421', model: 'ZD421', connection: 'usb', address: '1-2', kind: 'label', is_default: false, is_default_document: false, ...o });
const scale = (o) => ({ device_id: 'hid:0a5f:0001', name: 'Desk scale', family: 'hid', protocol: 'hid', port: '', baud: 9600, data_bits: 8, parity: 'none', stop_bits: 1, is_default: false, unit_hint: null, ...o });

const twoPrinters = [
  printer({ device_id: 'usb:1', name: 'Zebra ZD421', is_default: true, paper: { w_in: 4, h_in: 6 } }),
  printer({ device_id: 'cups:Office', name: 'Office Laser', connection: 'cups', address: 'Office', kind: 'document' }),
];

const blockOrder = (h) => h.page.evaluate(() => Array.from(document.getElementById('device-blocks').children).map((n) => n.id));

describe('presence, counts and order', () => {
  test('two printers (one online) and an offline scale: counts, summary, overview, dots', async () => {
    const h = await openPage({ answers: {
      cmd_list_configured_printers: { ok: twoPrinters },
      cmd_discover_printers: { ok: [{ device_id: 'usb:1', state: 'idle' }, { device_id: 'cups:Office', state: 'offline' }] },
      cmd_list_configured_scales: { ok: [scale({})] },
    } });
    try {
      const { page } = h;
      await ready(h);
      await page.waitForFunction(() => document.getElementById('printer-count').textContent.includes('1'));
      assert.equal(await h.text('#printer-count'), await h.t('status.countSummary', { n: 2, m: 1 }));
      assert.equal(await h.text('#scale-count'), '1 device · 0 online');
      assert.equal(await h.text('#device-summary'), await h.t('status.countSummary', { n: 3, m: 1 }));
      assert.equal(await h.text('#sum-printers'), '· Zebra ZD421');
      await page.waitForSelector('#identity-overview:not(.hidden)');
      const ov = [await h.t('identity.ovLine', { cat: await h.t('identity.ovPrinter'), m: 1, n: 2 }),
        await h.t('identity.ovLine', { cat: await h.t('identity.ovScale'), m: 0, n: 1 })].join(' · ');
      assert.equal(await h.text('#identity-overview'), ov);
      const dots = await page.$$eval('#printer-list .dev-dot', (list) => list.map((d) => [d.dataset.pid, d.classList.contains('on')]));
      assert.deepEqual(dots, [['usb:1', true], ['cups:Office', false]]);
      assert.deepEqual(await blockOrder(h), ['block-printers', 'block-scales', 'block-edge', 'pv-card']);
      assert.deepEqual(await h.wrongCalls(), []);
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });

  test('a printer registered as spooler:<queue> is online when discovery lists its CUPS queue', async () => {
    const h = await openPage({ answers: {
      cmd_list_configured_printers: { ok: [printer({ device_id: 'spooler:Office', name: 'Office Laser', connection: 'cups', address: 'Office', kind: 'document' })] },
      cmd_discover_printers: { ok: [{ device_id: 'cups:Office', state: 'idle' }] },
      cmd_list_configured_scales: { ok: [] },
    } });
    try {
      const { page } = h;
      await ready(h);
      await page.waitForSelector('#printer-list .dev-dot.on', { state: 'attached' });
      assert.equal(await h.text('#printer-count'), '1 device · 1 online');
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });

  test('presence patches dots in place: an open row menu survives', async () => {
    const h = await openPage({ width: 600, answers: {
      cmd_list_configured_printers: { ok: [printer({ name: 'A very long printer name that cannot fit beside its buttons at all' })] },
      cmd_discover_printers: { ok: [] },
    } });
    try {
      const { page } = h;
      await ready(h);
      await page.click('[data-target="body-printers"]');
      await page.waitForSelector('#printer-list.is-compact');
      await page.click('.pr-menu-btn');
      await page.waitForSelector('.pr-menu:not(.hidden)');
      await h.answer('cmd_discover_printers', { ok: [{ device_id: 'usb:1', state: 'idle' }] });
      await page.evaluate(() => refreshPrinterPresence());
      await page.waitForSelector('#printer-list .dev-dot.on');
      assert.ok(await page.$('.pr-menu:not(.hidden)'), 'the menu stayed open');
    } finally {
      await h.close();
    }
  });

  test('no printers and one scale: scales first, then this computer, then the empty blocks', async () => {
    const h = await openPage({ answers: { cmd_list_configured_scales: { ok: [scale({})] } } });
    try {
      const { page } = h;
      await ready(h);
      await page.waitForFunction(() => document.getElementById('device-blocks').firstElementChild.id === 'block-scales');
      assert.deepEqual(await blockOrder(h), ['block-scales', 'block-edge', 'block-printers', 'pv-card']);
      assert.equal(await h.text('#printer-list .empty-state .muted'), await h.t('status.noDevices'));
      await page.click('[data-target="body-printers"]');
      // One add button per block, in its head: the empty block has none of its own.
      assert.equal(await page.locator('#block-printers button', { hasText: await h.t('dev.addDevice') }).count(), 1);
      assert.equal(await page.locator('#printer-list .empty-state button').count(), 0);
      await page.click('#block-printers .dev-add');
      await page.waitForSelector('#add-device-modal:not(.hidden)');
      assert.equal(await h.text('#add-device-title'), (await h.t('status.printersTitle')) + ' · ' + (await h.t('dev.addDevice')));
      assert.equal(await h.hidden('add-pane-printers'), false);
      assert.equal(await h.hidden('add-pane-scales'), true);
      assert.equal(await h.hidden('add-device-close-row'), false);
      await page.click('#btn-add-device-close');
      // The camera route has its own close button beside its save button.
      await page.evaluate(() => openAddDevice('camera'));
      assert.equal(await h.hidden('add-device-close-row'), true);
      assert.equal(await h.hidden('add-pane-camera'), false);
      await page.click('#pv-close');
      assert.equal(await h.hidden('add-device-modal'), true);
      assert.equal(await page.evaluate(() => currentAddRoute), null);
      // The head add button of the scales block opens the scales route.
      await page.click('#block-scales .dev-add');
      await page.waitForSelector('#add-pane-scales:not(.hidden)');
      assert.deepEqual(await h.wrongCalls(), []);
    } finally {
      await h.close();
    }
  });
});

describe('printer list', () => {
  test('groups, default tags, default and kind buttons', async () => {
    const h = await openPage({ answers: { cmd_list_configured_printers: { ok: [printer({ is_default: true })] } } });
    try {
      const { page } = h;
      await ready(h);
      const groups = await page.$$eval('#printer-list .printer-group', (list) => list.map((g) => ({
        title: g.querySelector('.group-title').textContent,
        empty: g.querySelector('.group-empty') ? g.querySelector('.group-empty').textContent : null,
        rows: g.querySelectorAll('.printer-row').length,
      })));
      assert.deepEqual(groups, [
        { title: (await h.t('status.tagLabel')) + '（1）', empty: null, rows: 1 },
        { title: (await h.t('status.tagDocument')) + '（0）', empty: await h.t('status.groupEmptyDocument'), rows: 0 },
      ]);
      // The default label printer: no default button, the default tag.
      assert.equal(await page.$('.pr-actions .btn-set-default'), null);
      assert.equal(await h.text('.pr-main .tag.default'), await h.t('status.tagDefault'));
      assert.equal(await h.text('.pr-actions .btn-kind'), await h.t('status.changeToDocument'));
    } finally {
      await h.close();
    }
  });

  test('a kind change reports that the default was cleared, and the list follows the answer', async () => {
    const after = [printer({ kind: 'document' })];
    const h = await openPage({ answers: {
      cmd_list_configured_printers: { ok: [printer({ is_default: true })] },
      cmd_set_printer_kind: { ok: after },
    } });
    try {
      const { page } = h;
      await ready(h);
      await page.click('[data-target="body-printers"]');
      await page.click('.pr-actions .btn-kind');
      await page.waitForFunction(() => document.querySelectorAll('.toast').length > 0);
      const [call] = await h.callsOf('cmd_set_printer_kind');
      assert.deepEqual(call.args, { deviceId: 'usb:1', kind: 'document' });
      assert.equal((await h.toasts())[0].text, (await h.t('status.kindChanged')) + ' ' + (await h.t('status.kindDefaultCleared')));
      assert.equal(await h.text('.pr-actions .btn-set-default'), await h.t('status.setDefaultDocument'));
      assert.equal(await h.hidden('device-modal'), true, 'the button click never reaches the row');
    } finally {
      await h.close();
    }
  });

  test('paper options: the preset selected, an odd size added with at most two decimals', async () => {
    const h = await openPage({ answers: { cmd_list_configured_printers: { ok: [
      printer({ device_id: 'a', paper: { w_in: 4, h_in: 6 } }),
      printer({ device_id: 'b', paper: { w_in: 4.1, h_in: 6.25 } }),
      printer({ device_id: 'c', kind: 'document' }),
      // As the station stores them (single precision).
      printer({ device_id: 'd', kind: 'document', paper: { w_in: 8.5, h_in: 11 } }),
      printer({ device_id: 'e', kind: 'document', paper: { w_in: 8.270000457763672, h_in: 11.6899995803833 } }),
      printer({ device_id: 'f', paper: { w_in: 2.2449998855590820, h_in: 1.0099999904632568 } }),
    ] } } });
    try {
      await ready(h);
      const selects = await h.page.$$eval('.pr-actions .paper-select', (list) => list.map((s) => ({ value: s.value, options: Array.from(s.options).map((o) => o.value) })));
      assert.deepEqual(selects, [
        { value: '4x6', options: ['', '4x6', '4x3', '3x2', '2x1', '__custom__'] },
        { value: '4.1x6.25', options: ['', '4.1x6.25', '4x6', '4x3', '3x2', '2x1', '__custom__'] },
        { value: '2.24x1.01', options: ['', '2.24x1.01', '4x6', '4x3', '3x2', '2x1', '__custom__'] },
        { value: '', options: ['', '8.5x11', '8.27x11.69', '__custom__'] },
        { value: '8.5x11', options: ['', '8.5x11', '8.27x11.69', '__custom__'] },
        { value: '8.27x11.69', options: ['', '8.5x11', '8.27x11.69', '__custom__'] },
      ]);
    } finally {
      await h.close();
    }
  });

  const impactCases = [
    { name: 'cloud jobs that would not fit', impact: { ok: { cloud_unfit: 3, spool_pending: 0 } }, notes: [['status.paperWarnCloud', { n: 3 }]] },
    { name: 'both counts', impact: { ok: { cloud_unfit: 1, spool_pending: 2 } }, notes: [['status.paperWarnCloud.one', { n: 1 }], ['status.paperWarnSpool', { n: 2 }]] },
    { name: 'an unknown spool count', impact: { ok: { cloud_unfit: 0, spool_pending: null } }, notes: [['status.paperWarnUnknown']] },
    { name: 'a failed preflight', impact: { err: 'spooler down' }, notes: [['status.paperWarnUnknown']] },
    { name: 'nothing waiting', impact: { ok: { cloud_unfit: 0, spool_pending: 0 } }, notes: [] },
  ];
  for (const c of impactCases) {
    test(`paper change preflight: ${c.name}`, async () => {
      const h = await openPage({ answers: {
        cmd_list_configured_printers: { ok: [printer({ paper: { w_in: 4, h_in: 6 } })] },
        cmd_get_paper_change_impact: c.impact,
        cmd_set_printer_paper: { ok: [printer({ paper: { w_in: 4, h_in: 3 } })] },
      } });
      try {
        const { page } = h;
        await ready(h);
        await page.click('[data-target="body-printers"]');
        await page.selectOption('.pr-actions .paper-select', '4x3');
        await page.waitForSelector('#confirm-modal:not(.hidden)');
        let want = await h.t('status.paperConfirm', { name: 'Zebra ZD421', paper: '4x3' });
        const notes = [];
        for (const [k, v] of c.notes) notes.push(await h.t(k, v));
        if (notes.length) want += ' ' + notes.join(' ');
        assert.equal(await h.text('#confirm-message'), want);
        await page.click('#btn-confirm-ok');
        await page.waitForFunction(() => document.querySelectorAll('.toast').length > 0);
        const [call] = await h.callsOf('cmd_set_printer_paper');
        assert.deepEqual(call.args, { deviceId: 'usb:1', wIn: 4, hIn: 3 });
        assert.equal(await page.$eval('.pr-actions .paper-select', (s) => s.value), '4x3');
      } finally {
        await h.close();
      }
    });
  }

  test('paper: cancel restores, undeclaring asks nothing and sends null and null', async () => {
    const h = await openPage({ answers: {
      cmd_list_configured_printers: { ok: [printer({ paper: { w_in: 4, h_in: 6 } })] },
      cmd_get_paper_change_impact: { ok: { cloud_unfit: 0, spool_pending: 0 } },
      cmd_set_printer_paper: { ok: [printer({})] },
    } });
    try {
      const { page } = h;
      await ready(h);
      await page.click('[data-target="body-printers"]');
      await page.selectOption('.pr-actions .paper-select', '2x1');
      await page.click('#btn-confirm-cancel');
      await page.waitForFunction(() => document.querySelector('.pr-actions .paper-select').value === '4x6');
      assert.deepEqual(await h.callsOf('cmd_set_printer_paper'), []);
      await page.selectOption('.pr-actions .paper-select', '');
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'cmd_set_printer_paper'));
      assert.equal(await h.hidden('confirm-modal'), true);
      const [call] = await h.callsOf('cmd_set_printer_paper');
      assert.deepEqual(call.args, { deviceId: 'usb:1', wIn: null, hIn: null });
    } finally {
      await h.close();
    }
  });

  // The custom size is asked in the page (never the web view's prompt, which
  // the harness reports as an error), and zero sizes are refused.
  const customCases = [
    { name: 'spaces and the multiplication sign', typed: '  4.5 × 3 ', key: 'Enter', sent: { wIn: 4.5, hIn: 3 } },
    { name: 'OK button', typed: '6x4', button: '#btn-paper-ok', sent: { wIn: 6, hIn: 4 } },
    { name: 'no height', typed: '4x', key: 'Enter', invalid: true },
    { name: 'zero width', typed: '0x6', key: 'Enter', invalid: true },
    { name: 'zero height', typed: '4x0.0', key: 'Enter', invalid: true },
    { name: 'Escape', typed: '5x5', key: 'Escape', cancelled: true },
    { name: 'Cancel button', typed: '5x5', button: '#btn-paper-cancel', cancelled: true },
  ];
  for (const c of customCases) {
    test(`custom paper in the page: ${c.name}`, async () => {
      const h = await openPage({ answers: {
        cmd_list_configured_printers: { ok: [printer({ paper: { w_in: 4, h_in: 6 } })] },
        cmd_get_paper_change_impact: { ok: { cloud_unfit: 0, spool_pending: 0 } },
        cmd_set_printer_paper: { ok: [printer({ paper: { w_in: 4, h_in: 6 } })] },
      } });
      try {
        const { page } = h;
        await ready(h);
        await page.click('[data-target="body-printers"]');
        await page.selectOption('.pr-actions .paper-select', '__custom__');
        await page.waitForSelector('#paper-modal:not(.hidden)');
        assert.equal(await page.inputValue('#paper-input'), '4x6', 'pre-filled with the current paper');
        await page.fill('#paper-input', c.typed);
        if (c.key) await page.press('#paper-input', c.key);
        else await page.click(c.button);
        assert.equal(await h.hidden('paper-modal'), true);
        if (c.sent) {
          await page.click('#btn-confirm-ok');
          await page.waitForFunction(() => window.__fake.calls.some((x) => x.cmd === 'cmd_set_printer_paper'));
          const [call] = await h.callsOf('cmd_set_printer_paper');
          assert.deepEqual(call.args, { deviceId: 'usb:1', ...c.sent });
        } else {
          await idle(h);
          assert.deepEqual(await h.callsOf('cmd_set_printer_paper'), []);
          assert.equal(await page.$eval('.pr-actions .paper-select', (s) => s.value), '4x6');
          const toasts = await h.toasts();
          if (c.invalid) assert.deepEqual(toasts.map((x) => x.text), [await h.t('status.paperCustomInvalid')]);
          else assert.deepEqual(toasts, []);
        }
        assert.deepEqual(h.errors, []);
      } finally {
        await h.close();
      }
    });
  }

  // Letter paper loaded (as the station stores it) is the preset itself:
  // choosing that preset, or typing it with a trailing zero, changes nothing.
  for (const way of ['preset', 'typed']) {
    test(`the loaded letter paper chosen again (${way}) starts no paper change`, async () => {
      const h = await openPage({ answers: {
        cmd_list_configured_printers: { ok: [printer({ kind: 'document', paper: { w_in: 8.5, h_in: 11 } })] },
        cmd_get_paper_change_impact: { ok: { cloud_unfit: 0, spool_pending: 0 } },
        cmd_set_printer_paper: { ok: [printer({ kind: 'document', paper: { w_in: 8.5, h_in: 11 } })] },
      } });
      try {
        const { page } = h;
        await ready(h);
        await page.click('[data-target="body-printers"]');
        if (way === 'preset') {
          await page.selectOption('.pr-actions .paper-select', '8.5x11');
        } else {
          await page.selectOption('.pr-actions .paper-select', '__custom__');
          await page.waitForSelector('#paper-modal:not(.hidden)');
          assert.equal(await page.inputValue('#paper-input'), '8.5x11', 'pre-filled with the current paper');
          await page.fill('#paper-input', '8.50 x 11');
          await page.press('#paper-input', 'Enter');
        }
        await idle(h);
        assert.equal(await h.hidden('confirm-modal'), true);
        assert.deepEqual(await h.callsOf('cmd_get_paper_change_impact'), []);
        assert.deepEqual(await h.callsOf('cmd_set_printer_paper'), []);
        assert.equal(await page.$eval('.pr-actions .paper-select', (s) => s.value), '8.5x11');
        assert.deepEqual(h.errors, []);
      } finally {
        await h.close();
      }
    });
  }

  const testPrintCases = [
    { name: 'success clears the driver mark', answer: { ok: null }, toast: ['test.sent'], mark: null },
    { name: 'port busy never shows the code', answer: { err: 'WS_PORT_IN_USE_OTHER: 17' }, toast: ['test.fail', 'ws.portBusy'], mark: '1' },
    { name: 'a missing USB driver sets the mark', answer: { err: 'USB_DRIVER_WINUSB_REQUIRED' }, toast: ['test.fail'], raw: 'USB_DRIVER_WINUSB_REQUIRED', mark: '1' },
  ];
  for (const c of testPrintCases) {
    test(`test print: ${c.name}`, async () => {
      const h = await openPage({
        storage: c.mark === null ? { 'trevolan.hub.driverHint.usb:1': '1' } : { 'trevolan.hub.driverHint.usb:1': '1' },
        answers: { cmd_list_configured_printers: { ok: [printer({})] }, cmd_test_print: c.answer },
      });
      try {
        const { page } = h;
        await ready(h);
        await page.click('[data-target="body-printers"]');
        await page.click('.pr-actions .btn-test');
        assert.equal(await h.text('#confirm-message'), await h.t('test.confirm', { name: 'Zebra ZD421' }));
        await page.click('#btn-confirm-ok');
        await page.waitForFunction(() => document.querySelectorAll('.toast').length > 0);
        let want = '';
        for (const k of c.toast) want += await h.t(k);
        if (c.raw) want += c.raw;
        assert.equal((await h.toasts())[0].text, want);
        assert.equal(await page.evaluate(() => localStorage.getItem('trevolan.hub.driverHint.usb:1')), c.mark);
        assert.equal(await h.text('.pr-actions .btn-test'), await h.t('status.testPrint'));
      } finally {
        await h.close();
      }
    });
  }

  test('a label test print that never answers comes back after 30 s', async () => {
    const h = await openPage({ clock: true, answers: { cmd_list_configured_printers: { ok: [printer({})] }, cmd_test_print: { hang: true } } });
    try {
      const { page } = h;
      await page.clock.runFor(100);
      await page.waitForSelector('.pr-actions .btn-test', { state: 'attached' });
      await page.evaluate(() => document.querySelector('[data-target="body-printers"]').click());
      await page.click('.pr-actions .btn-test');
      await page.click('#btn-confirm-ok');
      await page.clock.runFor(100);
      assert.equal(await h.text('.pr-actions .btn-test'), await h.t('test.sending'));
      await page.clock.runFor(29000);
      assert.equal(await h.text('.pr-actions .btn-test'), await h.t('test.sending'));
      await page.clock.runFor(1000);
      assert.equal(await h.text('.pr-actions .btn-test'), await h.t('status.testPrint'));
      assert.equal(await page.$eval('.pr-actions .btn-test', (b) => b.disabled), false);
      assert.equal((await h.toasts())[0].text, (await h.t('test.fail')) + (await h.t('test.timeout')));
    } finally {
      await h.close();
    }
  });

  test('compact rows by measuring: menus close on outside clicks and scrolling, and act without opening the details', async () => {
    const long = printer({ name: 'Warehouse north dispatch label printer with a very long name indeed' });
    const wide = await openPage({ width: 1100, answers: { cmd_list_configured_printers: { ok: [printer({})] } } });
    try {
      await ready(wide);
      await wide.page.click('[data-target="body-printers"]');
      await wide.page.waitForTimeout(100);
      assert.equal(await wide.page.$eval('#printer-list', (l) => l.classList.contains('is-compact')), false);
    } finally {
      await wide.close();
    }
    const h = await openPage({ width: 600, answers: {
      cmd_list_configured_printers: { ok: [long, printer({ device_id: 'usb:2', name: 'Short', kind: 'document' })] },
      cmd_test_print: { ok: null },
    } });
    try {
      const { page } = h;
      await ready(h);
      await page.click('[data-target="body-printers"]');
      await page.waitForSelector('#printer-list.is-compact');
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${overflow}px too wide`);
      const [first, second] = await page.$$('.pr-menu-btn');
      // The lower row's menu opens first: an open menu hangs over the rows
      // below it, so the upper row's button stays free to click.
      await second.click();
      const box = await page.$eval('.pr-menu:not(.hidden)', (m) => {
        const r = m.getBoundingClientRect();
        const b = m.parentElement.querySelector('.pr-menu-btn').getBoundingClientRect();
        return { top: r.top - b.bottom, right: Math.round(b.right - r.right) || 0, inside: r.left >= 4 && r.right <= window.innerWidth - 4 };
      });
      assert.deepEqual(box, { top: 4, right: 0, inside: true });
      await first.click();
      const open = await page.$$eval('.pr-menu-btn', (l) => l.map((b) => !b.parentElement.querySelector('.pr-menu').classList.contains('hidden')));
      assert.deepEqual(open, [true, false], 'opening a menu closes the other');
      await page.mouse.click(5, 5);
      assert.equal(await page.$$eval('.pr-menu:not(.hidden)', (l) => l.length), 0);
      await first.click();
      await page.evaluate(() => document.getElementById('printer-list').dispatchEvent(new Event('scroll')));
      assert.equal(await page.$$eval('.pr-menu:not(.hidden)', (l) => l.length), 0);
      await first.click();
      await page.click('.pr-menu:not(.hidden) .btn-test');
      assert.equal(await page.$$eval('.pr-menu:not(.hidden)', (l) => l.length), 0);
      assert.equal(await h.hidden('confirm-modal'), false);
      assert.equal(await h.hidden('device-modal'), true);
    } finally {
      await h.close();
    }
  });

  test('details dialog: rows, removal, and a printer that is gone', async () => {
    const h = await openPage({ answers: {
      cmd_list_configured_printers: { ok: twoPrinters },
      cmd_remove_printer: { ok: [twoPrinters[0]] },
    } });
    try {
      const { page } = h;
      await ready(h);
      await page.click('[data-target="body-printers"]');
      await page.click('.printer-row[data-pid="cups:Office"] .pr-name');
      await page.waitForSelector('#device-modal:not(.hidden)');
      const rows = await page.$$eval('#device-detail dt, #device-detail dd', (l) => l.map((n) => n.textContent));
      assert.deepEqual(rows, [
        await h.t('device.name'), 'Office Laser', await h.t('device.model'), 'ZD421', await h.t('device.connection'), await h.t('conn.cups'),
        await h.t('device.address'), 'Office', await h.t('device.type'), await h.t('status.tagDocument'),
        await h.t('device.isDefaultDocument'), await h.t('device.no'), await h.t('device.status'), await h.t('device.configured'),
      ]);
      await page.click('#btn-device-remove');
      await page.click('#btn-confirm-ok');
      await page.waitForSelector('#device-modal', { state: 'hidden' });
      assert.equal((await h.toasts())[0].text, await h.t('device.removed', { name: 'Office Laser' }));
      assert.equal(await page.$$eval('.printer-row', (l) => l.length), 1);
      // A dialog left on a printer the list no longer holds.
      await page.evaluate(() => { showDeviceDetail({ device_id: 'gone', name: 'Gone', kind: 'label' }); });
      await page.click('#btn-device-test');
      await page.waitForSelector('#device-modal', { state: 'hidden' });
      assert.ok((await h.toasts()).some((x) => x.text === 'This printer is no longer configured; the list has been refreshed.' || x.cls.includes('error')));
    } finally {
      await h.close();
    }
  });
});

test('names and addresses from outside reach the page only as text', async () => {
  const evil = '<img src=x onerror="window.__hit=1">';
  const h = await openPage({ answers: {
    cmd_get_setup_done: [{ ok: false }, { ok: true }],
    cmd_list_configured_printers: { ok: [printer({ name: evil, address: evil, model: evil })] },
    cmd_discover_printers: { ok: [{ device_id: 'net:10.0.0.9:9100', name: evil, connection: 'network', address: evil, state: 'idle' }] },
    cmd_list_configured_scales: { ok: [scale({ name: evil, port: evil })] },
    cmd_discover_scales: { ok: [{ device_id: 'hid:9', name: evil, address: evil, family: 'hid', state: 'idle' }] },
  } });
  try {
    const { page } = h;
    await page.waitForSelector('#wiz-discover-list .wiz-row');
    await page.evaluate(() => { document.getElementById('btn-add-device-close').click(); openAddDevice('scales'); });
    await page.waitForSelector('#add-scales-list .scale-row');
    await page.evaluate(() => showDeviceDetail(currentPrinters[0]));
    assert.equal(await page.$$eval('[onerror]', (l) => l.length), 0);
    assert.equal(await page.evaluate(() => window.__hit), undefined);
    assert.ok((await h.text('#device-detail')).includes(evil));
    assert.ok((await h.text('#scale-list')).includes(evil));
    assert.ok((await h.text('#add-scales-list')).includes(evil));
  } finally {
    await h.close();
  }
});

describe('printer setup', () => {
  const discovered = [
    { device_id: 'usb:9', name: 'ZEBRA GK420d', model: '', connection: 'usb', address: '3-1', state: 'idle', kind: null },
    { device_id: 'cups:HP', name: 'HP LaserJet', model: '', connection: 'cups', address: 'HP', state: 'idle', kind: null },
  ];
  const firstRun = (extra) => ({
    cmd_get_setup_done: [{ ok: false }, { ok: true }],
    cmd_list_configured_printers: { ok: [printer({ device_id: 'usb:1', name: 'Old Zebra', is_default: true })] },
    cmd_discover_printers: { ok: discovered },
    cmd_register_printer: { ok: [] },
    cmd_prune_unselected_printers: { ok: [] },
    cmd_complete_setup: { ok: null },
    ...extra,
  });
  const rowIds = (h) => h.page.$$eval('#wiz-discover-list .wiz-row', (l) => l.map((r) => [r.dataset.id, r.querySelector('.wiz-tick').checked, r.querySelector('.kind-opt.selected').dataset.kind]));

  test('first run opens the wizard: rows, kinds by name, re-tick on rescan, removal list', async () => {
    const h = await openPage({ answers: firstRun() });
    try {
      const { page } = h;
      await page.waitForSelector('#add-pane-printers:not(.hidden)');
      await page.waitForSelector('#wiz-discover-list .wiz-row');
      assert.deepEqual(await rowIds(h), [['usb:1', true, 'label'], ['usb:9', false, 'label'], ['cups:HP', false, 'document']]);
      // The kind picker below the address field says which printer it is for.
      assert.equal(await page.evaluate(() => {
        const group = document.getElementById('manual-kind-picker');
        const label = document.getElementById(group.getAttribute('aria-labelledby') || '');
        return label && label.getClientRects().length ? label.textContent : null;
      }), await h.t('wiz.manualKind'));
      assert.equal(await h.hidden('wiz-removals'), true);
      await page.click('.wiz-row[data-id="usb:1"] .wiz-tick');
      assert.equal(await h.hidden('wiz-removals'), false);
      assert.deepEqual(await page.$$eval('#wiz-removals li', (l) => l.map((n) => n.textContent)), ['Old Zebra']);
      assert.equal(await h.text('#wiz-summary'), await h.t('wiz.noPrinter'));
      await page.click('#btn-rescan');
      await page.waitForFunction(() => document.querySelector('.wiz-row[data-id="usb:1"] .wiz-tick') && document.querySelector('.wiz-row[data-id="usb:1"] .wiz-tick').checked);
      assert.equal(await h.hidden('wiz-removals'), true);
      assert.equal(await h.text('#btn-rescan'), await h.t('wiz.rescan'));
      assert.deepEqual(await h.wrongCalls(), []);
    } finally {
      await h.close();
    }
  });

  test('a language change leaves a set-up the operator closed closed', async () => {
    const h = await openPage({ answers: firstRun({ cmd_get_setup_done: { ok: false } }) });
    try {
      const { page } = h;
      await page.waitForSelector('#add-pane-printers:not(.hidden)');
      await page.click('#btn-add-device-close');
      await page.waitForSelector('#add-device-modal', { state: 'hidden' });
      const refreshes = (await h.callsOf('cmd_get_setup_done')).length;
      await page.selectOption('#lang-select', 'fr');
      await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === 'cmd_get_setup_done').length > n, refreshes);
      await settle(page);
      assert.equal(await h.hidden('add-device-modal'), true);
    } finally {
      await h.close();
    }
  });

  const manualCases = [
    { typed: '192.168.1.50', id: 'net:192.168.1.50:9100' },
    { typed: ' 10.0.0.7:515 ', id: 'net:10.0.0.7:515' },
    { typed: '10.0.0.7:65535', id: 'net:10.0.0.7:65535' },
    { typed: '192.168.1.300', invalid: true },
    { typed: 'printer.local', invalid: true },
    { typed: '10.0.0.7:0', invalid: true },
    { typed: '10.0.0.7:65536', invalid: true },
    { typed: '10.0.0.7:', invalid: true },
  ];
  test('manual addresses: port 9100 by default, ports 1–65535, IPv4 only', async () => {
    const h = await openPage({ answers: firstRun() });
    try {
      const { page } = h;
      await page.waitForSelector('#wiz-discover-list .wiz-row');
      for (const c of manualCases) {
        await page.evaluate(() => { document.getElementById('toast-wrap').textContent = ''; });
        const before = await page.evaluate(() => wizSelected.size);
        await page.fill('#manual-ip', c.typed);
        await page.click('#btn-manual-add');
        await idle(h);
        const selected = await page.evaluate(() => Array.from(wizSelected.keys()));
        if (c.invalid) {
          assert.deepEqual((await h.toasts()).map((x) => x.text), [await h.t('wiz.invalidIp')], c.typed);
          assert.equal(selected.length, before, c.typed);
        } else {
          assert.ok(selected.includes(c.id), `${c.typed} → ${selected}`);
          assert.equal(await page.inputValue('#manual-ip'), '');
          const entry = await page.evaluate((id) => wizSelected.get(id), c.id);
          assert.deepEqual(entry, { name: (await h.t('wiz.netPrinter')) + ' ' + c.typed.trim(), isDefault: false, kind: 'label' });
        }
      }
    } finally {
      await h.close();
    }
  });

  test('finish registers each ticked printer in order, prunes to exactly those, then completes setup', async () => {
    const h = await openPage({ answers: firstRun() });
    try {
      const { page } = h;
      await page.waitForSelector('#wiz-discover-list .wiz-row');
      // The default radio of an unticked printer ticks it.
      await page.click('.wiz-row[data-id="usb:9"] .wiz-radio');
      assert.equal(await page.$eval('.wiz-row[data-id="usb:9"] .wiz-tick', (c) => c.checked), true);
      await page.click('.wiz-row[data-id="cups:HP"] .wiz-tick');
      await page.click('.wiz-row[data-id="usb:1"] .kind-opt[data-kind="document"]');
      const lines = await page.$$eval('#wiz-summary .wiz-sum-line', (l) => l.map((n) => n.textContent));
      assert.deepEqual(lines, [
        'Old Zebra · ' + (await h.t('status.tagDocument')),
        'ZEBRA GK420d' + (await h.t('wiz.defaultSuffix')) + ' · ' + (await h.t('status.tagLabel')),
        'HP LaserJet · ' + (await h.t('status.tagDocument')),
      ]);
      await page.click('#btn-finish');
      await page.waitForSelector('#add-device-modal', { state: 'hidden' });
      const calls = (await h.calls()).filter((c) => ['cmd_register_printer', 'cmd_prune_unselected_printers', 'cmd_complete_setup'].includes(c.cmd));
      assert.deepEqual(calls.map((c) => [c.cmd, c.args]), [
        ['cmd_register_printer', { deviceId: 'usb:1', name: 'Old Zebra', isDefault: false, kind: 'document' }],
        ['cmd_register_printer', { deviceId: 'usb:9', name: 'ZEBRA GK420d', isDefault: true, kind: 'label' }],
        ['cmd_register_printer', { deviceId: 'cups:HP', name: 'HP LaserJet', isDefault: false, kind: 'document' }],
        ['cmd_prune_unselected_printers', { keepIds: ['usb:1', 'usb:9', 'cups:HP'] }],
        ['cmd_complete_setup', {}],
      ]);
      assert.deepEqual(await h.wrongCalls(), []);
    } finally {
      await h.close();
    }
  });

  // The wizard sets only the default label printer: the station's default
  // document printer never seeds the radio and never takes the label default.
  const defaultCases = [
    { name: 'both defaults kept as they are', pick: null, kinds: {},
      radios: { 'usb:1': [true, false], 'cups:Office': [false, true] },
      sent: { 'usb:1': [true, 'label'], 'cups:Office': [false, 'document'] } },
    { name: 'the label default made a document printer', pick: null, kinds: { 'usb:1': 'document' },
      radios: { 'usb:1': [false, true], 'cups:Office': [false, true] },
      sent: { 'usb:1': [false, 'document'], 'cups:Office': [false, 'document'] } },
    { name: 'the document printer made a label printer and chosen', pick: 'cups:Office', kinds: { 'cups:Office': 'label' },
      radios: { 'usb:1': [false, false], 'cups:Office': [true, false] },
      sent: { 'usb:1': [false, 'label'], 'cups:Office': [true, 'label'] } },
  ];
  for (const c of defaultCases) {
    test(`the wizard's one default is the label default: ${c.name}`, async () => {
      const h = await openPage({ answers: firstRun({
        cmd_list_configured_printers: { ok: [
          printer({ device_id: 'usb:1', name: 'Zebra ZD421', is_default: true }),
          printer({ device_id: 'cups:Office', name: 'Office Laser', connection: 'cups', address: 'Office', kind: 'document', is_default_document: true }),
        ] },
        cmd_discover_printers: { ok: [] },
      }) });
      try {
        const { page } = h;
        await page.waitForSelector('#wiz-discover-list .wiz-row');
        for (const [id, kind] of Object.entries(c.kinds)) await page.click(`.wiz-row[data-id="${id}"] .kind-opt[data-kind="${kind}"]`);
        if (c.pick) await page.click(`.wiz-row[data-id="${c.pick}"] .wiz-radio`);
        const radios = await page.$$eval('#wiz-discover-list .wiz-row', (l) => Object.fromEntries(l.map((r) => [r.dataset.id, [r.querySelector('.wiz-radio').checked, r.querySelector('.wiz-radio').disabled]])));
        assert.deepEqual(radios, c.radios);
        const suffix = await h.t('wiz.defaultSuffix');
        const marked = await page.$$eval('#wiz-summary .wiz-sum-line', (l, sfx) => l.filter((n) => n.textContent.includes(sfx)).length, suffix);
        assert.equal(marked, Object.values(c.sent).filter(([d]) => d).length, 'one "(default)" line at most');
        await page.click('#btn-finish');
        await page.waitForSelector('#add-device-modal', { state: 'hidden' });
        const sent = Object.fromEntries((await h.callsOf('cmd_register_printer')).map((x) => [x.args.deviceId, [x.args.isDefault, x.args.kind]]));
        assert.deepEqual(sent, c.sent);
        assert.deepEqual(await h.wrongCalls(), []);
      } finally {
        await h.close();
      }
    });
  }

  test('a failing finish keeps the dialog and the choices', async () => {
    const h = await openPage({ answers: firstRun({ cmd_prune_unselected_printers: { err: 'config locked' } }) });
    try {
      const { page } = h;
      await page.waitForSelector('#wiz-discover-list .wiz-row');
      await page.click('.wiz-row[data-id="usb:9"] .wiz-tick');
      await page.click('#btn-finish');
      await page.waitForSelector('#wiz-finish-err:not(.hidden)');
      assert.equal(await h.text('#wiz-finish-err'), (await h.t('wiz.finishFail')) + 'config locked');
      assert.equal((await h.toasts())[0].text, (await h.t('wiz.finishFail')) + 'config locked' + (await h.t('wiz.finishFailHint')));
      assert.equal(await h.hidden('add-device-modal'), false);
      assert.equal(await h.text('#btn-finish'), await h.t('wiz.done'));
      assert.deepEqual(await page.evaluate(() => Array.from(wizSelected.keys())), ['usb:1', 'usb:9']);
      assert.deepEqual(await h.callsOf('cmd_complete_setup'), []);
    } finally {
      await h.close();
    }
  });
});

describe('scales', () => {
  test('a failed reload stays in the scale block', async () => {
    const h = await openPage({ answers: {
      cmd_list_configured_printers: { ok: [printer({})] },
      cmd_discover_scales: { err: 'hidapi: <b>busy</b>' },
    } });
    try {
      const { page } = h;
      await ready(h);
      await page.waitForSelector('#scale-list .err-text', { state: 'attached' });
      assert.equal(await h.text('#scale-list .err-text'), (await h.t('status.loadFailPrefix')) + 'hidapi: <b>busy</b>');
      assert.equal(await page.$('#scale-list b'), null, 'error text is text');
      assert.equal(await page.$$eval('.printer-row', (l) => l.length), 1);
    } finally {
      await h.close();
    }
  });

  test('test read, and the watchdog wording when a scale never answers', async () => {
    const h = await openPage({ clock: true, answers: {
      cmd_list_configured_scales: { ok: [scale({ is_default: true })] },
      cmd_scale_test_read: [{ ok: { weight_g: 999.96, stable: true } }, { hang: true }],
      cmd_start_scale_preview: { hang: true },
    } });
    try {
      const { page } = h;
      await page.clock.runFor(100);
      await page.evaluate(() => document.querySelector('[data-target="body-scales"]').click());
      const [read, preview] = await page.$$('#scale-list .sc-actions .btn');
      await read.click();
      await page.clock.runFor(10);
      assert.equal(await h.text('#scale-list .sc-weight'), '1.00 kg ' + (await h.t('status.weightStable')));
      await read.click();
      await page.clock.runFor(10);
      assert.equal(await read.textContent(), await h.t('status.readingWeight'));
      await page.clock.runFor(8000);
      assert.equal(await read.textContent(), await h.t('scale.testRead'));
      assert.equal((await h.toasts())[0].text, (await h.t('status.weightFail')) + (await h.t('scale.cmdTimeout')));
      await preview.click();
      await page.clock.runFor(8100);
      assert.equal(await preview.textContent(), await h.t('scale.previewOn'), 'a hung start is not marked running');
      assert.equal(await page.evaluate(() => scalePreviewOn.size), 0);
      assert.ok(!(await h.toasts()).some((x) => x.text.includes('SCALE_CMD_TIMEOUT')));
    } finally {
      await h.close();
    }
  });

  test('preview events: only the default scale feeds the summary; presence lapses after 60 s at the next recount', async () => {
    const h = await openPage({ clock: true, answers: {
      cmd_list_configured_scales: { ok: [scale({ device_id: 'a', name: 'Main', is_default: true }), scale({ device_id: 'b', name: 'Side' })] },
    } });
    try {
      const { page } = h;
      await page.clock.runFor(100);
      assert.equal(await h.text('#sum-scales'), '· Main');
      await h.emit('scale-preview', { device_id: 'b', weight_g: 50, unit: 'g', stable: true, state: 'ok' });
      assert.equal(await h.text('#sum-scales'), '· Main');
      assert.equal(await h.text('.scale-row[data-sid="b"] .sc-weight'), '50.0 g ' + (await h.t('status.weightStable')));
      await h.emit('scale-preview', { device_id: 'a', weight_g: 999.94, unit: 'g', stable: false, state: 'overload' });
      assert.equal(await h.text('#sum-scales'), '· Main · 999.9 g ' + (await h.t('status.weighing')));
      assert.equal(await h.text('.scale-row[data-sid="a"] .sc-state'), await h.t('scale.stateOverload'));
      assert.equal(await h.text('#scale-count'), await h.t('status.countSummary', { n: 2, m: 2 }));
      // Dots follow at the recount.
      assert.equal(await page.$eval('.dev-dot[data-sid="a"]', (d) => d.classList.contains('on')), false);
      await page.clock.runFor(20000);
      assert.equal(await page.$eval('.dev-dot[data-sid="a"]', (d) => d.classList.contains('on')), true);
      // 61 s after the event the dot waits for the next recount.
      await page.clock.runFor(41000);
      assert.equal(await page.$eval('.dev-dot[data-sid="a"]', (d) => d.classList.contains('on')), true);
      await page.clock.runFor(20000);
      assert.equal(await page.$eval('.dev-dot[data-sid="a"]', (d) => d.classList.contains('on')), false);
      assert.equal(await h.text('#scale-count'), await h.t('status.countSummary', { n: 2, m: 0 }));
      assert.equal(await h.text('#sum-scales'), '· Main · 999.9 g ' + (await h.t('status.weighing')), 'the reading stays');
    } finally {
      await h.close();
    }
  });

  test('adding found scales: the first HID becomes the default; the serial form seeds from presets and probes', async () => {
    const found = [
      { device_id: 'hid:0a5f:0001', name: 'USB Scale', connection: 'usb', address: '/dev/hidraw3', state: 'idle', family: 'hid' },
      { device_id: 'scale-ser:/dev/ttyUSB0', name: 'ttyUSB0', connection: 'serial', address: '/dev/ttyUSB0', state: 'idle', family: 'serial' },
    ];
    const h = await openPage({ answers: {
      cmd_discover_scales: { ok: found },
      cmd_register_scale: { ok: null },
      cmd_scale_probe_read: { ok: { weight_g: 1250, stable: true } },
    } });
    try {
      const { page } = h;
      await ready(h);
      await page.click('#block-scales .dev-add');
      await page.waitForSelector('#add-scales-list .scale-row');
      const notes = await page.$$eval('#add-scales-list .scale-row', (l) => l.map((r) => Boolean(r.querySelector('.sc-note'))));
      assert.deepEqual(notes, [false, true], 'only the serial id made from the port warns');
      await page.click('.scale-row[data-sid="scale-ser:/dev/ttyUSB0"] .sc-head .btn');
      const form = '.scale-row[data-sid="scale-ser:/dev/ttyUSB0"] .serial-form';
      const values = () => page.$eval(form, (f) => ['sf-protocol', 'sf-baud', 'sf-data-bits', 'sf-parity', 'sf-stop-bits', 'sf-unit'].map((c) => f.querySelector('.' + c).value));
      assert.deepEqual(await values(), ['generic_ascii', '9600', '8', 'none', '1', '']);
      await page.selectOption(form + ' .sf-protocol', 'toledo_continuous');
      assert.deepEqual(await values(), ['toledo_continuous', '9600', '7', 'even', '1', '']);
      await page.selectOption(form + ' .sf-unit', 'kg');
      await page.click(form + ' .sf-test');
      await page.waitForFunction((f) => document.querySelector(f + ' .sf-reading').textContent !== '', form);
      const [probe] = await h.callsOf('cmd_scale_probe_read');
      assert.deepEqual(probe.args.entry, {
        device_id: 'scale-ser:/dev/ttyUSB0', name: 'ttyUSB0', family: 'serial', protocol: 'toledo_continuous', port: '/dev/ttyUSB0',
        baud: 9600, data_bits: 7, parity: 'even', stop_bits: 1, is_default: true, unit_hint: 'kg',
      });
      assert.deepEqual(await h.callsOf('cmd_register_scale'), [], 'probing saves nothing');
      await page.click('.scale-row[data-sid="hid:0a5f:0001"] .sc-head .btn');
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'cmd_register_scale'));
      const [reg] = await h.callsOf('cmd_register_scale');
      assert.deepEqual(reg.args.entry, {
        device_id: 'hid:0a5f:0001', name: 'USB Scale', family: 'hid', protocol: 'hid', port: '/dev/hidraw3',
        baud: 9600, data_bits: 8, parity: 'none', stop_bits: 1, is_default: true, unit_hint: null,
      });
      assert.deepEqual(await h.wrongCalls(), []);
    } finally {
      await h.close();
    }
  });

  test('a second HID scale is not the default, and the dialog closes once it is added', async () => {
    const h = await openPage({ clock: true, answers: {
      cmd_list_configured_scales: [{ ok: [scale({ is_default: true })] }, { ok: [scale({ is_default: true })] }, { ok: [scale({ is_default: true }), scale({ device_id: 'hid:2' })] }],
      cmd_discover_scales: { ok: [{ device_id: 'hid:2', name: 'Second', address: '', family: 'hid', state: 'idle' }] },
      cmd_register_scale: { ok: null },
    } });
    try {
      const { page } = h;
      await page.clock.runFor(100);
      await page.evaluate(() => openAddDevice('scales'));
      await page.clock.runFor(50);
      await page.click('.scale-row[data-sid="hid:2"] .sc-head .btn');
      await page.clock.runFor(50);
      const [reg] = await h.callsOf('cmd_register_scale');
      assert.equal(reg.args.entry.is_default, false);
      assert.equal(reg.args.entry.port, '');
      await page.clock.runFor(700);
      assert.equal(await h.hidden('add-device-modal'), true);
    } finally {
      await h.close();
    }
  });

  test('removing a scale with a running preview stops the preview first', async () => {
    const h = await openPage({ answers: {
      cmd_list_configured_scales: { ok: [scale({ device_id: 'scale-ser:/dev/ttyS0', family: 'serial', protocol: 'cas', port: '/dev/ttyS0', is_default: true })] },
      cmd_start_scale_preview: { ok: null },
      cmd_stop_scale_preview: { ok: null },
      cmd_remove_scale: { ok: null },
    } });
    try {
      const { page } = h;
      await ready(h);
      await page.click('[data-target="body-scales"]');
      assert.equal(await h.text('.scale-row .sc-main .muted'), [await h.t('scale.familySerial'), 'CAS', '/dev/ttyS0', await h.t('scale.defaultBadge')].join(' · '));
      const buttons = await page.$$('.scale-row .sc-actions .btn');
      const labels = await Promise.all(buttons.map((b) => b.textContent()));
      assert.deepEqual(labels, [await h.t('scale.testRead'), await h.t('scale.previewOn'), await h.t('scale.settings'), await h.t('scale.remove')]);
      await buttons[1].click();
      await page.waitForFunction(() => scalePreviewOn.size === 1);
      await buttons[3].click();
      await page.click('#btn-confirm-ok');
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'cmd_remove_scale'));
      const order = (await h.calls()).map((c) => c.cmd).filter((c) => c === 'cmd_stop_scale_preview' || c === 'cmd_remove_scale');
      assert.deepEqual(order, ['cmd_stop_scale_preview', 'cmd_remove_scale']);
    } finally {
      await h.close();
    }
  });
});

describe('layout in narrow and wide windows', () => {
  test('an open serial form shows whole in the scale list; host labels stay on one line', async () => {
    for (const width of [1100, 600]) {
      const h = await openPage({ width, height: 900, answers: {
        cmd_list_configured_scales: { ok: [scale({ device_id: 'scale-ser:/dev/ttyUSB0', family: 'serial', protocol: 'generic_ascii', port: '/dev/ttyUSB0', is_default: true })] },
      } });
      try {
        const { page } = h;
        await ready(h);
        await page.click('[data-target="body-scales"]');
        // The default serial scale's buttons: test read, preview, serial settings, remove.
        await page.click('#scale-list .sc-actions .btn:nth-child(3)');
        await page.waitForSelector('#scale-list .sc-forms select');
        const clipped = await page.evaluate(() => {
          const list = document.getElementById('scale-list');
          const box = list.getBoundingClientRect();
          const last = Array.from(list.querySelectorAll('.sc-forms button')).pop().getBoundingClientRect();
          return { scroll: list.scrollHeight - list.clientHeight, below: last.bottom - box.bottom };
        });
        assert.ok(clipped.scroll <= 1 && clipped.below <= 0, `${width}px: the form is cut off (${JSON.stringify(clipped)})`);

        await page.click('[data-target="body-edge"]');
        const wrapped = await page.$$eval('#body-edge .edge-rows dt:not(.hidden)', (list) => list
          .filter((dt) => { const r = document.createRange(); r.selectNodeContents(dt); return r.getClientRects().length > 1; })
          .map((dt) => dt.textContent));
        assert.deepEqual(wrapped, [], `${width}px: labels broken over lines`);
      } finally {
        await h.close();
      }
    }
  });
});

describe('this computer', () => {
  test('host facts, the 5 s refresh, and a failure that keeps the last readings', async () => {
    const h = await openPage({ clock: true, answers: {
      cmd_get_host_info: [
        { ok: { hostname: 'desk-<3>', os: 'Debian GNU/Linux', os_version: '12', cpu_percent: 12.6, mem_used_bytes: 1536, mem_total_bytes: 8 * 1024 ** 3 } },
        { err: 'probe failed' },
        { ok: { hostname: null, os: 'Linux', os_version: null, cpu_percent: null, mem_used_bytes: 5, mem_total_bytes: null } },
      ],
    } });
    try {
      const { page } = h;
      await page.clock.runFor(100);
      const rows = () => page.evaluate(() => ['edge-hostname', 'edge-os', 'edge-cpu', 'edge-mem', 'edge-disk', 'sum-edge'].map((id) => document.getElementById(id).textContent));
      assert.deepEqual(await rows(), ['desk-<3>', 'Debian GNU/Linux 12', '13%', '1.5 KB / 8.00 GB', '—', '· desk-<3> · Debian GNU/Linux']);
      assert.equal(await h.hidden('edge-unavailable'), true);
      await page.clock.runFor(5000);
      assert.equal(await h.hidden('edge-unavailable'), false);
      assert.equal((await rows())[0], 'desk-<3>');
      await page.clock.runFor(5000);
      assert.deepEqual(await rows(), ['—', 'Linux', '—', '—', '—', '· Linux']);
      assert.equal(await h.hidden('edge-unavailable'), true);
    } finally {
      await h.close();
    }
  });

  test('weight and byte formats', async () => {
    const h = await openPage({});
    try {
      await ready(h);
      const got = await h.page.evaluate(() => ({
        weights: [[999.96, true], [999.94, false], [1000, true], [0, true], [12345.678, true]].map(([g, s]) => fmtWeight(g, s)),
        bytes: [null, 0, 1023, 1536, 3 * 1024 * 1024, 1.5 * 1024 ** 3].map(pvFmtBytes),
        small: StationLogic.formatBytes(1.5 * 1024 ** 3),
      }));
      const st = await h.t('status.weightStable');
      const w = await h.t('status.weighing');
      assert.deepEqual(got, {
        weights: [`1.00 kg ${st}`, `999.9 g ${w}`, `1.00 kg ${st}`, `0.0 g ${st}`, `12.35 kg ${st}`],
        bytes: ['—', '0 B', '1023 B', '1.5 KB', '3.0 MB', '1.50 GB'],
        small: '1536.0 MB',
      });
    } finally {
      await h.close();
    }
  });
});
