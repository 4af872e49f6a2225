// The update card, its three banners and the release notes dialog, driven by
// scripted update status snapshots. The page's clock stands still: each
// snapshot is rendered by one poll the test asks for.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { closeBrowser, defaultAnswers, openPage, settle } from './harness.mjs';

after(closeBrowser);

const BASE = defaultAnswers().cmd_get_update_status.ok;
const snap = (over) => ({ ...BASE, ...over });
const avail = (version, notes = null) => ({ available: true, currentVersion: '0.1.18', version, notes, publishedAt: null });
const pending = (over) => ({ version: '0.1.19', phase: 'downloading', secondsLeft: 0, postponesLeft: 0, downloadedBytes: 0, totalBytes: null, postponeReason: null, resumeAt: null, ...over });

// Opens the page with the clock stopped and waits for the card's first poll.
async function open(answers = {}, opts = {}) {
  const h = await openPage({ clock: true, answers, ...opts });
  await h.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'cmd_get_update_status'));
  await settle(h.page);
  return h;
}

// Opens the card's body (it starts folded).
async function unfold(h) {
  await h.page.click('#update-card .dev-toggle');
  await settle(h.page);
}

// Renders `st` as the next poll's answer.
async function poll(h, st) {
  await h.answer('cmd_get_update_status', { ok: st });
  await h.page.evaluate(() => pollUpdateStatus());
  await settle(h.page);
}

const view = (h) => h.page.evaluate(() => {
  const hidden = (id) => document.getElementById(id).classList.contains('hidden');
  const text = (id) => document.getElementById(id).textContent;
  return {
    summary: text('update-summary'),
    dot: document.querySelector('#update-summary .sc-dot').className,
    banner: !hidden('update-available-banner'),
    bannerTitle: text('update-avail-title'),
    redDot: !hidden('update-red-dot'),
    headBtn: hidden('btn-header-install') ? null : { text: text('btn-header-install'), disabled: document.getElementById('btn-header-install').disabled },
    progress: hidden('update-progress-wrap') ? null : { width: document.getElementById('update-progress-bar').style.width, text: text('update-progress-text') },
    postponed: hidden('update-postponed-card') ? null : text('update-postponed-text'),
    result: text('update-result'),
    health: hidden('update-health-warning') ? null : { text: text('update-health-text'), detail: hidden('update-health-detail') ? null : text('update-health-detail') },
    remote: hidden('update-remote-banner') ? null : text('update-remote-text'),
    failure: hidden('update-failure-banner') ? null : text('update-failure-text'),
    auto: hidden('auto-updated-banner') ? null : text('auto-updated-text'),
    busy: !hidden('update-busy-reason'),
    installDisabled: ['btn-install-update', 'btn-avail-install', 'btn-postponed-install'].map((id) => document.getElementById(id).disabled),
  };
});

describe('update summary and head button', () => {
  test('each state in priority order', async () => {
    const h = await open();
    try {
      const rows = [
        { st: snap({}), key: 'update.summaryUpToDate', dot: 'pass', head: null },
        { st: snap({ checkUnavailable: 'no_update_key' }), key: 'update.summaryCannotCheck', dot: 'warn', head: null },
        { st: snap({ availableUpdate: avail('0.1.18') }), key: 'update.summaryUpToDate', dot: 'pass', head: null },
        { st: snap({ availableUpdate: avail('0.1.19') }), key: 'update.summaryAvailable', dot: 'warn', head: 'update.installBtn' },
        { st: snap({ availableUpdate: avail('0.1.19'), pendingInstall: pending({ phase: 'postponed', postponeReason: 'awaiting_confirm' }) }), key: 'update.summaryPendingConfirm', dot: 'warn', head: 'update.installBtn' },
        { st: snap({ pendingInstall: pending({ phase: 'postponed', postponeReason: 'print_busy' }) }), key: 'update.summaryPostponed', dot: 'warn', head: 'update.installBtn' },
        { st: snap({ pendingInstall: pending({ phase: 'downloading' }) }), key: 'update.summaryDownloading', dot: 'warn', head: 'update.summaryDownloading' },
        { st: snap({ pendingInstall: pending({ phase: 'installing' }) }), key: 'update.summaryInstalling', dot: 'warn', head: null },
      ];
      for (const r of rows) {
        await poll(h, r.st);
        const v = await view(h);
        const want = await h.t(r.key, { version: 'v0.1.19' });
        assert.equal(v.summary, 'v0.1.18 · ' + want, r.key);
        assert.equal(v.dot, 'sc-dot ' + r.dot, r.key);
        if (r.head === null) assert.equal(v.headBtn, null, r.key);
        else assert.deepEqual(v.headBtn, { text: await h.t(r.head, { version: 'v0.1.19' }), disabled: r.head !== 'update.installBtn' }, r.key);
      }
      // Unfolded, the card's own buttons take over.
      await poll(h, snap({ availableUpdate: avail('0.1.19') }));
      await h.page.click('#update-card .dev-toggle');
      await h.page.clock.runFor(50);
      assert.equal((await view(h)).headBtn, null);
      assert.deepEqual(await h.wrongCalls(), []);
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });
});

describe('language change', () => {
  test('the folded head is worded again at once, without a poll', async () => {
    const h = await open();
    try {
      const rows = [
        { st: snap({ availableUpdate: avail('0.1.19') }), key: 'update.summaryAvailable', head: 'update.installBtn' },
        { st: snap({ pendingInstall: pending({ phase: 'downloading' }) }), key: 'update.summaryDownloading', head: 'update.summaryDownloading' },
      ];
      for (const r of rows) {
        await poll(h, r.st);
        for (const lang of ['fr', 'ja']) {
          await h.page.selectOption('#lang-select', lang);
          await settle(h.page);
          const v = await view(h);
          const label = r.key + ' in ' + lang;
          assert.equal(v.summary, 'v0.1.18 · ' + (await h.t(r.key, { version: 'v0.1.19' })), label);
          assert.equal(v.headBtn && v.headBtn.text, await h.t(r.head, { version: 'v0.1.19' }), label);
        }
      }
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });
});

describe('a build that cannot check', () => {
  test('says it cannot check and why, with the check button off until it can', async () => {
    const h = await open({ cmd_get_update_status: { ok: snap({ checkUnavailable: 'no_update_key' }) } });
    try {
      await unfold(h);
      const v = await view(h);
      assert.equal(v.summary, 'v0.1.18 · ' + (await h.t('update.summaryCannotCheck')));
      assert.equal(v.result, await h.t('update.cannotCheckNoKey'));
      assert.equal(await h.page.isDisabled('#btn-check-update'), true);
      await poll(h, snap({}));
      assert.equal((await view(h)).summary, 'v0.1.18 · ' + (await h.t('update.summaryUpToDate')));
      assert.equal(await h.page.isDisabled('#btn-check-update'), false);
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });
});

describe('available banner and red dot', () => {
  test('shown for a newer version, clamped notes, dismissed at once with the dot', async () => {
    const h = await open();
    try {
      const cases = [
        { notes: 'x'.repeat(141), long: true },
        { notes: 'a\nb\n' + 'c'.repeat(96), long: true },
        { notes: 'y'.repeat(140), long: false },
      ];
      for (const c of cases) {
        await poll(h, snap({ availableUpdate: avail('0.1.19', c.notes) }));
        const n = await h.page.evaluate(() => ({
          clamped: document.getElementById('update-avail-notes').classList.contains('clamped'),
          toggle: !document.getElementById('btn-avail-notes-toggle').classList.contains('hidden'),
          text: document.getElementById('update-avail-notes').textContent,
        }));
        assert.deepEqual(n, { clamped: c.long, toggle: c.long, text: c.notes });
      }
      const v = await view(h);
      assert.equal(v.banner, true);
      assert.equal(v.bannerTitle, await h.t('update.bannerTitle', { version: 'v0.1.19' }));
      assert.equal(v.redDot, false);
      // Markup in the notes stays text.
      await poll(h, snap({ availableUpdate: avail('0.1.20', '<b>bold</b>') }));
      assert.equal(await h.page.evaluate(() => document.querySelectorAll('#update-avail-notes b').length), 0);

      await h.page.click('#btn-avail-dismiss');
      await settle(h.page);
      const after = await view(h);
      assert.equal(after.banner, false);
      assert.equal(after.redDot, true, 'the dot shows before the back end records the closing');
      assert.deepEqual((await h.callsOf('cmd_dismiss_update_banner')).map((c) => c.args), [{ version: '0.1.20' }]);
      // The next poll, still without a dismissedVersion, keeps it closed.
      await poll(h, snap({ availableUpdate: avail('0.1.20') }));
      assert.equal((await view(h)).banner, false);
      assert.equal((await view(h)).redDot, true);
      // A pending install hides both.
      await poll(h, snap({ availableUpdate: avail('0.1.20'), pendingInstall: pending({}) }));
      assert.equal((await view(h)).redDot, false);
    } finally {
      await h.close();
    }
  });

  test('a failed dismissal is shown', async () => {
    const h = await open({ cmd_dismiss_update_banner: { err: 'disk full' } });
    try {
      await poll(h, snap({ availableUpdate: avail('0.1.19') }));
      await h.page.click('#btn-avail-dismiss');
      await settle(h.page);
      assert.deepEqual((await h.toasts()).map((x) => x.text), [(await h.t('update.dismissFail')) + ' disk full']);
    } finally {
      await h.close();
    }
  });
});

describe('pending install phases', () => {
  test('progress, postponed reasons and times, installing', async () => {
    const h = await open();
    try {
      const now = await h.page.evaluate(() => Math.floor(Date.now() / 1000));
      await poll(h, snap({ pendingInstall: pending({ downloadedBytes: 5 * 1048576, totalBytes: 20 * 1048576 }) }));
      assert.deepEqual((await view(h)).progress, { width: '25%', text: (await h.t('update.downloading')) + ' 5.0 MB / 20.0 MB' });
      await poll(h, snap({ pendingInstall: pending({ downloadedBytes: 1234 }) }));
      assert.deepEqual((await view(h)).progress, { width: '30%', text: await h.t('update.downloading') });

      const at = new Date((now + 90) * 1000);
      const hhmm = String(at.getHours()).padStart(2, '0') + ':' + String(at.getMinutes()).padStart(2, '0');
      const rows = [
        { reason: 'print_busy', resumeAt: now + 90, tail: ' ' + (await h.t('update.postponedUntil', { mins: '2', time: hhmm })), key: 'update.postponedBusy' },
        { reason: 'awaiting_confirm', resumeAt: null, tail: '', key: 'update.awaitingConfirm' },
        { reason: 'user', resumeAt: now - 5, tail: ' ' + (await h.t('update.postponedOverdue')), key: 'update.postponedUser' },
        { reason: 'macos_manual_install_required', resumeAt: now + 10, tail: ' ' + (await h.t('update.postponedUntil', { mins: '1', time: String(new Date((now + 10) * 1000).getHours()).padStart(2, '0') + ':' + String(new Date((now + 10) * 1000).getMinutes()).padStart(2, '0') })), key: 'update.postponedBusy' },
      ];
      for (const r of rows) {
        await poll(h, snap({ pendingInstall: pending({ phase: 'postponed', postponeReason: r.reason, resumeAt: r.resumeAt }) }));
        const v = await view(h);
        assert.equal(v.progress, null, r.reason);
        assert.equal(v.postponed, (await h.t(r.key)) + '（v0.1.19）' + r.tail, r.reason);
      }
      await poll(h, snap({ pendingInstall: pending({ phase: 'installing' }) }));
      const v = await view(h);
      assert.equal(v.postponed, null);
      assert.equal(v.result, await h.t('update.installing'));
      await poll(h, snap({}));
      assert.equal((await view(h)).progress, null);
    } finally {
      await h.close();
    }
  });
});

describe('print busy', () => {
  test('install buttons wait while printing and come back without an error', async () => {
    const h = await open();
    try {
      await poll(h, snap({ availableUpdate: avail('0.1.19'), printBusy: true }));
      let v = await view(h);
      assert.deepEqual(v.installDisabled, [true, true, true]);
      assert.equal(v.busy, true);
      assert.equal(await h.page.evaluate(() => document.getElementById('update-avail-busy').textContent), await h.t('update.printBusyReason'));
      await h.page.click('#btn-avail-install', { force: true });  // disabled: nothing happens
      await poll(h, snap({ availableUpdate: avail('0.1.19'), printBusy: false }));
      v = await view(h);
      assert.deepEqual(v.installDisabled, [false, false, false]);
      assert.equal(v.busy, false);
      assert.deepEqual(await h.toasts(), []);
      assert.deepEqual(await h.callsOf('cmd_download_and_install_update'), []);
    } finally {
      await h.close();
    }
  });

  test('install buttons wait while the station installs', async () => {
    const h = await open();
    try {
      await poll(h, snap({ availableUpdate: avail('0.1.19'), pendingInstall: pending({ phase: 'installing' }) }));
      assert.deepEqual((await view(h)).installDisabled, [true, true, true]);
      await poll(h, snap({ availableUpdate: avail('0.1.19') }));
      assert.deepEqual((await view(h)).installDisabled, [false, false, false]);
      assert.deepEqual(await h.callsOf('cmd_download_and_install_update'), []);
    } finally {
      await h.close();
    }
  });
});

describe('health, failure, remote upgrade and notices', () => {
  test('texts of each record', async () => {
    const h = await open();
    try {
      await poll(h, snap({
        pendingHealth: { version: '0.1.19', fromVersion: null, bootAttempts: 2, configOk: false, wsOk: false, cloudOk: true },
        lastInstallFailure: { version: null, code: 'updater_service_install_failed', error: 'installer_exit_code=Some(3) service_error_code=None', at: '2026-12-01T07:00:00+00:00' },
      }));
      const v = await view(h);
      assert.deepEqual(v.health, {
        text: await h.t('update.healthWarning', { version: 'v0.1.19', attempts: '2', fromVersion: '—' }),
        detail: (await h.t('update.healthWsFail')) + ' ' + (await h.t('update.healthConfigFail')),
      });
      assert.equal(v.failure, await h.t('update.lastFailure', { version: '—', code: 'updater_service_install_failed', error: 'installer_exit_code=Some(3) service_error_code=None' }));
      await poll(h, snap({ pendingHealth: { version: '0.1.19', fromVersion: '0.1.18', bootAttempts: 1, configOk: true, wsOk: true, cloudOk: true } }));
      assert.deepEqual((await view(h)).health, { text: await h.t('update.healthWarning', { version: 'v0.1.19', attempts: '1', fromVersion: 'v0.1.18' }), detail: null });

      const remote = (origin, stage, detail = null) => snap({ remoteUpgrade: { command_id: 'c1', kind: 'upgrade', target_version: '0.1.19', origin, stage, detail } });
      const rows = [
        { st: remote('platform', 'acked'), origin: await h.t('update.remoteOriginPlatform'), stage: await h.t('update.remoteStageAcked'), tail: '' },
        { st: remote('ops-console', 'downloading', 'macos_manual_install_required'), origin: 'ops-console', stage: await h.t('update.remoteStageDownloading'), tail: ' ' + (await h.t('update.remoteMacManual')) },
        { st: remote('', 'paused'), origin: await h.t('update.remoteOriginUnknown'), stage: 'paused', tail: '' },
        { st: remote('hub_local', null), origin: await h.t('update.remoteOriginHubLocal'), stage: await h.t('update.remoteStageUnknown'), tail: '' },
      ];
      for (const r of rows) {
        await poll(h, r.st);
        assert.equal((await view(h)).remote, (await h.t('update.remoteActive', { origin: r.origin, version: 'v0.1.19', stage: r.stage })) + r.tail);
      }
      await poll(h, snap({ remoteUpgrade: { command_id: 'c1', target_version: '', origin: 'platform', stage: 'acked', detail: null } }));
      assert.equal((await view(h)).remote, null);

      await poll(h, snap({ autoUpdatedTo: '0.1.18', autoUpdatedOrigin: 'platform', autoUpdatedNotes: null }));
      assert.equal((await view(h)).auto, await h.t('update.remoteUpdated', { version: 'v0.1.18' }));
      assert.equal(await h.hidden('auto-updated-notes'), true);
      await poll(h, snap({ autoUpdatedTo: '0.1.18', autoUpdatedNotes: 'fixes' }));
      assert.equal((await view(h)).auto, await h.t('update.autoUpdated', { version: 'v0.1.18' }));
      await h.page.click('#btn-auto-updated-close');
      await settle(h.page);
      assert.equal((await view(h)).auto, null);
      assert.equal((await h.callsOf('cmd_clear_auto_update_notice')).length, 1);
      await poll(h, snap({ autoUpdatedTo: '0.1.18' }));
      assert.equal((await view(h)).auto, null, 'closed in this page, not shown again');
    } finally {
      await h.close();
    }
  });

  test('the rollback notice is read once at start', async () => {
    const h = await open({ cmd_get_boot_notice: { ok: '0.1.19' } });
    try {
      assert.equal(await h.hidden('rollback-banner'), false);
      assert.equal(await h.text('#rollback-banner'), await h.t('update.rolledBack', { from: 'v0.1.19', version: 'v0.1.18' }));
      await poll(h, snap({}));
      assert.equal((await h.callsOf('cmd_get_boot_notice')).length, 1);
    } finally {
      await h.close();
    }
  });
});

describe('switches', () => {
  test('a failed save turns the switch back; confirm follows full-automatic', async () => {
    const h = await open({ cmd_get_update_settings: { ok: { autoUpdate: true, confirmBeforeInstall: true, settingsV: 2 } }, cmd_set_update_settings: [{ err: 'read-only' }, { ok: null }] });
    try {
      const state = () => h.page.evaluate(() => ({
        full: document.getElementById('update-fullauto-toggle').checked,
        confirm: document.getElementById('update-confirm-toggle').checked,
        confirmDisabled: document.getElementById('update-confirm-toggle').disabled,
      }));
      assert.deepEqual(await state(), { full: true, confirm: true, confirmDisabled: false });
      await unfold(h);
      await h.page.click('#update-fullauto-toggle');
      await settle(h.page);
      assert.deepEqual(await state(), { full: true, confirm: true, confirmDisabled: false });
      assert.deepEqual((await h.toasts()).map((x) => x.text), [(await h.t('update.settingsFail')) + ' read-only']);
      await h.page.click('#update-fullauto-toggle');
      await settle(h.page);
      assert.deepEqual(await state(), { full: false, confirm: true, confirmDisabled: true });
      assert.deepEqual((await h.callsOf('cmd_set_update_settings')).map((c) => c.args), [{ autoUpdate: false }, { autoUpdate: false }]);
      assert.deepEqual(await h.callsOf('cmd_set_confirm_before_install'), []);
    } finally {
      await h.close();
    }
  });
});

describe('manual install, check and rollback', () => {
  test('the install answers', async () => {
    const rows = [
      { answer: { ok: 'deferred' }, result: 'update.deferredPrinting', toast: null },
      { answer: { ok: 'superseded' }, result: 'update.superseded', toast: null },
      { answer: { err: 'package digest mismatch' }, result: null, toast: 'update.installFail' },
    ];
    for (const r of rows) {
      const h = await open({ cmd_download_and_install_update: r.answer });
      try {
        await poll(h, snap({ availableUpdate: avail('0.1.19') }));
        await unfold(h);
        await h.page.click('#btn-install-update');
        await h.page.click('#btn-confirm-ok');
        await settle(h.page);
        const v = await view(h);
        assert.equal(v.progress, null);
        if (r.result) assert.equal(v.result, await h.t(r.result));
        const toasts = (await h.toasts()).map((x) => x.text);
        assert.deepEqual(toasts, r.toast ? [(await h.t(r.toast)) + ' package digest mismatch'] : []);
        assert.deepEqual(v.installDisabled, [false, false, false]);
        assert.equal(await h.page.evaluate(() => document.getElementById('btn-check-update').disabled), false);
      } finally {
        await h.close();
      }
    }
  });

  test('check: newer, up to date, failure', async () => {
    const h = await open({ cmd_check_update: [{ ok: avail('0.1.19', 'notes') }, { ok: { available: false, currentVersion: '0.1.18', version: null, notes: null, publishedAt: null } }, { err: 'offline' }] });
    try {
      await unfold(h);
      await h.page.click('#btn-check-update');
      await settle(h.page);
      assert.equal((await view(h)).result, await h.t('update.newVersion', { version: 'v0.1.19' }));
      assert.equal(await h.hidden('btn-install-update'), false);
      await h.page.click('#btn-check-update');
      await settle(h.page);
      assert.equal((await view(h)).result, await h.t('update.upToDate'));
      assert.equal(await h.hidden('btn-install-update'), true);
      await h.page.click('#btn-check-update');
      await settle(h.page);
      assert.deepEqual((await h.toasts()).map((x) => x.text), [(await h.t('update.checkFail')) + ' offline']);
      assert.equal(await h.text('#btn-check-update'), await h.t('update.checkBtn'));
    } finally {
      await h.close();
    }
  });

  test('rollback: none, confirmed and failed', async () => {
    const h = await open({
      cmd_get_rollback_info: [{ ok: { available: false, version: null, reason: null } }, { ok: { available: false, version: null, reason: null } }, { ok: { available: true, version: '0.1.17', reason: null } }],
      cmd_do_rollback: { err: '刚有打印任务，怕打断出纸，请等 2 分钟后再回滚。' },
    });
    try {
      assert.equal(await h.text('#update-rollback-info'), await h.t('update.rollbackNone'));
      await poll(h, snap({ rollback: { available: false, version: null, reason: null }, pendingHealth: { version: '0.1.19', fromVersion: '0.1.18', bootAttempts: 1, configOk: true, wsOk: true, cloudOk: false } }));
      await unfold(h);
      await h.page.click('#btn-health-rollback');
      await settle(h.page);
      assert.deepEqual((await h.toasts()).map((x) => x.text), [await h.t('update.rollbackNone')]);
      await h.page.click('#btn-health-rollback');
      await settle(h.page);
      assert.equal(await h.text('#confirm-message'), await h.t('update.rollbackConfirm', { version: 'v0.1.17' }));
      await h.page.click('#btn-confirm-ok');
      await settle(h.page);
      assert.equal((await h.callsOf('cmd_do_rollback')).length, 1);
      assert.equal((await h.toasts()).pop().text, (await h.t('update.rollbackFail')) + ' 刚有打印任务，怕打断出纸，请等 2 分钟后再回滚。');
      assert.equal(await h.page.evaluate(() => document.getElementById('btn-health-rollback').disabled), false);
    } finally {
      await h.close();
    }
  });
});

describe('events and release notes', () => {
  test('progress polls at once; a failed install event shows its error', async () => {
    const h = await open();
    try {
      const before = (await h.callsOf('cmd_get_update_status')).length;
      await h.emit('update-progress', { downloadedBytes: 1, percent: null, totalBytes: null, version: '0.1.19' });
      await h.emit('update-deferred', {});
      await settle(h.page);
      assert.equal((await h.callsOf('cmd_get_update_status')).length, before + 2);
      await h.emit('update-install-failed', { error: 'signature verification failed' });
      await settle(h.page);
      assert.deepEqual((await h.toasts()).map((x) => x.text), [(await h.t('update.installFail')) + ' signature verification failed']);
    } finally {
      await h.close();
    }
  });

  test('the dialog marks the running version and the rollback target', async () => {
    const h = await open({ cmd_get_rollback_info: { ok: { available: true, version: '0.1.17', reason: null } } });
    try {
      await h.page.click('#update-card .dev-toggle');
      await h.page.click('#btn-release-notes');
      await settle(h.page);
      const rows = await h.page.$$eval('#release-list .release-item', (items) => items.map((i) => ({
        head: i.querySelector('.release-head').textContent,
        notes: i.querySelector('.muted').textContent,
      })));
      assert.equal(rows.length, 7);
      assert.equal(rows[0].head, 'v0.1.18' + (await h.t('rel.current')));
      assert.equal(rows[1].head, 'v0.1.17' + (await h.t('rel.canRollback')));
      assert.equal(rows[6].notes, await h.t('rel.notes.0.1.11'));
      await h.page.click('#btn-release-close');
      assert.equal(await h.hidden('release-modal'), true);
    } finally {
      await h.close();
    }
  });
});
