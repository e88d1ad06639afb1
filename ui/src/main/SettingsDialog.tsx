// The settings dialog lives with the settings screens.

export { SettingsDialog, settingsSections, type SettingsDialogProps } from "../settings/SettingsDialog";
