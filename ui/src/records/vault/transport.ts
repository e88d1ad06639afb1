// A section's backend: its change pages, its batches and its erase, all
// through the page's backend proxy.

import { apiRequest } from "../../platform/backend";
import type { VaultChange, VaultTransport } from "./types";

export interface SectionTransport extends VaultTransport {
  erase(): Promise<unknown>;
}

export function apiTransport(base: string, request: typeof apiRequest = apiRequest): SectionTransport {
  return {
    changes: (since, limit) => request("GET", `${base}/changes?since=${encodeURIComponent(String(since))}&limit=${encodeURIComponent(String(limit))}`),
    batch: (changes: VaultChange[], extra) => request("POST", `${base}/batch`, typeof extra.floor === "number" ? { changes, floor: extra.floor } : { changes }),
    erase: () => request("POST", `${base}/erase`, { confirm: "erase" }),
  };
}
