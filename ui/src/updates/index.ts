export { Updater, AUTO_UPDATE_FAILED_KEY, type UpdaterState, type LaunchDecision, type ShellUpdater, type ShellUpdateHandle } from "./updater";
export { useUpdater, useAboutUpdater, pageUpdater, bannerUpdaterView, aboutUpdater, type UpdaterHandle, type UseUpdaterInput } from "./useUpdater";
export { updateErrorClass, type UpdateErrorClass } from "./errorClass";
export { versionRecord, APP_VERSION_KEY, type VersionRecord } from "./version";
export { LiveSession, LIVE_SESSION_KEY, REPORTED_EXIT_KEY } from "./liveSession";
export { useMainWindowUpdater, type MainWindowUpdaterInput } from "./useMainWindowUpdater";
