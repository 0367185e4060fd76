// The presence on the in-house voice engine, spliced into the voice page ahead of its load
// listener: it builds the in-house library's device, turns the device's registrar into
// questions to the program ("pvRegistrar") and the program's answers (tvPvAnswer) into
// results, routes the device's calls into the page's own call handling, and applies the
// page's ring and microphone choices to the device.
let pvDevice = null;
let pvOptions = null;
let pvWanted = false;
const pvCalls = new WeakSet();
const pvEnding = new WeakSet();
const pvAsks = new Map();
const pvPage = (function () {
  const alphabet = '0123456789abcdefghijklmnopqrstuvwxyz';
  let prefix = '';
  for (let i = 0; i < 8; i++) prefix += alphabet[Math.floor(Math.random() * 36)];
  return prefix;
})();
let pvAskCount = 0;

// An error as the program reads it: its code and a blank when it has one (the program's
// recovery looks for the code), then its message, or the error as a string without one.
function pvText(error) {
  const hasCode = error !== null && typeof error === 'object' && error.code !== undefined && error.code !== null;
  const message = error && typeof error.message === 'string' && error.message ? error.message : String(error);
  return hasCode ? String(error.code) + ' ' + message : message;
}

function pvApplyRing() {
  if (pvDevice && pvDevice.audio) ignore(() => pvDevice.audio.incoming(!nativeRing));
}

async function pvApplyMic() {
  const d = pvDevice;
  if (!d || !d.audio) return;
  const audio = d.audio;
  try {
    if (!preferredMic) {
      if (typeof audio.unsetInputDevice === 'function') await audio.unsetInputDevice();
    } else {
      const wanted = preferredMic;
      const inputs = (await navigator.mediaDevices.enumerateDevices()).filter((i) => i.kind === 'audioinput');
      const found = inputs.find((i) => i.label && (i.label === wanted || i.label.includes(wanted) || wanted.includes(i.label)));
      if (found) {
        if (typeof audio.setInputDevice === 'function' && audio.inputDevice !== found.deviceId) {
          await audio.setInputDevice(found.deviceId);
        }
      } else if (inputs.some((i) => i.label) && audio.inputDevice !== null) {
        post('status', 'talvenor microphone "' + wanted + '" not found, using default');
        if (typeof audio.unsetInputDevice === 'function') await audio.unsetInputDevice();
      }
    }
  } catch (e) {
    post('status', 'talvenor microphone switch failed: ' + pvText(e));
  }
  if (micMuted && call && pvCalls.has(call)) applyMute();
}

function pvFailure(code, text, serverCode) {
  try {
    return new Talvenor.TalvenorError(code, text, serverCode !== undefined ? { serverCode } : {});
  } catch (e) {
    const error = new Error(text);
    error.code = code;
    return error;
  }
}

function pvAsk(op, on) {
  return new Promise((resolve, reject) => {
    pvAskCount += 1;
    const id = pvPage + '-' + pvAskCount;
    const timer = setTimeout(() => {
      if (!pvAsks.has(id)) return;
      pvAsks.delete(id);
      reject(pvFailure(31005, 'The app did not answer the registrar'));
    }, 45000);
    pvAsks.set(id, { resolve, reject, timer });
    post('pvRegistrar', JSON.stringify({ id, op, on: !!on }));
  });
}

window.tvPvAnswer = function (id, ok, value) {
  const ask = pvAsks.get(id);
  if (!ask) return;
  pvAsks.delete(id);
  clearTimeout(ask.timer);
  if (ok) {
    ask.resolve(value);
    return;
  }
  const v = value || {};
  ask.reject(pvFailure(v.code !== undefined && v.code !== null ? v.code : 31005,
    v.message ? v.message : 'The registration failed', v.serverCode));
};

const pvRegistrar = {
  register: () => pvAsk('register'),
  setReceiveCalls: (on) => pvAsk('setReceiveCalls', on),
  remove: () => pvAsk('remove').then(() => undefined),
};

function pvWireCall(c) {
  pvCalls.add(c);
  const subscribe = (typeof c.on === 'function' ? c.on : c.addListener).bind(c);
  let ended = false;
  c.on = function (name, handler) {
    if (name === 'error') {
      return subscribe('error', (error) => {
        if (c === call) post('pvCallError', pvText(error));
        else post('pvStatus', 'call error while ringing: ' + pvText(error));
      });
    }
    if (name === 'cancel' || name === 'reject' || name === 'disconnect') {
      return subscribe(name, (...args) => {
        if (ended) return;
        ended = true;
        const ringing = c === incoming;
        const shown = ringing || c === call || pvEnding.has(c);
        if (ringing) incoming = null;
        if (!shown) {
          post('pvStatus', 'a call not on screen ended');
          return;
        }
        if (name === 'cancel') {
          const reason = args[0];
          const text = typeof reason === 'string' ? reason : (reason && (reason.reason || reason.code)) || '';
          post('pvStatus', 'cancel ' + (text ? String(text) : 'unknown'));
        }
        handler(...args);
      });
    }
    return subscribe(name, handler);
  };
  wireCall(c);
  subscribe('accept', () => {
    if (preferredMic && c === call) pvApplyMic();
  });
}

function pvHoldsCall() {
  return (call && pvCalls.has(call)) || (incoming && pvCalls.has(incoming));
}

function pvBuild(options) {
  const made = new Talvenor.Device('app-registrar', {
    platform: 'macos',
    osVersion: options.osVersion,
    deviceId: options.deviceId,
    appVersion: options.appVersion,
    debugBuild: !!options.debugBuild,
    registrar: pvRegistrar,
    codecPreferences: ['opus', 'pcmu'],
    logLevel: 'error',
    allowIncomingWhileBusy: false,
  });
  for (const word of ['registering', 'registered', 'unregistered', 'destroyed']) {
    made.on(word, () => post('pvStatus', word));
  }
  made.on('error', (error) => post('pvError', pvText(error)));
  made.on('incoming', (c) => {
    if (call || incoming) {
      pvCalls.add(c);
      ignore(() => c.ignore());
      post('pvStatus', 'invite dropped, busy');
      return;
    }
    incoming = c;
    pvWireCall(c);
    post('status', 'incoming ring: ' + (nativeRing ? 'app' : 'sdk') + ', talvenor voice');
    post('incoming', (c.parameters && c.parameters.From) || '');
  });
  return made;
}

window.tvPvStart = function (options) {
  if (options) pvOptions = options;
  if (!pvOptions) return;
  pvWanted = true;
  if (!pvDevice) {
    try {
      pvDevice = pvBuild(pvOptions);
    } catch (e) {
      post('pvUnavailable', 'Talvenor Voice could not start: ' + pvText(e));
      return;
    }
    pvApplyRing();
    if (preferredMic) pvApplyMic();
  }
  const d = pvDevice;
  const wasRegistered = d.state === 'registered';
  Promise.resolve()
    .then(() => d.register())
    .then(() => {
      if (wasRegistered && d === pvDevice && d.state === 'registered') post('pvStatus', 'registered');
    }, (e) => post('pvStatus', 'register failed: ' + pvText(e)));
};

window.tvPvWake = function () {
  if (!pvDevice) return;
  try {
    pvDevice.wake();
  } catch (e) {
    post('pvStatus', 'wake failed: ' + pvText(e));
  }
};

window.tvPvStop = async function () {
  pvWanted = false;
  const d = pvDevice;
  if (!d) return;
  try {
    await d.unregister();
  } catch (e) {
    // the presence is withdrawn as far as it can be
  }
  if (pvDevice === d && !pvWanted && !pvHoldsCall()) {
    pvDevice = null;
    ignore(() => d.destroy());
  }
  post('pvStatus', 'stopped');
};

(function () {
  const pageSetNativeRing = window.tvSetNativeRing;
  const pageSetMic = window.tvSetMic;
  const pageAnswer = window.tvAnswer;
  const pageReject = window.tvReject;
  const pageHangUp = window.tvHangUp;
  window.tvSetNativeRing = function (on) {
    pageSetNativeRing(on);
    pvApplyRing();
  };
  window.tvSetMic = function (name) {
    const done = pageSetMic(name);
    pvApplyMic();
    return done;
  };
  window.tvAnswer = async function () {
    if (incoming && pvCalls.has(incoming)) await pvApplyMic();
    return pageAnswer();
  };
  window.tvReject = function () {
    if (incoming && pvCalls.has(incoming)) pvEnding.add(incoming);
    return pageReject();
  };
  window.tvHangUp = function () {
    if (call && pvCalls.has(call)) pvEnding.add(call);
    return pageHangUp();
  };
})();

window.addEventListener('load', function () {
  if (typeof Talvenor === 'undefined' || !Talvenor || !Talvenor.Device) post('pvUnavailable', 'Talvenor Voice did not load');
  else post('pvStatus', 'loaded ' + (Talvenor.version || ''));
});

