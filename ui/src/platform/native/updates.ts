import { requiredCall } from "../../ipc/conventions";

/** Whether a staged update may install when the program exits. */
export const autoUpdateSetExitPolicy = (allowed: boolean) => requiredCall<unknown>("auto_update_set_exit_policy", { allowed });
/** Installs the staged update now; the process restarts into it. */
export const autoUpdateInstallNow = (reason: string) => requiredCall<unknown>("auto_update_install_now", { reason });
/** How the last install went, once per run. */
export const autoUpdateTakeOutcome = <T>() => requiredCall<T>("auto_update_take_outcome");
