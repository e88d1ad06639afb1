// The short names of the native tool client (./toolCall.ts) the platform's own
// callers use.

export {
  cancelNativeTool as cancelTool,
  executeNativeTool,
  fileExists as probeFile,
  type FileExistence as FileProbe,
  type ToolArtifact,
  type ToolRequest,
  type ToolResponse,
} from "./toolCall";
