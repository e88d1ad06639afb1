// The legal documents live on the maker's public web site and open in the
// user's own browser, never inside the page.

import { remoteOpenLink } from "../platform/native/remote";

export const LEGAL_SITE = "https://velora.app";
const PATHS = { terms: "/terms.html", privacy: "/privacy.html", thirdParty: "/third-party.html" } as const;

export const legalUrl = (page: keyof typeof PATHS): string => LEGAL_SITE + PATHS[page];

export function openLegalPage(page: keyof typeof PATHS): Promise<void> {
  return remoteOpenLink(legalUrl(page)).catch(() => undefined);
}
