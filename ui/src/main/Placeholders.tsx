// Stand-in for the browser pane until its own screen takes the workspace's slot.

export function BrowserPane() {
  return <div className="browser-pane-placeholder" />;
}
