import { requiredCall } from "../../ipc/conventions";

/** The desktop's own language tag. */
export const systemLocale = () => requiredCall<unknown>("system_locale");

/** Tells the shell the interface language, for its own menus and notices. */
export const setUiLocale = (locale: string) => requiredCall<unknown>("set_ui_locale", { locale });
