// What the settings' about section shows of the updater: the updater's side
// fills it in, the section only draws it.

export type UpdaterPhase = "unsupported" | "idle" | "checking" | "downloading" | "installing" | "ready" | "error";

/** What the about section needs of the updater. */
export interface AboutUpdater {
  phase: UpdaterPhase;
  /** The version being downloaded, installed or ready to install. */
  version?: string | null;
  /** Download progress in percent while downloading, when known. */
  progress?: number | null;
  /** The user's text of the failure in phase "error". */
  error?: string | null;
  /** "Проверить обновления" (idle, error). */
  check?: () => void;
  /** "Перезапустить и обновить" (ready). */
  install?: () => void;
}

export const UNSUPPORTED_UPDATER: AboutUpdater = { phase: "unsupported" };
