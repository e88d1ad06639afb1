// The billing section as the settings window shows it in the main window: the
// section over this computer's chats. The window itself draws the payment overlay
// (it keeps billing in front and ignores Escape while a payment is open).

import { useMainWindowChats } from "../submit/mainWindow";
import { BillingSection } from "./BillingSection";

export function BillingSettingsBody() {
  const { snapshot } = useMainWindowChats();
  return <BillingSection chats={snapshot.chats} />;
}
