// The chat's session log: one JSON object per line, every line with v 1.
// Parsing skips what it cannot read; a line of another version is not ours.

import { isGroupId } from "../../catalog";
import type { ChatMessage } from "../history";
import { emptySessionState, type SessionState, type SessionTurn } from "./types";

export const LOG_VERSION = 1;

function isObject(value: unknown): value is Record<string, unknown> {
  return !!value && typeof value === "object" && !Array.isArray(value);
}

/** A model message as the log keeps it: without the model's private reasoning. */
export function loggedMessage(message: ChatMessage): ChatMessage {
  if (!("reasoning_content" in message)) return message;
  const { reasoning_content: _drop, ...rest } = message;
  return rest;
}

export function validSkills(list: unknown): string[] {
  if (!Array.isArray(list)) return [];
  const out: string[] = [];
  for (const id of list) if (typeof id === "string" && isGroupId(id) && !out.includes(id)) out.push(id);
  return out;
}

export function parseSessionLog(text: string | null | undefined): SessionState {
  const state = emptySessionState();
  if (!text) return state;
  const turns = new Map<string, SessionTurn>();
  for (const line of text.split("\n")) {
    if (line.length === 0 || (line.charCodeAt(0) !== 123 && !line.trim())) continue;
    let entry: unknown;
    try {
      entry = JSON.parse(line);
    } catch {
      continue;
    }
    if (!isObject(entry) || entry.v !== LOG_VERSION) continue;
    switch (entry.kind) {
      case "summary":
        if (typeof entry.content === "string") {
          state.summary = entry.content;
          state.summarizedIds = Array.isArray(entry.turnIds) ? entry.turnIds.filter((id): id is string => typeof id === "string") : [];
        }
        break;
      case "memory":
        if (typeof entry.block === "string") state.memory = entry.block;
        break;
      case "skills":
        state.skills = validSkills(entry.skills);
        break;
      case "message": {
        const message = entry.message;
        if (typeof entry.turn !== "string" || !isObject(message) || typeof message.role !== "string") break;
        let turn = turns.get(entry.turn);
        if (!turn) {
          turn = { id: entry.turn, messages: [], status: null };
          turns.set(entry.turn, turn);
          state.turns.push(turn);
        }
        turn.messages.push(message as unknown as ChatMessage);
        break;
      }
      case "turn": {
        const turn = typeof entry.turn === "string" ? turns.get(entry.turn) : undefined;
        if (turn && typeof entry.status === "string") turn.status = entry.status;
        break;
      }
    }
  }
  return state;
}

export const messageLine = (turn: string, message: ChatMessage): string =>
  `${JSON.stringify({ v: LOG_VERSION, kind: "message", turn, message: loggedMessage(message) })}\n`;
export const turnLine = (turn: string, status: string, at = new Date().toISOString()): string =>
  `${JSON.stringify({ v: LOG_VERSION, kind: "turn", turn, status, at })}\n`;
export const skillsLine = (skills: readonly string[]): string => `${JSON.stringify({ v: LOG_VERSION, kind: "skills", skills })}\n`;
export const memoryLine = (block: string, at = new Date().toISOString()): string =>
  `${JSON.stringify({ v: LOG_VERSION, kind: "memory", block, at })}\n`;
export const summaryLine = (content: string, turnIds: readonly string[], at = new Date().toISOString()): string =>
  `${JSON.stringify({ v: LOG_VERSION, kind: "summary", content, turnIds, at })}\n`;

export function turnLines(turn: SessionTurn): string {
  let out = "";
  for (const m of turn.messages) out += messageLine(turn.id, m);
  if (turn.status) out += turnLine(turn.id, turn.status);
  return out;
}

export function serialiseSessionLog(state: SessionState): string {
  let out = "";
  if (state.memory !== null) out += memoryLine(state.memory);
  if (state.summary !== null) out += summaryLine(state.summary, state.summarizedIds);
  if (state.skills.length) out += skillsLine(state.skills);
  for (const turn of state.turns) out += turnLines(turn);
  return out;
}

export function hasHistory(state: SessionState): boolean {
  return state.summary !== null || state.turns.some((t) => t.messages.length > 0);
}

export function knowsTask(state: SessionState, taskId: string): boolean {
  return state.turns.some((t) => t.id === taskId) || state.summarizedIds.includes(taskId);
}
