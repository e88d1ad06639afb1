// The mail connections the shell keeps and their OAuth steps. The connections
// client reads the answers; these only carry the calls.

import { requiredCall } from "../../ipc/conventions";

export const connectionsList = () => requiredCall<unknown>("connections_list");
export const connectionRemove = (id: string) => requiredCall<unknown>("connection_remove", { id });
export const connectionSetDefault = (id: string) => requiredCall<unknown>("connection_set_default", { id });
/** The return link the browser handed back, if one waits. */
export const oauthPendingCallback = () => requiredCall<unknown>("oauth_pending_callback");
/** Starts a connect and asks the desktop to open its consent page: {state, authorize_url, opened}. */
export const oauthBegin = (provider: string) => requiredCall<unknown>("oauth_begin", { provider });
/** Finishes a connect with the code and state of the return link (or pasted by the user). */
export const oauthComplete = (parts: Record<string, unknown>) => requiredCall<unknown>("oauth_complete", parts);
/** The browser extension's bridge, its errors passed on (the section tells a build without it). */
export const bridgeStatusChecked = () => requiredCall<unknown>("bridge_status");
