// The main window's settings dialog: which sections exist for this account
// and build, their labels and icons, and what each one renders. The bodies of
// the billing, phone-remote and memory sections come from their own screens
// through props.

import { useSyncExternalStore, type ReactNode } from "react";
import { accountSession } from "../account/session";
import { ConnectionsSection } from "../connections/ConnectionsSection";
import { feature, signupSwitches } from "../config/remoteConfig";
import { useDictionary } from "../i18n/useDictionary";
import { starterWorkspace } from "../platform/prefs";
import { UNSUPPORTED_UPDATER, type AboutUpdater } from "../updates/about";
import { AboutSection } from "./AboutSection";
import { ComputerSection } from "./ComputerSection";
import { GeneralSection } from "./GeneralSection";
import { SectionIcon } from "./icons";
import { SettingsWindow, type SectionDescriptor } from "./SettingsWindow";
import { VoiceSection } from "./VoiceSection";
import type { PageVoiceCapture } from "../voice/pageCapture";
import "./settings.css";

export type SettingsSection = "general" | "memory" | "computer" | "voice" | "connections" | "remote" | "billing" | "about";

/** The sections in order; "about" is drawn in the footer. */
export function settingsSections(input: { signedIn: boolean; memory: boolean; remote: boolean }): SettingsSection[] {
  const list: SettingsSection[] = ["general"];
  if (input.memory) list.push("memory");
  list.push("computer", "voice");
  if (input.signedIn) list.push("connections");
  if (input.signedIn && input.remote) list.push("remote");
  if (input.signedIn) list.push("billing");
  list.push("about");
  return list;
}

export interface SettingsDialogProps {
  section: SettingsSection;
  signedIn: boolean;
  isGuest: boolean;
  email: string | null;
  onSection: (section: SettingsSection) => void;
  onClose: () => void;
  onSignOut: () => void;
  onGuestSignIn: () => void;
  /** The phone-remote section's body; the section is listed only when given. */
  remote?: ReactNode;
  /** The phone-app channel is offered (the remote section's other subtitle). */
  remoteApp?: boolean;
  /** The billing section's body. */
  billing?: ReactNode;
  /** The memory screen; the section is listed only when given. */
  memory?: ReactNode;
  /** The payment view drawn over the window while a payment is in progress. */
  payment?: ReactNode;
  /** The window leaves room for the payment page beside it. */
  besideBrowser?: boolean;
  /** The updater as the about section shows it; "unsupported" until one is wired. */
  updater?: AboutUpdater;
  /** Opens the app feedback dialog (source "settings"); the window closes first. */
  onFeedback?: () => void;
  /** Offered in the connections section while the user's browser is not connected. */
  onConnectBrowser?: () => void;
  /** The page's voice capture for the microphone test. */
  voiceCapture?: PageVoiceCapture | null;
  /** Whether the build has the wake word. */
  wakeWord?: boolean;
}

const present = (node: ReactNode): boolean => node !== undefined && node !== null && node !== false;

export function SettingsDialog(props: SettingsDialogProps) {
  const d = useDictionary();
  const session = accountSession();
  const s = useSyncExternalStore(session.subscribe.bind(session), session.getState);
  const names = d.chat.app.settingsSections;
  const ids = settingsSections({ signedIn: props.signedIn, memory: present(props.memory), remote: present(props.remote) });
  const user = s.session?.user;
  const appFeedback = feature(s.config, "appFeedback") !== false;

  const body: Record<SettingsSection, () => ReactNode> = {
    general: () => (
      <GeneralSection
        account={{
          kind: props.signedIn ? (props.isGuest ? "guest" : "member") : null,
          email: props.email,
          hasPassword: user?.has_password !== false,
          credits: s.balance ? s.balance.credits_available : null,
        }}
        emailCodeEnabled={signupSwitches(s.config).emailCodeEnabled}
        workspace={starterWorkspace()}
        onGuestSignIn={props.onGuestSignIn}
        onSignOut={props.onSignOut}
        onOpenBilling={() => props.onSection("billing")}
        onSetPassword={async (password) => {
          await session.setAccountPassword(password);
          props.onClose();
        }}
      />
    ),
    memory: () => props.memory,
    computer: () => <ComputerSection />,
    voice: () => <VoiceSection capture={props.voiceCapture ?? null} wakeWord={props.wakeWord === true} />,
    connections: () => (
      <ConnectionsSection
        integrations={s.config.integrations}
        userBrowser={feature(s.config, "userBrowser") === true}
        onConnectBrowser={props.onConnectBrowser}
      />
    ),
    remote: () => props.remote,
    billing: () => props.billing ?? null,
    about: () => (
      <AboutSection
        baseUrl={s.info?.base_url ?? null}
        deviceId={s.info?.device_id ?? null}
        appVersion={s.info?.app_version ?? null}
        updater={props.updater ?? UNSUPPORTED_UPDATER}
        feedback={appFeedback && props.signedIn && props.onFeedback !== undefined}
        onFeedback={() => {
          props.onClose();
          props.onFeedback?.();
        }}
      />
    ),
  };

  const subtitle = (id: SettingsSection): string | undefined => {
    if (id === "voice") return props.wakeWord ? names.voice.subtitle : names.voice.subtitleMicrophone;
    if (id === "remote") return props.remoteApp ? names.remote.subtitleApp : names.remote.subtitle;
    return names[id].subtitle;
  };

  const sections: SectionDescriptor[] = ids.map((id) => ({
    id,
    label: names[id].label,
    title: names[id].label,
    subtitle: subtitle(id),
    icon: <SectionIcon id={id} />,
    footer: id === "about",
    render: body[id],
  }));

  // While a payment is in progress the window shows billing under the payment view.
  const active = present(props.payment) ? "billing" : props.section;
  return (
    <SettingsWindow
      open
      sections={sections}
      active={active}
      onSelect={(id) => props.onSection(id as SettingsSection)}
      onClose={props.onClose}
      besideBrowser={props.besideBrowser}
      overlay={present(props.payment) ? props.payment : null}
    />
  );
}
