import { Component, type ErrorInfo, type ReactNode } from "react";
import { useDictionary } from "../i18n/useDictionary";
import { recordCrash, type Surface } from "./crash";

interface Props {
  surface: Surface;
  children?: ReactNode;
}

interface State {
  failed: boolean;
}

/** Catches a render failure below it and shows the crash screen instead of a blank window. */
export class AppErrorBoundary extends Component<Props, State> {
  state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  componentDidCatch(error: unknown, _info: ErrorInfo): void {
    void recordCrash(this.props.surface, "render", error ?? new Error("Неизвестная ошибка"));
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    // The menu is a small popup: an error page there would be unreadable.
    if (this.props.surface === "panel_menu") return null;
    return <CrashScreen compact={this.props.surface === "panel"} />;
  }
}

function CrashScreen({ compact }: { compact: boolean }) {
  const t = useDictionary().chat.crash;
  return (
    <div className={compact ? "crash-shell compact" : "crash-shell"}>
      <section role="alert" aria-labelledby="crash-title">
        <h1 id="crash-title">{t.title}</h1>
        <p>{compact ? t.panelBody : t.windowBody}</p>
        <RestartButton />
      </section>
    </div>
  );
}

function RestartButton() {
  const t = useDictionary().chat.crash;
  return (
    <button
      type="button"
      className="primary"
      onClick={(event) => {
        const button = event.currentTarget;
        button.disabled = true;
        button.textContent = t.restarting;
        window.location.reload();
      }}
    >
      {t.restart}
    </button>
  );
}
