/* The command bridge to the desktop shell and the back end's events. */
'use strict';

const BRIDGE_POLL_MS = 100;
const BRIDGE_GIVE_UP_MS = 5000;

let bridgeInvoke = null; // the shell's command function, once found
let bridgeFailure = null; // the error of a wait that gave up; final

// The shell's command function, when it has been injected: its public
// interface first, then its internal message handler.
function findBridge() {
  const pub = window.plenwarth;
  if (pub && typeof pub.invoke === 'function') return pub.invoke.bind(pub);
  const handlers = window.webkit && window.webkit.messageHandlers;
  const internal = handlers && handlers.invoke;
  if (internal && typeof internal.postMessage === 'function') {
    return (cmd, args) =>
      internal.postMessage({ cmd: String(cmd), args: args || {} }).then((text) => {
        const answer = typeof text === 'string' ? JSON.parse(text) : text;
        if (answer && Object.prototype.hasOwnProperty.call(answer, 'ok')) return answer.ok;
        throw answer && Object.prototype.hasOwnProperty.call(answer, 'err') ? answer.err : answer;
      });
  }
  return null;
}

// A promise of the command function. Polls every 100 ms; a wait that finds
// nothing within 5000 ms fails with the bridge-missing text, and from then on
// every new wait fails at once.
function waitForInvoke() {
  if (bridgeInvoke) return Promise.resolve(bridgeInvoke);
  if (bridgeFailure) return Promise.reject(bridgeFailure);
  const found = findBridge();
  if (found) {
    bridgeInvoke = found;
    return Promise.resolve(found);
  }
  const began = Date.now();
  return new Promise((resolve, reject) => {
    const poll = () => {
      if (bridgeInvoke) return resolve(bridgeInvoke);
      const fn = findBridge();
      if (fn) {
        bridgeInvoke = bridgeInvoke || fn;
        return resolve(bridgeInvoke);
      }
      if (Date.now() - began >= BRIDGE_GIVE_UP_MS) {
        if (!bridgeFailure) bridgeFailure = new Error(t('sys.bridgeMissing'));
        return reject(bridgeFailure);
      }
      setTimeout(poll, BRIDGE_POLL_MS);
    };
    setTimeout(poll, BRIDGE_POLL_MS);
  });
}

// Calls a desktop command. Fails with the command's error text.
async function invoke(cmd, args) {
  const fn = await waitForInvoke();
  try {
    return await fn(cmd, args || {});
  } catch (e) {
    throw e instanceof Error ? e : new Error(errText(e));
  }
}

const SCALE_CMD_TIMEOUT_MS = 8000;

// `invoke` raced against a watchdog; the command itself is not cancelled.
function invokeScaleCmd(cmd, args) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('SCALE_CMD_TIMEOUT')), SCALE_CMD_TIMEOUT_MS);
    invoke(cmd, args).then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

function scaleCmdErrText(e) {
  const text = errText(e);
  return text === 'SCALE_CMD_TIMEOUT' ? t('scale.cmdTimeout') : text;
}

// Subscribes to a back-end event. Like a command, the subscription waits for
// the shell's bridge (the event interface comes with it), so an interface
// injected after the page's scripts started still delivers. A failed
// subscription is ignored; an exception inside `cb` is swallowed.
function listenEvent(name, cb) {
  const deliver = (payload) => {
    try {
      cb(payload === undefined || payload === null ? {} : payload);
    } catch (_) {
      /* a failing handler must not stop other events */
    }
  };
  waitForInvoke()
    .then(() => {
      const pub = window.plenwarth;
      if (pub && typeof pub.listen === 'function') {
        pub.listen(name, deliver);
      } else {
        // The shell delivers every event as a DOM event on the window.
        window.addEventListener('plenwarth:' + name, (ev) => deliver(ev.detail));
      }
    })
    .catch(() => {
      /* no bridge, no events */
    });
}
