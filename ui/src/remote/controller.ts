// Keeps the phone remote in step with the account: reads the hub's state on a
// timer, opens or closes the relay socket, follows start at login and the
// keep-awake wish, drains the inbox on signals and publishes the phone tasks'
// views while the socket is wanted.

import { trackEvent } from "../errors/telemetry";
import { follow } from "../ipc/core";
import { remoteLog, type Log } from "../attachments/phone";
import { isCommandUnavailable } from "../ipc/errors";
import { remoteAutostart, remoteKeepAwake, remoteSocketStart, remoteSocketStop } from "../platform/native/remote";
import { readItem, writeItem } from "../platform/storage";
import { activeLinks, failureText, Hub, HubChain, type RemoteState } from "./hub";
import { PhoneInbox, type PhoneWorkspace } from "./inbox";
import { ViewPublisher, type PhoneChat, type PublisherDeps } from "./views";

export const KEEP_AWAKE_KEY = "velora-remote-keep-awake";
export const REFRESH_ENABLED_MS = 5 * 60_000;
export const REFRESH_DISABLED_MS = 30 * 60_000;
export const REFRESH_FAILED_MS = 30_000;
export const INBOX_POLL_MS = 60_000;
export const KEEP_AWAKE_POLL_MS = 10_000;
export const SIGNAL_EVENT = "remote://signal";
export const SOCKET_EVENT = "remote://socket";

export interface KeepAwakeStatus {
  wanted: boolean;
  holding: boolean;
  power: string | null;
}

export interface RemoteSnapshot {
  state: RemoteState | null;
  /** The remote's native half is in this build. */
  native: boolean;
  available: boolean;
  socketWanted: boolean;
  connected: boolean;
  keepAwakeChoice: boolean;
  keepAwake: KeepAwakeStatus | null;
}

export interface RemoteInputs {
  signedIn: boolean;
  cloud: boolean;
  /** The terms are accepted on this computer (the first-run terms screen is behind the person);
   * null while the account's terms state is not known. */
  termsAccepted: boolean | null;
}

export interface ControllerDeps {
  hub: Hub;
  workspace: PhoneWorkspace;
  storeResults: PublisherDeps["storeResults"];
  log: Log;
  record(event: string, properties?: Record<string, unknown>): void;
}

/** The remote shows (settings section, title-bar button) when signed in, offered and not in the cloud. */
export function remoteAvailable(inputs: RemoteInputs, state: RemoteState | null, native = true): boolean {
  return native && inputs.signedIn && state?.enabled === true && !inputs.cloud;
}

/** The relay socket is wanted for a signed-in, offered, switched-on computer with a phone linked. */
export function socketWanted(inputs: RemoteInputs, state: RemoteState | null): boolean {
  if (!inputs.signedIn || !state?.enabled) return false;
  if (state.device && state.device.enabled === false) return false;
  return inputs.cloud || activeLinks(state).length > 0;
}

function parseKeepAwake(raw: unknown): KeepAwakeStatus | null {
  if (!raw || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  return { wanted: r.wanted === true, holding: r.holding === true, power: typeof r.power === "string" ? r.power : null };
}

export class RemoteController {
  private snapshot: RemoteSnapshot = {
    state: null,
    native: true,
    available: false,
    socketWanted: false,
    connected: false,
    keepAwakeChoice: readItem(KEEP_AWAKE_KEY) === "1",
    keepAwake: null,
  };
  private listeners = new Set<() => void>();
  private inputs: RemoteInputs = { signedIn: false, cloud: false, termsAccepted: null };
  readonly chain: HubChain;
  readonly inbox: PhoneInbox;
  readonly publisher: ViewPublisher;
  private readonly deps: ControllerDeps;
  private refreshTimer: ReturnType<typeof setTimeout> | null = null;
  private pollTimer: ReturnType<typeof setInterval> | null = null;
  private awakeTimer: ReturnType<typeof setInterval> | null = null;
  private stops: (() => void)[] = [];
  private socketSent: boolean | null = null;
  private autostartSent: boolean | null = null;
  private keepAwakeSent: boolean | null = null;
  private pairingPoll = false;
  private started = false;
  private probe: Promise<void> | null = null;

  constructor(deps: Partial<ControllerDeps> & { workspace: PhoneWorkspace; storeResults: PublisherDeps["storeResults"] }) {
    this.deps = {
      hub: deps.hub ?? new Hub(),
      log: deps.log ?? remoteLog,
      record: deps.record ?? ((event, properties) => trackEvent(event, properties ?? null)),
      workspace: deps.workspace,
      storeResults: deps.storeResults,
    };
    this.chain = new HubChain(this.deps.log);
    this.inbox = new PhoneInbox(
      this.deps.hub,
      this.chain,
      { ...deps.workspace, log: deps.workspace.log ?? this.deps.log },
      () => this.inputs.termsAccepted,
    );
    this.publisher = new ViewPublisher({
      chain: this.chain,
      post: (view) => this.deps.hub.publish(view),
      storeResults: deps.storeResults,
      log: this.deps.log,
      now: deps.workspace.now,
    });
  }

  get hub(): Hub {
    return this.deps.hub;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  getSnapshot = (): RemoteSnapshot => this.snapshot;

  private patch(next: Partial<RemoteSnapshot>): void {
    this.snapshot = { ...this.snapshot, ...next };
    this.snapshot.available = remoteAvailable(this.inputs, this.snapshot.state, this.snapshot.native);
    this.snapshot.socketWanted = this.snapshot.native && socketWanted(this.inputs, this.snapshot.state);
    for (const listener of [...this.listeners]) listener();
  }

  /** Listens to the shell's signals; the state is read once signed in. */
  start(): void {
    if (this.started) return;
    this.started = true;
    // A build without the remote's native half answers every remote command
    // as unavailable: ask once, harmlessly, before anything shows.
    this.probe ??= remoteKeepAwake(null).then(
      (status) => this.patch({ keepAwake: parseKeepAwake(status) }),
      (error: unknown) => void this.nativeMissing(error),
    );
    this.stops.push(
      follow(SIGNAL_EVENT, () => {
        if (this.snapshot.socketWanted) void this.inbox.drain();
      }),
      follow<{ connected?: unknown }>(SOCKET_EVENT, (e) => {
        this.patch({ connected: e.payload?.connected === true });
        this.followPoll();
      }),
    );
  }

  stop(): void {
    this.started = false;
    this.stops.forEach((s) => s());
    this.stops = [];
    this.clearRefresh();
    if (this.pollTimer !== null) clearInterval(this.pollTimer);
    if (this.awakeTimer !== null) clearInterval(this.awakeTimer);
    this.pollTimer = this.awakeTimer = null;
    this.publisher.stop();
  }

  /** The account side changed. */
  setInputs(inputs: RemoteInputs): void {
    if (inputs.signedIn === this.inputs.signedIn && inputs.cloud === this.inputs.cloud && inputs.termsAccepted === this.inputs.termsAccepted) return;
    const wasSignedIn = this.inputs.signedIn;
    const termsWereKnown = this.inputs.termsAccepted !== null;
    this.inputs = inputs;
    // The commands held while the terms state was unknown are fetched once it is known.
    if (!termsWereKnown && inputs.termsAccepted !== null && this.snapshot.socketWanted) void this.inbox.drain();
    if (!inputs.signedIn) {
      this.clearRefresh();
      this.patch({ state: null });
      void this.follow();
      return;
    }
    this.patch({});
    if (!wasSignedIn) void this.refresh();
  }

  /** Every change of the chats: the phone tasks' views follow while the socket is wanted. */
  chatsChanged(chats: () => readonly PhoneChat[]): void {
    if (this.snapshot.socketWanted) this.publisher.offer(chats());
  }

  private clearRefresh(): void {
    if (this.refreshTimer !== null) clearTimeout(this.refreshTimer);
    this.refreshTimer = null;
  }

  private schedule(ms: number): void {
    this.clearRefresh();
    if (!this.inputs.signedIn || !this.started) return;
    this.refreshTimer = setTimeout(() => void this.refresh(), ms);
  }

  /** Reads the hub's state again; a failed read keeps the last one and retries in 30 s. */
  async refresh(): Promise<RemoteState | null> {
    if (!this.inputs.signedIn) return null;
    await this.probe;
    if (!this.snapshot.native) return null;
    let state: RemoteState;
    try {
      state = await this.deps.hub.state();
    } catch (error) {
      this.deps.log(`state не загрузился: ${failureText(error)}`);
      this.schedule(this.pairingPoll ? 2_000 : REFRESH_FAILED_MS);
      return this.snapshot.state;
    }
    if (!this.inputs.signedIn) return null;
    this.patch({ state });
    this.schedule(this.pairingPoll ? 2_000 : state.enabled ? REFRESH_ENABLED_MS : REFRESH_DISABLED_MS);
    await this.follow();
    return state;
  }

  /** Takes a fresh state from a screen (after a confirm, a rename) without another read. */
  setState(state: RemoteState): void {
    this.patch({ state });
    void this.follow();
  }

  /** While a pairing is open the state is read every 2 s. */
  setPairingPoll(on: boolean): void {
    if (this.pairingPoll === on) return;
    this.pairingPoll = on;
    if (on) this.schedule(2_000);
    else if (this.snapshot.state) this.schedule(this.snapshot.state.enabled ? REFRESH_ENABLED_MS : REFRESH_DISABLED_MS);
  }

  private nativeMissing(error: unknown): boolean {
    if (!isCommandUnavailable(error)) return false;
    if (this.snapshot.native) this.patch({ native: false });
    return true;
  }

  /** Makes the socket, start at login and keep-awake follow the state. */
  private async follow(): Promise<void> {
    const wanted = this.snapshot.socketWanted;
    if (wanted !== this.socketSent && this.snapshot.native) {
      this.socketSent = wanted;
      try {
        await (wanted ? remoteSocketStart() : remoteSocketStop());
        if (wanted) void this.inbox.drain();
      } catch (error) {
        this.socketSent = null;
        if (!this.nativeMissing(error)) this.deps.log(`сокет не ${wanted ? "запустился" : "остановился"}: ${failureText(error)}`);
      }
      if (!wanted) this.publisher.stop();
      this.followPoll();
    }
    const state = this.snapshot.state;
    if (state && !this.inputs.cloud && this.snapshot.native) {
      const autostart = activeLinks(state).length > 0;
      if (autostart !== this.autostartSent) {
        this.autostartSent = autostart;
        try {
          await remoteAutostart(autostart);
        } catch (error) {
          this.autostartSent = null;
          if (!this.nativeMissing(error)) this.deps.log(`автозапуск не переключился: ${failureText(error)}`);
        }
      }
    }
    await this.followKeepAwake();
  }

  /** Polls the inbox every 60 s while the socket is wanted and not connected. */
  private followPoll(): void {
    const due = this.snapshot.socketWanted && !this.snapshot.connected && this.started;
    if (due && this.pollTimer === null) this.pollTimer = setInterval(() => void this.inbox.drain(), INBOX_POLL_MS);
    if (!due && this.pollTimer !== null) {
      clearInterval(this.pollTimer);
      this.pollTimer = null;
    }
  }

  private async followKeepAwake(force = false): Promise<void> {
    if (!this.snapshot.native) return;
    const wanted = this.snapshot.socketWanted && this.snapshot.keepAwakeChoice;
    if (!force && wanted === this.keepAwakeSent) return;
    this.keepAwakeSent = wanted;
    try {
      const status = parseKeepAwake(await remoteKeepAwake(wanted));
      this.patch({ keepAwake: status });
    } catch (error) {
      this.keepAwakeSent = null;
      if (!this.nativeMissing(error)) this.deps.log(`запрет сна не переключился: ${failureText(error)}`);
    }
    const poll = wanted && this.started;
    if (poll && this.awakeTimer === null) this.awakeTimer = setInterval(() => void this.readKeepAwake(), KEEP_AWAKE_POLL_MS);
    if (!poll && this.awakeTimer !== null) {
      clearInterval(this.awakeTimer);
      this.awakeTimer = null;
    }
  }

  private async readKeepAwake(): Promise<void> {
    try {
      this.patch({ keepAwake: parseKeepAwake(await remoteKeepAwake(null)) });
    } catch (error) {
      if (!this.nativeMissing(error)) this.deps.log(`запрет сна не переключился: ${failureText(error)}`);
    }
  }

  private pendingPairing: "app" | null = null;

  /** The hint asked for a phone pairing: the section starts it when it shows. */
  requestAppPairing(): void {
    this.pendingPairing = "app";
  }

  takePendingPairing(): "app" | null {
    const channel = this.pendingPairing;
    this.pendingPairing = null;
    return channel;
  }

  /** The user's keep-awake switch. */
  setKeepAwakeChoice(on: boolean): void {
    writeItem(KEEP_AWAKE_KEY, on ? "1" : "0");
    this.deps.record(on ? "remote_keep_awake_on" : "remote_keep_awake_off");
    this.patch({ keepAwakeChoice: on });
    void this.followKeepAwake();
  }
}
