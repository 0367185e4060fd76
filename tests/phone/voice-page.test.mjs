// The voice page's script under Node.js with a fake call SDK and fake media devices:
// the page functions and the events they post, as the program would see them.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const dir = process.env.VOICEPAGE_DIR;
const pageScript = fs.readFileSync(path.join(dir, 'voice-page.js'), 'utf8');
const presenceScript = fs.readFileSync(path.join(dir, 'presence.js'), 'utf8');
const marker = "window.addEventListener('load'";

// The page with the presence script spliced in ahead of its load listener.
function splicedScript() {
  const at = pageScript.indexOf(marker);
  assert.equal(pageScript.indexOf(marker, at + 1), -1, 'the marker occurs once');
  return pageScript.slice(0, at) + presenceScript + pageScript.slice(at);
}

class Emitter {
  constructor() { this.handlers = {}; }
  on(name, f) { (this.handlers[name] ||= []).push(f); }
  emit(name, ...args) { (this.handlers[name] || []).forEach((f) => f(...args)); }
}

class FakeCall extends Emitter {
  constructor(parameters) {
    super();
    this.parameters = parameters;
    this.accepted = false;
    this.rejected = false;
    this.disconnected = false;
    this.muted = null;
  }
  accept() { this.accepted = true; }
  reject() { this.rejected = true; }
  disconnect() { this.disconnected = true; }
  mute(on) { this.muted = on; }
  getRemoteStream() { return null; }
}

function makeSdk(state) {
  class Device extends Emitter {
    constructor(token, options) {
      super();
      state.devices.push(this);
      this.token = token;
      this.options = options;
      this.state = 'unregistered';
      this.registerCalls = 0;
      this.destroyed = false;
      const audio = { incomingOn: null, input: null, unsets: 0 };
      audio.incoming = (on) => { audio.incomingOn = on; };
      audio.setInputDevice = async (id) => { audio.input = id; };
      audio.unsetInputDevice = async () => { audio.input = null; audio.unsets += 1; };
      this.audio = audio;
    }
    updateToken(token) { this.token = token; }
    async register() {
      this.registerCalls += 1;
      if (state.failRegister) throw new Error(state.failRegister);
      this.state = 'registered';
      this.emit('registered');
    }
    async unregister() { this.state = 'unregistered'; }
    destroy() { this.destroyed = true; }
    connect({ params }) {
      this.connectParams = params;
      return new Promise((resolve) => {
        this.finishConnect = () => {
          const placed = new FakeCall({ CallSid: 'CA123' });
          resolve(placed);
          return placed;
        };
      });
    }
  }
  return { Device };
}

class TalvenorError extends Error {
  constructor(code, message, extra) {
    super(message);
    this.code = code;
    Object.assign(this, extra);
  }
}

function makeLibrary(state) {
  class Device extends Emitter {
    constructor(name, options) {
      super();
      state.pvDevices.push(this);
      this.name = name;
      this.options = options;
      this.state = 'unregistered';
      this.destroyed = false;
      const audio = { incomingOn: null, inputDevice: null };
      audio.incoming = (on) => { audio.incomingOn = on; };
      audio.setInputDevice = async (id) => { audio.inputDevice = id; };
      audio.unsetInputDevice = async () => { audio.inputDevice = null; };
      this.audio = audio;
    }
    async register() {
      if (this.state === 'registered') return;
      try {
        await this.options.registrar.register();
      } catch (e) {
        // The device reports a refused registration as its error too.
        this.emit('error', e);
        throw e;
      }
      this.state = 'registered';
      this.emit('registered');
    }
    async unregister() { this.state = 'unregistered'; }
    wake() { if (state.failWake) throw new Error(state.failWake); }
    destroy() { this.destroyed = true; }
  }
  return { Device, TalvenorError, version: '1.2.3' };
}

function loadPage({ withSdk = true, presence = false, library = true } = {}) {
  const state = { devices: [], pvDevices: [], posted: [], pcm: [], failMic: null, failRegister: null, inputs: [] };
  const listeners = {};
  const clock = { now: 0, timers: [], next: 1 };
  state.advance = (ms) => {
    clock.now += ms;
    for (;;) {
      const due = clock.timers.filter((t) => t.at <= clock.now).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      clock.timers = clock.timers.filter((t) => t !== due);
      due.f();
    }
  };
  const window = {
    talvenorHandlers: {
      voice: { postMessage: (m) => state.posted.push([m.event, m.detail]) },
      voicePCM: { postMessage: (m) => state.pcm.push(m) },
    },
    addEventListener: (name, f) => { (listeners[name] ||= []).push(f); },
  };
  const track = { stop() {}, getSettings: () => ({ sampleRate: 48000 }) };
  const navigator = {
    mediaDevices: {
      getUserMedia: async () => {
        if (state.failMic) throw new Error(state.failMic);
        return { getAudioTracks: () => [track], getTracks: () => [track] };
      },
      enumerateDevices: async () => state.inputs,
    },
  };
  const context = vm.createContext({
    window, navigator, console,
    btoa: (s) => Buffer.from(s, 'latin1').toString('base64'),
    atob: (s) => Buffer.from(s, 'base64').toString('latin1'),
    TV_FEED_SOURCE: '', TV_TAP_SOURCE: '',
    setTimeout: (f, ms) => { const id = clock.next++; clock.timers.push({ id, at: clock.now + ms, f }); return id; },
    clearTimeout: (id) => { clock.timers = clock.timers.filter((t) => t.id !== id); },
    ...(withSdk ? { Twilio: makeSdk(state) } : {}),
    ...(presence && library ? { Talvenor: makeLibrary(state) } : {}),
  });
  vm.runInContext(presence ? splicedScript() : pageScript, context, { filename: 'voice-page.js' });
  state.load = () => listeners.load.forEach((f) => f());
  state.run = (script) => vm.runInContext(script, context);
  window.__base64Of = vm.runInContext('base64Of', context);
  state.window = window;
  return state;
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('load posts ready with the SDK and the error without it', () => {
  const page = loadPage();
  page.load();
  assert.deepEqual(page.posted, [['ready', '']]);
  const bare = loadPage({ withSdk: false });
  bare.load();
  assert.deepEqual(bare.posted, [['error', 'Voice SDK did not load']]);
});

test('tvRegister registers once and answers at once for a registered device', async () => {
  const page = loadPage();
  await page.window.tvRegister('token-1');
  assert.equal(page.devices.length, 1);
  assert.equal(JSON.stringify(page.devices[0].options), '{"codecPreferences":["opus","pcmu"],"logLevel":"error"}');
  assert.deepEqual(page.posted, [['status', 'device registered'], ['status', 'registered for incoming calls']]);
  page.posted.length = 0;
  await page.window.tvRegister('token-2');
  assert.equal(page.devices.length, 1);
  assert.equal(page.devices[0].registerCalls, 1);
  assert.equal(page.devices[0].token, 'token-2');
  assert.deepEqual(page.posted, [['status', 'registered for incoming calls']]);
});

test('a failed registration reports it and the next attempt builds a fresh device', async () => {
  const page = loadPage();
  page.failRegister = 'token expired';
  await page.window.tvRegister('t');
  assert.deepEqual(page.posted, [['error', 'register: token expired']]);
  assert.equal(page.devices[0].destroyed, true);
  page.failRegister = null;
  await page.window.tvRegister('t');
  assert.equal(page.devices.length, 2);
});

test('tvConnect with a failing microphone probe reports it and places no call', async () => {
  const page = loadPage();
  page.failMic = 'Permission denied';
  await page.window.tvConnect('t', { To: '+15550100' });
  assert.deepEqual(page.posted, [['error', 'microphone: Permission denied']]);
  assert.equal(page.devices.length, 0);
});

test('tvConnect places the call, then accept and disconnect reach the program', async () => {
  const page = loadPage();
  const connecting = page.window.tvConnect('t', { To: '+15550100' });
  await settle();
  const placed = page.devices[0].finishConnect();
  await connecting;
  assert.deepEqual(page.devices[0].connectParams, { To: '+15550100' });
  assert.deepEqual(page.posted, [
    ['status', 'microphone ok (1 track) {"sampleRate":48000}'],
    ['connecting', ''],
  ]);
  page.posted.length = 0;
  placed.emit('accept');
  placed.emit('disconnect');
  assert.deepEqual(page.posted, [['live', 'CA123'], ['disconnected', '']]);
});

test('a hang-up while the call is being placed ends the new call and never posts connecting', async () => {
  const page = loadPage();
  const connecting = page.window.tvConnect('t', { To: '+15550100' });
  await settle();
  page.window.tvHangUp();
  const placed = page.devices[0].finishConnect();
  await connecting;
  assert.equal(placed.disconnected, true);
  assert.deepEqual(page.posted.map((p) => p[0]), ['status', 'disconnected']);
});

test('an incoming call while one is live is rejected without a word', async () => {
  const page = loadPage();
  const connecting = page.window.tvConnect('t', {});
  await settle();
  page.devices[0].finishConnect();
  await connecting;
  page.posted.length = 0;
  const second = new FakeCall({ From: '+15550111' });
  page.devices[0].emit('incoming', second);
  assert.equal(second.rejected, true);
  assert.deepEqual(page.posted, []);
});

test('a call ringing over another replaces it; the replaced call still reports its end', async () => {
  const page = loadPage();
  await page.window.tvRegister('t');
  page.posted.length = 0;
  const first = new FakeCall({ From: '+15550111' });
  const second = new FakeCall({});
  page.devices[0].emit('incoming', first);
  page.devices[0].emit('incoming', second);
  assert.deepEqual(page.posted, [
    ['status', 'incoming ring: sdk, sdk audio context none'],
    ['incoming', '+15550111'],
    ['status', 'incoming ring: sdk, sdk audio context none'],
    ['incoming', ''],
  ]);
  assert.equal(first.rejected, false);
  page.posted.length = 0;
  first.emit('cancel');
  assert.deepEqual(page.posted, [['disconnected', '']]);
  await page.window.tvAnswer();
  assert.equal(second.accepted, true);
  assert.equal(first.accepted, false);
});

test('tvSetMic chooses the first labelled input that matches', async (t) => {
  const rows = [
    ['an exact label', 'USB Headset Mic', 'usb', 'microphone set to USB Headset Mic'],
    ['a name inside a longer label', 'Headset', 'usb', 'microphone set to USB Headset Mic'],
    ['a label inside the name', 'Built-in Microphone (internal)', 'builtin', 'microphone set to Built-in Microphone'],
    ['no match', 'Studio', null, 'microphone "Studio" not found, using default'],
  ];
  for (const [name, wanted, id, text] of rows) {
    await t.test(name, async () => {
      const page = loadPage();
      page.inputs = [
        { kind: 'audioinput', label: '', deviceId: 'unlabelled' },
        { kind: 'audiooutput', label: 'USB Headset Mic', deviceId: 'speaker' },
        { kind: 'audioinput', label: 'Built-in Microphone', deviceId: 'builtin' },
        { kind: 'audioinput', label: 'USB Headset Mic', deviceId: 'usb' },
      ];
      await page.window.tvRegister('t');
      page.posted.length = 0;
      await page.window.tvSetMic(wanted);
      assert.equal(page.devices[0].audio.input, id);
      assert.deepEqual(page.posted, [['status', text]]);
    });
  }
});

test('mute reaches the live call and is reported', async () => {
  const page = loadPage();
  const connecting = page.window.tvConnect('t', {});
  await settle();
  const placed = page.devices[0].finishConnect();
  await connecting;
  page.posted.length = 0;
  page.window.tvSetMuted(true);
  assert.equal(placed.muted, true);
  page.window.tvSetMuted(false);
  assert.equal(placed.muted, false);
  assert.deepEqual(page.posted, [['status', 'line muted'], ['status', 'line unmuted']]);
});

test('the native ring setting reaches the device, and the meeting audio is dropped before a meeting line', async () => {
  const page = loadPage();
  await page.window.tvRegister('t');
  assert.equal(page.devices[0].audio.incomingOn, true);
  page.window.tvSetNativeRing(true);
  assert.equal(page.devices[0].audio.incomingOn, false);
  page.posted.length = 0;
  page.window.tvMeetingAudio('AAAA');
  assert.deepEqual(page.posted, []);
});

// ---- The presence script ----------------------------------------------------------

const startOptions = { osVersion: '12.0', deviceId: 'dev-1', appVersion: '0.1.0', debugBuild: 0 };

function lastAsk(page) {
  const asks = page.posted.filter((p) => p[0] === 'pvRegistrar');
  return JSON.parse(asks[asks.length - 1][1]);
}

test('the presence reports its library at load, before the page is ready', () => {
  const page = loadPage({ presence: true });
  page.load();
  assert.deepEqual(page.posted, [['pvStatus', 'loaded 1.2.3'], ['ready', '']]);
  const bare = loadPage({ presence: true, library: false });
  bare.load();
  assert.deepEqual(bare.posted, [['pvUnavailable', 'Talvenor Voice did not load'], ['ready', '']]);
});

test('tvPvStart builds the device and asks the program to register it', async () => {
  const page = loadPage({ presence: true });
  page.window.tvPvStart(startOptions);
  await settle();
  const device = page.pvDevices[0];
  assert.equal(device.name, 'app-registrar');
  assert.equal(device.options.platform, 'macos');
  assert.equal(device.options.deviceId, 'dev-1');
  assert.equal(device.options.debugBuild, false);
  assert.equal(device.options.allowIncomingWhileBusy, false);
  assert.equal(device.audio.incomingOn, true);
  const ask = lastAsk(page);
  assert.match(ask.id, /^[0-9a-z]{8}-1$/);
  assert.equal(ask.op, 'register');
  assert.equal(ask.on, false);
  page.window.tvPvAnswer(ask.id, true, { registered: true });
  await settle();
  assert.deepEqual(page.posted.slice(-1), [['pvStatus', 'registered']]);
  assert.equal(device.state, 'registered');
  // Started again on a registered device: said at once, no new ask.
  page.posted.length = 0;
  page.window.tvPvStart();
  await settle();
  await settle();
  assert.deepEqual(page.posted, [['pvStatus', 'registered']]);
});

test('an unanswered ask fails after 45 s, and late or foreign answers settle nothing', async () => {
  const page = loadPage({ presence: true });
  page.window.tvPvStart(startOptions);
  await settle();
  const ask = lastAsk(page);
  page.window.tvPvAnswer('abcdefgh-1', true, {});
  page.advance(44999);
  await settle();
  assert.equal(page.posted.some((p) => p[1].startsWith('register failed')), false);
  page.advance(1);
  await settle();
  assert.deepEqual(page.posted.slice(-1), [['pvStatus', 'register failed: 31005 The app did not answer the registrar']]);
  page.window.tvPvAnswer(ask.id, true, {});
  await settle();
  assert.equal(page.pvDevices[0].state, 'unregistered');
});

test("a refused ask fails with the program's message", async () => {
  const page = loadPage({ presence: true });
  page.window.tvPvStart(startOptions);
  await settle();
  page.window.tvPvAnswer(lastAsk(page).id, false, { code: 31204, message: 'denied', serverCode: 7 });
  await settle();
  assert.deepEqual(page.posted.slice(-1), [['pvStatus', 'register failed: 31204 denied']]);
  page.window.tvPvStart();
  await settle();
  page.window.tvPvAnswer(lastAsk(page).id, false, {});
  await settle();
  assert.deepEqual(page.posted.slice(-1), [['pvStatus', 'register failed: 31005 The registration failed']]);
});

test('an own call offered while a call is up is dropped unanswered', async () => {
  const page = loadPage({ presence: true });
  page.window.tvPvStart(startOptions);
  const connecting = page.window.tvConnect('t', {});
  await settle();
  page.devices[0].finishConnect();
  await connecting;
  page.posted.length = 0;
  const offered = new FakeCall({ From: '+15550122' });
  let ignored = false;
  offered.ignore = () => { ignored = true; };
  page.pvDevices[0].emit('incoming', offered);
  assert.equal(ignored, true);
  assert.deepEqual(page.posted, [['pvStatus', 'invite dropped, busy']]);
});

test('an own call rings through the page and ends once, whatever ends it', async () => {
  const page = loadPage({ presence: true });
  page.window.tvPvStart(startOptions);
  await settle();
  page.posted.length = 0;
  const offered = new FakeCall({ From: '+15550133' });
  page.pvDevices[0].emit('incoming', offered);
  assert.deepEqual(page.posted, [
    ['status', 'incoming ring: sdk, talvenor voice'],
    ['incoming', '+15550133'],
  ]);
  page.posted.length = 0;
  offered.emit('cancel', { reason: 'answered elsewhere' });
  offered.emit('disconnect');
  assert.deepEqual(page.posted, [['pvStatus', 'cancel answered elsewhere'], ['disconnected', '']]);
  offered.emit('error', new Error('late'));
  assert.deepEqual(page.posted.slice(-1), [['pvStatus', 'call error while ringing: late']]);
});

test('tvPvStop keeps a device that holds a call, and drops it otherwise', async () => {
  const page = loadPage({ presence: true });
  page.window.tvPvStart(startOptions);
  await settle();
  page.pvDevices[0].emit('incoming', new FakeCall({}));
  await page.window.tvAnswer();
  page.posted.length = 0;
  await page.window.tvPvStop();
  assert.equal(page.pvDevices[0].destroyed, false);
  assert.deepEqual(page.posted, [['pvStatus', 'stopped']]);
  page.window.tvHangUp();
  await page.window.tvPvStop();
  assert.equal(page.pvDevices[0].destroyed, true);
});

test('the wrapped ring and wake reach the own device', async () => {
  const page = loadPage({ presence: true });
  page.window.tvPvStart(startOptions);
  await settle();
  page.window.tvSetNativeRing(true);
  assert.equal(page.pvDevices[0].audio.incomingOn, false);
  page.failWake = 'offline';
  page.window.tvPvWake();
  assert.deepEqual(page.posted.slice(-1), [['pvStatus', 'wake failed: offline']]);
});

test('the page encodes tap blocks as standard Base64, also past its 32768-byte slices', () => {
  const page = loadPage();
  const base64Of = page.window.__base64Of;
  for (const size of [1920, 0x8000, 70001]) {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i++) bytes[i] = (i * 7919) & 0xff;
    assert.equal(base64Of(bytes.buffer), Buffer.from(bytes).toString('base64'));
  }
});

test('errors reach the program with their codes', async (t) => {
  const rows = [
    ['a device error with a code', (page) => page.pvDevices[0].emit('error', new TalvenorError(20104, 'Token expired', {})),
      ['pvError', '20104 Token expired']],
    ['a device error with code 0', (page) => page.pvDevices[0].emit('error', new TalvenorError(0, 'odd', {})),
      ['pvError', '0 odd']],
    ['a device error without a code', (page) => page.pvDevices[0].emit('error', new Error('socket closed')),
      ['pvError', 'socket closed']],
    ['a device error that is only text', (page) => page.pvDevices[0].emit('error', 'offline'),
      ['pvError', 'offline']],
    ['an error of the own call on screen', (page) => {
      const c = new FakeCall({ From: '+15550144' });
      page.pvDevices[0].emit('incoming', c);
      return page.window.tvAnswer().then(() => c.emit('error', new TalvenorError(31000, 'Media failed', {})));
    }, ['pvCallError', '31000 Media failed']],
    ['an error of an own call still ringing', (page) => {
      const c = new FakeCall({});
      page.pvDevices[0].emit('incoming', c);
      c.emit('error', new TalvenorError(31005, 'Gone', {}));
    }, ['pvStatus', 'call error while ringing: 31005 Gone']],
  ];
  for (const [name, act, posted] of rows) {
    await t.test(name, async () => {
      const page = loadPage({ presence: true });
      page.window.tvPvStart(startOptions);
      await settle();
      await act(page);
      await settle();
      assert.deepEqual(page.posted.slice(-1), [posted]);
    });
  }
});

test("a registration the service refused with 20104 comes back with that code", async () => {
  const page = loadPage({ presence: true });
  page.window.tvPvStart(startOptions);
  await settle();
  const ask = lastAsk(page);
  page.posted.length = 0;
  // The program's answer to an ask whose registration was answered 401 {"code":20104,…}, as it sends it.
  page.run('(function (a) { if (window.tvPvAnswer) window.tvPvAnswer(a[0], false, a[1]); })(["' + ask.id +
    '",{"code":20104,"message":"The session expired","serverCode":20104}]); undefined');
  await settle();
  assert.deepEqual(page.posted, [
    ['pvError', '20104 The session expired'],
    ['pvStatus', 'register failed: 20104 The session expired'],
  ]);
  assert.equal(page.pvDevices[0].state, 'unregistered');
});
