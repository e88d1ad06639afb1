// A development mount of the chat screen with sample chats, for looking at it in a browser
// before the main window's frame wires it (served by `npx vite`, never part of the build).

import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import "../src/styles/main.css";
import { setLanguagePreference } from "../src/i18n/language";
import { AppHeader, ChatView, NotificationsBell, SearchDialog, Sidebar, useAttachments, type ChatLike } from "../src/workspace";

const params = new URLSearchParams(location.search);
setLanguagePreference(params.get("lang") === "en" ? "en" : "ru");
const view = params.get("view") ?? "done";
const now = Date.now();
const iso = (minutesAgo: number) => new Date(now - minutesAgo * 60_000).toISOString();

const doneChat: ChatLike = {
  id: "c1",
  title: "Сводка счетов за март",
  updatedAt: iso(3),
  messages: [
    { id: "u1", role: "user", content: "Собери счета из папки в одну таблицу\n\nПрикреплено:\n- /home/user/Загрузки/Счета (папка)", createdAt: iso(10) },
    {
      id: "a1",
      role: "assistant",
      createdAt: iso(3),
      task: {
        id: "t1",
        status: "completed",
        summary: "Готово: собрала **12 счетов** в таблицу `svodka.xlsx`.\n\n| Поставщик | Сумма |\n|---|---|\n| ООО «Ромашка» | 12 400 ₽ |\n| ИП Петров | 8 150 ₽ |",
        startedAt: iso(10),
        finishedAt: iso(3),
        durationMs: 84_000,
        artifacts: [{ name: "svodka.xlsx", path: "/home/user/Загрузки/Счета/svodka.xlsx", kind: "xlsx" }],
        plan: [
          { id: "p1", title: "Найти счета", status: "completed" },
          { id: "p2", title: "Собрать таблицу", status: "completed" },
        ],
        logs: [
          { id: "l1", kind: "tool", title: "list_directory", toolCall: { callId: "k1", name: "list_directory", target: "Счета" } },
          { id: "l2", kind: "observation", title: "ok", detail: "12 файлов", durationMs: 120, toolCall: { callId: "k1" } },
          { id: "l3", kind: "tool", title: "write_file", toolCall: { callId: "k2", name: "write_file", target: "svodka.xlsx" } },
          { id: "l4", kind: "observation", title: "ok", durationMs: 2_300, toolCall: { callId: "k2" } },
        ],
        toolCalls: [
          { call: { id: "k1", name: "list_directory", args: { path: "/home/user/Загрузки/Счета" } }, result: { ok: true } },
          { call: { id: "k2", name: "write_file", args: { path: "/home/user/Загрузки/Счета/svodka.xlsx" } }, result: { ok: true, data: { path: "/home/user/Загрузки/Счета/svodka.xlsx", backup_id: "b1" } } },
          { call: { id: "k3", name: "write_file", args: { path: "/home/user/Загрузки/Счета/notes.txt" } }, result: { ok: true, data: { path: "/home/user/Загрузки/Счета/notes.txt" } } },
        ],
      },
    },
  ],
};

const runningChat: ChatLike = {
  id: "c2",
  title: "Навести порядок на рабочем столе",
  updatedAt: iso(1),
  messages: [
    { id: "u2", role: "user", content: "Разложи файлы на рабочем столе по папкам", createdAt: iso(2) },
    {
      id: "a2",
      role: "assistant",
      createdAt: iso(1),
      task: {
        id: "t2",
        status: "waiting_permission",
        startedAt: iso(2),
        plan: [{ id: "p1", title: "Разложить файлы по папкам", status: "active" }],
        logs: [
          { id: "l1", kind: "tool", title: "list_directory", toolCall: { callId: "k1", name: "list_directory", target: "Рабочий стол" } },
          { id: "l2", kind: "observation", title: "ok", detail: "37 файлов", durationMs: 90, toolCall: { callId: "k1" } },
        ],
        toolCalls: [{ call: { id: "k1", name: "list_directory", args: {} }, result: { ok: true } }],
      },
    },
  ],
};

const chats = [doneChat, runningChat, { id: "c3", title: "Письмо поставщику", updatedAt: iso(300), messages: [] }];

function App() {
  const active = view === "running" ? runningChat : view === "empty" ? chats[2] : doneChat;
  const [draft, setDraft] = useState(view === "composer" ? "Сравни с прошлым месяцем" : "");
  const holder = useAttachments({ key: active.id, enabled: true });
  const [search, setSearch] = useState(view === "search");
  return (
    <div style={{ display: "flex", flexDirection: "column", height: "100vh" }}>
      <AppHeader
        sidebarCollapsed={false}
        canBack
        canForward={false}
        onToggleSidebar={() => undefined}
        onNewChat={() => undefined}
        onSearch={() => setSearch(true)}
        onBack={() => undefined}
        onForward={() => undefined}
        shortcuts={{ search: "Ctrl+K" }}
        trailing={
          <NotificationsBell
            items={[{ id: "n1", kind: "task_completed", title: doneChat.title ?? "", status: "Выполнена", at: iso(3), chatId: "c1", detail: "Готово: собрала 12 счетов" }]}
            seen={new Set()}
            onMarkSeen={() => undefined}
            onPick={() => undefined}
          />
        }
      />
      <div style={{ display: "flex", flex: 1, minHeight: 0 }}>
        <div style={{ width: 235 }}>
          <Sidebar chats={chats} activeId={active.id} runningChatIds={new Set(["c2"])} accountLabel="user@example.ru" onSelect={() => undefined} onNew={() => undefined} onDelete={() => undefined} />
        </div>
        <div style={{ flex: 1, minWidth: 0 }}>
          <ChatView
            chat={active}
            draft={draft}
            onDraftChange={setDraft}
            busy={view === "running"}
            onSubmit={() => true}
            onStop={() => undefined}
            attachments={holder}
            runningMessageId={view === "running" ? "a2" : null}
            requests={
              view === "running"
                ? { permission: { call: { name: "move_file", args: { from: "/a", to: "/b" } }, title: "Переместить 37 файлов в папки по типам", details: '{"files": 37}', resolve: () => undefined } }
                : {}
            }
            onPatchTask={() => undefined}
            onRate={() => undefined}
            onReport={() => undefined}
            header={{ title: active.title ?? "", onDelete: () => undefined, onRename: () => undefined, onToggleBrowser: () => undefined }}
            context={{ window: { windowId: 1, appName: "LibreOffice Calc", windowTitle: "svodka.xlsx — LibreOffice Calc", stillOpen: true }, omitted: false, onOmit: () => undefined }}
            access={{ mode: "consequence", onChange: () => undefined }}
          />
        </div>
      </div>
      <SearchDialog chats={chats} open={search} onClose={() => setSearch(false)} onPick={() => setSearch(false)} />
    </div>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
