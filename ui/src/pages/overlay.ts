import { startOverlay } from "../startup/overlay";

startOverlay();
