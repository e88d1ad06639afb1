import { useEffect } from "react";
import { useDictionary } from "../i18n/useDictionary";
import { lifecycleUiReady } from "../platform/native/lifecycle";

let readyReported = false;

/** The main window's frame: title bar, task list and the workspace beside it. */
export function MainApp() {
  const t = useDictionary();
  useEffect(() => {
    if (readyReported) return;
    readyReported = true;
    void lifecycleUiReady();
  }, []);
  return (
    <div className="app-shell">
      <header className="titlebar">
        <span className="titlebar-product">{t.common.product}</span>
      </header>
      <div className="app-body">
        <aside className="sidebar">
          <nav>
            <ul className="task-list">
              <li className="task-item active">{t.chat.titles.newTask}</li>
            </ul>
          </nav>
        </aside>
        <main className="workspace" />
      </div>
    </div>
  );
}
