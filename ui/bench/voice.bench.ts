// Side-by-side runs of dictation's hot paths: `npx vitest bench --run bench/voice.bench.ts` in ui/.
// Targets: the worklet's process() per 128-sample render quantum costs at most 2x a bare
// float-to-Int16 loop over the same samples; base64 encoding plus the IPC post of one 3,200-byte
// frame costs at most 1x JSON.stringify of the same bytes as an array.

import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { bench, describe } from "vitest";
import { encodeFrame } from "../src/voice/dictation";
import { voiceAudio } from "../src/platform/native/voice";

interface Processor {
  process(inputs: Float32Array[][]): boolean;
}

function loadProcessor(): Processor {
  const source = readFileSync(resolve(__dirname, "../public/voice-capture-worklet.js"), "utf8");
  let ctor: (new (options: unknown) => Processor) | null = null;
  class AudioWorkletProcessor {
    port = { postMessage: () => undefined };
  }
  // Same realm as the loop it is measured against: a separate context would add its own cost.
  new Function("AudioWorkletProcessor", "registerProcessor", source)(AudioWorkletProcessor, (_name: string, c: new (options: unknown) => Processor) => (ctor = c));
  return new ctor!({ processorOptions: { frameSize: 1600 } });
}

const quantum = Float32Array.from({ length: 128 }, (_, i) => 0.6 * Math.sin((2 * Math.PI * 440 * i) / 16_000));
const processor = loadProcessor();
const inputs = [[quantum]];
const bare = new Int16Array(128);

describe("worklet per 128-sample quantum", () => {
  bench("process()", () => {
    processor.process(inputs);
  });
  bench("bare float-to-Int16 loop", () => {
    for (let i = 0; i < quantum.length; i++) {
      const s = quantum[i];
      bare[i] = s < 0 ? s * 0x8000 : s * 0x7fff;
    }
  });
});

const frame = Uint8Array.from({ length: 3200 }, (_, i) => (i * 37) % 256);
// The shell receives what the page posts; answering at once keeps no call pending.
window.webkit = {
  messageHandlers: {
    velora: {
      postMessage(message: unknown) {
        const body = JSON.stringify(message);
        const id = (message as { id?: number }).id;
        if (typeof id === "number") window.__VELORA_IPC__?.resolve(id, true, body.length > 0 ? null : null);
      },
    },
  },
};

describe("one 3,200-byte frame over IPC", () => {
  bench("base64 and the voice_audio post", () => {
    void voiceAudio(encodeFrame(frame.buffer));
  });
  bench("JSON.stringify of the bytes as an array", () => {
    JSON.stringify(Array.from(frame));
  });
});
