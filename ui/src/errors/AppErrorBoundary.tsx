import { Component, useEffect, useState, type ErrorInfo, type ReactNode } from "react";
import { useDictionary } from "../i18n/useDictionary";
import { reportCrash, type Surface } from "./crash";

interface Props {
  surface: Surface;
  children?: ReactNode;
}

interface State {
  failed: boolean;
  report: Promise<boolean> | null;
}

const RESTART_WAIT_MS = 3000;

/** How the crash screen reloads its page; replaced in tests, where jsdom cannot reload. */
export const pageControl = {
  reload: (): void => window.location.reload(),
};

/** Catches a render failure below it, shows the crash screen and reports the failure once. */
export class AppErrorBoundary extends Component<Props, State> {
  state: State = { failed: false, report: null };

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    const thrown = error === null || error === undefined ? new Error("Неизвестная ошибка") : error;
    this.setState({ report: reportCrash(this.props.surface, "render", thrown, info?.componentStack ?? null) });
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    // The menu is a small popup: an error page there would be unreadable.
    if (this.props.surface === "panel_menu") return null;
    return <CrashScreen compact={this.props.surface === "panel"} report={this.state.report} />;
  }
}

type ReportStatus = "sending" | "sent" | "failed";

function useReportStatus(report: Promise<boolean> | null): ReportStatus {
  const [status, setStatus] = useState<ReportStatus>("sending");
  useEffect(() => {
    if (!report) return;
    let current = true;
    setStatus("sending");
    report.then(
      (sent) => current && setStatus(sent ? "sent" : "failed"),
      () => current && setStatus("failed"),
    );
    return () => {
      current = false;
    };
  }, [report]);
  return status;
}

function CrashScreen({ compact, report }: { compact: boolean; report: Promise<boolean> | null }) {
  const t = useDictionary().chat.crash;
  const status = useReportStatus(report);
  const [restarting, setRestarting] = useState(false);
  const restart = () => {
    if (restarting) return;
    setRestarting(true);
    // The report gets a moment to leave, but a hanging post never keeps the window broken.
    let timer: ReturnType<typeof setTimeout> | undefined;
    const waited = new Promise<void>((resolve) => {
      timer = setTimeout(resolve, RESTART_WAIT_MS);
    });
    void Promise.race([report ?? Promise.resolve(true), waited])
      .catch(() => undefined)
      .then(() => {
        clearTimeout(timer);
        pageControl.reload();
      });
  };
  const statusText = status === "sent" ? t.reportSent : status === "failed" ? t.reportFailed : t.reportSending;
  return (
    <div className={compact ? "crash-shell compact" : "crash-shell"}>
      <section role="alert" aria-labelledby="crash-title">
        <h1 id="crash-title">{t.title}</h1>
        <p>{compact ? t.panelBody : t.windowBody}</p>
        <p className="crash-report">{statusText}</p>
        <button type="button" className="primary" disabled={restarting} onClick={restart}>
          {restarting ? t.restarting : t.restart}
        </button>
      </section>
    </div>
  );
}
