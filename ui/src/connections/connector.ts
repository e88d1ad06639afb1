// The agent's mailbox card over the settings' connect flow: the browser consent with its return
// link, or a pasted "code.state"; leaving the card stops waiting for a link that will not come.

import { connect, connectWithCode, type ConnectStage, type ConsentPage } from "./client";

/** The mail-connection client of the settings: the browser flow and the pasted-code completion. */
export interface MailConnector {
  connectInBrowser(provider: string, onStage: (stage: ConnectStage, consent?: ConsentPage) => void): Promise<{ account: string }>;
  completeWithCode(provider: string, code: string): Promise<{ account: string }>;
  abandon?(): void;
}

const accountOf = (result: unknown): { account: string } => {
  const account = result && typeof result === "object" ? (result as { account?: unknown }).account : undefined;
  return { account: typeof account === "string" ? account : "" };
};

export function mailConnector(): MailConnector {
  let waiting: AbortController | null = null;
  return {
    async connectInBrowser(provider, onStage) {
      waiting?.abort();
      const controller = new AbortController();
      waiting = controller;
      try {
        return accountOf(await connect(provider, onStage, controller.signal));
      } finally {
        if (waiting === controller) waiting = null;
      }
    },
    async completeWithCode(provider, code) {
      return accountOf(await connectWithCode(code, provider));
    },
    abandon() {
      waiting?.abort();
      waiting = null;
    },
  };
}
