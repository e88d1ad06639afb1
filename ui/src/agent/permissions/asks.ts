// The two questions the screens ask of a pending call (the panel's and the chat's
// permission cards). They live apart from the gate so the screens can ask them
// without loading the tool catalog the gate needs.

import { toolGroupOf } from "../../catalog/groupTable";
import { dangerReason } from "./dangerous";

/** Asked afresh every time, whatever the mode or the remembered grants. */
export function asksEveryTime(call: { name: string; args?: unknown }): boolean {
  return dangerReason(call) !== null;
}

/** A call of the computer-control group, or open_url, that is not asked every time. */
export function isComputerUseRequest(call: { name: string; args?: unknown }): boolean {
  return (toolGroupOf(call.name) === "computer" || call.name === "open_url") && !asksEveryTime(call);
}
