// Audio worklet for dictation: turns the microphone stream into 16-bit
// little-endian mono PCM frames. It runs on the audio rendering thread, so a
// busy page does not lose audio; each frame is handed to the page with its
// buffer transferred, not copied.

class VoiceCaptureProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const requested = options && options.processorOptions && options.processorOptions.frameSize;
    this.frameSize = Number.isInteger(requested) && requested > 0 ? requested : 1600;
    this.bytes = new ArrayBuffer(this.frameSize * 2);
    this.view = new DataView(this.bytes);
    // On a little-endian machine (every one the program runs on) a typed array writes the wire's
    // byte order directly, which is cheaper per sample than a DataView.
    this.samples = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1 ? new Int16Array(this.bytes) : null;
    this.fill = 0;
    this.peak = 0;
    this.sumSquares = 0;
  }

  process(inputs) {
    const input = inputs && inputs[0];
    const channel = input && input[0];
    // No stream yet: keep the processor alive (returning false would end it).
    if (!channel) return true;
    for (let i = 0; i < channel.length; i++) {
      let sample = channel[i];
      if (Number.isNaN(sample)) sample = 0;
      else if (sample < -1) sample = -1;
      else if (sample > 1) sample = 1;
      const magnitude = sample < 0 ? -sample : sample;
      if (magnitude > this.peak) this.peak = magnitude;
      this.sumSquares += sample * sample;
      // The 16-bit range is not symmetric: +1.0 * 32768 would overflow.
      const value = Math.trunc(sample < 0 ? sample * 0x8000 : sample * 0x7fff);
      if (this.samples) this.samples[this.fill] = value;
      else this.view.setInt16(this.fill * 2, value, true);
      this.fill++;
      if (this.fill === this.frameSize) this.flush();
    }
    return true;
  }

  flush() {
    const pcm = this.bytes.slice(0, this.fill * 2);
    const rms = Math.sqrt(this.sumSquares / this.fill);
    this.port.postMessage({ pcm, peak: this.peak, rms }, [pcm]);
    this.fill = 0;
    this.peak = 0;
    this.sumSquares = 0;
  }
}

registerProcessor("voice-capture", VoiceCaptureProcessor);
