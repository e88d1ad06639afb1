// What the main window and the settings window use of billing.

export { BillingSection, PaymentOverlay, usePaymentInProgress, type BillingSectionProps } from "./BillingSection";
export { CreditsRing, TaskCredits, PauseCard, FinishedCard, LowCreditsNote, OffersBlock } from "./CreditsCards";
export { useCreditsActions, type CreditsActions } from "./actions";
export { payments } from "./payments";
export { wireBilling } from "./wiring";
export { BillingSettingsBody } from "./SettingsBody";
