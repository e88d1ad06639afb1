// The main window's root: the account session, the service configuration and
// the screen they lead to; the launch surface; the workspace frame with its
// menu, settings sections and shortcuts; the wiring done once at mount.

import "./main-window.css";
import { lazy, Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { accountSession } from "../account/session";
import { usePaymentInProgress, usePaymentPageInPane } from "../billing/paymentInProgress";
import { SignInScreen } from "../account/SignInScreen";
import { preloadedChats } from "../chats/preload";
import { browserRefusedBanner, chatsSetAsideBanner, chooseBanner, historyNotSavedBanner } from "../config/banners";
import { signupSwitches } from "../config/remoteConfig";
import { StatusBanner } from "../config/StatusBanner";
import { flushEvents, trackEvent } from "../errors/telemetry";
import { useDictionary } from "../i18n/useDictionary";
import { follow } from "../ipc/core";
import { contextCurrent } from "../platform/native/context";
import {
  currentProfile,
  firstRunActive,
  firstRunConversationRuns,
  firstRunGreeting,
  initFirstRun,
  leaveFirstRunConversation,
  skipFirstRun,
  subscribeFirstRun,
} from "../onboarding/firstRun";
import { FirstRunFrame, type FirstRunAction } from "../onboarding/FirstRunFrame";
import { dueFirstRunFrame, readComputerUseDecision, storeComputerUseDecision, takeAccountOffer } from "../onboarding/store";
import { AccountOfferCard, TermsDialog } from "../onboarding/TermsDialog";
import { isPanelEnabled } from "../panel-bridge/bridge";
import { LaunchController } from "../panel-bridge/launch";
import { useMainWindowPanelBridge } from "../panel-bridge/mainWindow";
import { executeNativeTool } from "../platform/native/tools";
import { lifecycleUiReady } from "../platform/native/lifecycle";
import { remoteOpenLink, appLaunchedByAutostart } from "../platform/native/remote";
import { setupStarterWorkspace } from "../platform/native/files";
import { isCloudProfile } from "../platform/profile";
import { keepStarterWorkspace } from "../platform/prefs";
import { randomUuid } from "../platform/uuid";
import { BootScreen, MeUnavailableScreen } from "./BootScreen";
import { automationPanelPreference, installMainTestEntry, subscribeAutomationPanelPreference } from "./e2e";
import { readSidebarChoice, sidebarCollapsed, storeSidebarChoice } from "./layout";
import { settingsVoiceCapture } from "../voice/pageCapture";
import { ChatArea, ChatSearch, ChatSidebar, useChatsView, type ChatsView } from "./ChatArea";
import { wireSubmitInputs } from "./submitWiring";
import { chooseScreen } from "./screens";
import { useCalendarReminders } from "../records/calendar/notifications";
import { availableSections, dismissSuperseded, isMemoryStore, isSectionStore, routeOrChat, sectionMenuItems, sectionTiles, supersededBanner, useRecordStores, useSupersededNotice, type Route } from "./sections";
import { SectionHostContext, type SectionHost } from "../sections/frame/host";
import type { SectionId } from "../chats/types";
import { useChatWiring } from "./chatWiring";
import { mainWindowChats } from "../submit/mainWindow";
import { shortcutAria, shortcutDecision, shortcutFor, shortcutLabel } from "./shortcuts";
import { Workspace, type MenuItemGroup, type SettingsSection } from "./Workspace";
import { useBrowserPane } from "../workspace/browser/useBrowserPane";
import { RemoteButton } from "../remote/RemoteButton";
import { pageRemote, useMainWindowRemote } from "../remote/useRemote";
import { bannerUpdaterView, useAboutUpdater, useMainWindowUpdater } from "../updates";

// No first screen shows these: they load on first opening, so the page's start compiles less.
const SettingsDialog = lazy(() => import("./SettingsDialog").then((m) => ({ default: m.SettingsDialog })));
const BillingSettingsBody = lazy(() => import("../billing/SettingsBody").then((m) => ({ default: m.BillingSettingsBody })));
const PaymentOverlay = lazy(() => import("../billing/BillingSection").then((m) => ({ default: m.PaymentOverlay })));
const RemoteSection = lazy(() => import("../remote/RemoteSection").then((m) => ({ default: m.RemoteSection })));
const MemoryScreen = lazy(() => import("../sections/memory/MemoryScreen").then((m) => ({ default: m.MemoryScreen })));
const FinanceScreen = lazy(() => import("../sections/finance/FinanceScreen").then((m) => ({ default: m.FinanceScreen })));
const NotesScreen = lazy(() => import("../sections/notes/NotesScreen").then((m) => ({ default: m.NotesScreen })));
const CalendarScreen = lazy(() => import("../sections/calendar/CalendarScreen").then((m) => ({ default: m.CalendarScreen })));

export const BOOT_CURTAIN_MS = 460;

/** What the root knows of the desktop at mount: read by task submission. */
export const desktop: { homePath: string | null; starterWorkspace: string | null; foreground: unknown } = {
  homePath: null,
  starterWorkspace: null,
  foreground: null,
};

/** The chat workspace state the root routes on; the chat list supplies it once it lands. */
export interface MainAppProps {
  chats?: ChatsView;
  slots?: { sidebar?: ReactNode; chat?: ReactNode };
}


const launch = new LaunchController(() => ({ panelActive: false, panelEnabled: false, signedIn: accountSession().getState().phase === "signed_in" }));

const foregroundListeners = new Set<() => void>();
function setForeground(value: unknown): void {
  desktop.foreground = value ?? null;
  for (const l of [...foregroundListeners]) l();
}
function subscribeForeground(l: () => void): () => void {
  foregroundListeners.add(l);
  return () => void foregroundListeners.delete(l);
}

let autostartAnswer: Promise<boolean> | null = null;

/** Asked once per page, from the page's first moment: the launch decision waits for the answer. */
export function askLaunchedByAutostart(): Promise<boolean> {
  autostartAnswer ??= appLaunchedByAutostart().then(
    (value) => value === true,
    () => false,
  );
  return autostartAnswer;
}

let pageWired = false;
let autostartKnown: boolean | null = null;

function wirePage(cloud: boolean, chatsHaveMessages: boolean, setAutostart: (value: boolean) => void): void {
  installMainTestEntry();
  wireSubmitInputs(desktop, guestTaskCompleted);
  void accountSession().start();
  initFirstRun({ cloud, chatsHaveMessages });
  void askLaunchedByAutostart().then((value) => {
    autostartKnown = value;
    setAutostart(value);
  });
  void executeNativeTool<Record<string, unknown>>({ id: "system-info-" + randomUuid(), name: "get_system_info", args: {} }).then(
    (answer) => {
      const home = answer.ok ? answer.data?.home_directory : null;
      if (typeof home === "string" && home) desktop.homePath = home;
    },
    () => undefined,
  );
  contextCurrent().then(setForeground, () => undefined);
  void lifecycleUiReady();
  void setupStarterWorkspace().then((ws) => {
    if (ws?.path) {
      desktop.starterWorkspace = ws.path;
      keepStarterWorkspace(ws.path);
    }
  });
}

export function MainApp({ chats: givenChats, slots = {} }: MainAppProps) {
  const liveChats = useChatsView();
  const chats = givenChats ?? liveChats;
  const d = useDictionary();
  const session = accountSession();
  const s = useSyncExternalStore(session.subscribe.bind(session), session.getState);
  const firstRunOn = useSyncExternalStore(subscribeFirstRun, firstRunActive);
  const firstRunConversation = useSyncExternalStore(subscribeFirstRun, firstRunConversationRuns);
  const cloud = isCloudProfile();

  const [autostart, setAutostart] = useState<boolean | null>(null);
  const [decision, setDecision] = useState(readComputerUseDecision);
  const [acceptedHere, setAcceptedHere] = useState(false);
  const [frameBusy, setFrameBusy] = useState(false);
  const [frameError, setFrameError] = useState<string | null>(null);
  const [guestIntent, setGuestIntent] = useState<{ intent: "signin" | "save"; returnTo: SettingsSection | null } | null>(null);
  const [settings, setSettings] = useState<SettingsSection | null>(null);
  const paying = usePaymentInProgress();
  const payingInPane = usePaymentPageInPane();
  const [searchOpen, setSearchOpen] = useState(false);
  const [setAsideShown, setSetAsideShown] = useState(true);
  // Chats the disk would not take: said until a save goes through; «Скрыть» holds it back until the next refusal.
  const chatList = mainWindowChats().list;
  const saveProblem = useSyncExternalStore(
    useCallback((listener: () => void) => chatList.subscribeSaveProblem(listener), [chatList]),
    () => chatList.getSaveProblem(),
  );
  const [historyHiddenAt, setHistoryHiddenAt] = useState(0);
  const [choice, setChoice] = useState(readSidebarChoice);
  const [updateDismissed, setUpdateDismissed] = useState(false);
  const [emailDismissed, setEmailDismissed] = useState<string | null>(null);
  const [offerShown, setOfferShown] = useState(false);
  const [curtainUntil, setCurtainUntil] = useState<number | null>(null);
  const [route, setRoute] = useState<Route>("chat");
  const curtainShown = useRef(false);

  // Once per page: the session, the launch capsule and the desktop wiring.
  useEffect(() => {
    launch.mount();
    const stopContext = follow("context://foreground", (e) => setForeground(e.payload));
    const flush = () => void flushEvents();
    window.addEventListener("beforeunload", flush);
    if (!pageWired) {
      pageWired = true;
      wirePage(cloud, chats.anyMessages, setAutostart);
    } else if (autostartKnown !== null) {
      setAutostart(autostartKnown);
    }
    return () => {
      stopContext();
      window.removeEventListener("beforeunload", flush);
      launch.unmount();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const signedIn = s.phase === "signed_in";
  const updater = useMainWindowUpdater({ signedIn, configState: s.configState, otherwiseBusy: paying });
  // The phone's commands wait for the terms as the person here does: the first-run terms screen and
  // the dialog of a new revision both stand before any task (and nothing is answered while the
  // terms state is still unknown).
  const remote = useMainWindowRemote({ signedIn, cloud, termsAccepted: cloud ? true : s.legal ? s.legal.accepted : null });
  const aboutUpdater = useAboutUpdater();
  const isGuest = s.session?.user?.is_guest === true;
  const frame = dueFirstRunFrame({ cloud, signedIn, legal: s.legal, acceptedHereWithoutDecision: acceptedHere, decision });
  const hasActiveChat = chats.activeChatId !== null;
  // Record sections and memory exist only when the records code made stores for this user.
  const userId = signedIn && typeof s.session?.user?.user_id === "string" ? s.session.user.user_id : null;
  // The profile comes when the first answer's task shows it was about the person: the memory gets it then.
  const profile = useSyncExternalStore(subscribeFirstRun, currentProfile);
  const records = useRecordStores(userId, s.config, profile);
  // The chat list shows the signed-in account's chats only.
  useEffect(() => {
    if (userId) mainWindowChats().list.setOwner(userId);
  }, [userId]);
  useCalendarReminders(userId, records.calendar?.reminders ?? null);
  const activeRoute = routeOrChat(route, records);
  useEffect(() => leaveFirstRunConversation(activeRoute === "chat" ? chats.activeChatId : null), [activeRoute, chats.activeChatId]);
  useSupersededNotice(activeRoute, records);
  const accountEmail = typeof s.session?.user?.email === "string" && s.session.user.email ? s.session.user.email : null;
  const sectionEntries = useMemo(() => availableSections(records).map((id) => `view:${id}`), [records]);
  // The bell's popover and the application menu: the browser pane keeps clear of either.
  const [bellOpen, setBellOpen] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const popoverOpen = bellOpen || menuOpen;
  // Opening a section that is not open yet is counted; choosing a chat leaves any open section.
  const routeNow = useRef(activeRoute);
  routeNow.current = activeRoute;
  const openSection = useCallback((id: SectionId) => {
    if (routeNow.current !== id) trackEvent(`${id}_screen_opened`);
    setRoute(id);
  }, []);
  const selectChat = useCallback((id: string) => {
    setRoute("chat");
    mainWindowChats().list.setActiveChatId(id);
  }, []);
  const wiring = useChatWiring({
    signedIn,
    accountEmail: isGuest ? null : accountEmail,
    activeEntry: activeRoute !== "chat" ? `view:${activeRoute}` : chats.activeChatId,
    sectionEntries,
    onPopoverChange: setBellOpen,
    onNavigate: (entry) => {
      if (entry.startsWith("view:")) {
        const id = entry.slice(5);
        if (availableSections(records).includes(id as never)) openSection(id as SectionId);
        return;
      }
      selectChat(entry);
    },
  });
  // The pane stays out of the way of a record section, the search and the dialogs; a payment page
  // is the one pane that shows beside the settings.
  const browser = useBrowserPane(chats.activeChatId, {
    popoverOpen,
    visible: !searchOpen && !wiring.feedbackOpen && (paying || (activeRoute === "chat" && settings === null)),
    paying,
  });
  const screen = chooseScreen({ session: s, frame, guestIntentPending: guestIntent !== null, hasActiveChat });

  useEffect(() => {
    const show = () => setOfferShown(true);
    offerListeners.add(show);
    return () => void offerListeners.delete(show);
  }, []);

  // The guest intent ends as soon as the account is no longer a guest's.
  useEffect(() => {
    if (guestIntent && signedIn && !isGuest) setGuestIntent(null);
  }, [guestIntent, signedIn, isGuest]);

  useEffect(() => {
    launch.update({
      phase: s.phase,
      legalKnown: s.phase !== "signed_in" || s.legal !== null,
      meUnavailable: s.meUnavailable,
      firstRunFrameDue: frame !== null,
      autostart,
      panelEnabled: false,
    });
  }, [s.phase, s.legal, s.meUnavailable, frame, autostart]);

  // The curtain: the first real screen fades in under the boot screen. Set before the browser
  // paints, so the first real screen never shows for a frame without it.
  useLayoutEffect(() => {
    if (curtainShown.current || s.phase === "loading" || !hasActiveChat || screen.kind === "boot") return;
    curtainShown.current = true;
    setCurtainUntil(Date.now() + BOOT_CURTAIN_MS);
    const timer = setTimeout(() => setCurtainUntil(null), BOOT_CURTAIN_MS);
    return () => clearTimeout(timer);
  }, [s.phase, hasActiveChat, screen.kind]);

  // Once per page: a free seat on the waiting list opens billing; each bounced address is reported once.
  const reported = useRef<{ waitlisted: boolean; emails: Set<string> }>({ waitlisted: false, emails: new Set() });
  useEffect(() => {
    const tier = s.freeTier as { seat?: unknown; position?: unknown } | null;
    if (!cloud && tier?.seat === "waitlisted" && !reported.current.waitlisted) {
      reported.current.waitlisted = true;
      trackEvent("free_tier_waitlisted", { position: tier.position ?? null });
      setSettings("billing");
    }
    const email = s.emailProblem?.email;
    if (email && !reported.current.emails.has(email)) {
      reported.current.emails.add(email);
      trackEvent("email_problem_shown");
    }
  }, [s.freeTier, s.emailProblem, cloud]);

  // A mark per screen kind at its first showing: launch timing is read from these.
  useEffect(() => {
    if (typeof performance === "undefined" || !performance.mark || typeof requestAnimationFrame !== "function") return;
    const name = `velora:screen:${screen.kind}`;
    if (performance.getEntriesByName(name).length === 0) requestAnimationFrame(() => performance.mark(name));
  }, [screen.kind]);

  const newChat = useCallback(() => {
    if (choice === null && chats.chatCount === 1) {
      // The second chat opens the list without storing a choice.
      setChoice(null);
    }
    setRoute("chat");
    if (chats.newChat() !== false) trackEvent("chat_created");
  }, [choice, chats]);

  const rootDialogOpen = settings !== null || wiring.dialogOpen || (signedIn && s.legal !== null && !s.legal.accepted && s.legal.previously_accepted);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const action = shortcutFor(e);
      const modals = document.querySelectorAll('[role="dialog"][aria-modal="true"]').length;
      const { handle, run } = shortcutDecision(action, { rootDialogOpen, searchOpen, openModals: modals });
      if (!handle) return;
      e.preventDefault();
      if (run === "search") setSearchOpen((open) => !open);
      else if (run === "new_task") newChat();
      else if (run === "back") wiring.history.back();
      else if (run === "forward") wiring.history.forward();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [rootDialogOpen, searchOpen, newChat, wiring.history]);

  const openSettings = useCallback(
    (section: SettingsSection) => {
      if (section === "billing") {
        trackEvent("plan_dialog_opened");
        void session.refreshBalance();
      }
      setSettings(section);
    },
    [session],
  );

  const composerLock = useMemo(() => {
    if (s.phase === "signed_out" && s.signedOutReason === "offline") return { locked: true, reason: d.chat.app.offlineComposer };
    return { locked: s.blockedReason !== null, reason: s.blockedReason };
  }, [s.phase, s.signedOutReason, s.blockedReason, d]);

  // What every record section's frame gets besides the chat services.
  const voiceConfig = s.config.voice;
  const starterWorkspace = desktop.starterWorkspace;
  const sectionHost = useMemo<SectionHost>(
    () => ({ voice: voiceConfig ?? null, composerLock, starterWorkspace, onOpenBilling: () => openSettings("billing") }),
    [voiceConfig, composerLock, starterWorkspace, openSettings],
  );

  const decideComputerUse = (allowed: boolean, source: "main" | "panel") => {
    const value = allowed ? "granted" : "deferred";
    storeComputerUseDecision(value);
    trackEvent(allowed ? "computer_use_granted" : "computer_use_deferred", { source });
    setDecision(value);
  };
  const foreground = useSyncExternalStore(subscribeForeground, () => desktop.foreground);
  const panelPreferred = useSyncExternalStore(subscribeAutomationPanelPreference, automationPanelPreference);
  useMainWindowPanelBridge({
    // Only an automation run has the preference on, and turns it on with the main window already
    // up: that the main window was shown at start does not hold the panel back then.
    enabled: isPanelEnabled({
      userEnabled: panelPreferred,
      phase: s.phase,
      legalKnown: s.legal !== null,
      firstRunOpen: frame !== null || firstRunOn,
      startupMainVisible: false,
    }),
    sessionResolved: s.phase !== "loading",
    firstRun: firstRunOn,
    computerAccessPending: (frame === "access" || firstRunOn) && decision === null,
    foreground,
    voice: s.config.voice,
    blockedReason: composerLock.locked ? composerLock.reason : null,
    updater: bannerUpdaterView(updater.state, updater.installsOnExit),
    onInstallUpdate: () => void updater.installUpdate(),
    onComputerAccessDecision: (allowed) => decideComputerUse(allowed, "panel"),
  });

  const curtain = curtainUntil !== null ? <div className="boot-curtain"><BootScreen /></div> : null;
  const signup = signupSwitches(s.config);
  const signInOps = useMemo(
    () => ({
      signIn: session.signIn,
      register: session.register,
      signInAsGuest: session.signInAsGuest,
      requestEmailCode: session.requestEmailCode,
      signInWithCode: session.signInWithCode,
      requestFlashCall: session.requestFlashCall,
      signInWithFlashCall: session.signInWithFlashCall,
      resetPassword: session.resetPassword,
    }),
    [session],
  );

  async function onFrameAction(action: FirstRunAction) {
    setFrameError(null);
    if (action === "decline") return void session.signOut();
    if (action === "accept") {
      setFrameBusy(true);
      try {
        await session.acceptLegal();
        setAcceptedHere(readComputerUseDecision() === null);
      } catch {
        setFrameError(d.chat.app.firstRunSendFailed);
      } finally {
        setFrameBusy(false);
      }
      return;
    }
    decideComputerUse(action === "allow", "main");
  }

  const bare = (node: ReactNode) => (
    <div className="main-screen">
      {node}
      {curtain}
    </div>
  );

  switch (screen.kind) {
    case "boot":
      return bare(<BootScreen />);
    case "me_unavailable":
      return bare(<MeUnavailableScreen offline={s.meUnavailableOffline} onRetry={session.retryMeState} onSignOut={session.signOut} />);
    case "signin":
      return bare(
        <SignInScreen
          info={s.info}
          notice={s.blockedReason}
          blocking={!s.config.serviceEnabled}
          signup={signup}
          ops={signInOps}
        />,
      );
    case "first_run":
      return bare(
        <FirstRunFrame
          frame={screen.frame}
          termsVersion={s.legal?.terms_version ?? null}
          privacyVersion={s.legal?.privacy_version ?? null}
          busy={frameBusy}
          error={frameError}
          onAction={(a) => void onFrameAction(a)}
        />,
      );
    case "guest_upgrade":
      return bare(
        <SignInScreen
          info={s.info}
          notice={s.blockedReason}
          blocking={!s.config.serviceEnabled}
          signup={signup}
          ops={signInOps}
          fromGuest={{ credits: s.balance?.credits_available ?? 0, intent: guestIntent?.intent ?? "signin" }}
          onSignedIn={() => setGuestIntent(null)}
          onCancel={() => {
            const back = guestIntent?.returnTo ?? null;
            setGuestIntent(null);
            if (back) setSettings(back);
          }}
        />,
      );
  }

  const banner = historyNotSavedBanner(saveProblem, historyHiddenAt) ?? chooseBanner({
    signedIn,
    signedOutReason: s.signedOutReason,
    configState: s.configState,
    appVersion: s.info?.app_version ?? "",
    os: s.info?.os ?? null,
    updater: bannerUpdaterView(updater.state, updater.installsOnExit),
    updateDismissed,
    emailProblem: s.emailProblem,
    emailProblemDismissed: emailDismissed,
    settingsOpen: settings !== null,
  }) ??
    supersededBanner(activeRoute, records) ??
    browserRefusedBanner(browser.refusal) ??
    chatsSetAsideBanner(setAsideShown ? (preloadedChats().setAside ?? 0) : 0);

  const menu: MenuItemGroup[] = [
    [
      { id: "newTask", icon: "plus", label: d.chat.app.menu.newTask, shortcut: shortcutLabel("new_task"), shortcutAria: shortcutAria("new_task"), onSelect: newChat },
      { id: "search", icon: "search", label: d.chat.app.menu.search, shortcut: shortcutLabel("search"), shortcutAria: shortcutAria("search"), onSelect: () => setSearchOpen(true) },
      ...sectionMenuItems(records, openSection),
    ],
    [
      ...(signedIn
        ? [
            { id: "connections", icon: "mail" as const, label: d.chat.app.menu.connections, onSelect: () => openSettings("connections") },
            { id: "plan", icon: "credits" as const, label: d.chat.app.menu.plan, onSelect: () => openSettings("billing") },
          ]
        : []),
      ...(records.memory ? [{ id: "memory", icon: "memory" as const, label: d.chat.app.menu.memory, onSelect: () => openSettings("memory") }] : []),
      { id: "settings", icon: "settings", label: d.chat.app.menu.settings, onSelect: () => openSettings("general") },
    ],
    [
      { id: "about", icon: "info", label: d.chat.app.menu.about, onSelect: () => openSettings("about") },
      ...(s.config.features.appFeedback !== false
        ? [
            {
              id: "feedback",
              icon: "chat" as const,
              label: d.chat.app.menu.feedback,
              disabled: !signedIn,
              title: signedIn ? undefined : d.chat.app.menu.signInNeeded,
              onSelect: () => wiring.openFeedback("menu"),
            },
          ]
        : []),
    ],
  ];

  const termsOpen = signedIn && s.legal !== null && !s.legal.accepted && s.legal.previously_accepted;
  const showOnboarding = firstRunOn && signedIn;
  const collapsed = sidebarCollapsed(choice, chats.chatCount);

  return (
    <Workspace
      sidebar={
        slots.sidebar ?? (
          <ChatSidebar
            onSettings={() => openSettings("general")}
            onAccount={() => openSettings("general")}
            accountLabel={signedIn ? (isGuest ? d.chat.app.guest : accountEmail) : null}
            onDelete={wiring.requestDelete}
            onSelect={selectChat}
            onNew={newChat}
            sections={sectionTiles(records, activeRoute, openSection)}
          />
        )
      }
      chat={
        slots.chat ??
        (activeRoute === "finance" && isSectionStore(records.finance) ? (
          <SectionHostContext.Provider value={sectionHost}>
            <Suspense fallback={null}>
              <FinanceScreen store={records.finance} />
            </Suspense>
          </SectionHostContext.Provider>
        ) : activeRoute === "notes" && isSectionStore(records.notes) ? (
          <SectionHostContext.Provider value={sectionHost}>
            <Suspense fallback={null}>
              <NotesScreen store={records.notes} />
            </Suspense>
          </SectionHostContext.Provider>
        ) : activeRoute === "calendar" && isSectionStore(records.calendar) ? (
          <SectionHostContext.Provider value={sectionHost}>
            <Suspense fallback={null}>
              <CalendarScreen store={records.calendar} />
            </Suspense>
          </SectionHostContext.Provider>
        ) : (
          <ChatArea
            starterWorkspace={desktop.starterWorkspace}
            greeting={showOnboarding ? firstRunGreeting().content : null}
            placeholder={showOnboarding ? d.chat.onboarding.placeholder : d.chat.composer.placeholder}
            composerLock={composerLock}
            voice={s.config.voice}
            steer={s.config.features.mainWindowSteer === true}
            onOpenBilling={() => openSettings("billing")}
            onOpenMemory={records.memory ? () => openSettings("memory") : undefined}
            header={wiring.header ? { ...wiring.header, browserOpen: browser.open, onToggleBrowser: browser.toggle } : null}
            timeline={wiring.timeline}
            footer={
              showOnboarding && decision !== null ? (
                <button type="button" className="button-quiet onboarding-skip" onClick={skipFirstRun}>
                  {d.account.onboarding.skip}
                </button>
              ) : null
            }
          />
        ))
      }
      banner={
        banner ? (
          <StatusBanner
            banner={banner}
            onRetry={(what) => {
              void session.refreshConfig();
              if (what === "retry_signin") void session.retrySignIn();
            }}
            onDownload={(url) => void remoteOpenLink(url).catch(() => undefined)}
            onPrimary={(action) => {
              if (action === "install") void updater.installUpdate();
              if (action === "fix_email") {
                trackEvent("email_problem_clicked");
                openSettings("billing");
              }
            }}
            onDismiss={() => {
              if (banner.kind === "email_problem") setEmailDismissed(s.emailProblem?.email ?? null);
              else if (banner.kind === "superseded") dismissSuperseded(activeRoute, records);
              else if (banner.kind === "chats_set_aside") setSetAsideShown(false);
              else if (banner.kind === "browser_refused") browser.dismissRefusal();
              else if (banner.kind === "history_not_saved") setHistoryHiddenAt(saveProblem?.failures ?? 0);
              else setUpdateDismissed(true);
            }}
          />
        ) : null
      }
      offer={
        offerShown && isGuest ? (
          <AccountOfferCard
            onCreate={() => {
              trackEvent("account_offer_opened");
              setOfferShown(false);
              setGuestIntent({ intent: "save", returnTo: null });
            }}
            onDismiss={() => setOfferShown(false)}
          />
        ) : null
      }
      dialogs={
        <>
          {settings !== null && (
            <Suspense fallback={null}>
              <SettingsDialog
                section={settings}
                billing={<BillingSettingsBody />}
                memory={isMemoryStore(records.memory) ? <MemoryScreen store={records.memory} /> : undefined}
                payment={paying ? <PaymentOverlay /> : undefined}
                besideBrowser={payingInPane}
                remote={remote.available && !cloud ? <RemoteSection remote={pageRemote()} /> : undefined}
                remoteApp={remote.appOffered}
                voiceCapture={settingsVoiceCapture}
                updater={aboutUpdater}
                signedIn={signedIn}
                isGuest={isGuest}
                email={typeof s.session?.user?.email === "string" ? s.session.user.email : null}
                onSection={openSettings}
                onFeedback={() => {
                  setSettings(null);
                  wiring.openFeedback("settings");
                }}
                onClose={() => setSettings(null)}
                onSignOut={() => {
                  setSettings(null);
                  void session.signOut();
                }}
                onGuestSignIn={() => {
                  setGuestIntent({ intent: "signin", returnTo: settings });
                  setSettings(null);
                }}
              />
            </Suspense>
          )}
          <ChatSearch open={searchOpen} onClose={() => setSearchOpen(false)} onSelect={selectChat} />
          {wiring.dialogs}
          <TermsDialog
            open={termsOpen}
            termsVersion={s.legal?.terms_version ?? null}
            privacyVersion={s.legal?.privacy_version ?? null}
            previouslyAccepted={s.legal?.previously_accepted === true}
            onAccept={session.acceptLegal}
            onDecline={() => void session.signOut()}
          />
        </>
      }
      collapsed={collapsed}
      onToggleSidebar={() => {
        storeSidebarChoice(!collapsed);
        setChoice(collapsed ? "open" : "collapsed");
      }}
      onNewChat={newChat}
      onSearch={() => setSearchOpen((open) => !open)}
      onBack={wiring.history.back}
      onForward={wiring.history.forward}
      canBack={wiring.history.canBack}
      canForward={wiring.history.canForward}
      bell={wiring.bell}
      popoverOpen={popoverOpen}
      onMenuOpenChange={setMenuOpen}
      menu={menu}
      browser={browser}
      curtain={curtain}
      composerLock={composerLock}
      titleExtra={
        <RemoteButton
          available={remote.available}
          linked={remote.linked}
          appOffered={remote.appOffered}
          appLinked={remote.appLinked}
          firstRunActive={signedIn && firstRunConversation}
          settingsOpen={settings !== null}
          recordSectionOpen={activeRoute !== "chat" || remote.recordSectionOpen}
          onOpen={(pairApp) => {
            if (pairApp) remote.controller.requestAppPairing();
            openSettings("remote");
          }}
        />
      }
    />
  );
}

const offerListeners = new Set<() => void>();

/** A guest's task completed: the save-account offer, once ever. */
export function guestTaskCompleted(): void {
  if (accountSession().getState().session?.user?.is_guest !== true) return;
  if (!takeAccountOffer()) return;
  trackEvent("account_offer_shown");
  for (const show of [...offerListeners]) show();
}
