// Audio worklet "tv-feed": the meeting application's sound for the callers, 48 kHz mono.
// It aims at 0.1 s queued, absorbs clock drift one sample per render quantum, never lets
// more than 0.5 s wait, and fades over 240 samples instead of clicking when it runs dry.
class TVFeed extends AudioWorkletProcessor {
  constructor() {
    super();
    this.ring = new Float32Array(48000);
    this.read = 0;
    this.write = 0;
    this.primed = false;
    this.last = 0;
    this.ramp = 0;
    this.port.onmessage = (event) => this.receive(event.data);
  }

  receive(data) {
    if (data === null) {
      this.read = this.write;
      this.primed = false;
      this.last = 0;
      this.ramp = 0;
      return;
    }
    const buffer = data instanceof ArrayBuffer ? data : data && data.buffer;
    if (!(buffer instanceof ArrayBuffer)) return;
    // An odd trailing byte is no sample.
    const samples = new Int16Array(buffer, 0, buffer.byteLength >> 1);
    for (let i = 0; i < samples.length; i++) {
      this.ring[this.write % 48000] = samples[i] / 32768;
      this.write += 1;
    }
    if (this.write - this.read > 24000) this.read = this.write - 4800;
  }

  process(inputs, outputs) {
    const out = outputs[0] && outputs[0][0];
    const available = this.write - this.read;
    if (!this.primed && available >= 4800) this.primed = true;
    if (this.primed) {
      if (available > 9600) this.read += 1;
      else if (available < 2400 && this.read > 0) this.read -= 1;
    }
    if (out) {
      for (let i = 0; i < out.length; i++) {
        if (this.primed && this.read < this.write) {
          this.last = this.ring[this.read % 48000];
          this.read += 1;
          if (this.ramp < 240) this.ramp += 1;
        } else {
          this.primed = false;
          if (this.ramp > 0) this.ramp -= 1;
        }
        out[i] = this.last * this.ramp / 240;
      }
    }
    return true;
  }
}
registerProcessor('tv-feed', TVFeed);
