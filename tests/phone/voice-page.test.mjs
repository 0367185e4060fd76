// The voice page's script under Node.js with a fake call SDK and fake media devices:
// the page functions and the events they post, as the program would see them.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const dir = process.env.VOICEPAGE_DIR;
const pageScript = fs.readFileSync(path.join(dir, 'voice-page.js'), 'utf8');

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

function loadPage({ withSdk = true } = {}) {
  const state = { devices: [], posted: [], pcm: [], failMic: null, failRegister: null, inputs: [] };
  const listeners = {};
  const window = {
    talvenorHandlers: {
      voice: { postMessage: (m) => state.posted.push([m.event, m.detail]) },
      voicePCM: { postMessage: (m) => state.pcm.push(m) },
    },
    addEventListener: (name, f) => { listeners[name] = f; },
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
    ...(withSdk ? { Twilio: makeSdk(state) } : {}),
  });
  vm.runInContext(pageScript, context, { filename: 'voice-page.js' });
  state.load = () => listeners.load();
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
