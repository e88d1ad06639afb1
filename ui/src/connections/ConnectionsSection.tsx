// The settings section "connections": the connected mailboxes (default,
// remove), adding one through the browser, and whether the user's own
// browser is connected through the extension.

import { useEffect, useRef, useState } from "react";
import { useDictionary } from "../i18n/useDictionary";
import { isDesktopShell } from "../ipc/core";
import { bridgeStatusChecked } from "../platform/native/connections";
import { connectionCard, installBridge, type BridgeStatus } from "../platform/userBrowser";
import { isNotInBuild } from "../platform/availability";
import { Badge, Group, Row } from "../platform/blocks";
import {
  cachedConnections,
  connect,
  failureMessage,
  lastListFailure,
  listConnections,
  offeredProviders,
  removeConnection,
  setDefaultConnection,
  statusLine,
  type ConsentPage,
  type Connection,
  type Integrations,
} from "./client";
import { ConsentLink } from "./ConsentLink";

export const OPEN_LIST_WAIT_MS = 3000;
export const BRIDGE_POLL_MS = 3000;

export interface ConnectionsSectionProps {
  integrations: Integrations;
  /** Show the browser group. */
  userBrowser: boolean;
  onConnectBrowser?: () => void;
}

type BridgeView = { kind: "unknown" } | { kind: "unavailable" } | { kind: "status"; status: BridgeStatus | null };

/** A connection being made: its provider, and the consent page once the browser was asked to open it. */
interface Attempt {
  provider: string;
  consent: ConsentPage | null;
}

/** The bridge's status now and every 3 s while shown; a build without the bridge says so once. */
function useBridge(enabled: boolean): BridgeView {
  const [view, setView] = useState<BridgeView>({ kind: "unknown" });
  useEffect(() => {
    if (!enabled) return;
    let alive = true;
    let timer: ReturnType<typeof setInterval> | undefined;
    void installBridge();
    const read = () => {
      if (!isDesktopShell()) return setView({ kind: "status", status: null });
      bridgeStatusChecked().then(
        (answer) => alive && setView({ kind: "status", status: answer && typeof answer === "object" ? (answer as BridgeStatus) : null }),
        (error: unknown) => {
          if (!alive) return;
          if (isNotInBuild(error)) {
            clearInterval(timer);
            setView({ kind: "unavailable" });
          } else {
            setView({ kind: "status", status: null });
          }
        },
      );
    };
    read();
    timer = setInterval(read, BRIDGE_POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [enabled]);
  return view;
}

function MailIcon() {
  return (
    <svg viewBox="0 0 20 20" width="18" height="18" fill="none" stroke="currentColor" strokeWidth="1.5">
      <rect x="2.5" y="4.5" width="15" height="11" rx="2" />
      <path d="M3 5.5l7 5.5 7-5.5" />
    </svg>
  );
}

export function ConnectionsSection(props: ConnectionsSectionProps) {
  const d = useDictionary();
  const c = d.account.connections;
  const providersText = d.account.mailProviders;
  const [list, setList] = useState<Connection[] | null>(cachedConnections);
  const [unavailable, setUnavailable] = useState(false);
  const [attempt, setAttempt] = useState<Attempt | null>(null);
  const busy = attempt !== null;
  const [error, setError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const alive = useRef(true);
  const waiting = useRef<AbortController | null>(null);
  const bridge = useBridge(props.userBrowser);

  useEffect(() => {
    alive.current = true;
    void listConnections(OPEN_LIST_WAIT_MS).then((value) => {
      if (!alive.current) return;
      if (value) setList(value);
      else if (isNotInBuild(lastListFailure())) setUnavailable(true);
    });
    return () => {
      alive.current = false;
      waiting.current?.abort();
    };
  }, []);

  const oauth = offeredProviders(props.integrations).filter((p) => p.auth === "oauth");
  const providerTitle = (conn: Connection): string => {
    const id = conn.provider;
    if (id && Object.prototype.hasOwnProperty.call(providersText, id)) return providersText[id as keyof typeof providersText].title;
    return conn.display_name ?? "";
  };

  const add = async (provider: string) => {
    const controller = new AbortController();
    waiting.current = controller;
    setAttempt({ provider, consent: null });
    setError(null);
    const current = () => alive.current && !controller.signal.aborted;
    try {
      await connect(provider, (_stage, consent) => current() && consent && setAttempt({ provider, consent }), controller.signal);
      if (current()) setList(cachedConnections());
    } catch (err) {
      if (current()) setError(failureMessage(c.errorConnect, err));
    } finally {
      if (current()) setAttempt(null);
    }
  };

  // Back to the start at once: the wait for the return link ends, and a link that comes later is
  // only ever taken by the next attempt's own state.
  const cancel = () => {
    waiting.current?.abort();
    waiting.current = null;
    setAttempt(null);
  };

  const remove = async (id: string) => {
    setError(null);
    try {
      await removeConnection(id);
    } catch (err) {
      if (alive.current) setError(failureMessage(c.errorDisconnect, err));
    }
    if (!alive.current) return;
    setConfirming(null);
    setList(cachedConnections());
  };

  const makeDefault = async (id: string) => {
    setError(null);
    try {
      const next = await setDefaultConnection(id);
      if (alive.current) setList(next);
    } catch (err) {
      if (alive.current) setError(failureMessage(c.errorMakeDefault, err));
    }
  };

  const card = bridge.kind === "status" ? connectionCard(bridge.status, c) : null;

  return (
    <>
      <Group title={c.connectedGroup}>
        {unavailable ? (
          <Row title={d.chat.errors.codes.oauth_disabled} disabled control={<Badge>{d.account.billing.unavailableBadge}</Badge>} />
        ) : !list || list.length === 0 ? (
          <Row title={c.empty} className="settings-empty" />
        ) : (
          list.map((conn) => {
            const account = conn.account ?? conn.id;
            const title = providerTitle(conn);
            return (
              <Row
                key={conn.id}
                icon={<MailIcon />}
                title={account}
                note={title ? `${title} · ${statusLine(conn)}` : statusLine(conn)}
                className="settings-connection"
                control={
                  confirming === conn.id ? null : (
                    <span className="settings-inline">
                      {conn.default === true ? (
                        <Badge tone="accent">{c.defaultBadge}</Badge>
                      ) : (
                        <button type="button" className="button-quiet" aria-label={c.makeDefaultFor(account)} onClick={() => void makeDefault(conn.id)}>
                          {c.makeDefault}
                        </button>
                      )}
                      <button type="button" className="button-quiet" aria-label={c.disconnectFor(account)} onClick={() => setConfirming(conn.id)}>
                        {c.disconnect}
                      </button>
                    </span>
                  )
                }
              >
                {confirming === conn.id && (
                  <div className="settings-confirm" role="group">
                    <p>{c.disconnectNote}</p>
                    <span className="settings-inline">
                      <button type="button" className="button-secondary" onClick={() => setConfirming(null)}>
                        {c.keep}
                      </button>
                      <button type="button" className="button-danger" onClick={() => void remove(conn.id)}>
                        {c.disconnect}
                      </button>
                    </span>
                  </div>
                )}
              </Row>
            );
          })
        )}
      </Group>

      {!unavailable && (
        <Group title={c.addGroup} note={error ? <span className="settings-error" role="alert">{error}</span> : null}>
          {oauth.length === 0 ? (
            <Row title={c.notConfigured} className="settings-empty" />
          ) : (
            oauth.map((p) =>
              attempt?.provider === p.id ? (
                <div key={p.id} className="settings-row settings-provider waiting" data-provider={p.id} role="group" aria-label={providersText[p.id].title}>
                  <span className="settings-row-icon" aria-hidden="true">
                    <MailIcon />
                  </span>
                  <div className="settings-row-text">
                    <span className="settings-row-title">{providersText[p.id].title}</span>
                    {attempt.consent && !attempt.consent.browserOpened ? (
                      <ConsentLink url={attempt.consent.url} />
                    ) : (
                      <span className="settings-row-note">{c.allowInBrowser}</span>
                    )}
                  </div>
                  <span className="settings-row-control">
                    <button type="button" className="button-secondary" onClick={cancel}>
                      {c.cancelConnect}
                    </button>
                  </span>
                </div>
              ) : (
                <button key={p.id} type="button" className="settings-row settings-provider" data-provider={p.id} disabled={busy} onClick={() => void add(p.id)}>
                  <span className="settings-row-icon" aria-hidden="true">
                    <MailIcon />
                  </span>
                  <span className="settings-row-text">
                    <span className="settings-row-title">{providersText[p.id].title}</span>
                    <span className="settings-row-note">{busy ? c.allowInBrowser : providersText[p.id].hint}</span>
                  </span>
                </button>
              ),
            )
          )}
        </Group>
      )}

      {props.userBrowser && (
        <Group title={c.browserGroup}>
          {bridge.kind === "unavailable" ? (
            <Row title={c.browserMissingTitle} disabled control={<Badge>{d.account.billing.unavailableBadge}</Badge>} />
          ) : card ? (
            <Row
              title={card.title}
              note={card.note}
              className={card.connected ? "settings-browser connected" : "settings-browser"}
              control={
                !card.connected && props.onConnectBrowser ? (
                  <button type="button" className="button-secondary" onClick={props.onConnectBrowser}>
                    {c.browserConnect}
                  </button>
                ) : null
              }
            />
          ) : (
            <Row title={c.browserGroup} note="…" />
          )}
        </Group>
      )}
    </>
  );
}
