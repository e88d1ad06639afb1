// The settings dialog's frame and its sections as the root routes them; each
// section's own screen fills the body once it lands.

import { BillingSettingsBody } from "../billing";
import { useDictionary } from "../i18n/useDictionary";
import type { SettingsSection } from "./Workspace";

export function settingsSections(input: { signedIn: boolean; memory: boolean; remote: boolean }): SettingsSection[] {
  const list: SettingsSection[] = ["general"];
  if (input.memory) list.push("memory");
  list.push("computer", "voice");
  if (input.signedIn) list.push("connections");
  if (input.signedIn && input.remote) list.push("remote");
  if (input.signedIn) list.push("billing");
  return list;
}

export function SettingsDialog(props: {
  section: SettingsSection;
  signedIn: boolean;
  isGuest: boolean;
  email: string | null;
  onSection: (section: SettingsSection) => void;
  onClose: () => void;
  onSignOut: () => void;
  onGuestSignIn: () => void;
}) {
  const d = useDictionary();
  const names = d.chat.app.settingsSections;
  const sections = settingsSections({ signedIn: props.signedIn, memory: false, remote: false });
  const current = names[props.section];
  const general = d.account.general;
  return (
    <div className="dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div className="settings-dialog" role="dialog" aria-modal="true" aria-label={d.account.window.title}>
        <nav className="settings-nav" aria-label={d.account.window.navLabel}>
          {sections.map((id) => (
            <button key={id} type="button" className={id === props.section ? "active" : ""} onClick={() => props.onSection(id)}>
              {names[id].label}
            </button>
          ))}
          <button type="button" className={`settings-about ${props.section === "about" ? "active" : ""}`} onClick={() => props.onSection("about")}>
            {names.about.label}
          </button>
        </nav>
        <section className="settings-body">
          <header>
            <h2>{current.label}</h2>
            <p>{"subtitle" in current ? current.subtitle : ""}</p>
            <button type="button" className="button-quiet settings-close" onClick={props.onClose} aria-label={d.account.window.close}>
              ✕
            </button>
          </header>
          {props.section === "billing" && props.signedIn && <BillingSettingsBody />}
          {props.section === "general" && props.signedIn && (
            <div className="settings-group">
              <h3>{general.accountGroup}</h3>
              <p>{props.isGuest ? general.guestNote : `${general.memberNote}: ${props.email ?? ""}`}</p>
              {props.isGuest ? (
                <button type="button" className="button-primary" onClick={props.onGuestSignIn}>
                  {general.signIn}
                </button>
              ) : (
                <button type="button" className="button-secondary" onClick={props.onSignOut}>
                  {general.signOut}
                </button>
              )}
            </div>
          )}
        </section>
      </div>
    </div>
  );
}
