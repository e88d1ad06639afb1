// Section "general": the account, the balance, setting a password, the theme,
// the interface scale and language, and the starter workspace folder.

import { useLayoutEffect, useRef, useState, useSyncExternalStore, type FormEvent } from "react";
import { useDictionary } from "../i18n/useDictionary";
import { currentLanguage, currentPreference, isEnglishAllowed, normalisePreference, setLanguagePreference, subscribe, subscribeChoice } from "../i18n/language";
import { formatNumber } from "../i18n/format";
import { describeError } from "../platform/backend";
import { openPath } from "../platform/native/files";
import { readStoredTheme, setTheme, normaliseTheme, type ThemePreference } from "../platform/theme";
import { parseZoomStep, readStoredZoom, setStoredZoom, ZOOM_STEPS, zoomPercent, type ZoomStep } from "../platform/zoom";
import { Group, Row } from "../platform/blocks";

export const MIN_PASSWORD = 8;

export interface GeneralAccount {
  /** Null when signed out. */
  kind: "guest" | "member" | null;
  email: string | null;
  hasPassword: boolean;
  /** Available credits, or null when the balance is unknown. */
  credits: number | null;
}

export interface GeneralSectionProps {
  account: GeneralAccount;
  emailCodeEnabled: boolean;
  workspace: string | null;
  onGuestSignIn: () => void;
  onSignOut: () => void;
  onOpenBilling: () => void;
  /** Sets the account's password; the window closes once it is set. */
  onSetPassword: (password: string) => Promise<void>;
}

function PasswordForm(props: { onSubmit: (password: string) => Promise<void> }) {
  const d = useDictionary();
  const g = d.account.general;
  const [value, setValue] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    if (value.length < MIN_PASSWORD) return setError(d.account.credentials.passwordTooShort);
    setBusy(true);
    setError(null);
    try {
      await props.onSubmit(value);
    } catch (err) {
      setError(describeError(err).text);
      setBusy(false);
    }
  };
  return (
    <form className="settings-password-form" onSubmit={(e) => void submit(e)}>
      <input
        type="password"
        name="new-password"
        autoComplete="new-password"
        aria-label={d.account.credentials.password}
        placeholder={d.account.credentials.passwordHint}
        value={value}
        disabled={busy}
        onChange={(e) => setValue(e.currentTarget.value)}
      />
      <button type="submit" className="button-primary" disabled={busy}>
        {busy ? g.saving : g.setPassword}
      </button>
      {error ? (
        <p className="settings-error" role="alert">
          {error}
        </p>
      ) : null}
    </form>
  );
}

export function GeneralSection(props: GeneralSectionProps) {
  const d = useDictionary();
  const g = d.account.general;
  const [theme, setThemeState] = useState<ThemePreference>(readStoredTheme);
  const [zoom, setZoom] = useState<ZoomStep | null>(readStoredZoom);
  const [passwordOpen, setPasswordOpen] = useState(false);
  const language = useSyncExternalStore(subscribeChoice, currentPreference);
  const englishAllowed = useSyncExternalStore(subscribeChoice, isEnglishAllowed);
  // The web view keeps drawing a focused select's old option after its value and option texts
  // change under it (the language just chosen): the select is made anew for every choice and every
  // language, and keeps the focus it had.
  const shownIn = useSyncExternalStore(subscribe, currentLanguage);
  const languageSelect = useRef<HTMLSelectElement>(null);
  const languageFocused = useRef(false);
  languageFocused.current = typeof document !== "undefined" && !!languageSelect.current && document.activeElement === languageSelect.current;
  const languageKey = `${language}:${shownIn}`;
  useLayoutEffect(() => {
    if (languageFocused.current) languageSelect.current?.focus();
  }, [languageKey]);
  const { account } = props;

  return (
    <>
      {account.kind !== null && (
        <Group title={g.accountGroup}>
          {account.kind === "guest" ? (
            <Row
              title={g.guestTitle}
              note={g.guestNote}
              control={
                <button type="button" className="button-primary" onClick={props.onGuestSignIn}>
                  {g.signIn}
                </button>
              }
            />
          ) : (
            <Row
              title={account.email ?? "—"}
              note={g.memberNote}
              control={
                <button type="button" className="button-secondary" onClick={props.onSignOut}>
                  {g.signOut}
                </button>
              }
            />
          )}
          <Row
            title={g.balanceTitle}
            note={g.balanceNote}
            control={
              <span className="settings-inline">
                <strong className="settings-balance">{account.credits === null ? "—" : formatNumber(account.credits)}</strong>
                <button type="button" className="button-secondary" onClick={props.onOpenBilling}>
                  {g.planButton}
                </button>
              </span>
            }
          />
          {account.kind === "member" && !account.hasPassword && (
            <Row
              title={g.noPasswordTitle}
              note={props.emailCodeEnabled ? g.noPasswordNoteWithCode : g.noPasswordNoteWithoutCode}
              control={
                passwordOpen ? null : (
                  <button type="button" className="button-secondary" onClick={() => setPasswordOpen(true)}>
                    {g.setPassword}
                  </button>
                )
              }
            >
              {passwordOpen && <PasswordForm onSubmit={props.onSetPassword} />}
            </Row>
          )}
        </Group>
      )}

      <Group title={g.appearanceGroup}>
        <Row
          title={g.theme}
          control={
            <select
              aria-label={g.theme}
              value={theme}
              onChange={(e) => {
                const value = normaliseTheme(e.currentTarget.value);
                setThemeState(value);
                setTheme(value);
              }}
            >
              {(["system", "light", "dark"] as const).map((v) => (
                <option key={v} value={v}>
                  {g.themeOptions[v]}
                </option>
              ))}
            </select>
          }
        />
        <Row
          title={g.zoomTitle}
          note={g.zoomNote}
          control={
            <select
              aria-label={g.zoomTitle}
              value={zoom === null ? "auto" : String(zoom)}
              onChange={(e) => {
                const value = parseZoomStep(e.currentTarget.value);
                setZoom(value);
                setStoredZoom(value);
              }}
            >
              <option value="auto">{g.zoomAuto}</option>
              {ZOOM_STEPS.map((step) => (
                <option key={step} value={String(step)}>
                  {zoomPercent(step)}%
                </option>
              ))}
            </select>
          }
        />
        {englishAllowed && (
          <Row
            title={d.common.language.title}
            note={d.common.language.hint}
            control={
              <select
                key={languageKey}
                ref={languageSelect}
                aria-label={d.common.language.title}
                name="language"
                value={language}
                onChange={(e) => setLanguagePreference(normalisePreference(e.currentTarget.value))}
              >
                {(["system", "ru", "en"] as const).map((v) => (
                  <option key={v} value={v}>
                    {d.common.language.options[v]}
                  </option>
                ))}
              </select>
            }
          />
        )}
      </Group>

      <Group title={g.filesGroup}>
        <Row
          title={g.workspaceTitle}
          note={props.workspace ? g.workspaceNote(props.workspace) : g.workspaceMissing}
          control={
            props.workspace ? (
              <button type="button" className="button-secondary" onClick={() => void openPath(props.workspace as string).catch(() => undefined)}>
                {g.open}
              </button>
            ) : null
          }
        />
      </Group>
    </>
  );
}
