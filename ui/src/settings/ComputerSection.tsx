// Section "computer": whether the agent may work this computer, and the
// actions it always asks about first.

import { useState } from "react";
import { trackEvent } from "../errors/telemetry";
import { useDictionary } from "../i18n/useDictionary";
import { Badge, Group, Row, Switch } from "../platform/blocks";
import { deferComputerUse, grantComputerUse, isComputerUseGranted } from "../platform/prefs";

export function ComputerSection(props: { onDecision?: (decision: "granted" | "deferred") => void }) {
  const d = useDictionary();
  const c = d.account.computer;
  // The rule that files follow is the composer's access menu: the note names it as the menu does.
  const access = d.chat.accessMode;
  const note = c.note(access.title, access.modes.consequence.title, access.modes.full.title);
  const [granted, setGranted] = useState(isComputerUseGranted);
  const change = (value: boolean) => {
    if (value) grantComputerUse();
    else deferComputerUse();
    setGranted(value);
    trackEvent(value ? "computer_use_granted" : "computer_use_deferred", { source: "settings" });
    props.onDecision?.(value ? "granted" : "deferred");
  };
  return (
    <Group title={c.group}>
      <Row as="label" title={granted ? c.allowed : c.notAllowed} note={note} control={<Switch checked={granted} onChange={change} label={c.switchLabel} />} />
      <Row title={c.confirmTitle} note={c.confirmNote} control={<Badge>{c.alwaysAsk}</Badge>} />
    </Group>
  );
}
