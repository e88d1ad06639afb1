// The client of native tool calls lives with the tool catalog
// (catalog/nativeCall.ts); these names stay for the platform's own callers.

export {
  cancelNativeTool as cancelTool,
  executeNativeTool,
  fileExists as probeFile,
  type FileExistence as FileProbe,
  type ToolArtifact,
  type ToolRequest,
  type ToolResponse,
} from "../../catalog/nativeCall";
