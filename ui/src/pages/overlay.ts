import { startOverlay } from "../startup/overlay";
import { startOverlayPointer } from "../overlay/overlay";

startOverlay();
startOverlayPointer();
