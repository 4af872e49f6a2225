// The camera card: its rows and identity tags, the camera pane (picker,
// capture, retention, cap, logins, saving), the storage estimate and its
// warnings, the permission row, and the 5-second refresh.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { closeBrowser, openPage } from './harness.mjs';

after(closeBrowser);

const GIB = 1024 ** 3;

const status = (o) => ({
  state: 'recording', cameraAccess: 'granted', recording: true, reasonCode: null,
  lastSegmentAt: '2026-12-01T07:59:00Z', diskUsedBytes: 5 * GIB, diskCapBytes: 100 * GIB, pendingSegments: 0, ...o,
});
const storage = (o) => ({
  dir: '/home/desk/segments', ringHours: 72, diskCapGb: 100, freeBytes: 500 * GIB, estDaysBySpace: 12.4,
  estDaysByCap: 20.8, measured: true, recommendedRingHours: 168, bytesPerHour: 0.2 * GIB, capNearlyFull: false,
  retentionUnreachable: false, retentionUnreachableCap: false, ...o,
});
const camState = (o = {}) => ({
  enabled: true, sourceType: 'uvc', device: '', width: 1280, height: 720, fps: 30, captureAuto: true,
  deviceModes: [{ width: 1920, height: 1080 }, { width: 1280, height: 720 }, { width: 1920, height: 1080 }],
  hasRtspSecret: false, cameraLinked: false, cloudCamera: null, discoveredDevices: [],
  ...o,
  status: status(o.status),
  storage: o.storage === null ? null : storage(o.storage),
});
const usbCam = (o) => ({ id: '/dev/video0', label: 'USB Camera', kind: 'USB', identityTail: null, stable_id: 'usb:046d:0825#00:1A:2B:3C', isScreenCapture: false, ...o });

const HOSTILE = '<img src=x onerror="window.__pwned=1">Desk & <b>cam</b>';

// Opens the page with the camera commands answering; `state` is one state or
// a list of answers used in turn.
async function openCard(state, opts = {}) {
  const answers = {
    cmd_get_dezizidado_state: Array.isArray(state) ? state.map((s) => (s && ('delay' in s || 'err' in s || 'hang' in s) ? s : { ok: s })) : { ok: state },
    cmd_refresh_camera_discovery: { ok: null },
    cmd_save_dezizidado_settings: { ok: null },
    cmd_set_dezizidado_rtsp_secret: { ok: null },
    cmd_clear_dezizidado_rtsp_secret: { ok: null },
    cmd_remove_pack_camera: { ok: null },
    cmd_request_camera_access: { ok: null },
    cmd_open_camera_privacy_settings: { ok: null },
    cmd_open_dezizidado_folder: { ok: null },
    ...(opts.answers || {}),
  };
  const h = await openPage({ ...opts, answers });
  if (opts.clock) await h.page.clock.runFor(50);
  else await h.page.waitForFunction(() => !document.getElementById('pv-card').classList.contains('hidden'));
  return h;
}

const rowsOf = (h) => h.page.$$eval('#pv-devices .pv-row', (list) => list.map((r) => ({
  key: r.dataset.key,
  name: r.querySelector('.pv-name').textContent,
  tail: r.querySelector('.pv-tail') ? r.querySelector('.pv-tail').textContent : null,
  kind: r.querySelector('.tag') ? r.querySelector('.tag').textContent : null,
  online: r.querySelector('.dev-dot').classList.contains('on'),
})));
const optionsOf = (h, id) => h.page.$$eval(`#${id} option`, (list) => list.map((o) => [o.value, o.textContent]));
const openPane = (h) => h.page.evaluate(() => openAddDevice('camera'));
const warnLines = (h) => h.page.$$eval('#pv-warn > div', (list) => list.map((d) => d.textContent));

describe('the card\'s pure rules', () => {
  test('identity tail, screen-capture test and day figures', async () => {
    const h = await openCard(camState());
    try {
      const got = await h.page.evaluate(() => ({
        tails: [
          { identityTail: 'XY12', stable_id: 'usb:1:2#00:1A:2B:3C' },
          { identityTail: '', stable_id: 'usb:046d:0825#00:1A:2B:3C' },
          { stable_id: 'usb:046d:0825#00:1a:2b:3c' },
          { stable_id: 'v4l:prefix#a-1' },
          { stable_id: 'v4l:prefix#ab-12' },
          { stable_id: 'abcdefgh' },
          { stable_id: 'pci:0000:00:14.0-usb-0:2:1.0' },
          { stable_id: '#x:1234' },
          { stable_id: 12345678 },
          {},
        ].map(pvIdentityTail),
        screens: [
          { label: 'Capture screen 0' },
          { label: '  CAPTURE SCREEN 1 ' },
          { label: 'obs screen-capture source' },
          { label: 'Screen' },
          { label: 'Screen camera' },
          { label: 'Capture screen 0', isScreenCapture: false },
          { label: 'USB Camera', isScreenCapture: true },
          { label: 'USB Camera', isScreenCapture: 'yes' },
        ].map(pvIsScreenCapture),
        days: [undefined, null, Infinity, NaN, '5', -2, 0, 0.999, 1, 2.345, 9.94, 10, 12.5, 365.4].map(pvFmtDays),
      }));
      assert.deepEqual(got.tails, ['XY12', '1A2B3C', '1A2B3C', '', 'AB12', 'CDEFGH', 'SB0210', '1234', '', '']);
      assert.deepEqual(got.screens, [true, true, true, true, false, false, true, false]);
      assert.deepEqual(got.days, ['—', '—', '—', '—', '—', '<1', '<1', '<1', '1.0', '2.3', '9.9', '10', '13', '365']);
    } finally {
      await h.close();
    }
  });
});

describe('camera rows', () => {
  test('found cameras, a screen source left out, a configured camera not found, hostile labels as text', async () => {
    const screen = usbCam({ id: '/dev/video5', label: 'Capture Screen 0', stable_id: 'screen:0', isScreenCapture: undefined, kind: 'screen' });
    const h = await openCard(camState({
      device: ' /dev/video9 ',
      discoveredDevices: [usbCam({ label: HOSTILE }), screen, usbCam({ id: '/dev/video2', label: '', stable_id: 'v4l:prefix#a-1', kind: '' })],
    }));
    try {
      const { page } = h;
      assert.deepEqual(await rowsOf(h), [
        { key: '/dev/video0', name: HOSTILE, tail: '#1A2B3C', kind: 'USB', online: true },
        { key: '/dev/video2', name: '/dev/video2', tail: null, kind: null, online: true },
        { key: '/dev/video9', name: '/dev/video9', tail: null, kind: null, online: true },
      ]);
      assert.equal(await page.$$eval('#pv-card img, #pv-card b b, #add-pane-camera img', (l) => l.length), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await h.text('#camera-count'), await h.t('status.countSummary', { n: 3, m: 3 }));
      // The pick list: no screen source; a tail follows the name.
      assert.deepEqual(await optionsOf(h, 'pv-device-pick'), [
        ['', await h.t('pv.devicePickAuto')],
        ['/dev/video0', HOSTILE + ' · #1A2B3C'],
        ['/dev/video2', '/dev/video2'],
        ['__manual__', await h.t('pv.devicePickManual')],
      ]);
      // Configured but not found: the picker falls on manual with the value kept.
      assert.equal(await page.inputValue('#pv-device-pick'), '__manual__');
      assert.equal(await page.inputValue('#pv-device'), ' /dev/video9 ');

      // The screen source's details are still reachable through a pinned identity.
      await page.evaluate(() => openCameraDevice(pvLastState.discoveredDevices[1]));
      assert.equal(await page.inputValue('#pv-device-pick'), '__manual__');
      assert.equal(await page.inputValue('#pv-device'), '/dev/video5');
      assert.equal(await h.hidden('pv-device-identity'), false);
      assert.equal(await h.text('#pv-device-identity-value'), 'screen:0');
      assert.equal(await h.text('#pv-device-identity-note'), await h.t('pv.identityNoteNoTail'));
      await page.click('#pv-close');
      assert.equal(await h.hidden('pv-device-identity'), true, 'closing clears the pin');

      // A found camera's details: the picker on it, its id and tag shown.
      await page.click('[data-target="body-camera"]');
      await page.click('#pv-devices .pv-row[data-key="/dev/video0"] button');
      assert.equal(await page.inputValue('#pv-device-pick'), '/dev/video0');
      assert.equal(await h.text('#pv-device-identity-value'), 'usb:046d:0825#00:1A:2B:3C');
      assert.equal(await h.text('#pv-device-identity-note'), await h.t('pv.identityNote', { tail: '#1A2B3C' }));
      // Manual takes the id of the camera picked just before.
      await page.selectOption('#pv-device-pick', '__manual__');
      assert.equal(await page.inputValue('#pv-device'), '/dev/video0');
      assert.equal(await h.hidden('pv-device-identity'), true);
      // A change of type drops a pinned identity.
      await page.evaluate(() => openCameraDevice(pvLastState.discoveredDevices[1]));
      assert.equal(await h.hidden('pv-device-identity'), false);
      await page.selectOption('#pv-source-type', 'rtsp');
      await page.selectOption('#pv-source-type', 'uvc');
      assert.equal(await h.hidden('pv-device-identity'), true);
      assert.deepEqual(await h.wrongCalls(), []);
      assert.deepEqual(h.errors, []);
    } finally {
      await h.close();
    }
  });

  test('the configured and the cloud row: online by the recorder, cloud name as text', async () => {
    const cases = [
      { s: { sourceType: 'rtsp', device: 'rtsp://10.0.0.5/s1', status: { state: 'error' } },
        want: [{ key: 'rtsp://10.0.0.5/s1', name: 'rtsp://10.0.0.5/s1', tail: null, kind: 'RTSP', online: false }] },
      { s: { cameraLinked: true, cloudCamera: { name: HOSTILE }, status: { state: 'idle' } },
        want: [{ key: 'cloud', name: HOSTILE, tail: null, kind: null, online: true }] },
      { s: { cameraLinked: true, cloudCamera: null, status: { state: 'stopped' } },
        want: [{ key: 'cloud', name: '—', tail: null, kind: null, online: false }] },
      // The configured camera is a screen source: remembered, so no row of its own.
      { s: { cameraLinked: true, device: '/dev/video5', discoveredDevices: [usbCam({ id: '/dev/video5', isScreenCapture: true })] },
        want: [{ key: 'cloud', name: '—', tail: null, kind: null, online: true }] },
      { s: { cameraLinked: true, discoveredDevices: [usbCam({})] },
        want: [{ key: '/dev/video0', name: 'USB Camera', tail: '#1A2B3C', kind: 'USB', online: true }] },
    ];
    for (const c of cases) {
      const h = await openCard(camState(c.s));
      try {
        assert.deepEqual(await rowsOf(h), c.want, JSON.stringify(c.s));
        assert.equal(await h.page.evaluate(() => window.__pwned), undefined);
        assert.equal(await h.hidden('pv-remove'), false);
      } finally {
        await h.close();
      }
    }
  });

  test('no camera: the empty state, no remove button; a failing state command hides the card', async () => {
    const h = await openCard([camState(), { err: 'unknown command' }, camState()], { clock: true });
    try {
      const { page } = h;
      assert.equal(await h.hidden('pv-card'), false);
      assert.equal(await h.text('#pv-devices .empty-state .muted'), await h.t('pv.discoveredNone'));
      assert.equal(await h.hidden('pv-remove'), true);
      assert.equal(await h.text('#camera-count'), '');
      await page.clock.runFor(5000);
      assert.equal(await h.hidden('pv-card'), true);
      await page.clock.runFor(5000);
      assert.equal(await h.hidden('pv-card'), false);
    } finally {
      await h.close();
    }
  });
});

describe('the camera pane', () => {
  test('retention tiers, a custom retention, rates, resolutions and a language switch', async () => {
    const h = await openCard(camState({ captureAuto: false, width: 800, height: 600, fps: 12, storage: { ringHours: 48 } }));
    try {
      const { page } = h;
      await openPane(h);
      const tiers = [];
      for (const [v, k] of [['24', 'pv.ret1d'], ['48', null], ['72', 'pv.ret3d'], ['168', 'pv.ret7d'], ['336', 'pv.ret14d'], ['720', 'pv.ret30d']]) {
        tiers.push([v, k ? await h.t(k) : await h.t('pv.retCustom', { h: 48 })]);
      }
      assert.deepEqual(await optionsOf(h, 'pv-retention'), tiers);
      assert.equal(await page.inputValue('#pv-retention'), '48');
      assert.deepEqual((await optionsOf(h, 'pv-fps')).map(([v]) => v), ['5', '10', '15', '20', '25', '30', '60', '12']);
      assert.equal(await page.inputValue('#pv-fps'), '12');
      assert.equal(await page.$eval('#pv-fps', (s) => s.disabled), false);
      assert.deepEqual(await optionsOf(h, 'pv-resolution'), [
        ['auto', await h.t('pv.resAuto')], ['1920x1080', '1920×1080'], ['1280x720', '1280×720'], ['800x600', '800×600']]);
      assert.equal(await page.inputValue('#pv-resolution'), '800x600');
      assert.equal(await h.text('#edge-retention'), await h.t('pv.retCustom', { h: 48 }));

      await page.selectOption('#pv-resolution', 'auto');
      assert.equal(await page.$eval('#pv-fps', (s) => s.disabled), true);

      await page.selectOption('#lang-select', 'ja');
      assert.equal((await optionsOf(h, 'pv-retention'))[2][1], '3 日');
      assert.equal((await optionsOf(h, 'pv-retention'))[1][1], '48 時間（カスタム）');
      assert.equal(await h.text('#pv-device-hint'), await h.t('pv.deviceHintUvc'));
    } finally {
      await h.close();
    }
  });

  test('a cap outside 1–4096 whole GB is refused before sending', async () => {
    const h = await openCard(camState());
    try {
      const { page } = h;
      await openPane(h);
      for (const cap of ['0', '2.5', '4097', '-3', '']) {
        await page.fill('#pv-cap-gb', cap);
        await page.click('#pv-save');
        assert.equal(await h.text('#pv-msg'), await h.t('pv.capInvalid'), cap);
      }
      assert.deepEqual(await h.callsOf('cmd_save_dezizidado_settings'), []);
      assert.equal((await h.toasts())[0].text, await h.t('pv.capInvalid'));
      await page.fill('#pv-cap-gb', '4096');
      await page.click('#pv-save');
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'cmd_save_dezizidado_settings'));
      assert.equal((await h.callsOf('cmd_save_dezizidado_settings'))[0].args.diskCapGb, 4096);
    } finally {
      await h.close();
    }
  });

  const saveCases = [
    { name: 'automatic capture, recording off in the cloud: enabled false goes back, sizes as placeholders',
      s: { enabled: false, captureAuto: true, width: 1024, height: 576, fps: 20, device: '/dev/video0', discoveredDevices: [usbCam({})] },
      edit: async () => {},
      want: { enabled: false, sourceType: 'uvc', device: '/dev/video0', ringHours: 72, diskCapGb: 100, width: 1024, height: 576, fps: 20, captureAuto: true } },
    { name: 'a chosen mode and rate, recording on: enabled true goes back',
      s: { enabled: true, captureAuto: true, width: 0, height: null, fps: undefined, discoveredDevices: [usbCam({})] },
      edit: async (page) => {
        await page.selectOption('#pv-resolution', '1920x1080');
        await page.selectOption('#pv-fps', '15');
        await page.selectOption('#pv-retention', '720');
        await page.fill('#pv-cap-gb', '7');
      },
      want: { enabled: true, sourceType: 'uvc', device: '', ringHours: 720, diskCapGb: 7, width: 1920, height: 1080, fps: 15, captureAuto: false } },
    { name: 'automatic resolution without a configured size: the defaults as placeholders; manual device typed',
      s: { enabled: true, captureAuto: false, width: null, height: null, fps: null, discoveredDevices: [usbCam({})] },
      edit: async (page) => {
        await page.selectOption('#pv-resolution', 'auto');
        await page.selectOption('#pv-device-pick', '__manual__');
        await page.fill('#pv-device', '/dev/v4l/by-id/usb-cam');
      },
      want: { enabled: true, sourceType: 'uvc', device: '/dev/v4l/by-id/usb-cam', ringHours: 72, diskCapGb: 100, width: 1280, height: 720, fps: 30, captureAuto: true } },
    { name: 'a network camera sends the address field',
      s: { enabled: true, sourceType: 'rtsp', device: 'rtsp://10.0.0.5/s1' },
      edit: async (page) => { await page.fill('#pv-device', 'rtsp://10.0.0.6/main'); },
      want: { enabled: true, sourceType: 'rtsp', device: 'rtsp://10.0.0.6/main', ringHours: 72, diskCapGb: 100, width: 1280, height: 720, fps: 30, captureAuto: true } },
  ];
  for (const c of saveCases) {
    test(`saving: ${c.name}`, async () => {
      const h = await openCard(camState(c.s));
      try {
        const { page } = h;
        await openPane(h);
        await c.edit(page);
        await page.click('#pv-save');
        await page.waitForSelector('#add-device-modal.hidden', { state: 'attached' });
        const calls = await h.callsOf('cmd_save_dezizidado_settings');
        assert.equal(calls.length, 1);
        assert.deepEqual(calls[0].args, c.want);
        assert.equal(await h.text('#pv-msg'), await h.t('pv.saved'));
        assert.equal(await page.evaluate(() => pvFormDirty), false);
        assert.deepEqual(await h.wrongCalls(), []);
      } finally {
        await h.close();
      }
    });
  }

  test('a failed save keeps the form as typed and the dialog open', async () => {
    const h = await openCard(camState(), { answers: { cmd_save_dezizidado_settings: { err: '摄像头地址不对' } } });
    try {
      const { page } = h;
      await openPane(h);
      await page.selectOption('#pv-retention', '336');
      await page.click('#pv-save');
      await page.waitForFunction(() => document.getElementById('pv-msg').textContent === '摄像头地址不对');
      assert.equal(await h.hidden('add-device-modal'), false);
      assert.equal(await page.inputValue('#pv-retention'), '336');
      assert.equal((await h.toasts()).at(-1).cls, 'toast toast-error');
    } finally {
      await h.close();
    }
  });

  test('an edit survives the 5-second refreshes until it is saved', async () => {
    const h = await openCard(camState(), { clock: true });
    try {
      const { page } = h;
      await openPane(h);
      await page.clock.runFor(50);
      await page.selectOption('#pv-retention', '336');
      await page.fill('#pv-cap-gb', '250');
      for (let i = 0; i < 3; i += 1) await page.clock.runFor(5000);
      assert.ok((await h.callsOf('cmd_get_dezizidado_state')).length >= 4);
      assert.equal(await page.inputValue('#pv-retention'), '336');
      assert.equal(await page.inputValue('#pv-cap-gb'), '250');
      await page.click('#pv-save');
      await page.clock.runFor(50);
      await page.clock.runFor(5000);
      // Clean again: the next state fills the form.
      assert.equal(await page.inputValue('#pv-retention'), '72');
    } finally {
      await h.close();
    }
  });

  test('logins are written, never read back', async () => {
    const rtsp = (secret) => camState({ sourceType: 'rtsp', device: 'rtsp://10.0.0.5/s1', cameraLinked: true, hasRtspSecret: secret });
    const h = await openCard([rtsp(false), rtsp(false), rtsp(true)], { clock: true });
    try {
      const { page } = h;
      await openPane(h);
      await page.clock.runFor(50);
      assert.equal(await h.hidden('pv-rtsp-cred'), false);
      assert.equal(await h.hidden('pv-res-block'), true);
      assert.equal(await h.hidden('pv-device-pick-row'), true);
      assert.equal(await h.hidden('pv-device-manual-row'), false);
      assert.equal(await h.hidden('pv-rtsp-clear'), true);
      assert.equal(await h.text('#pv-rtsp-state'), '');
      assert.equal(await h.text('#pv-device-hint'), await h.t('pv.deviceHintRtsp'));
      await page.fill('#pv-rtsp-user', 'admin');
      await page.fill('#pv-rtsp-pass', 's3cret<>');
      await page.click('#pv-rtsp-save');
      await page.clock.runFor(50);
      assert.deepEqual((await h.callsOf('cmd_set_dezizidado_rtsp_secret'))[0].args, { username: 'admin', password: 's3cret<>' });
      assert.equal(await page.inputValue('#pv-rtsp-pass'), '');
      assert.equal(await page.inputValue('#pv-rtsp-user'), 'admin');
      assert.equal(await h.text('#pv-rtsp-state'), await h.t('pv.rtspPassSet'));
      assert.equal(await h.hidden('pv-rtsp-clear'), false);
      await page.click('#pv-rtsp-clear');
      await page.clock.runFor(50);
      assert.equal((await h.callsOf('cmd_clear_dezizidado_rtsp_secret')).length, 1);
      assert.equal(await page.inputValue('#pv-rtsp-user'), '');
      assert.equal(await page.inputValue('#pv-rtsp-pass'), '');
      assert.deepEqual(await h.wrongCalls(), []);
    } finally {
      await h.close();
    }
  });

  test('remove: confirmed, then the dialog closes; a refusal names the back end\'s text', async () => {
    const h = await openCard(camState({ device: '/dev/video0' }), { answers: { cmd_remove_pack_camera: [{ err: '本机没有已配置的摄像头' }, { ok: null }] } });
    try {
      const { page } = h;
      await openPane(h);
      await page.click('#pv-remove');
      assert.equal(await h.text('#confirm-message'), await h.t('pv.removeCameraConfirm'));
      await page.click('#btn-confirm-ok');
      await page.waitForFunction(() => document.querySelectorAll('#toast-wrap .toast').length > 0);
      assert.equal((await h.toasts())[0].text, (await h.t('pv.removeCameraFail')) + '本机没有已配置的摄像头');
      assert.equal(await page.$eval('#pv-remove', (b) => b.disabled), false);
      await page.click('#pv-remove');
      await page.click('#btn-confirm-ok');
      await page.waitForSelector('#add-device-modal.hidden', { state: 'attached' });
      assert.equal((await h.toasts()).at(-1).text, await h.t('pv.cameraRemoved'));
      assert.equal((await h.callsOf('cmd_remove_pack_camera')).length, 2);
    } finally {
      await h.close();
    }
  });
});

describe('storage', () => {
  test('estimate, recommendation and its use; no space reading, no advice', async () => {
    const nominal = camState({ storage: { measured: false } });
    const h = await openCard([nominal, nominal, camState({ storage: { freeBytes: null } })], { clock: true });
    try {
      const { page } = h;
      const est = (await h.t('pv.estLine', { free: '500.00 GB', d: '12' })) + '（' + (await h.t('pv.estNominal')) + '）';
      assert.equal(await h.text('#pv-est'), est);
      assert.equal(await h.text('#pv-rec'), await h.t('pv.recommend', { d: 7 }));
      assert.equal(await h.text('#pv-storage-dir'), '/home/desk/segments');
      assert.equal(await h.text('#sum-camera'), '· 5.00 GB / 100.00 GB');
      assert.equal(await h.text('#edge-disk'), '5.00 GB / 100.00 GB · /home/desk/segments');
      await page.click('[data-target="body-camera"]');
      await page.click('#pv-use-rec');
      assert.equal(await page.inputValue('#pv-retention'), '168');
      assert.equal(await h.text('#edge-retention'), await h.t('pv.ret3d'), 'the edge row follows the refresh, not the edit');
      await page.clock.runFor(5000);
      assert.equal(await page.inputValue('#pv-retention'), '168', 'the recommendation counts as an edit');
      await page.clock.runFor(5000);
      assert.equal(await h.text('#pv-est'), '—');
      assert.equal(await h.text('#pv-rec'), '');
      assert.equal(await h.hidden('pv-use-rec'), true);
      assert.equal(await page.inputValue('#pv-retention'), '168');
    } finally {
      await h.close();
    }
  });

  // Rate 1 GiB an hour. Each case: the stored estimate, the retention and cap
  // chosen in the form, the warning keys expected with their day figures.
  const warnCases = [
    { name: 'nothing blocks', st: {}, ret: '72', cap: '100', want: [] },
    { name: 'space blocks before the cap', st: { freeBytes: 50 * GIB, estDaysBySpace: 1.04, estDaysByCap: 4.2 }, ret: '168', cap: '100', want: [['pv.warnSpace', '1.0']] },
    { name: 'the stored flag blocks the space', st: { retentionUnreachable: true, estDaysBySpace: 2.5 }, ret: '24', cap: '100', want: [['pv.warnSpace', '2.5']] },
    { name: 'under a day of space with a known rate', st: { estDaysBySpace: 0.4 }, ret: '24', cap: '100', want: [['pv.warnSpace', '<1']] },
    { name: 'no free-space reading: no space warning, the typed cap blocks', st: { freeBytes: null, retentionUnreachable: true, estDaysByCap: 2.9 }, ret: '168', cap: '70', want: [['pv.warnCap', '2.9']] },
    { name: 'the typed cap blocks', st: { estDaysByCap: 2.1 }, ret: '72', cap: '50', want: [['pv.warnCap', '2.1']] },
    { name: 'a stored cap flag holds whatever cap is typed', st: { retentionUnreachableCap: true, estDaysByCap: 12 }, ret: '72', cap: '4000', want: [['pv.warnCap', '12']] },
    { name: 'an empty cap falls back to the stored one', st: { diskCapGb: 20, estDaysByCap: 0.8 }, ret: '72', cap: '', want: [['pv.warnCap', '<1']] },
    { name: 'nearly full: only the full warning, the cap is not judged', st: { capNearlyFull: true, freeBytes: 5000 * GIB, estDaysBySpace: 104.2 }, ret: '720', cap: '10', want: [['pv.warnFull', null]] },
    // 68.36 GB free gives about 1.8 days (the estimate keeps half in hand):
    // three days kept do not fit, though they need less than the whole free
    // space and the 100 GB cap.
    { name: 'a retention past the days the free space gives', st: { freeBytes: 68.36 * GIB, bytesPerHour: 0.7912 * GIB, estDaysBySpace: 1.8, estDaysByCap: 5.27 }, ret: '72', cap: '100', want: [['pv.warnSpace', '1.8']] },
    { name: 'a retention within those days', st: { freeBytes: 68.36 * GIB, bytesPerHour: 0.7912 * GIB, estDaysBySpace: 1.8, estDaysByCap: 5.27 }, ret: '24', cap: '100', want: [] },
    { name: 'nearly full and no space', st: { capNearlyFull: true, freeBytes: 10 * GIB, estDaysBySpace: 0.2 }, ret: '72', cap: '100', want: [['pv.warnFull', null], ['pv.warnSpace', '<1']] },
    { name: 'no rate: nothing exceeds', st: { bytesPerHour: null, estDaysBySpace: 0.1 }, ret: '720', cap: '1', want: [] },
  ];
  test('warnings re-evaluated on every edit', async () => {
    const h = await openCard(camState(), { clock: true });
    try {
      const { page } = h;
      await openPane(h);
      await page.clock.runFor(50);
      await page.evaluate(() => { window.__storage = pvLastStorage; });
      for (const c of warnCases) {
        await page.evaluate((st) => {
          pvLastStorage = { ...window.__storage, bytesPerHour: 1024 ** 3, ...st };
        }, c.st);
        await page.selectOption('#pv-retention', c.ret);
        await page.fill('#pv-cap-gb', c.cap);
        const want = [];
        for (const [key, d] of c.want) want.push(d === null ? await h.t(key) : await h.t(key, { d }));
        assert.deepEqual(await warnLines(h), want, c.name);
        assert.equal(await h.hidden('pv-warn'), want.length === 0, c.name);
      }
    } finally {
      await h.close();
    }
  });
});

describe('permission and refresh', () => {
  test('permission granted after not determined: one discovery refresh, an unknown answer in between', async () => {
    const h = await openCard([
      camState({ status: { cameraAccess: 'not_determined', recording: false, state: 'idle' } }),
      camState({ status: { cameraAccess: 'unknown', recording: false, state: 'idle' } }),
      camState({ status: { cameraAccess: 'granted' } }),
      camState({ status: { cameraAccess: 'granted' } }),
    ], { clock: true });
    try {
      const { page } = h;
      assert.equal(await h.hidden('pv-privacy-row'), false);
      assert.equal(await page.$eval('#pv-request-access', (b) => b.className), 'btn btn-primary');
      assert.equal(await page.$eval('#pv-open-privacy', (b) => b.className), 'btn');
      for (let i = 0; i < 3; i += 1) await page.clock.runFor(5000);
      assert.equal((await h.callsOf('cmd_get_dezizidado_state')).length, 4);
      assert.equal((await h.callsOf('cmd_refresh_camera_discovery')).length, 1);
      assert.equal(await h.hidden('pv-privacy-row'), true);
    } finally {
      await h.close();
    }
  });

  const rowCases = [
    { s: { enabled: true, status: { cameraAccess: 'denied', recording: false } }, row: true, request: false, settingsPrimary: true },
    { s: { enabled: false, status: { cameraAccess: 'denied', recording: false } }, row: true, request: false, settingsPrimary: true },
    { s: { enabled: false, status: { cameraAccess: 'not_determined', recording: false } }, row: true, request: true, requestPrimary: true },
    { s: { enabled: true, status: { cameraAccess: 'granted', recording: false, reasonCode: 'no_frames' } }, row: true, request: true },
    { s: { enabled: false, status: { cameraAccess: 'granted', recording: false, reasonCode: 'no_frames' } }, row: false },
    { s: { enabled: true, status: { cameraAccess: 'denied', recording: true } }, row: false },
    { s: { enabled: true, status: { cameraAccess: 'granted', recording: true, reasonCode: 'frames_missing_despite_permission' } }, row: true, request: true },
  ];
  test('the permission row and its buttons', async () => {
    for (const c of rowCases) {
      const h = await openCard(camState(c.s));
      try {
        const { page } = h;
        const label = JSON.stringify(c.s);
        assert.equal(await h.hidden('pv-privacy-row'), !c.row, label);
        if (!c.row) continue;
        assert.equal(await h.hidden('pv-request-access'), !c.request, label);
        assert.equal(await page.$eval('#pv-request-access', (b) => b.classList.contains('btn-primary')), Boolean(c.requestPrimary), label);
        assert.equal(await page.$eval('#pv-open-privacy', (b) => b.classList.contains('btn-primary')), Boolean(c.settingsPrimary), label);
      } finally {
        await h.close();
      }
    }
  });

  test('a refresh never starts while one waits; one asked for by an action runs once after it', async () => {
    const slow = { delay: 12000, ok: camState() };
    const h = await openCard([slow, slow, camState()], { clock: true });
    try {
      const { page } = h;
      const count = async () => (await h.callsOf('cmd_get_dezizidado_state')).length;
      assert.equal(await count(), 1);
      assert.equal(await h.hidden('pv-card'), true);
      await page.clock.runFor(5000);
      await page.clock.runFor(5000);
      assert.equal(await count(), 1, 'the periodic refreshes wait for the one under way');
      await page.clock.runFor(2100);
      assert.equal(await h.hidden('pv-card'), false);
      assert.equal(await count(), 1, 'nothing follows a dropped periodic refresh');
      await page.clock.runFor(3000);
      assert.equal(await count(), 2);
      // Opening the pane asks for a refresh while the second one waits.
      await openPane(h);
      await page.clock.runFor(10000);
      assert.equal(await count(), 2);
      await page.clock.runFor(2000);
      assert.equal(await count(), 3, 'the pane\'s refresh ran once the waiting one answered');
      await page.clock.runFor(2000);
      assert.equal(await count(), 3);
    } finally {
      await h.close();
    }
  });

  test('yielded mode: no refresh after the start-up answer', async () => {
    const h = await openCard(camState(), { clock: true, answers: {
      cmd_get_startup_mode: { ok: { mode: 'yielded', class: 'family', peer_version: '0.1.17', probe_attempts: 1, probe_summary: '', port_takeover: false, import_failed: false, imported: false } },
    } });
    try {
      const { page } = h;
      const before = (await h.callsOf('cmd_get_dezizidado_state')).length;
      assert.ok(before <= 1);
      for (let i = 0; i < 3; i += 1) await page.clock.runFor(5000);
      assert.equal((await h.callsOf('cmd_get_dezizidado_state')).length, before);
    } finally {
      await h.close();
    }
  });

  test('head summary, pending segments and the edge rows', async () => {
    const h = await openCard(camState({ status: { pendingSegments: 3, lastSegmentAt: null }, discoveredDevices: [usbCam({})] }));
    try {
      assert.equal(await h.text('#sum-camera'), '· 5.00 GB / 100.00 GB · ' + (await h.t('pv.pendingSync', { n: 3 })));
      assert.equal(await h.text('#pv-last-segment'), '—');
      assert.equal(await h.text('#pv-disk'), '5.00 GB / 100.00 GB');
      assert.equal(await h.text('#edge-retention'), await h.t('pv.ret3d'));
      assert.equal(await h.hidden('edge-retention'), false);
      assert.equal(await h.text('#device-summary'), '1 device · 1 online');
    } finally {
      await h.close();
    }
  });
});
