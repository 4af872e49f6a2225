// The page script of docs/localapi.md, as written there, in Chromium against a
// loopback WebSocket server that answers as the station does: a call made
// before the connection is open waits for it, and binary frames (a play's
// file bytes) pass by without an error.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { browser, closeBrowser, repoRoot } from './harness.mjs';

after(closeBrowser);

const DEFAULT_URL = 'ws://127.0.0.1:18443';

// The script between "<!-- page-script:begin -->" and its end marker.
function pageScript() {
  const page = fs.readFileSync(path.join(repoRoot, 'docs', 'localapi.md'), 'utf8');
  const block = /<!-- page-script:begin -->\s*```js\n([\s\S]*?)```\s*<!-- page-script:end -->/.exec(page);
  assert.ok(block, 'the page script of docs/localapi.md was not found');
  assert.ok(block[1].includes(DEFAULT_URL), 'the script connects to ' + DEFAULT_URL);
  return block[1];
}

// One server frame (FIN set, unmasked).
function frame(opcode, payload) {
  const body = Buffer.from(payload);
  let head;
  if (body.length < 126) head = Buffer.from([0x80 | opcode, body.length]);
  else if (body.length < 65536) {
    head = Buffer.alloc(4);
    head.writeUInt16BE(body.length, 2);
    head[1] = 126;
  } else {
    head = Buffer.alloc(10);
    head.writeBigUInt64BE(BigInt(body.length), 2);
    head[1] = 127;
  }
  head[0] = 0x80 | opcode;
  return Buffer.concat([head, body]);
}

// The client's frames in `buf` (always masked): [{opcode, payload}], and what is left.
function readFrames(buf) {
  const out = [];
  for (;;) {
    if (buf.length < 2) break;
    let len = buf[1] & 0x7f;
    let at = 2;
    if (len === 126) {
      if (buf.length < 4) break;
      len = buf.readUInt16BE(2);
      at = 4;
    } else if (len === 127) {
      if (buf.length < 10) break;
      len = Number(buf.readBigUInt64BE(2));
      at = 10;
    }
    if (buf.length < at + 4 + len) break;
    const mask = buf.subarray(at, at + 4);
    const payload = Buffer.from(buf.subarray(at + 4, at + 4 + len));
    for (let i = 0; i < payload.length; i += 1) payload[i] ^= mask[i % 4];
    out.push({ opcode: buf[0] & 0x0f, payload });
    buf = buf.subarray(at + 4 + len);
  }
  return { frames: out, rest: buf };
}

// A station stand-in on loopback. Each request is answered after a binary
// frame, as a play's bytes arrive between answers; "printer.print" is followed
// by its completion event, an unknown action refused.
async function fakeStation() {
  const received = [];
  // The page comes from the same loopback address: Chromium lets a page
  // reach a loopback port from there without asking.
  const server = http.createServer((req, res) => {
    if (req.url !== '/') {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>page</title>');
  });
  const sockets = new Set();
  server.on('upgrade', (req, socket) => {
    sockets.add(socket);
    const accept = crypto
      .createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
      .digest('base64');
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        'Sec-WebSocket-Accept: ' + accept + '\r\n\r\n',
    );
    socket.write(frame(0x2, Buffer.from([0x00, 0x00, 0x00, 0x18, 0x66, 0x74, 0x79, 0x70])));
    let buf = Buffer.alloc(0);
    socket.on('data', (d) => {
      const got = readFrames(Buffer.concat([buf, d]));
      buf = got.rest;
      for (const f of got.frames) {
        if (f.opcode === 0x8) {
          socket.end(frame(0x8, Buffer.alloc(0)));
          continue;
        }
        if (f.opcode !== 0x1) continue;
        const req = JSON.parse(f.payload.toString('utf8'));
        received.push(req);
        socket.write(frame(0x2, crypto.randomBytes(70000)));
        if (req.action === 'nope') {
          socket.write(frame(0x1, JSON.stringify({ id: req.id, ok: false, error: { code: 'BAD_REQUEST', message: '未知 action: nope' } })));
          continue;
        }
        socket.write(frame(0x1, JSON.stringify({ id: req.id, ok: true, data: { action: req.action } })));
        if (req.action === 'printer.print')
          socket.write(frame(0x1, JSON.stringify({ event: 'print.job_completed', data: { job_id: 'job-1', ok: true, outcome: 'printed' } })));
      }
    });
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: 'ws://127.0.0.1:' + server.address().port,
    page: 'http://127.0.0.1:' + server.address().port + '/',
    received,
    close: async () => {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

describe("docs/localapi.md's page script", () => {
  test('calls before open wait for it; binary frames are skipped', { timeout: 60000 }, async () => {
    const station = await fakeStation();
    const context = await (await browser()).newContext();
    try {
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e && e.message ? e.message : e)));
      const jobs = [];
      const jobLogged = new Promise((resolve) => {
        page.on('console', async (m) => {
          const [what, data] = m.args();
          if (!what || (await what.jsonValue()) !== 'job') return;
          jobs.push(data ? await data.jsonValue() : null);
          resolve();
        });
      });
      await page.goto(station.page);
      // The script, then calls at once, while the connection is still opening.
      const script = pageScript().replace(DEFAULT_URL, station.url);
      await page.addScriptTag({
        content:
          script +
          '\nwindow.__state = ws.readyState;' +
          '\nwindow.__calls = Promise.allSettled([call("hub.info", {}), call("printer.print", { device_id: "net:x" }, "tok"), call("nope", {}, "tok")]);',
      });
      assert.equal(await page.evaluate(() => window.__state), 0, 'the calls were made before the connection opened');
      const settled = await page.evaluate(() => window.__calls);
      assert.ok(settled, 'the calls threw: ' + errors.join('; '));
      assert.deepEqual(settled, [
        { status: 'fulfilled', value: { action: 'hub.info' } },
        { status: 'fulfilled', value: { action: 'printer.print' } },
        { status: 'rejected', reason: { code: 'BAD_REQUEST', message: '未知 action: nope' } },
      ]);
      assert.deepEqual(station.received, [
        { id: '1', action: 'hub.info', params: {} },
        { id: '2', action: 'printer.print', token: 'tok', params: { device_id: 'net:x' } },
        { id: '3', action: 'nope', token: 'tok', params: {} },
      ]);
      await jobLogged;
      assert.deepEqual(jobs, [{ job_id: 'job-1', ok: true, outcome: 'printed' }]);
      // A later call on the open connection, after more binary frames.
      assert.deepEqual(await page.evaluate(() => call('hub.info', {})), { action: 'hub.info' });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await station.close();
    }
  });
});
