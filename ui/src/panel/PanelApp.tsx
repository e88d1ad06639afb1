import { useDictionary } from "../i18n/useDictionary";

/** The floating panel's capsule. */
export function PanelApp() {
  const t = useDictionary();
  return (
    <div className="panel-capsule">
      <span className="panel-product">{t.common.product}</span>
    </div>
  );
}
