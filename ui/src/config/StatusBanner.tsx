import { useDictionary } from "../i18n/useDictionary";
import type { Banner } from "./banners";

export interface BannerHandlers {
  onPrimary?: (action: "install" | "fix_email") => void;
  onRetry?: (action: NonNullable<Banner["retry"]>) => void;
  onDownload?: (url: string) => void;
  onDismiss?: () => void;
}

/** The one banner line above the chat. */
export function StatusBanner({ banner, ...on }: { banner: Banner } & BannerHandlers) {
  const t = useDictionary().chat.banner;
  return (
    <div className={`status-banner ${banner.kind}`} role={banner.alert ? "alert" : "status"} data-kind={banner.kind}>
      <span className="status-banner-icon" aria-hidden="true">
        {banner.kind === "offline" ? "⚠" : banner.kind.startsWith("update") ? "↻" : "ℹ"}
      </span>
      <span className="status-banner-text">{banner.message}</span>
      {banner.primary && (
        <button type="button" className="button-primary" disabled={banner.primary.busy} aria-busy={banner.primary.busy} onClick={() => on.onPrimary?.(banner.primary!.action)}>
          {banner.primary.busy && <span className="spinner" aria-hidden="true" />}
          {banner.primary.label}
        </button>
      )}
      {banner.download && (
        <button type="button" className="button-secondary" onClick={() => on.onDownload?.(banner.download!)}>
          {t.download}
        </button>
      )}
      {banner.retry && (
        <button type="button" className="button-quiet" onClick={() => on.onRetry?.(banner.retry!)}>
          {t.retry}
        </button>
      )}
      {banner.dismissible && !banner.alert && (
        <button type="button" className="button-quiet" onClick={on.onDismiss}>
          {t.dismiss}
        </button>
      )}
    </div>
  );
}
