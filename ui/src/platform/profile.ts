/** The run profile the native shell announced through window.__VELORA_PROFILE__. */
export type RunProfile = "desktop" | "cloud";

// Only the exact text "cloud" selects the cloud profile; anything else,
// a missing global included, is the desktop profile.
export function runProfile(): RunProfile {
  return typeof window !== "undefined" && window.__VELORA_PROFILE__ === "cloud" ? "cloud" : "desktop";
}

export function isCloudProfile(): boolean {
  return runProfile() === "cloud";
}
