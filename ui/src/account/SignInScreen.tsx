// The sign-in screen: e-mail code, password and registration, password reset,
// a phone call whose last digits are the code, and the guest way in. In
// guest-upgrade form it saves a guest's account instead.

import { useEffect, useRef, useState, type FormEvent } from "react";
import { useDictionary } from "../i18n/useDictionary";
import type { BackendFailure, BackendInfo, SessionUser } from "../platform/backend";
import { VeloraLogo } from "../platform/Logo";
import {
  cleanCode,
  cleanEmail,
  cleanPhone,
  codeRequestFailure,
  DEFAULT_RESEND_SECONDS,
  EMAIL_CODE_LENGTH,
  errorText,
  formatWait,
  PASSWORD_MIN,
  PHONE_CODE_LENGTH,
  resendSeconds,
  SLOW_SIGN_IN_MS,
  type EmailStep,
} from "./signInSteps";

export interface SignupSwitchesView {
  guestEnabled: boolean;
  registrationEnabled: boolean;
  emailCodeEnabled: boolean;
  flashCallEnabled: boolean;
  freeSeatsAvailable: boolean;
  emailCodeResendSeconds?: number | null;
}

export interface SignInOperations {
  signIn(email: string, password: string): Promise<SessionUser>;
  register(email: string, password: string): Promise<SessionUser>;
  signInAsGuest(): Promise<SessionUser>;
  requestEmailCode(email: string, purpose: "login" | "password_reset"): Promise<{ resend_after: number | null; debug_code: string | null }>;
  signInWithCode(email: string, code: string): Promise<SessionUser>;
  requestFlashCall(phone: string): Promise<{ resend_after: number | null; debug_code: string | null; phone_display: string | null }>;
  signInWithFlashCall(phone: string, code: string): Promise<SessionUser>;
  resetPassword(email: string, code: string, password: string): Promise<SessionUser>;
}

export interface SignInScreenProps {
  info: BackendInfo | null;
  notice?: string | null;
  blocking?: boolean;
  signup: SignupSwitchesView;
  ops: SignInOperations;
  fromGuest?: { credits: number; intent: "signin" | "save" } | null;
  onCancel?: () => void;
  /** Called after any way in succeeded. */
  onSignedIn?: () => void;
}

type Channel = "email" | "phone";

// The clock of a render: read at each render, with a tick that renders again while a countdown
// runs. A clock kept in state would start a new countdown from the moment it last ticked (the
// screen's opening), adding the seconds spent on the address step to the first figure.
function useNow(active: boolean): number {
  const [, setTick] = useState(0);
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => setTick((t) => t + 1), 500);
    return () => clearInterval(timer);
  }, [active]);
  return Date.now();
}

export function SignInScreen(props: SignInScreenProps) {
  const d = useDictionary();
  const t = d.account.login;
  const { signup, ops, blocking = false, fromGuest = null } = props;
  const defaultWait = signup.emailCodeResendSeconds ?? DEFAULT_RESEND_SECONDS;

  const [channel, setChannel] = useState<Channel>("email");
  const [codeWayDown, setCodeWayDown] = useState<"mail_failed" | "code_disabled" | null>(null);
  const codesOn = signup.emailCodeEnabled && codeWayDown === null;
  const [step, setStep] = useState<EmailStep>(signup.emailCodeEnabled ? "email" : "password");
  const [tab, setTab] = useState<"signin" | "register">("signin");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [localCode, setLocalCode] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [signingSince, setSigningSince] = useState<number | null>(null);
  const [resendAt, setResendAt] = useState(0);
  const codeRequest = useRef(false);

  const [phoneStep, setPhoneStep] = useState<"number" | "code">("number");
  const [phone, setPhone] = useState("");
  const [phoneCode, setPhoneCode] = useState("");
  const [phoneLocal, setPhoneLocal] = useState<string | null>(null);
  const [callAt, setCallAt] = useState(0);

  const [guestBusy, setGuestBusy] = useState(false);
  const [guestError, setGuestError] = useState<string | null>(null);
  // A refused password is typed again: the field takes the focus back once the form is enabled.
  const passwordField = useRef<HTMLInputElement>(null);
  const refocusPassword = useRef(false);
  const [refused, setRefused] = useState(0);

  const now = useNow(resendAt > Date.now() || callAt > Date.now() || signingSince !== null);

  // The code way comes back when the configuration's switch changes.
  const lastSwitch = useRef(signup.emailCodeEnabled);
  useEffect(() => {
    if (lastSwitch.current !== signup.emailCodeEnabled) {
      lastSwitch.current = signup.emailCodeEnabled;
      setCodeWayDown(null);
    }
  }, [signup.emailCodeEnabled]);
  useEffect(() => {
    if (!signup.flashCallEnabled && channel === "phone") setChannel("email");
  }, [signup.flashCallEnabled, channel]);

  const tabsShown = step === "password" && signup.registrationEnabled && !codesOn;
  const registering = tabsShown && tab === "register";
  const disabled = blocking || busy;
  useEffect(() => {
    if (!refocusPassword.current || disabled) return;
    refocusPassword.current = false;
    passwordField.current?.focus();
  }, [refused, disabled]);

  function goStep(next: EmailStep) {
    setError(null);
    setPassword("");
    if (next !== "reset-password") setCode("");
    if (next === "email" || next === "password") setLocalCode(null);
    setStep(next);
  }

  const changeAddress = () => goStep(codesOn ? "email" : "password");

  async function pending<T>(run: () => Promise<T>): Promise<T> {
    setBusy(true);
    setSigningSince(Date.now());
    try {
      return await run();
    } finally {
      setBusy(false);
      setSigningSince(null);
    }
  }

  async function requestCode(purpose: "login" | "password_reset", target: "code" | "reset-code") {
    if (codeRequest.current || !email) return;
    codeRequest.current = true;
    setBusy(true);
    try {
      const sent = await ops.requestEmailCode(email, purpose);
      goStep(target);
      setResendAt(Date.now() + resendSeconds(sent.resend_after, defaultWait) * 1000);
      setLocalCode(sent.debug_code);
    } catch (err) {
      const outcome = codeRequestFailure(err as BackendFailure, defaultWait);
      if (outcome.kind === "wait") {
        goStep(target);
        setResendAt(Date.now() + outcome.seconds * 1000);
      } else if (outcome.kind === "code_way_down") {
        setCodeWayDown(outcome.reason);
        goStep("password");
      } else {
        setError(outcome.text);
      }
    } finally {
      codeRequest.current = false;
      setBusy(false);
    }
  }

  async function signInWithCode(value: string) {
    try {
      await pending(() => ops.signInWithCode(email, value));
      props.onSignedIn?.();
    } catch (err) {
      const failure = err as BackendFailure;
      if (failure.code === "code_disabled") {
        setCodeWayDown("code_disabled");
        goStep("password");
      } else {
        setError(errorText(err));
      }
    }
  }

  function onCodeInput(raw: string) {
    const value = cleanCode(raw, EMAIL_CODE_LENGTH);
    setCode(value);
    if (value.length < EMAIL_CODE_LENGTH || busy) return;
    if (step === "code") void signInWithCode(value);
    else if (step === "reset-code") {
      setError(null);
      setPassword("");
      setStep("reset-password");
    }
  }

  async function submitPassword(e: FormEvent) {
    e.preventDefault();
    if (disabled) return;
    if (step === "reset-password") {
      if (password.length < PASSWORD_MIN) return;
      try {
        await pending(() => ops.resetPassword(email, code, password));
        props.onSignedIn?.();
      } catch (err) {
        if ((err as BackendFailure).code === "code_invalid") {
          goStep("reset-code");
        }
        setError(errorText(err));
      }
      return;
    }
    if (!email || !password) return;
    if (registering && password.length < PASSWORD_MIN) return;
    try {
      await pending(() => (registering ? ops.register(email, password) : ops.signIn(email, password)));
      props.onSignedIn?.();
    } catch (err) {
      setPassword("");
      setError(errorText(err));
      refocusPassword.current = true;
      setRefused((n) => n + 1);
    }
  }

  async function callMe(e?: FormEvent) {
    e?.preventDefault();
    if (codeRequest.current || !phone || blocking) return;
    codeRequest.current = true;
    setBusy(true);
    setError(null);
    try {
      const sent = await ops.requestFlashCall(phone);
      setPhoneStep("code");
      setPhoneCode("");
      setCallAt(Date.now() + resendSeconds(sent.resend_after, defaultWait) * 1000);
      setPhoneLocal(sent.debug_code);
      if (sent.phone_display) setPhone(sent.phone_display);
    } catch (err) {
      const outcome = codeRequestFailure(err as BackendFailure, defaultWait);
      if (outcome.kind === "wait") {
        setPhoneStep("code");
        setCallAt(Date.now() + outcome.seconds * 1000);
      } else setError(outcome.kind === "error" ? outcome.text : errorText(err));
    } finally {
      codeRequest.current = false;
      setBusy(false);
    }
  }

  function onPhoneCode(raw: string) {
    const value = cleanCode(raw, PHONE_CODE_LENGTH);
    setPhoneCode(value);
    if (value.length < PHONE_CODE_LENGTH || busy) return;
    void (async () => {
      try {
        await pending(() => ops.signInWithFlashCall(phone, value));
        props.onSignedIn?.();
      } catch (err) {
        setPhoneCode("");
        setError(errorText(err));
      }
    })();
  }

  async function asGuest() {
    setGuestBusy(true);
    setGuestError(null);
    try {
      await ops.signInAsGuest();
      props.onSignedIn?.();
    } catch (err) {
      setGuestError(errorText(err));
    } finally {
      setGuestBusy(false);
    }
  }

  const passwordTooShort = (registering || step === "reset-password") && password !== "" && password.length < PASSWORD_MIN;
  const resendLeft = Math.max(0, (resendAt - now) / 1000);
  const callLeft = Math.max(0, (callAt - now) / 1000);
  const slow = signingSince !== null && now - signingSince >= SLOW_SIGN_IN_MS;

  let heading: string = fromGuest ? (fromGuest.intent === "save" ? t.titleSave : t.titleSignIn) : d.common.product;
  let lead: string = fromGuest ? (fromGuest.intent === "save" ? t.leadSave : t.leadSignIn) : t.tagline;
  if (channel === "phone" && phoneStep === "code") {
    heading = t.headingPhoneCode;
    lead = t.calling(phone);
  } else if (channel === "email" && step === "code") {
    heading = t.headingEmailCode;
    lead = t.codeSent(email);
  } else if (channel === "email" && step === "reset-code") {
    heading = t.headingResetCode;
    lead = t.resetCodeSent(email);
  } else if (channel === "email" && step === "reset-password") {
    heading = t.headingNewPassword;
    lead = t.resetPasswordNote;
  }

  let hint: string | null = null;
  if (!fromGuest || !signup.freeSeatsAvailable) {
    if (!signup.freeSeatsAvailable) hint = t.hintNoSeats;
    else if (step === "email") hint = t.hintEmailStep;
    else if (registering) hint = t.hintRegister;
    else if (signup.guestEnabled) hint = t.hintGuest;
    else hint = t.hintContact;
  }

  const addressField = (
    <label className="signin-field">
      <span>{t.email}</span>
      <input
        type="email"
        name="email"
        autoComplete="email"
        value={email}
        disabled={disabled}
        onChange={(e) => setEmail(cleanEmail(e.target.value))}
      />
    </label>
  );

  const resendButton = (purpose: "login" | "password_reset", target: "code" | "reset-code") => (
    <button type="button" className="button-quiet" disabled={disabled || resendLeft > 0} onClick={() => void requestCode(purpose, target)}>
      {resendLeft > 0 ? t.resendIn(formatWait(resendLeft)) : t.resend}
    </button>
  );

  const codeField = (
    <label className="signin-field">
      <span>{t.emailCodeCaption}</span>
      <input
        className="signin-code"
        name="code"
        inputMode="numeric"
        autoComplete="one-time-code"
        value={code}
        disabled={disabled}
        autoFocus
        onChange={(e) => onCodeInput(e.target.value)}
      />
    </label>
  );

  let emailBody: JSX.Element;
  if (step === "email") {
    emailBody = (
      <form
        className="signin-form"
        onSubmit={(e) => {
          e.preventDefault();
          void requestCode("login", "code");
        }}
      >
        {addressField}
        {hint && <p className="signin-hint">{hint}</p>}
        <button type="submit" className="button-primary" disabled={disabled || !email}>
          {busy ? t.sendingCode : t.getCode}
        </button>
        <button type="button" className="button-quiet" disabled={blocking} onClick={() => goStep("password")}>
          {t.passwordWay}
        </button>
      </form>
    );
  } else if (step === "password") {
    emailBody = (
      <form className="signin-form" onSubmit={(e) => void submitPassword(e)}>
        {tabsShown && (
          <div className="signin-tabs" role="tablist">
            {(["signin", "register"] as const).map((id) => (
              <button
                key={id}
                type="button"
                role="tab"
                aria-selected={tab === id}
                className={tab === id ? "active" : ""}
                disabled={disabled}
                onClick={() => {
                  setTab(id);
                  setError(null);
                  setPassword("");
                }}
              >
                {id === "signin" ? t.tabSignIn : t.tabRegister}
              </button>
            ))}
          </div>
        )}
        {addressField}
        {hint && <p className="signin-hint">{hint}</p>}
        <label className="signin-field">
          <span>{t.password}</span>
          <input
            ref={passwordField}
            type="password"
            name="password"
            autoComplete={registering ? "new-password" : "current-password"}
            value={password}
            disabled={disabled}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        {passwordTooShort && <p className="signin-error">{t.passwordTooShort}</p>}
        <button type="submit" className="button-primary" disabled={disabled || !email || !password || passwordTooShort}>
          {busy ? (registering ? t.creatingAccount : t.signingIn) : registering ? t.createAccount : t.signIn}
        </button>
        {codesOn && !registering && (
          <>
            <button type="button" className="button-quiet" disabled={blocking} onClick={() => goStep("email")}>
              {t.codeWay}
            </button>
            <button type="button" className="button-quiet" disabled={disabled || !email} onClick={() => void requestCode("password_reset", "reset-code")}>
              {t.forgotPassword}
            </button>
          </>
        )}
      </form>
    );
  } else if (step === "code" || step === "reset-code") {
    emailBody = (
      <div className="signin-form">
        {codeField}
        {localCode && <p className="signin-local-code">{t.localEmailCode(localCode)}</p>}
        {step === "code" ? resendButton("login", "code") : resendButton("password_reset", "reset-code")}
        {step === "reset-code" && (
          <button type="button" className="button-quiet" disabled={disabled} onClick={() => void requestCode("login", "code")}>
            {t.codeWay}
          </button>
        )}
        <button type="button" className="button-quiet" disabled={blocking} onClick={changeAddress}>
          {t.changeAddress}
        </button>
      </div>
    );
  } else {
    emailBody = (
      <form className="signin-form" onSubmit={(e) => void submitPassword(e)}>
        <label className="signin-field">
          <span>{t.newPassword}</span>
          <input type="password" name="new-password" autoComplete="new-password" value={password} disabled={disabled} autoFocus onChange={(e) => setPassword(e.target.value)} />
        </label>
        {passwordTooShort && <p className="signin-error">{t.passwordTooShort}</p>}
        <button type="submit" className="button-primary" disabled={disabled || password.length < PASSWORD_MIN}>
          {busy ? t.saving : t.saveAndSignIn}
        </button>
        <button type="button" className="button-quiet" disabled={blocking} onClick={changeAddress}>
          {t.changeAddress}
        </button>
      </form>
    );
  }

  const phoneBody =
    phoneStep === "number" ? (
      <form className="signin-form" onSubmit={(e) => void callMe(e)}>
        <label className="signin-field">
          <span>{t.phoneLabel}</span>
          <input
            type="tel"
            name="phone"
            autoComplete="tel"
            placeholder="+7 900 123-45-67"
            value={phone}
            disabled={disabled}
            onChange={(e) => setPhone(cleanPhone(e.target.value))}
          />
        </label>
        <p className="signin-hint">{t.phoneHint}</p>
        <button type="submit" className="button-primary" disabled={disabled || !phone}>
          {busy ? t.phoneCalling : t.callMe}
        </button>
      </form>
    ) : (
      <div className="signin-form">
        <label className="signin-field">
          <span>{t.phoneCodeCaption}</span>
          <input className="signin-code" name="phone-code" inputMode="numeric" value={phoneCode} disabled={disabled} autoFocus onChange={(e) => onPhoneCode(e.target.value)} />
        </label>
        {phoneLocal && <p className="signin-local-code">{t.localPhoneCode(phoneLocal)}</p>}
        <button type="button" className="button-quiet" disabled={disabled || callLeft > 0} onClick={() => void callMe()}>
          {callLeft > 0 ? t.callAgainIn(formatWait(callLeft)) : t.callAgain}
        </button>
        <button
          type="button"
          className="button-quiet"
          disabled={blocking}
          onClick={() => {
            setPhoneStep("number");
            setPhoneCode("");
            setPhoneLocal(null);
            setError(null);
          }}
        >
          {t.changeNumber}
        </button>
      </div>
    );

  return (
    <div className="signin-screen" data-step={channel === "email" ? step : `phone-${phoneStep}`}>
      <div className="signin-card">
        {fromGuest && (
          <button type="button" className="button-quiet signin-back" onClick={props.onCancel}>
            {t.back}
          </button>
        )}
        <VeloraLogo width={120} className="signin-logo" wordmark={false} />
        <h1 className="signin-heading">{heading}</h1>
        <p className="signin-lead">{lead}</p>
        {props.notice && (
          <p className="signin-notice" role="alert">
            {props.notice}
          </p>
        )}
        {fromGuest && (
          <p className="signin-status">{t.guestOutcome(fromGuest.credits, channel === "phone")}</p>
        )}
        {signup.flashCallEnabled && (
          <div className="signin-channels" role="tablist" aria-label={t.channelLabel}>
            {(["email", "phone"] as const).map((id) => (
              <button
                key={id}
                type="button"
                role="tab"
                aria-selected={channel === id}
                className={channel === id ? "active" : ""}
                disabled={disabled}
                onClick={() => {
                  setChannel(id);
                  setError(null);
                }}
              >
                {id === "email" ? t.channelEmail : t.channelPhone}
              </button>
            ))}
          </div>
        )}
        {channel === "email" && codeWayDown && step === "password" && (
          <p className="signin-status">
            {codeWayDown === "mail_failed" ? t.mailFailed : t.codeDisabled}{" "}
            {signup.registrationEnabled ? t.passwordWayWithRegistration : t.passwordWayOnly}
          </p>
        )}
        {channel === "email" ? emailBody : phoneBody}
        {error && (
          <p className="signin-error" role="alert">
            {error}
          </p>
        )}
        {slow && <p className="signin-status">{t.signingInSlow}</p>}
        {signup.guestEnabled && !fromGuest && (
          <div className="signin-guest">
            <button type="button" className="button-secondary" disabled={blocking || guestBusy} onClick={() => void asGuest()}>
              {guestBusy ? t.guestBusy : t.guest}
            </button>
            {guestError && (
              <p className="signin-error" role="alert">
                {guestError}
              </p>
            )}
          </div>
        )}
      </div>
      <footer className="signin-footer">
        {props.info?.app_version && <span>{t.version(props.info.app_version)}</span>}
        {props.info?.device_id && <span title={props.info.device_id}>{t.device(props.info.device_id.slice(0, 8))}</span>}
      </footer>
    </div>
  );
}
