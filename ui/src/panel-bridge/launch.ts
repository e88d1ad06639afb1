// On which surface the application shows itself at launch: the main window,
// the floating panel's capsule, or nothing but the tray. Decided once per
// process; until then the panel's boot capsule stands in.

import { emitTo, follow, type Unlisten } from "../ipc/core";
import { fireAndForget } from "../ipc/conventions";
import { MAIN_HIDDEN, PANEL_ATTENTION, PANEL_LAUNCH, PANEL_READY, WINDOW_FLOATING_PANEL } from "../ipc/labels";
import { trackEvent } from "../errors/telemetry";
import { traceNote } from "../platform/native/trace";

export type LaunchSurface = "main" | "panel" | "tray";

export interface LaunchInputs {
  phase: "loading" | "signed_in" | "signed_out";
  /** The terms state is known (always true while signed out). */
  legalKnown: boolean;
  meUnavailable: boolean;
  firstRunFrameDue: boolean;
  /** Started at login; null while the native answer is not in. */
  autostart: boolean | null;
  panelEnabled: boolean;
}

/** The launch surface, or "wait" while the inputs cannot decide it yet. */
export function decideLaunchSurface(i: LaunchInputs): LaunchSurface | "wait" {
  if (i.autostart === null) return "wait";
  if (i.phase === "loading") return "wait";
  if (i.phase === "signed_out") return "main";
  if (!i.legalKnown) return i.meUnavailable ? "main" : "wait";
  if (i.firstRunFrameDue) return "main";
  if (i.autostart) return "tray";
  if (i.panelEnabled) return "panel";
  return "main";
}

/** What the panel window is told to show for a decided surface. */
export const panelLaunchSurface = (surface: LaunchSurface): "capsule" | "main" => (surface === "panel" ? "capsule" : "main");

const sendLaunch = (surface: "capsule" | "main") =>
  emitTo(WINDOW_FLOATING_PANEL, PANEL_LAUNCH, { surface }).catch(() => undefined);

export interface MainHiddenContext {
  panelActive: boolean;
  panelEnabled: boolean;
  signedIn: boolean;
}

/** One per main page: shows the boot capsule, decides once, answers the panel's later readiness. */
export class LaunchController {
  private surface: LaunchSurface | null = null;
  private bootShown = false;
  private unlisten: Unlisten[] = [];
  /** The main window was made visible at launch. */
  startupMainVisible = false;

  constructor(private readonly hiddenContext: () => MainHiddenContext = () => ({ panelActive: false, panelEnabled: false, signedIn: false })) {}

  decided = (): LaunchSurface | null => this.surface;

  mount(): void {
    if (this.surface === null && !this.bootShown) {
      this.bootShown = true;
      void fireAndForget("panel_show_boot");
    }
    this.unlisten.push(
      follow(PANEL_READY, () => {
        if (this.surface !== null) void sendLaunch(panelLaunchSurface(this.surface));
      }),
      follow(MAIN_HIDDEN, () => this.mainHidden(this.hiddenContext())),
    );
  }

  unmount(): void {
    for (const stop of this.unlisten.splice(0)) stop();
  }

  /** Feeds the current inputs; the first decision other than "wait" is final. */
  update(inputs: LaunchInputs): LaunchSurface | null {
    if (this.surface !== null) return this.surface;
    const surface = decideLaunchSurface(inputs);
    if (surface === "wait") return null;
    this.surface = surface;
    // Launch timing reads this mark: the time from here to the first frame is the showing of the window.
    if (typeof performance !== "undefined" && performance.mark) performance.mark("velora:start:decided");
    void traceNote(`launch: surface=${surface} phase=${inputs.phase}`);
    trackEvent("launch_surface", { surface });
    this.startupMainVisible = surface === "main";
    if (surface !== "tray") void sendLaunch(panelLaunchSurface(surface));
    if (surface === "main") void fireAndForget("panel_show_main");
    return surface;
  }

  mainHidden(ctx: MainHiddenContext): void {
    if (!(ctx.panelActive || (ctx.panelEnabled && ctx.signedIn && this.startupMainVisible))) return;
    this.startupMainVisible = false;
    void fireAndForget("panel_show").then(() => emitTo(WINDOW_FLOATING_PANEL, PANEL_ATTENTION, {}).catch(() => undefined));
  }
}
