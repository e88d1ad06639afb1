// Stand-ins for the web view's audio stack in jsdom: navigator.mediaDevices,
// AudioContext and AudioWorkletNode. Tests decide what the microphone request
// answers and push worklet frames by hand.

export interface FakeTrack {
  deviceId: string;
  stopped: boolean;
  stop(): void;
  getSettings(): { deviceId: string };
}

export interface FakeStream {
  tracks: FakeTrack[];
  getTracks(): FakeTrack[];
  getAudioTracks(): FakeTrack[];
}

export function fakeStream(deviceId = "mic-default"): FakeStream {
  const track: FakeTrack = {
    deviceId,
    stopped: false,
    stop() {
      this.stopped = true;
    },
    getSettings() {
      return { deviceId: this.deviceId };
    },
  };
  return { tracks: [track], getTracks: () => [track], getAudioTracks: () => [track] };
}

export interface FakeContext {
  sampleRate: number;
  closed: boolean;
  modules: string[];
}

export interface FakeNode {
  options: { numberOfInputs?: number; numberOfOutputs?: number; processorOptions?: { frameSize?: number } };
  name: string;
  connectedFrom: boolean;
  disconnected: boolean;
  port: { onmessage: ((e: { data: unknown }) => void) | null };
}

export interface FakeAudio {
  /** Every getUserMedia call's constraints, in order. */
  requests: MediaStreamConstraints[];
  /** What getUserMedia answers: a stream, an error to throw, or a promise. */
  answer: (constraints: MediaStreamConstraints) => Promise<FakeStream>;
  devices: { kind: string; deviceId: string; label: string }[];
  contexts: FakeContext[];
  nodes: FakeNode[];
  /** Makes addModule fail with this error. */
  moduleError: unknown;
  /** Posts a frame from the newest worklet node, as the audio thread would. */
  frame(pcm: ArrayBuffer, peak: number, rms: number): void;
  remove(): void;
}

export function installFakeAudio(): FakeAudio {
  const audio: FakeAudio = {
    requests: [],
    answer: async () => fakeStream(),
    devices: [],
    contexts: [],
    nodes: [],
    moduleError: null,
    frame(pcm, peak, rms) {
      const node = audio.nodes[audio.nodes.length - 1];
      node?.port.onmessage?.({ data: { pcm, peak, rms } });
    },
    remove() {
      Object.defineProperty(navigator, "mediaDevices", { value: undefined, configurable: true });
      delete (globalThis as Record<string, unknown>).AudioContext;
      delete (globalThis as Record<string, unknown>).AudioWorkletNode;
    },
  };
  Object.defineProperty(navigator, "mediaDevices", {
    configurable: true,
    value: {
      getUserMedia: (constraints: MediaStreamConstraints) => {
        audio.requests.push(constraints);
        return audio.answer(constraints);
      },
      enumerateDevices: async () => audio.devices.map((d) => ({ ...d })),
    },
  });
  class AudioContext {
    state: FakeContext;
    audioWorklet: { addModule(url: string): Promise<void> };
    constructor(options: { sampleRate: number }) {
      const state: FakeContext = { sampleRate: options.sampleRate, closed: false, modules: [] };
      this.state = state;
      audio.contexts.push(state);
      this.audioWorklet = {
        addModule: async (url: string) => {
          if (audio.moduleError) throw audio.moduleError;
          state.modules.push(url);
        },
      };
    }
    createMediaStreamSource() {
      return {
        connect: (node: FakeNode) => (node.connectedFrom = true),
        disconnect: () => undefined,
      };
    }
    async close() {
      this.state.closed = true;
    }
  }
  class AudioWorkletNode implements FakeNode {
    connectedFrom = false;
    disconnected = false;
    port = { onmessage: null as FakeNode["port"]["onmessage"] };
    constructor(
      _context: unknown,
      public name: string,
      public options: FakeNode["options"],
    ) {
      audio.nodes.push(this);
    }
    disconnect() {
      this.disconnected = true;
    }
  }
  Object.assign(globalThis, { AudioContext, AudioWorkletNode });
  return audio;
}

/** A frame of 16-bit samples all equal to `value` (so tests can tell frames apart). */
export function pcmFrame(value: number, samples = 4): ArrayBuffer {
  const view = new DataView(new ArrayBuffer(samples * 2));
  for (let i = 0; i < samples; i++) view.setInt16(i * 2, value, true);
  return view.buffer;
}
