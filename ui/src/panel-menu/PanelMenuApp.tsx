/** The panel's menu popup; its items come with the panel's own screens. */
export function PanelMenuApp() {
  return <div className="panel-menu" role="menu" />;
}
