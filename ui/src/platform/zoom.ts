// The page's interface zoom factor. The zoom controller of the main window
// sets it whenever it applies a step; native surfaces laid over the page
// (the in-app browser pane) are placed in its scale.

export const ZOOM_STEPS = [0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2] as const;

let factor = 1;

export function currentZoomFactor(): number {
  return factor;
}

export function setCurrentZoomFactor(value: number): void {
  if (Number.isFinite(value) && value > 0) factor = value;
}
