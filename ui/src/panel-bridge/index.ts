export * from "./types";
export { buildPanelView, panelOverviewLabel, shortenLabel, overviewRows, overviewOf, topBinding, bindingTask, runningStage } from "./view";
export { buildPanelSnapshot, SnapshotSender, topTask, type SnapshotInput } from "./snapshot";
export { routePanelIntent, makeIntentRouter, type RouterContext, type ToolAnswer } from "./router";
export { usePanelBridge, isPanelEnabled, panelEnabledByUser, asIntent, answerIntent, type PanelBridgeProps } from "./bridge";
export { decideLaunchSurface as chooseLaunchSurface } from "./launch";
