// The identity card with its rename dialog, and the connected bindings card.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { closeBrowser, defaultAnswers, fixturesDir, openPage, settle } from './harness.mjs';

after(closeBrowser);

const identity = (over) => ({ cmd_get_identity_view: { ok: { ...defaultAnswers().cmd_get_identity_view.ok, ...over } } });

const row = (over) => ({
  brand: 'trevolan', brandShortName: 'Plenwarth', brandAccent: '#0f766e', brandLetter: 'P', brandIcon: null,
  orgName: 'North Warehouse Ltd', warehouseName: 'Dock A', openUrl: 'https://north.example/app',
  state: 'online', lastSeenMs: null, cloudMissingNote: false, unbindKey: 'k-1', ...over,
});
const bindings = (rows, over = {}) => ({ cmd_get_bindings_view: { ok: { bindings: rows, legacyOnly: false, ...over } } });

const waitIdentity = (h) => h.page.waitForFunction(() => document.getElementById('identity-meta').textContent !== '—');
const waitBindings = (h) => h.page.waitForFunction(() => document.getElementById('connected-list').childElementCount > 0);
// Unfolds the connected card (every block starts folded).
const openConnected = async (h) => {
  await waitBindings(h);
  await h.page.click('[data-target="body-connected"]');
};

describe('identity card', () => {
  const states = [
    { state: 'connected', dot: 'dot identity-dot ok' },
    { state: 'error', dot: 'dot identity-dot bad' },
    { state: 'revoking', dot: 'dot identity-dot' },
    { state: 'unbound', dot: 'dot identity-dot' },
  ];
  for (const s of states) {
    test(`state ${s.state}: dot, tooltip, meta line and duty area`, async () => {
      const h = await openPage({ answers: identity({ state: s.state }) });
      try {
        const { page } = h;
        await waitIdentity(h);
        const stateText = await h.t('identity.state.' + s.state);
        assert.equal(await page.getAttribute('#identity-dot', 'class'), s.dot);
        assert.equal(await page.getAttribute('#identity-dot', 'title'), stateText);
        assert.equal(await h.text('#identity-label'), 'Packing desk 3（hub-a1b2c3d4）');
        assert.equal(await h.text('#identity-meta'), ['Linux', 'v0.1.18', stateText].join(' · '));
        const duty = await page.$$eval('#identity-duty > *', (l) => l.map((n) => n.id || n.textContent));
        if (s.state === 'unbound') assert.deepEqual(duty, [await h.t('identity.noDuty'), 'identity-overview']);
        else assert.deepEqual(duty, ['identity-overview']);
      } finally {
        await h.close();
      }
    });
  }

  // A page pairs over the local API: the window hears of it only by looking.
  test('pairing and unlinking from a page redraw the pairing state, the identity and the bindings', async () => {
    const hubInfo = (paired) => ({ ok: { ...defaultAnswers().cmd_get_hub_info.ok, paired } });
    const h = await openPage({ clock: true, answers: { cmd_get_hub_info: hubInfo(false), ...identity({ state: 'unbound', label: 'hub-a1b2c3d4' }), ...bindings([]) } });
    try {
      const { page } = h;
      await page.clock.runFor(50);
      await waitIdentity(h);
      assert.equal(await h.text('#paired-state'), await h.t('status.unpaired'));
      // A page completes its pairing.
      await h.answer('cmd_get_hub_info', hubInfo(true));
      await h.answer('cmd_get_identity_view', identity({ state: 'connected' }).cmd_get_identity_view);
      await h.answer('cmd_get_bindings_view', bindings([row({})]).cmd_get_bindings_view);
      await page.clock.runFor(5000);
      await settle(page);
      assert.equal(await h.text('#paired-state'), await h.t('status.paired'));
      assert.equal(await h.text('#identity-label'), 'Packing desk 3（hub-a1b2c3d4）');
      assert.equal(await page.locator('.binding-row').count(), 1);
      // A second page pairs (still paired): the bindings' own refresh redraws the identity too.
      await h.answer('cmd_get_identity_view', identity({ state: 'connected', label: 'Packing desk 3（two sites）' }).cmd_get_identity_view);
      await h.answer('cmd_get_bindings_view', bindings([row({}), row({ orgName: 'East', unbindKey: 'k-2' })]).cmd_get_bindings_view);
      await page.clock.runFor(30000);
      await settle(page);
      assert.equal(await page.locator('.binding-row').count(), 2);
      assert.equal(await h.text('#identity-label'), 'Packing desk 3（two sites）');
      // The last page unlinks.
      await h.answer('cmd_get_hub_info', hubInfo(false));
      await h.answer('cmd_get_identity_view', identity({ state: 'unbound', label: 'hub-a1b2c3d4' }).cmd_get_identity_view);
      await h.answer('cmd_get_bindings_view', bindings([]).cmd_get_bindings_view);
      await page.clock.runFor(5000);
      await settle(page);
      assert.equal(await h.text('#paired-state'), await h.t('status.unpaired'));
      assert.equal(await h.text('#identity-label'), 'hub-a1b2c3d4');
      assert.equal(await page.locator('.binding-row').count(), 0);
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });

  test('a local short id is marked in the meta line; an empty label shows a dash', async () => {
    const h = await openPage({ answers: identity({ shortIdIsLocal: true, label: '' }) });
    try {
      await waitIdentity(h);
      assert.ok((await h.text('#identity-meta')).endsWith(' · ' + (await h.t('identity.localIdNote'))));
      assert.equal(await h.text('#identity-label'), '—');
    } finally {
      await h.close();
    }
  });

  test('a disabled dimensioning line without a station code; the station entry shows with the same summary', async () => {
    const h = await openPage({ answers: identity({ dimensioningLine: { enabled: false } }) });
    try {
      const { page } = h;
      await waitIdentity(h);
      const lines = await page.$$eval('#identity-duty > *', (l) => l.map((n) => n.textContent));
      assert.equal(lines.at(-1), (await h.t('identity.dimensioning')) + ' · ' + (await h.t('identity.disabledSuffix')));
      assert.equal(await h.hidden('station-entry-card'), false);
      assert.equal(await h.text('#station-entry-summary'), await h.t('identity.disabledSuffix'));
    } finally {
      await h.close();
    }
  });

  test('a failing identity view keeps the placeholders', async () => {
    const h = await openPage({ answers: { cmd_get_identity_view: { err: '读取失败' } } });
    try {
      await h.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'cmd_mark_app_ready'));
      await settle(h.page);
      assert.equal(await h.text('#identity-label'), '—');
      assert.equal(await h.text('#identity-meta'), '—');
      assert.deepEqual(await h.toasts(), []);
    } finally {
      await h.close();
    }
  });
});

describe('rename dialog', () => {
  for (const state of ['unbound', 'error']) {
    test(`blocked while ${state}`, async () => {
      const h = await openPage({ answers: identity({ state }) });
      try {
        const { page } = h;
        await waitIdentity(h);
        await page.click('#btn-rename-hub');
        assert.equal(await h.hidden('rename-modal'), false);
        assert.equal(await page.isDisabled('#btn-rename-save'), true);
        assert.equal(await page.isDisabled('#rename-input'), true);
        assert.equal(await h.hidden('rename-hint'), false);
        assert.equal(await page.inputValue('#rename-input'), 'Packing desk 3');
        await page.mouse.click(5, 5); // backdrop
        assert.equal(await h.hidden('rename-modal'), true);
        assert.deepEqual(await h.callsOf('cmd_rename_hub'), []);
      } finally {
        await h.close();
      }
    });
  }

  test('while revoking it is allowed; an emptied name is sent as null and the views refresh', async () => {
    const h = await openPage({ answers: { ...identity({ state: 'revoking' }), cmd_rename_hub: { ok: null } } });
    try {
      const { page } = h;
      await waitIdentity(h);
      await page.click('#btn-rename-hub');
      assert.equal(await h.hidden('rename-hint'), true);
      await page.waitForFunction(() => document.activeElement === document.getElementById('rename-input'));
      await page.fill('#rename-input', '   ');
      const before = { id: (await h.callsOf('cmd_get_identity_view')).length, b: (await h.callsOf('cmd_get_bindings_view')).length };
      await page.click('#btn-rename-save');
      await page.waitForSelector('#rename-modal.hidden', { state: 'attached' });
      assert.deepEqual((await h.callsOf('cmd_rename_hub')).map((c) => c.args), [{ bindingKey: 'org-1/wh-1', displayName: null }]);
      assert.deepEqual((await h.toasts()).map((x) => x.text), [await h.t('identity.renamed')]);
      await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === 'cmd_get_identity_view').length > n.id
        && window.__fake.calls.filter((c) => c.cmd === 'cmd_get_bindings_view').length > n.b, before);
    } finally {
      await h.close();
    }
  });

  test('a failed rename keeps the dialog open with the back end text; the name is trimmed and kept', async () => {
    const h = await openPage({ answers: { ...identity({ renameKey: null }), cmd_rename_hub: { err: '云端拒绝：名称过长' } } });
    try {
      const { page } = h;
      await waitIdentity(h);
      await page.click('#btn-rename-hub');
      await page.fill('#rename-input', '  Desk 7  ');
      await page.click('#btn-rename-save');
      await page.waitForSelector('#rename-err:not(.hidden)');
      assert.equal(await h.text('#rename-err'), '云端拒绝：名称过长');
      assert.equal(await h.hidden('rename-modal'), false);
      assert.equal(await page.isDisabled('#btn-rename-save'), false);
      assert.deepEqual((await h.callsOf('cmd_rename_hub')).map((c) => c.args), [{ bindingKey: null, displayName: 'Desk 7' }]);
      assert.equal(await page.getAttribute('#rename-input', 'maxlength'), '40');
      await page.click('#btn-rename-cancel');
      assert.equal(await h.hidden('rename-modal'), true);
    } finally {
      await h.close();
    }
  });
});

describe('connected card', () => {
  test('rows in received order with counts, state words and the force-remove button where removal hangs', async () => {
    const now = new Date('2026-12-01T08:00:00Z').getTime();
    const rows = [
      row({ unbindKey: 'a', state: 'online' }),
      row({ unbindKey: 'b', state: 'offline', lastSeenMs: now - 90 * 60000, orgName: '' }),
      row({ unbindKey: 'c', state: 'offline', lastSeenMs: now - 59000 }),
      row({ unbindKey: 'd', state: 'pending', openUrl: null, warehouseName: '' }),
      row({ unbindKey: 'e', state: 'revoking' }),
      row({ unbindKey: 'f', state: 'cloud_missing', cloudMissingNote: true, brandShortName: '', brand: 'velmora' }),
    ];
    const h = await openPage({ clock: true, clockTime: now, answers: bindings(rows) });
    try {
      const { page } = h;
      await page.clock.runFor(50);
      await waitBindings(h);
      assert.equal(await h.text('#connected-summary'), await h.t('connected.summary', { n: 6, m: 1 }));
      const got = await page.$$eval('#connected-list .binding-row', (list) => list.map((r) => ({
        lines: Array.from(r.querySelector('.binding-main').children).map((n) => n.textContent),
        state: r.querySelector('.binding-state').className,
        force: Boolean(r.querySelector('.btn-force-remove')),
        openDisabled: r.querySelector('.btn-open-site').disabled,
        openTitle: r.querySelector('.btn-open-site').title,
      })));
      const st = async (s) => h.t('connected.state.' + s);
      const lastSeen = async (time) => ' · ' + (await h.t('connected.lastSeen', { time }));
      assert.deepEqual(got.map((g) => g.lines[0]), ['Plenwarth', 'Plenwarth', 'Plenwarth', 'Plenwarth', 'Plenwarth', 'velmora']);
      assert.equal(got[1].lines[1], 'Plenwarth'); // no organisation: the brand's short name
      assert.equal(got[3].lines[2], '');
      assert.equal(got[0].lines[2], 'Dock A · https://north.example/app');
      assert.deepEqual(got.map((g) => g.lines[3]), [
        await st('online'),
        (await st('offline')) + (await lastSeen(await h.t('connected.hourAgo', { n: 1 }))),
        (await st('offline')) + (await lastSeen(await h.t('connected.justNow'))),
        await st('pending'),
        await st('revoking'),
        (await st('cloud_missing')) + ' · ' + (await h.t('connected.cloudMissingNote')),
      ]);
      assert.deepEqual(got.map((g) => g.state), ['online', 'offline', 'offline', 'pending', 'revoking', 'cloud_missing'].map((s) => 'binding-state ' + s));
      assert.deepEqual(got.map((g) => g.force), [false, false, false, false, true, true]);
      assert.equal(got[3].openDisabled, true);
      assert.equal(got[3].openTitle, await h.t('connected.noSiteUrl'));
      assert.equal(got[0].openDisabled, false);
    } finally {
      await h.close();
    }
  });

  test('relative times', async () => {
    const now = new Date('2026-12-01T08:00:00Z').getTime();
    const h = await openPage({ clock: true, clockTime: now });
    try {
      const got = await h.page.evaluate((n) => [null, n - 59000, n - 60000, n - 59 * 60000 - 59000, n - 3600000, n - 86399000, n - 86400000]
        .map(relTimeText), now);
      assert.deepEqual(got.slice(0, 6), ['', await h.t('connected.justNow'), await h.t('connected.minAgo', { n: 1 }),
        await h.t('connected.minAgo', { n: 59 }), await h.t('connected.hourAgo', { n: 1 }), await h.t('connected.hourAgo', { n: 23 })]);
      assert.equal(got[6], await h.page.evaluate((ms) => new Date(ms).toLocaleDateString(), now - 86400000));
    } finally {
      await h.close();
    }
  });

  test('empty, and legacy-only with an empty list: exactly one legacy row', async () => {
    const empty = await openPage({ answers: bindings([]) });
    try {
      await waitBindings(empty);
      assert.equal(await empty.text('#connected-list'), await empty.t('connected.empty'));
      assert.equal(await empty.text('#connected-summary'), '');
    } finally {
      await empty.close();
    }
    const legacy = await openPage({ answers: bindings([], { legacyOnly: true, legacyBrand: 'trevolan', legacyBrandShortName: 'Plenwarth', legacyBrandAccent: '#C94335', legacyBrandLetter: 'P', legacyBrandIcon: null }) });
    try {
      const { page } = legacy;
      await waitBindings(legacy);
      const rows = await page.$$eval('#connected-list .binding-row', (l) => l.map((r) => ({
        text: r.querySelector('.binding-main').textContent,
        badge: r.querySelector('.binding-badge').textContent,
        bg: r.querySelector('.binding-badge').style.background,
        buttons: r.querySelectorAll('button').length,
      })));
      assert.equal(rows.length, 1);
      assert.equal(rows[0].text, 'Plenwarth' + (await legacy.t('connected.legacyRow')));
      assert.equal(rows[0].badge, 'P');
      assert.equal(rows[0].bg, 'rgb(201, 67, 53)');
    } finally {
      await legacy.close();
    }
  });

  test('a logo that loads replaces the letter; one that fails brings the colour and letter back', async () => {
    const logo = path.join(fixturesDir, 'logo.png');
    fs.writeFileSync(logo, Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64'));
    const h = await openPage({ files: { 'logos/ok.png': logo }, answers: bindings([
      row({ unbindKey: 'a', brandIcon: 'https://plenwarth.test/logos/ok.png' }),
      row({ unbindKey: 'b', brandIcon: 'https://plenwarth.test/logos/missing.png', brandAccent: '#C94335', brandLetter: 'V', brandShortName: 'Velmora' }),
    ]) });
    try {
      const { page } = h;
      await waitBindings(h);
      await page.waitForFunction(() => {
        const badges = document.querySelectorAll('.binding-badge');
        return badges.length === 2 && !badges[1].querySelector('img');
      });
      const badges = await page.$$eval('.binding-badge', (l) => l.map((b) => ({
        img: b.querySelector('img') ? b.querySelector('img').alt : null,
        text: b.textContent,
        bg: b.style.background,
        cls: b.className,
        title: b.title,
      })));
      assert.deepEqual(badges[0], { img: 'Plenwarth', text: '', bg: 'rgb(15, 118, 110)', cls: 'binding-badge has-icon', title: 'Plenwarth' });
      assert.deepEqual(badges[1], { img: null, text: 'V', bg: 'rgb(201, 67, 53)', cls: 'binding-badge', title: 'Velmora' });
      assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.binding-badge')).backgroundColor), 'rgba(0, 0, 0, 0)');
    } finally {
      await h.close();
      fs.rmSync(logo, { force: true });
    }
  });

  test('unbind asks in the page, sends the key, refreshes at once and after 4 s with the identity', async () => {
    const h = await openPage({ clock: true, answers: { ...bindings([row({ orgName: 'North Warehouse Ltd', unbindKey: 'key-1' })]), cmd_unbind_binding: { ok: null } } });
    try {
      const { page } = h;
      await page.clock.runFor(50);
      await openConnected(h);
      await page.click('.btn-unbind');
      assert.equal(await h.text('#confirm-message'), await h.t('connected.unbindConfirm', { org: 'North Warehouse Ltd' }));
      await page.click('#btn-confirm-cancel');
      await settle(page);
      assert.deepEqual(await h.callsOf('cmd_unbind_binding'), []);
      await page.click('.btn-unbind');
      const counts = async () => [(await h.callsOf('cmd_get_bindings_view')).length, (await h.callsOf('cmd_get_identity_view')).length];
      const [b0, i0] = await counts();
      await page.click('#btn-confirm-ok');
      await settle(page);
      assert.deepEqual((await h.callsOf('cmd_unbind_binding')).map((c) => c.args), [{ unbindKey: 'key-1' }]);
      assert.deepEqual((await h.toasts()).map((x) => x.text), [await h.t('connected.unbindDone')]);
      assert.deepEqual(await counts(), [b0 + 1, i0]);
      await page.clock.runFor(4000);
      await settle(page);
      assert.deepEqual(await counts(), [b0 + 2, i0 + 1]);
    } finally {
      await h.close();
    }
  });

  test('force removal, open site, and failures shown as the back end wrote them', async () => {
    const h = await openPage({ answers: {
      ...bindings([row({ state: 'revoking', unbindKey: 'rk' })]),
      cmd_force_remove_binding: [{ err: '本机记录清除失败' }, { ok: null }],
      cmd_open_binding_site: { err: '无法打开浏览器' },
    } });
    try {
      const { page } = h;
      await openConnected(h);
      await page.click('.btn-force-remove');
      assert.equal(await h.text('#confirm-message'), await h.t('connected.forceRemoveConfirm'));
      await page.click('#btn-confirm-ok');
      await page.waitForFunction(() => document.querySelector('.toast-error'));
      assert.equal((await h.toasts())[0].text, '本机记录清除失败');
      assert.equal(await page.locator('.binding-row').count(), 1);
      await page.click('.btn-force-remove');
      await page.click('#btn-confirm-ok');
      await page.waitForFunction(() => document.querySelectorAll('.toast-success').length === 1);
      assert.equal((await h.toasts()).at(-1).text, await h.t('connected.forceRemoved'));
      assert.deepEqual((await h.callsOf('cmd_force_remove_binding')).map((c) => c.args), [{ unbindKey: 'rk' }, { unbindKey: 'rk' }]);
      await page.click('.btn-open-site');
      await page.waitForFunction(() => document.querySelectorAll('.toast-error').length === 2);
      assert.deepEqual((await h.callsOf('cmd_open_binding_site')).map((c) => c.args), [{ url: 'https://north.example/app' }]);
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });

  test('a failing view keeps the rows; the 30 s refresh skips a hidden page', async () => {
    const h = await openPage({ clock: true, answers: { ...bindings([row({})]) } });
    try {
      const { page } = h;
      await page.clock.runFor(50);
      await waitBindings(h);
      await h.answer('cmd_get_bindings_view', { err: '读取失败' });
      const n0 = (await h.callsOf('cmd_get_bindings_view')).length;
      await page.clock.runFor(30000);
      await settle(page);
      assert.equal((await h.callsOf('cmd_get_bindings_view')).length, n0 + 1);
      assert.equal(await page.locator('.binding-row').count(), 1);
      await page.evaluate(() => Object.defineProperty(document, 'hidden', { configurable: true, get: () => true }));
      await page.clock.runFor(30000);
      await settle(page);
      assert.equal((await h.callsOf('cmd_get_bindings_view')).length, n0 + 1);
    } finally {
      await h.close();
    }
  });
});

describe('hostile outside text', () => {
  // Names that would run or break markup if they were ever parsed as HTML,
  // and replacement patterns that a naive placeholder fill would expand.
  const evil = '<img src=x onerror="window.__pwned=1">$&$1 <b>bold</b>';
  test('cloud names, sites, port owners, versions and errors appear as text only', async () => {
    const h = await openPage({ answers: {
      cmd_get_startup_mode: { ok: { mode: 'normal', class: 'no_peer', peer_version: null, probe_summary: '', port_takeover: false } },
      cmd_get_ws_status: { ok: { state: 'port_in_use_other', port_owner: { kind: 'foreign_named', name: evil } } },
      cmd_get_hub_info: { ok: { version: evil, paired: true, ws_state: 'running' } },
      cmd_get_identity_view: { ok: { state: 'connected', label: evil, platform: evil, version: evil, displayName: evil, renameKey: evil, dimensioningLine: { station_code: evil, enabled: false } } },
      cmd_get_bindings_view: { ok: { bindings: [row({ brandShortName: evil, orgName: evil, warehouseName: evil, openUrl: 'javascript:alert(1)', brandLetter: evil, brandAccent: 'red;background-image:url(http://evil.example/x)', state: evil })], legacyOnly: false } },
      cmd_regenerate_pairing_code: { err: evil },
      cmd_unbind_binding: { err: evil },
    } });
    try {
      const { page } = h;
      await openConnected(h);
      await waitIdentity(h);
      await page.click('#btn-regen');
      await page.click('.btn-unbind');
      assert.equal(await h.text('#confirm-message'), await h.t('connected.unbindConfirm', { org: evil }));
      await page.click('#btn-confirm-ok');
      await page.waitForFunction(() => document.querySelectorAll('.toast-error').length === 2);
      await page.click('#btn-rename-hub');
      assert.equal(await page.inputValue('#rename-input'), evil);
      await settle(page);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      // Not one element came from the outside text.
      assert.equal(await page.locator('img[src="x"]').count(), 0);
      assert.equal(await page.$$eval('b', (l) => l.filter((n) => n.textContent === 'bold').length), 0);
      assert.equal(await h.text('#ws-banner'), await h.t('ws.portBusyNamed', { name: evil }));
      assert.ok((await h.text('#ws-banner')).includes(evil));
      assert.equal(await h.text('#identity-label'), evil);
      assert.ok((await h.text('#connected-list')).includes(evil));
      assert.ok((await h.toasts()).some((x) => x.text === evil));
      const toasts = (await h.toasts()).map((x) => x.text);
      assert.ok(toasts.includes((await h.t('status.regenFail')) + evil), toasts.join('\n'));
      assert.deepEqual(h.outside, []);
    } finally {
      await h.close();
    }
  });
});

test('Escape closes the dialog on top, as its cancel or close button would', async () => {
  const h = await openPage({ answers: { cmd_unbind_binding: { ok: null } } });
  try {
    const { page } = h;
    await waitIdentity(h);
    await page.click('#btn-rename-hub');
    await page.waitForSelector('#rename-modal:not(.hidden)');
    await page.keyboard.press('Escape');
    assert.equal(await h.hidden('rename-modal'), true);

    await page.evaluate(() => openAddDevice('scales'));
    // A question asked over another dialog goes first.
    const answer = page.evaluate(() => showConfirmDialog('sure?'));
    await page.waitForSelector('#confirm-modal:not(.hidden)');
    await page.keyboard.press('Escape');
    assert.equal(await answer, false);
    assert.equal(await h.hidden('add-device-modal'), false);
    await page.keyboard.press('Escape');
    assert.equal(await h.hidden('add-device-modal'), true);

    await openConnected(h);
    await page.click('.btn-unbind');
    await page.waitForSelector('#confirm-modal:not(.hidden)');
    await page.keyboard.press('Escape');
    await settle(page);
    assert.equal(await h.hidden('confirm-modal'), true);
    assert.deepEqual(await h.callsOf('cmd_unbind_binding'), []);
    assert.deepEqual(h.errors, []);
  } finally {
    await h.close();
  }
});
