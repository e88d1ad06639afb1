// Stand-ins for the chat list, the chat and the browser pane until their own
// screens take the workspace's slots.

import { useDictionary } from "../i18n/useDictionary";

export function SidebarPlaceholder(props: { title: string }) {
  return (
    <nav className="sidebar-placeholder">
      <ul className="task-list">
        <li className="task-item active">{props.title}</li>
      </ul>
    </nav>
  );
}

export function ChatPlaceholder(props: {
  greeting: string | null;
  placeholder: string;
  composerLock: { locked: boolean; reason: string | null };
  footer?: React.ReactNode;
}) {
  const t = useDictionary();
  return (
    <div className="chat-placeholder">
      <div className="chat-placeholder-messages">
        {props.greeting && (
          <div className="chat-placeholder-greeting" data-role="assistant">
            {props.greeting.split("\n\n").map((line, i) => (
              <p key={i}>{line}</p>
            ))}
          </div>
        )}
      </div>
      {props.footer}
      <div className="chat-placeholder-composer">
        <textarea
          className="composer-input"
          placeholder={props.placeholder}
          disabled={props.composerLock.locked}
          aria-label={t.chat.composer.placeholder}
          rows={2}
        />
        {props.composerLock.locked && props.composerLock.reason && <p className="composer-lock-reason">{props.composerLock.reason}</p>}
      </div>
    </div>
  );
}

export function BrowserPane() {
  return <div className="browser-pane-placeholder" />;
}
