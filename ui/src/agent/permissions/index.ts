// The permission gate and the texts of its cards.
//
// Exported API
// - new PermissionGate(policy, ask): one per task run.
//   policy: {mode, currentMode(), workspacePath, homePath, currentBrowserUrl (text or getter),
//   userBrowserSite(call) → site | null, knownWindows (list or getter of {id, app, title, bounds}),
//   computerUseGranted(), attachedPaths(), remembered (Set of grant keys, the chat's session memory),
//   quietMail, installCatalog?}.
//   ask(request: PermissionRequest) → {allowed, remember}; request {call, risk "confirm" | "dangerous",
//   title, note, command, details}.
//   gate.mode() → "consequence" | "ask" | "auto" | "full"; gate.asksNothing(); gate.authorize(call) →
//   Promise<boolean>; gate.workspaceGuardFor(call) → allowed folders one per line, or null.
// - grantKey(call): the key an approval with "remember" records.
// - asksEveryTime(call): asked afresh every time (dangerous calls); isComputerUseRequest(call): a
//   computer-control call or open_url that is not.
// - dangerReason(call), commandDanger(command) → "destructive" | "kill" | "settings" | null,
//   isProtectedPath(path), hotkeyCombination(name, args), hotkeyNote(combination), isFormSubmission(name, args).
// - allowedRoot(path, {workspacePath, homePath}), comparablePath(path), isInside(path, folder).
// - permissionCard(call, context) → {title, note, command, details}; userBrowserCard(call, site, context);
//   permissionDetails(call); permissionCommand(call).
// - FILE_TOOLS, OPENING_TOOLS, callPaths(call).

export {
  PermissionGate,
  asksEveryTime,
  grantKey,
  isComputerUseRequest,
  type AskPermission,
  type GateCall,
  type PermissionAnswer,
  type PermissionMode,
  type PermissionPolicy,
  type PermissionRequest,
} from "./gate";
export {
  commandDanger,
  dangerReason,
  hotkeyCombination,
  hotkeyNote,
  isFormSubmission,
  isProtectedPath,
  type CommandDanger,
  type DangerReason,
  type HotkeyNote,
} from "./dangerous";
export { allowedRoot, comparablePath, isInside } from "./roots";
export {
  permissionCard,
  permissionCommand,
  permissionDetails,
  userBrowserCard,
  type CardContext,
  type InstallProgram,
  type KnownWindow,
  type PermissionCardTexts,
} from "./cards";
export { FILE_TOOLS, OPENING_TOOLS, callPaths } from "./tools";
