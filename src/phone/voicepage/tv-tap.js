// Audio worklet "tv-tap": the callers' voices for the program, as blocks of 960 16-bit
// samples (20 ms at 48 kHz) posted to the page.
class TVTap extends AudioWorkletProcessor {
  constructor() {
    super();
    this.buffer = new Int16Array(960);
    this.count = 0;
  }

  process(inputs) {
    const input = inputs[0];
    const channel = input && input[0];
    if (channel) {
      for (let i = 0; i < channel.length; i++) {
        const v = Math.max(-1, Math.min(1, channel[i]));
        this.buffer[this.count] = v < 0 ? Math.trunc(v * 32768) : Math.trunc(v * 32767);
        this.count += 1;
        if (this.count === 960) {
          const copy = this.buffer.slice().buffer;
          this.port.postMessage(copy, [copy]);
          this.count = 0;
        }
      }
    }
    return true;
  }
}
registerProcessor('tv-tap', TVTap);
