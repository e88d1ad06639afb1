// @vitest-environment node
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { runInNewContext } from "node:vm";
import { describe, expect, it } from "vitest";

interface Posted {
  message: { pcm: ArrayBuffer; peak: number; rms: number };
  transfer: unknown[];
}

interface Processor {
  process(inputs: Float32Array[][]): boolean;
}

// Loads the worklet file as the audio rendering thread would and builds one processor.
function loadProcessor(frameSize?: number): { processor: Processor; posted: Posted[]; name: string } {
  const source = readFileSync(resolve(__dirname, "../../public/voice-capture-worklet.js"), "utf8");
  const posted: Posted[] = [];
  let registered: { name: string; ctor: new (options: unknown) => Processor } | null = null;
  class AudioWorkletProcessor {
    port = { postMessage: (message: Posted["message"], transfer: unknown[]) => posted.push({ message, transfer }) };
  }
  runInNewContext(source, {
    AudioWorkletProcessor,
    registerProcessor: (name: string, ctor: new (options: unknown) => Processor) => {
      registered = { name, ctor };
    },
    Math,
    Number,
    ArrayBuffer,
    DataView,
  });
  const { name, ctor } = registered!;
  const options = frameSize === undefined ? {} : { processorOptions: { frameSize } };
  return { processor: new ctor(options), posted, name };
}

const samples = (buffer: ArrayBuffer) => {
  const view = new DataView(buffer);
  return Array.from({ length: buffer.byteLength / 2 }, (_, i) => view.getInt16(i * 2, true));
};

describe("voice capture worklet", () => {
  it("registers as 'voice-capture' and keeps running without input", () => {
    const { processor, posted, name } = loadProcessor();
    expect(name).toBe("voice-capture");
    expect(processor.process([])).toBe(true);
    expect(processor.process([[]])).toBe(true);
    expect(posted).toHaveLength(0);
  });

  it("posts 16-bit little-endian frames of frameSize samples with peak and rms", () => {
    const { processor, posted } = loadProcessor(4);
    // Two render quanta that do not line up with frames: 3 + 3 samples -> one frame, 2 left over.
    expect(processor.process([[Float32Array.from([1, -1, 0.5])]])).toBe(true);
    processor.process([[Float32Array.from([-0.5, 2, Number.NaN])], [Float32Array.from([0.9])]]);
    expect(posted).toHaveLength(1);
    const { message, transfer } = posted[0];
    expect(transfer).toEqual([message.pcm]);
    expect(message.pcm.byteLength).toBe(8);
    expect(samples(message.pcm)).toEqual([32767, -32768, 16383, -16384]);
    expect(message.peak).toBe(1);
    expect(message.rms).toBeCloseTo(Math.sqrt((1 + 1 + 0.25 + 0.25) / 4), 10);

    processor.process([[Float32Array.from([0.1, -0.1])]]);
    expect(posted).toHaveLength(2);
    // The clamped 2 became 1.0, NaN became silence; counters restarted after the first frame.
    expect(samples(posted[1].message.pcm)).toEqual([32767, 0, 3276, -3276]);
    expect(posted[1].message.peak).toBe(1);
  });

  it("defaults to 1,600-sample frames", () => {
    const { processor, posted } = loadProcessor();
    processor.process([[new Float32Array(1599)]]);
    expect(posted).toHaveLength(0);
    processor.process([[new Float32Array(1)]]);
    expect(posted).toHaveLength(1);
    expect(posted[0].message.pcm.byteLength).toBe(3200);
    expect(posted[0].message.rms).toBe(0);
  });
});
