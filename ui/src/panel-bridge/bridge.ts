// The main window's side of the floating panel: builds and sends the task
// snapshot, routes the panel's intents with receipts, shows or hides the
// panel window.

import { useEffect, useMemo, useRef, useState } from "react";
import { emitTo, follow, isDesktopShell, type Unlisten } from "../ipc/core";
import { PANEL_INTENT, PANEL_READY, PANEL_RECEIPT, PANEL_SHOWN, WINDOW_FLOATING_PANEL } from "../ipc/labels";
import { panelHide, panelShow, panelShowQuietly } from "../platform/native/panel";
import { traceNote } from "../platform/native/trace";
import { makeIntentRouter, routePanelIntent, type RouterContext } from "./router";
import { buildPanelSnapshot, SnapshotSender, topTask, type SnapshotInput } from "./snapshot";
import { bindingTask } from "./view";
import type { PanelIntent, PanelTaskRecord, ReceiptFields } from "./types";

/** The user's choice to work from the panel; no screen changes it in this build. */
export const panelEnabledByUser = false;

export interface PanelEnabledState {
  phase: "loading" | "signed_in" | "signed_out";
  legalKnown: boolean;
  firstRunOpen: boolean;
  startupMainVisible: boolean;
  userEnabled?: boolean;
}

export function isPanelEnabled(s: PanelEnabledState): boolean {
  return (s.userEnabled ?? panelEnabledByUser) && s.phase === "signed_in" && s.legalKnown && !s.firstRunOpen && !s.startupMainVisible;
}

const KINDS: ReadonlySet<string> = new Set([
  "submit", "steer", "answer", "decision", "computer-access", "stop", "cancel-queue", "undo", "open-main", "hidden", "install-update",
]);

/** A payload that can be routed at all: an object with a known kind and, when present, a text id. */
export function asIntent(payload: unknown): PanelIntent | null {
  if (!payload || typeof payload !== "object" || Array.isArray(payload)) return null;
  const p = payload as { kind?: unknown; id?: unknown };
  if (typeof p.kind !== "string" || !KINDS.has(p.kind)) return null;
  if (p.id !== undefined && typeof p.id !== "string") return null;
  return payload as PanelIntent;
}

export type BridgeOperations = Omit<RouterContext, "topChatId" | "topTask" | "topPermission" | "topQuestion" | "tasks" | "permissions" | "questions" | "onHidden"> & {
  onPanelHidden?(): void;
};

export interface PanelBridgeProps extends SnapshotInput, Partial<BridgeOperations> {
  enabled: boolean;
  sessionResolved: boolean;
}

function routerContext(props: PanelBridgeProps, onHidden: () => void): RouterContext {
  const top = topTask(props);
  const tasks = new Map<string, PanelTaskRecord | null>();
  const permissions = new Map<string, RouterContext["topPermission"]>();
  const questions = new Map<string, RouterContext["topQuestion"]>();
  for (const b of props.tasks) {
    tasks.set(b.chatId, bindingTask(b));
    permissions.set(b.chatId, b.permission);
    questions.set(b.chatId, b.question);
  }
  const nothing = () => undefined;
  return {
    topChatId: top.chatId,
    topTask: top.task,
    topPermission: top.permission,
    topQuestion: top.question,
    tasks,
    permissions,
    questions,
    onSubmit: props.onSubmit ?? (() => ({ status: "rejected", message: "" })),
    onSteer: props.onSteer,
    onOpenMain: props.onOpenMain ?? nothing,
    onInstallUpdate: props.onInstallUpdate ?? nothing,
    onStop: props.onStop ?? nothing,
    onPatchTask: props.onPatchTask ?? nothing,
    onComputerAccessDecision: props.onComputerAccessDecision ?? nothing,
    executeTool: props.executeTool ?? (async () => ({ ok: false, error: "" })),
    onHidden,
    record: props.record ?? nothing,
  };
}

/** Routes one intent and answers it with a receipt when it carries an id. */
export async function answerIntent(
  route: (intent: PanelIntent) => Promise<ReceiptFields | void>,
  payload: unknown,
  emit: (receipt: unknown) => Promise<void> = (r) => emitTo(WINDOW_FLOATING_PANEL, PANEL_RECEIPT, r),
): Promise<void> {
  const intent = asIntent(payload);
  if (!intent) return;
  const result = await route(intent);
  const id = (intent as { id?: string }).id;
  if (typeof id !== "string") return;
  await emit({ id, ...(result ?? { status: "accepted" }) }).catch(() => undefined);
}

export function usePanelBridge(props: PanelBridgeProps) {
  const [hidden, setHidden] = useState(false);
  const propsRef = useRef(props);
  propsRef.current = props;
  const sender = useMemo(() => new SnapshotSender(), []);
  const panelActive = props.enabled && !hidden;

  const onHidden = () => {
    setHidden(true);
    if (panelEnabledByUser) propsRef.current.onPanelHidden?.();
  };
  const onHiddenRef = useRef(onHidden);
  onHiddenRef.current = onHidden;

  const router = useMemo(
    () => makeIntentRouter((intent) => routePanelIntent(intent, routerContext(propsRef.current, () => onHiddenRef.current()))),
    [],
  );

  const snapshot = buildPanelSnapshot({ ...props, firstRun: panelEnabledByUser && props.firstRun === true });
  sender.offer(snapshot, props.enabled);

  useEffect(() => {
    if (!isDesktopShell()) return;
    const stops: Unlisten[] = [
      follow(PANEL_INTENT, (e) => void answerIntent(router, e.payload)),
      follow(PANEL_READY, () => sender.resend()),
      follow(PANEL_SHOWN, () => sender.resend()),
    ];
    return () => stops.forEach((stop) => stop());
  }, [router, sender]);

  const everHidden = useRef(false);
  useEffect(() => {
    if (!isDesktopShell()) return;
    if (props.enabled && !hidden) {
      panelShow().catch((error: unknown) => void traceNote(`panel_show не удался: ${String(error instanceof Error ? error.message : error)}`));
    } else if (props.sessionResolved || hidden) {
      everHidden.current = true;
      void panelHide();
    }
  }, [props.enabled, props.sessionResolved, hidden]);

  const showPanel = () => {
    setHidden(false);
    if (propsRef.current.enabled && isDesktopShell()) void panelShowQuietly();
  };

  return { panelActive, panelTask: topTask(props).task, showPanel };
}
