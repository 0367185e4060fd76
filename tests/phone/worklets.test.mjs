// The voice page's two audio worklets, run by Node.js with a stand-in of the worklet
// global scope: the same source files the page loads.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const dir = process.env.VOICEPAGE_DIR;

function loadProcessor(file, name) {
  const registered = {};
  class AudioWorkletProcessor {
    constructor() {
      this.port = {
        posted: [],
        onmessage: null,
        postMessage(message) { this.posted.push(message); },
      };
    }
  }
  const context = vm.createContext({
    AudioWorkletProcessor,
    registerProcessor: (n, c) => { registered[n] = c; },
    Float32Array, Int16Array, ArrayBuffer, Math,
  });
  vm.runInContext(fs.readFileSync(path.join(dir, file), 'utf8'), context, { filename: file });
  assert.ok(registered[name], `${file} registers ${name}`);
  return new registered[name]();
}

// ---- tv-feed ----------------------------------------------------------------------

function feed() { return loadProcessor('tv-feed.js', 'tv-feed'); }
function send(node, count, value) {
  const samples = new Int16Array(count).fill(value);
  node.port.onmessage({ data: samples.buffer });
}
function render(node) {
  const out = new Float32Array(128);
  assert.equal(node.process([], [[out]]), true);
  return Array.from(out);
}
const V = 16384; // 0.5 after scaling

test('feed stays silent until 4800 samples are queued, then fades in over 240 samples', () => {
  const node = feed();
  send(node, 4799, V);
  assert.deepEqual(render(node), new Array(128).fill(0));
  send(node, 1, V);
  const first = render(node);
  first.forEach((s, i) => assert.equal(s, Math.fround(0.5 * (i + 1) / 240)));
  const second = render(node);
  second.forEach((s, i) => assert.equal(s, Math.fround(0.5 * Math.min(129 + i, 240) / 240)));
  assert.deepEqual(render(node), new Array(128).fill(0.5));
});

test('feed fades out on its last sample when it runs dry and stays silent until primed again', () => {
  const node = feed();
  send(node, 4800, V);
  let out = [];
  for (let q = 0; q < 60; q++) out = out.concat(render(node));
  // 4800 queued; below 2400 each quantum repeats one sample, so all of them play.
  const lastReal = out.lastIndexOf(0.5);
  assert.ok(lastReal > 4700, 'the queue plays out');
  const fade = out.slice(lastReal + 1, lastReal + 241);
  fade.forEach((s, i) => assert.equal(s, Math.fround(0.5 * (239 - i) / 240)));
  assert.ok(out.slice(lastReal + 240).every((s) => s === 0), 'silent after the fade');
  send(node, 4799, V);
  assert.deepEqual(render(node), new Array(128).fill(0));
  send(node, 1, V);
  assert.equal(render(node)[0], Math.fround(0.5 / 240));
});

test('feed skips one sample per quantum above 9600 queued and repeats one below 2400', () => {
  const node = feed();
  send(node, 10000, V);
  render(node);
  assert.equal(node.write - node.read, 10000 - 129);
  const skipping = feed();
  send(skipping, 9600, V);
  render(skipping);
  assert.equal(skipping.write - skipping.read, 9600 - 128, 'exactly 9600 does not skip');

  const slow = feed();
  send(slow, 4800, V);
  while (slow.write - slow.read >= 2400) render(slow);
  const before = slow.write - slow.read;
  render(slow);
  assert.equal(slow.write - slow.read, before - 127);
});

test('feed cuts a backlog over 24000 samples to the newest 4800', () => {
  const node = feed();
  send(node, 24000, V);
  assert.equal(node.write - node.read, 24000);
  const newest = new Int16Array(1).fill(-V);
  node.port.onmessage({ data: newest.buffer });
  assert.equal(node.write - node.read, 4800);
  const big = feed();
  const samples = new Int16Array(60000);
  samples.fill(100, 0, 55200);
  samples.fill(V, 55200);
  big.port.onmessage({ data: samples.buffer });
  assert.equal(big.write - big.read, 4800);
  const out = render(big);
  assert.equal(out[127], Math.fround(0.5 * 128 / 240), 'the newest samples play, not the overwritten ones');
});

test('feed resets on a null message and ignores an odd trailing byte', () => {
  const node = feed();
  send(node, 6000, V);
  render(node);
  node.port.onmessage({ data: null });
  assert.equal(node.write - node.read, 0);
  assert.deepEqual(render(node), new Array(128).fill(0));
  const odd = new Uint8Array(3);
  odd[0] = 0x00; odd[1] = 0x40; odd[2] = 0x7f;
  node.port.onmessage({ data: odd.buffer });
  assert.equal(node.write - node.read, 1);
  assert.equal(node.ring[(node.write - 1) % 48000], 0.5);
});

// ---- tv-tap -----------------------------------------------------------------------

function tap() { return loadProcessor('tv-tap.js', 'tv-tap'); }

test('tap posts blocks of 960 16-bit samples', () => {
  const node = tap();
  for (let q = 0; q < 8; q++) {
    const input = new Float32Array(128).fill(0.25);
    assert.equal(node.process([[input]], []), true);
  }
  assert.equal(node.port.posted.length, 1);
  const block = new Int16Array(node.port.posted[0]);
  assert.equal(block.length, 960);
  assert.ok(block.every((s) => s === Math.trunc(0.25 * 32767)));
  assert.equal(node.count, 1024 - 960);
});

test('tap scales and clamps each sample, truncating toward zero', () => {
  const node = tap();
  const values = [-1, -0.5, 0, 0.5, 1, 2, -2, 0.99999, -0.99999, NaN];
  const expected = [-32768, -16384, 0, 16383, 32767, 32767, -32768, 32766, -32767, 0];
  const input = new Float32Array(960);
  values.forEach((v, i) => { input[i] = v; });
  node.process([[input]], []);
  const block = Array.from(new Int16Array(node.port.posted[0]));
  assert.deepEqual(block.slice(0, values.length), expected);
});

test('tap without input posts nothing and keeps running', () => {
  const node = tap();
  assert.equal(node.process([], []), true);
  assert.equal(node.process([[]], []), true);
  assert.equal(node.port.posted.length, 0);
});
