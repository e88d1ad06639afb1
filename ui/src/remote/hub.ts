// The phone-remote hub of the backend, reached through `api_request`, and the
// one chain every inbox and view request of the page runs through: the hub
// sees acknowledgements and task views in the order they were made.

import { apiRequest, diagnosticText } from "../platform/backend";
import { remoteLog } from "../attachments/phone";

export type Channel = "app" | "telegram" | "max" | "vk";
export const CHANNELS: readonly Channel[] = ["app", "telegram", "max", "vk"];
export const MESSENGERS: readonly Channel[] = ["telegram", "max", "vk"];

export interface RemoteLink {
  linkId: string;
  channel: Channel;
  status: string;
  displayName: string | null;
  username: string | null;
  activatedAt: number | null;
  lastUsedAt: number | null;
}

export interface RemoteDevice {
  name: string | null;
  enabled: boolean;
}

export interface RemoteState {
  enabled: boolean;
  channels: Record<Channel, boolean>;
  device: RemoteDevice | null;
  links: RemoteLink[];
}

export interface Pairing {
  link: string;
  code: string | null;
  expiresAt: number | null;
  channel: Channel;
}

const text = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const isChannel = (v: unknown): v is Channel => typeof v === "string" && (CHANNELS as readonly string[]).includes(v);

export function parseDevice(raw: unknown): RemoteDevice | null {
  if (!isObject(raw)) return null;
  return { name: text(raw.name), enabled: raw.enabled !== false };
}

export function parseLink(raw: unknown): RemoteLink | null {
  if (!isObject(raw) || !text(raw.linkId) || !isChannel(raw.channel)) return null;
  return {
    linkId: raw.linkId as string,
    channel: raw.channel,
    status: text(raw.status) ?? "",
    displayName: text(raw.displayName),
    username: text(raw.username),
    activatedAt: num(raw.activatedAt),
    lastUsedAt: num(raw.lastUsedAt),
  };
}

/** The hub's state as far as it can be read; anything malformed counts as off or absent. */
export function parseRemoteState(raw: unknown): RemoteState {
  const r = isObject(raw) ? raw : {};
  const ch = isObject(r.channels) ? r.channels : {};
  return {
    enabled: r.enabled === true,
    channels: { app: ch.app === true, telegram: ch.telegram === true, max: ch.max === true, vk: ch.vk === true },
    device: parseDevice(r.device),
    links: Array.isArray(r.links) ? r.links.map(parseLink).filter((l): l is RemoteLink => l !== null) : [],
  };
}

export function parsePairing(raw: unknown, channel: Channel): Pairing {
  const r = isObject(raw) ? raw : {};
  const link = text(r.link);
  if (!link) throw new Error("pairing without a link");
  return { link, code: text(r.code), expiresAt: num(r.expiresAt), channel: isChannel(r.channel) ? r.channel : channel };
}

export const activeLinks = (state: RemoteState | null): RemoteLink[] => (state?.links ?? []).filter((l) => l.status === "active");

const path = (id: string) => encodeURIComponent(id);

/** The hub's calls; tests and benchmarks give their own request function. */
export class Hub {
  constructor(readonly request: <T>(method: "GET" | "POST" | "PUT", path: string, body?: unknown) => Promise<T> = apiRequest) {}

  state = () => this.request<unknown>("GET", "/remote/v1/state").then(parseRemoteState);
  setDevice = (body: { name: string } | { enabled: boolean }) =>
    this.request<{ device?: unknown }>("PUT", "/remote/v1/device", body).then((r) => parseDevice(r?.device));
  pair = (channel: Channel, deviceName: string) =>
    this.request<unknown>("POST", "/remote/v1/pairings", { channel, deviceName }).then((r) => parsePairing(r, channel));
  confirm = (linkId: string) => this.request<{ link?: unknown }>("POST", `/remote/v1/links/${path(linkId)}/confirm`).then((r) => parseLink(r?.link));
  revoke = (linkId: string) => this.request<unknown>("POST", `/remote/v1/links/${path(linkId)}/revoke`).then(() => undefined);
  inbox = () => this.request<{ commands?: unknown }>("GET", "/remote/v1/inbox").then((r) => (Array.isArray(r?.commands) ? r.commands : []));
  ack = (id: string, result: unknown) => this.request<unknown>("POST", `/remote/v1/inbox/${path(id)}/ack`, result).then(() => undefined);
  publish = (view: unknown) => this.request<unknown>("POST", "/remote/v1/events", view).then(() => undefined);
}

export function failureText(error: unknown): string {
  return error instanceof Error ? error.message : diagnosticText(error);
}

/** Runs each request after the previous one finished; a failure is noted and answers undefined. */
export class HubChain {
  private tail: Promise<unknown> = Promise.resolve();

  constructor(private readonly log: (line: string) => void = remoteLog) {}

  run<T>(work: () => Promise<T>): Promise<T | undefined> {
    const next = this.tail.then(work).then(
      (value) => value,
      (error: unknown) => {
        this.log(`запрос к хабу не прошёл: ${failureText(error)}`);
        return undefined;
      },
    );
    this.tail = next;
    return next;
  }

  /** Settles once everything queued so far has run. */
  idle(): Promise<void> {
    return this.tail.then(() => undefined);
  }
}
