// The folders a file tool may touch without a card in mode "consequence", and
// the comparisons of paths behind them. Names of the folders themselves keep
// their case: on Linux "Report.txt" and "report.txt" are two files, and a
// folder that merely resembles the home folder is not inside it. Only the
// names that make a path hidden or a system folder are compared in lower case,
// where matching more can only ask more.

import { normalizePath, slashed } from "../../platform/paths";

/**
 * The absolute path with "." and ".." resolved and "/" as separator; null when relative or above its
 * root. A name in its shown form keeps its escapes: the guard line made of it reaches that folder.
 */
export function comparablePath(path: unknown): string | null {
  if (typeof path !== "string" || !path.trim()) return null;
  const normal = normalizePath(path.trim());
  return normal === null ? null : slashed(normal);
}

/** Equal or below, on comparable paths. */
export function isInside(path: string, folder: string): boolean {
  if (path === folder) return true;
  return path.startsWith(folder.endsWith("/") ? folder : `${folder}/`);
}

function segmentsBelow(path: string, folder: string): string[] {
  const rest = path.slice(folder.length).replace(/^\/+/, "");
  return rest ? rest.split("/") : [];
}

const HOME_HIDDEN = new Set(["appdata", "library", "application data"]);
const WINDOWS_SYSTEM = new Set([
  "windows", "windows.old", "program files", "program files (x86)", "programdata", "system volume information",
  "recovery", "perflogs", "documents and settings", "boot", "config.msi", "msocache", "users",
]);
const VOLUME_SYSTEM = new Set([
  "system", "library", "private", "users", "applications", "usr", "bin", "sbin", "etc", "var", "opt", "cores", "tmp",
  "dev", "volumes", "home", "network", ...WINDOWS_SYSTEM,
]);

function hiddenBelow(path: string, home: string): boolean {
  return segmentsBelow(path, home).some((s) => s.startsWith(".") || HOME_HIDDEN.has(s.toLowerCase()));
}

/** Whether a path lies in a hidden folder of the home (or is a hidden file there). */
export function hiddenInHome(path: unknown, homePath: string | null | undefined): boolean {
  const p = comparablePath(path);
  const home = comparablePath(homePath);
  return p !== null && home !== null && isInside(p, home) && hiddenBelow(p, home);
}

function hiddenOutsideHome(segments: readonly string[]): boolean {
  return segments.some((s) => s.startsWith(".") || s.startsWith("$") || s.toLowerCase() === "appdata" || s.toLowerCase() === "application data");
}

// Removable and external volumes on Linux: /media/<user>/<volume>,
// /run/media/<user>/<volume> and /mnt/<volume>.
const VOLUME_ROOT = /^(\/media\/[^/]+\/[^/]+|\/run\/media\/[^/]+\/[^/]+|\/mnt\/[^/]+)(?:\/|$)/;

export interface RootContext {
  workspacePath: string | null;
  homePath: string | null;
}

/**
 * The folder that makes a path acceptable without a card, or null. Paths the
 * page cannot place (relative, climbing above the root, network shares) have
 * none.
 */
export function allowedRoot(path: unknown, context: RootContext): string | null {
  const p = comparablePath(path);
  if (p === null || p.startsWith("//")) return null;
  const workspace = comparablePath(context.workspacePath);
  if (workspace !== null && isInside(p, workspace)) return workspace;
  const home = comparablePath(context.homePath);
  if (home === null) return null;
  if (isInside(p, home)) return hiddenBelow(p, home) ? null : home;
  const drive = /^([A-Za-z]:)\/(.*)$/.exec(p);
  if (drive) {
    const segments = drive[2] ? drive[2].split("/") : [];
    if (segments.length > 0 && WINDOWS_SYSTEM.has(segments[0].toLowerCase())) return null;
    return hiddenOutsideHome(segments) ? null : `${drive[1]}/`;
  }
  const volume = VOLUME_ROOT.exec(p);
  if (volume) {
    const root = volume[1];
    const segments = segmentsBelow(p, root);
    if (segments.length > 0 && VOLUME_SYSTEM.has(segments[0].toLowerCase())) return null;
    return hiddenOutsideHome(segments) ? null : root;
  }
  return null;
}
