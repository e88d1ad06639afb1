// The three blocks every settings section is laid out from: a group (its
// heading, a card of rows and a note under the card), a row (icon, title and
// note, and a control at the end) and a block row of free content.

import type { ElementType, ReactNode, Ref } from "react";

const cls = (...names: Array<string | false | null | undefined>): string => names.filter(Boolean).join(" ");

export function Group(props: { title?: ReactNode; note?: ReactNode; anchor?: Ref<HTMLElement>; children?: ReactNode; className?: string }) {
  return (
    <section className={cls("settings-group", props.className)} ref={props.anchor}>
      {props.title ? <h3 className="settings-group-title">{props.title}</h3> : null}
      <div className="settings-card">{props.children}</div>
      {props.note ? <div className="settings-group-note">{props.note}</div> : null}
    </section>
  );
}

export function Row(props: {
  title: ReactNode;
  note?: ReactNode;
  control?: ReactNode;
  icon?: ReactNode;
  children?: ReactNode;
  as?: ElementType;
  disabled?: boolean;
  className?: string;
}) {
  const Tag = props.as ?? "div";
  return (
    <Tag className={cls("settings-row", props.disabled && "disabled", props.className)} aria-disabled={props.disabled || undefined}>
      {props.icon ? <span className="settings-row-icon" aria-hidden="true">{props.icon}</span> : null}
      <div className="settings-row-text">
        <span className="settings-row-title">{props.title}</span>
        {props.note ? <span className="settings-row-note">{props.note}</span> : null}
        {props.children}
      </div>
      {props.control ? <span className="settings-row-control">{props.control}</span> : null}
    </Tag>
  );
}

export function BlockRow(props: { children?: ReactNode; className?: string }) {
  return <div className={cls("settings-row", "settings-block-row", props.className)}>{props.children}</div>;
}

export function Badge(props: { children: ReactNode; tone?: "quiet" | "accent" }) {
  return <span className={cls("settings-badge", props.tone === "accent" && "accent")}>{props.children}</span>;
}

/** A switch: a checkbox with the switch role, styled as a toggle. */
export function Switch(props: { checked: boolean; onChange: (value: boolean) => void; label: string; disabled?: boolean }) {
  return (
    <input
      type="checkbox"
      role="switch"
      className="settings-switch"
      checked={props.checked}
      aria-checked={props.checked}
      aria-label={props.label}
      disabled={props.disabled}
      onChange={(e) => props.onChange(e.currentTarget.checked)}
    />
  );
}
