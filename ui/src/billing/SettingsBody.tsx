// The billing section as the settings window shows it in the main window:
// the section over this computer's chats, with the payment overlay over it.

import { useMainWindowChats } from "../submit/mainWindow";
import { BillingSection, PaymentOverlay } from "./BillingSection";

export function BillingSettingsBody() {
  const { snapshot } = useMainWindowChats();
  return (
    <>
      <BillingSection chats={snapshot.chats} />
      <PaymentOverlay />
    </>
  );
}
