// The tool catalog's public face for the runner and the screens.

export {
  COMPOSITE_TOOLS,
  INTERNAL_TOOLS,
  NATIVE_TOOLS,
  PAGE_SERVICE_TOOLS,
  READ_ONLY_TOOLS,
  READING_TOOLS,
  RECORD_TOOLS,
  TOOL_NAMES,
  isReadOnlyTool,
  toModelTools,
  toolCatalog,
  toolDefinition,
  toolExecutor,
  type Executor,
  type ModelTool,
} from "./catalog";
export type { ArgSchema, Risk, ToolDefinition, ToolSchema } from "./schema";
export { PATH_ARGUMENTS, type PathArguments } from "./pathArguments";
export { GROUP_IDS, isGroupId, toolGroup, toolGroupOf, toolGroups, type GroupId, type ToolGroup } from "./groupTable";
export {
  DEFAULT_FEATURES,
  LIVE_APP_FEATURES,
  filterToolsByFeatures,
  isToolAllowed,
  resolveFeatures,
  toolFeature,
  type FeatureSet,
} from "./features";
export { cachedInstalledApps, probeInstalledApps, type InstalledApps } from "./installedApps";
export { SECTIONS, sectionAvailable, sectionDef, sectionOfTool, type SectionDef, type SectionId } from "./sections";
export {
  addGroups,
  expandWithCompanions,
  firstTurnGroups,
  groupAvailable,
  groupListing,
  groupMethods,
  groupsForForeground,
  groupsForRequest,
  groupsOfTools,
  memoByText,
  pointsAtScreen,
  refersToShownContent,
  requestOnlyGroups,
  routingParts,
  sectionGroups,
  sectionGroupsWithMethod,
  selectFirstTurnTools,
  toolsForGroups,
  type DesktopContext,
  type RoutingText,
} from "./selection";
export { BROWSER_OPEN_WITH_USER_TAB, definitionInForce, toolsForBrowserRoute, type BrowserRoute } from "./browserRoute";
export { applyArgAliases, coerceToolArgs, nearestToolName, validateToolArgs } from "./checks";
export {
  CANCEL_GRACE_MS,
  argsForWorkspace,
  cancelNativeTool,
  defaultAttachmentFolder,
  executeNativeTool,
  fileExists,
  joinArgsToWorkspace,
  type ToolCall,
  type ToolRequest,
  type ToolResponse,
} from "./client";
export {
  isCompositeTool,
  nativeCompositeStep,
  runCompositeTool,
  unknownCompositeText,
  type CompositeStep,
} from "./composites";
export { sectionCard, skillOf, skillPack, type Skill, type SkillPack } from "./skills";
export { cutTarget, formatToolCallLabel, toolCallKey, toolCallLabel, type ToolCallLabel } from "./labels";
export {
  REFUSAL_TEXTS,
  STRIKES_TO_ESCALATE,
  afterBatch,
  refusalMark,
  refusalText,
  unknownToolText,
  type RefusalReason,
} from "./refusals";
