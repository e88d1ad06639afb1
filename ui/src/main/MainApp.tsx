import { useEffect } from "react";
import { useDictionary } from "../i18n/useDictionary";
import { lifecycleUiReady } from "../platform/native/lifecycle";
import { displayTitle } from "../chats/titles";
import { useMainWindowChats } from "../submit/mainWindow";

let readyReported = false;

/** The main window's frame: title bar, task list and the workspace beside it. */
export function MainApp() {
  const t = useDictionary();
  const { snapshot } = useMainWindowChats();
  const active = snapshot.chats.find((c) => c.id === snapshot.activeChatId);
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
              {snapshot.chats.filter((c) => !c.section).map((c) => (
                <li key={c.id} className={c.id === snapshot.activeChatId ? "task-item active" : "task-item"}>{displayTitle(c)}</li>
              ))}
            </ul>
          </nav>
        </aside>
        <main className="workspace">
          {active?.messages.map((m) => <p key={m.id} className={`message ${m.role}`}>{m.content || m.task?.summary || ""}</p>)}
        </main>
      </div>
    </div>
  );
}
