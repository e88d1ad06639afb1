// The Intl calls the interface's locale formatters make, as one expression that yields
// {case: text}. The end-to-end suite evaluates it in the main window's web view and in
// Node (which runs the front-end tests) and compares the answers: the formatter tables
// are checked under Node, so the web view must agree with it byte for byte.
(function () {
  const out = {};
  const day = new Date(Date.UTC(2024, 2, 5, 9, 7, 0));
  const newYear = new Date(Date.UTC(2024, 0, 1, 23, 59, 0));
  for (const tag of ["ru-RU", "en-US"]) {
    const twoDigits = new Intl.NumberFormat(tag, { maximumFractionDigits: 2 });
    out[tag + " grouped"] = twoDigits.format(1234567.891);
    out[tag + " grouped small"] = twoDigits.format(1023);
    out[tag + " negative"] = twoDigits.format(-98765.4);
    out[tag + " one digit"] = new Intl.NumberFormat(tag, { maximumFractionDigits: 1 }).format(1.5);
    out[tag + " whole"] = new Intl.NumberFormat(tag, { maximumFractionDigits: 0 }).format(1048576);
    out[tag + " ungrouped"] = new Intl.NumberFormat(tag, { useGrouping: false, maximumFractionDigits: 20 }).format(
      1234567.125,
    );
    for (const digits of [0, 2]) {
      const rub = new Intl.NumberFormat(tag, {
        style: "currency",
        currency: "RUB",
        currencyDisplay: "narrowSymbol",
        minimumFractionDigits: digits,
        maximumFractionDigits: digits,
      });
      out[tag + " rubles " + digits] = rub.format(1500.5);
      out[tag + " rubles negative " + digits] = rub.format(-20);
    }
    const utc = { timeZone: "UTC" };
    out[tag + " short date"] = new Intl.DateTimeFormat(tag, { day: "numeric", month: "short", ...utc }).format(day);
    out[tag + " long date"] = new Intl.DateTimeFormat(tag, { day: "numeric", month: "long", year: "numeric", ...utc }).format(
      newYear,
    );
    out[tag + " time"] = new Intl.DateTimeFormat(tag, { hour: "2-digit", minute: "2-digit", ...utc }).format(day);
  }
  out["compact digits"] = [0, 1, 2]
    .map((d) => new Intl.NumberFormat("en-US", { useGrouping: false, maximumFractionDigits: d }).format(12.345))
    .join("|");
  return out;
})()
