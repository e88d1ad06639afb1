import { fireAndForget } from "../../ipc/conventions";

export function setControlOverlay(active: boolean): Promise<void> {
  return fireAndForget("set_control_overlay", { active });
}

export function moveAgentCursor(x: number, y: number, kind?: string | null): Promise<void> {
  return fireAndForget("move_agent_cursor", { x, y, kind: kind ?? null });
}
