// The page-side half of the agent's browser actions: reading, clicking, typing, keys, hover,
// lists, scrolling, extraction, wait checks and file uploads.
//
// One source for two transports. The program installs this file into every document of a chat's
// in-app view and calls the functions through `window.__ra`; the browser extension injects each
// function on its own with `chrome.scripting.executeScript({ func })`, which sends only that
// function's source into the page. Hence the rule for every function below:
//   - it is self-contained: no reference to anything outside its own body (no shared helper, no
//     module constant, no import); inner helpers live inside the function that uses them, and a
//     few repeated lines between functions are the price of that;
//   - it takes one plain argument object (JSON data, any key may be missing) and returns a
//     JSON-serialisable object; an expected failure is returned as {__error: message}, never
//     thrown.
// Functions look at the top-level document only; pageWaitCheck alone also reads same-site frames.
// Every "export function" line must start at the beginning of a line: the installer collects the
// names from exactly those lines.

export function pageRead(args) {
  const a = args || {};
  const max = typeof a.max_elements === "number" && a.max_elements >= 0 ? a.max_elements : 60;
  function visible(el) {
    const r = el.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) return false;
    const st = getComputedStyle(el);
    return st.visibility !== "hidden" && st.display !== "none";
  }
  // Each parent's children are counted once (position among same-tag siblings and how many
  // there are), so a page of thousands of siblings is not walked again for every element.
  const places = new Map();
  function placeOf(node, parent) {
    let known = places.get(parent);
    if (!known) {
      known = { at: new Map(), count: new Map() };
      for (const c of parent.children) {
        const n = (known.count.get(c.tagName) || 0) + 1;
        known.count.set(c.tagName, n);
        known.at.set(c, n);
      }
      places.set(parent, known);
    }
    return { at: known.at.get(node), of: known.count.get(node.tagName) };
  }
  function cssPath(el) {
    if (el.id) return "#" + CSS.escape(el.id);
    const parts = [];
    let node = el;
    while (node && node.nodeType === 1 && parts.length < 6) {
      let part = node.tagName.toLowerCase();
      const parent = node.parentElement;
      if (parent) {
        const place = placeOf(node, parent);
        if (place.of > 1) part += ":nth-of-type(" + place.at + ")";
      }
      parts.unshift(part);
      node = parent;
    }
    return parts.join(" > ");
  }
  function label(el) {
    const options = [el.getAttribute("aria-label"), el.innerText, el.value, el.getAttribute("placeholder"),
      el.getAttribute("title"), el.getAttribute("name")];
    for (const o of options) {
      if (typeof o === "string" && o.trim()) return o.trim().slice(0, 120);
    }
    return "";
  }
  const pool = document.querySelectorAll(
    "a,button,input:not([type=hidden]),select,textarea,[role=button],[role=link],[role=tab],[onclick],[contenteditable=true]");
  // Only as many elements as are asked for are measured: layout queries are the cost here.
  const kept = [];
  for (const el of pool) {
    if (kept.length >= max) break;
    if (visible(el)) kept.push(el);
  }
  const elements = kept.map((el, index) => {
    const type = el.getAttribute("type") || undefined;
    const role = el.getAttribute("role") || undefined;
    return { index, label: label(el), role, selector: cssPath(el), tag: el.tagName.toLowerCase(), type };
  });
  // Keys in code-point order, as the program's JSON library keeps them: the program then hands
  // this text on as it is, instead of parsing it and writing it out again.
  return {
    elements,
    iframes: document.querySelectorAll("iframe").length,
    text: document.body ? (document.body.innerText || "").slice(0, 8000) : "",
    title: document.title,
    url: location.href,
  };
}

export function pageClick(args) {
  const a = args || {};
  function textOf(el) {
    const options = [el.innerText, el.value, el.getAttribute("aria-label"), el.getAttribute("title")];
    for (const o of options) {
      if (typeof o === "string" && o !== "") return o;
    }
    return "";
  }
  function boxVisible(el) {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  }
  const POOL = "a,button,input:not([type=hidden]),select,textarea,[role],[onclick],[contenteditable=true]";
  function byLabel(needle) {
    const n = String(needle).toLowerCase();
    for (const lab of document.querySelectorAll("label")) {
      if ((lab.innerText || lab.textContent || "").toLowerCase().includes(n)) {
        return lab.control || (lab.htmlFor ? document.getElementById(lab.htmlFor) : null);
      }
    }
    return null;
  }
  const strategies = [
    ["selector", () => a.selector ? document.querySelector(a.selector) : null],
    ["test_id", () => a.test_id ? document.querySelector(
      '[data-testid="' + a.test_id + '"],[data-test-id="' + a.test_id + '"]') : null],
    ["text", () => {
      if (!a.text) return null;
      const n = String(a.text).toLowerCase();
      return Array.from(document.querySelectorAll(POOL)).find(
        (el) => boxVisible(el) && textOf(el).toLowerCase().includes(n)) || null;
    }],
    ["role", () => {
      if (!a.role) return null;
      const n = a.name ? String(a.name).toLowerCase() : null;
      return Array.from(document.querySelectorAll(POOL)).find((el) => boxVisible(el) &&
        el.getAttribute("role") === a.role && (n === null || textOf(el).toLowerCase().includes(n))) || null;
    }],
    ["label", () => a.label ? byLabel(a.label) : null],
    ["placeholder", () => a.placeholder ? document.querySelector('[placeholder*="' + a.placeholder + '"]') : null],
  ];
  for (const [name, find] of strategies) {
    const el = find();
    if (el) {
      el.scrollIntoView({ block: "center", behavior: "instant" });
      el.click();
      return { matched_by: name, url: location.href };
    }
  }
  return { __error: "Элемент не найден по " + JSON.stringify(a) + ". iframe на странице: " +
    document.querySelectorAll("iframe").length };
}

export function pageType(args) {
  const a = args || {};
  // The field is found by the first locator given, in the order below, the way pageClick finds an
  // element; a locator that finds no field refuses the call. Typing into whatever has focus
  // instead would put a value into the wrong field of a form and report success.
  function textOf(el) {
    const options = [el.innerText, el.value, el.getAttribute("aria-label"), el.getAttribute("title")];
    for (const o of options) {
      if (typeof o === "string" && o !== "") return o;
    }
    return "";
  }
  function boxVisible(el) {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  }
  function typeable(el) {
    if (!el || el.nodeType !== 1) return false;
    if (el.isContentEditable || el.tagName === "TEXTAREA") return true;
    if (el.tagName !== "INPUT") return false;
    const kind = (el.getAttribute("type") || "text").toLowerCase();
    return !["hidden", "checkbox", "radio", "file", "submit", "button", "image", "reset", "range", "color"].includes(kind);
  }
  // What a person reads as a field's name: its aria-label, the labels tied to it, its placeholder
  // and title, then its text.
  function nameOf(el) {
    const parts = [el.getAttribute("aria-label") || ""];
    const by = el.getAttribute("aria-labelledby");
    if (by) {
      for (const id of by.split(/\s+/)) {
        const ref = id ? document.getElementById(id) : null;
        if (ref) parts.push(ref.innerText || ref.textContent || "");
      }
    }
    for (const lab of el.labels || []) parts.push(lab.innerText || lab.textContent || "");
    parts.push(el.getAttribute("placeholder") || "", el.getAttribute("title") || "", textOf(el));
    return parts.join("\n").toLowerCase();
  }
  // Fields have their roles without a role attribute.
  function roleOf(el) {
    const own = el.getAttribute("role");
    if (own) return own;
    if (el.tagName === "TEXTAREA" || el.isContentEditable) return "textbox";
    if (el.tagName === "SELECT") return "combobox";
    if (el.tagName !== "INPUT") return "";
    const kind = (el.getAttribute("type") || "text").toLowerCase();
    if (kind === "search") return el.hasAttribute("list") ? "combobox" : "searchbox";
    if (kind === "number") return "spinbutton";
    if (["text", "email", "tel", "url", ""].includes(kind)) return el.hasAttribute("list") ? "combobox" : "textbox";
    return "";
  }
  function byLabel(needle) {
    const n = String(needle).toLowerCase();
    for (const lab of document.querySelectorAll("label")) {
      if ((lab.innerText || lab.textContent || "").toLowerCase().includes(n)) {
        const control = lab.control || (lab.htmlFor ? document.getElementById(lab.htmlFor) : null);
        if (control) return control;
      }
    }
    return Array.from(document.querySelectorAll("input,textarea,[contenteditable=true]")).find((el) =>
      typeable(el) && String(el.getAttribute("aria-label") || "").toLowerCase().includes(n)) || null;
  }
  const POOL = "input:not([type=hidden]),textarea,select,[role],[contenteditable=true]";
  const strategies = [
    ["selector", () => document.querySelector(a.selector)],
    ["test_id", () => document.querySelector('[data-testid="' + CSS.escape(String(a.test_id)) + '"],[data-test-id="' +
      CSS.escape(String(a.test_id)) + '"]')],
    ["role", () => {
      const n = a.name ? String(a.name).toLowerCase() : null;
      return Array.from(document.querySelectorAll(POOL)).find((el) => boxVisible(el) && roleOf(el) === a.role &&
        (n === null || nameOf(el).includes(n))) || null;
    }],
    ["label", () => byLabel(a.label)],
    ["placeholder", () => document.querySelector('[placeholder*="' + CSS.escape(String(a.placeholder)) + '"]')],
  ];
  const given = (key) => typeof a[key] === "string" ? a[key] !== "" : a[key] !== undefined && a[key] !== null;
  const where = {};
  for (const key of ["selector", "test_id", "role", "name", "label", "placeholder", "frame_url"]) {
    if (given(key)) where[key] = a[key];
  }
  if (given("frame_url")) {
    return { __error: "Поля внутри iframe (frame_url) здесь не заполняются, ничего не напечатано. " +
      "Открой адрес фрейма через browser_open и заполни поле там" };
  }
  let el = null;
  const first = strategies.find(([key]) => given(key));
  if (first) {
    el = first[1]();
    if (!el) {
      return { __error: "Поле для ввода не найдено по " + JSON.stringify(where) + ", ничего не напечатано. " +
        "Посмотри поля через browser_get_page" };
    }
    if (!typeable(el)) {
      return { __error: "По " + JSON.stringify(where) + " найдено не поле для ввода (" + el.tagName.toLowerCase() +
        "), ничего не напечатано. Посмотри поля через browser_get_page" };
    }
  } else if (given("name")) {
    return { __error: "name ищет поле только вместе с role (например role \"textbox\"), ничего не напечатано" };
  } else if (document.activeElement && document.activeElement.matches("input,textarea,[contenteditable=true]")) {
    el = document.activeElement;
  } else {
    el = document.querySelector("input:not([type=hidden]),textarea");
  }
  if (!el) return { __error: "Поле для ввода не найдено" };
  const text = a.text === undefined || a.text === null ? "" : String(a.text);
  el.focus();
  if (el.isContentEditable) {
    if (!a.append) el.textContent = "";
    el.textContent = (el.textContent || "") + text;
  } else {
    const old = a.append ? (el.value || "") : "";
    el.value = old + text;
  }
  el.dispatchEvent(new Event("input", { bubbles: true }));
  el.dispatchEvent(new Event("change", { bubbles: true }));
  if (a.press_enter) {
    for (const type of ["keydown", "keypress", "keyup"]) {
      el.dispatchEvent(new KeyboardEvent(type, { key: "Enter", code: "Enter", keyCode: 13, bubbles: true }));
    }
    if (el.form && typeof el.form.requestSubmit === "function") el.form.requestSubmit();
  }
  const length = el.isContentEditable ? (el.textContent || "").length : (el.value === undefined ? 0 : el.value.length);
  return { typed: true, value_length: length };
}

export function pageScroll(args) {
  const a = args || {};
  const body = document.body;
  const before = body ? body.scrollHeight : 0;
  if (a.to === "top") {
    window.scrollTo(0, 0);
  } else if (a.to === "bottom") {
    window.scrollTo(0, body ? body.scrollHeight : 0);
  } else {
    const amount = typeof a.amount === "number" ? a.amount : 600;
    window.scrollBy(0, a.direction === "up" ? -amount : amount);
  }
  return { scroll_y: window.scrollY, height_before: before, height_after: body ? body.scrollHeight : 0 };
}

export function pageExtract(args) {
  const a = args || {};
  const selector = a.selector || "body";
  const nodes = Array.from(document.querySelectorAll(selector)).slice(0, 200);
  if (nodes.length === 0) return { __error: "Ничего не найдено по " + selector };
  const mode = a.mode || "text";
  if (mode === "table") {
    return {
      tables: nodes.map((node) => Array.from(node.querySelectorAll("tr")).map(
        (row) => Array.from(row.querySelectorAll("th,td")).map((cell) => (cell.innerText || "").trim()))),
    };
  }
  const attribute = a.attribute || "href";
  return {
    values: nodes.map((node) => {
      if (mode === "html") return node.innerHTML.slice(0, 4000);
      if (mode === "attribute") return node.getAttribute(attribute);
      return (node.innerText || "").trim().slice(0, 4000);
    }),
  };
}

export function pagePressKey(args) {
  const a = args || {};
  let target = null;
  if (a.selector) {
    target = document.querySelector(a.selector);
  } else if (a.placeholder) {
    target = document.querySelector('[placeholder*="' + a.placeholder + '"]');
  } else if (a.text) {
    const n = String(a.text).toLowerCase();
    target = Array.from(document.querySelectorAll("a,button,input,select,textarea,[role],[contenteditable=true]"))
      .find((el) => String(el.innerText || el.value || el.getAttribute("aria-label") || "").toLowerCase().includes(n))
      || null;
  } else if (document.activeElement && document.activeElement !== document.body) {
    target = document.activeElement;
  } else {
    target = document.body;
  }
  if (!target) return { __error: "Элемент не найден по " + JSON.stringify(a) };
  const parts = String(a.key === undefined || a.key === null ? "" : a.key).split("+").map((p) => p.trim())
    .filter((p) => p !== "");
  if (parts.length === 0) return { __error: "Нужна клавиша: key" };
  const raw = parts[parts.length - 1];
  const mods = parts.slice(0, -1).map((m) => m.toLowerCase());
  const names = { enter: "Enter", escape: "Escape", esc: "Escape", tab: "Tab", space: " ", backspace: "Backspace",
    delete: "Delete" };
  let key = names[raw.toLowerCase()];
  if (key === undefined) key = raw.length === 1 ? raw : raw.charAt(0).toUpperCase() + raw.slice(1);
  let code = key;
  if (key.length === 1) {
    if (/^[a-z]$/i.test(key)) code = "Key" + key.toUpperCase();
    else if (key === " ") code = "Space";
    else code = "Digit" + key;
  }
  const init = {
    key, code, bubbles: true, cancelable: true,
    ctrlKey: mods.includes("control") || mods.includes("ctrl"),
    shiftKey: mods.includes("shift"),
    altKey: mods.includes("alt"),
    metaKey: mods.includes("meta") || mods.includes("cmd"),
  };
  if (typeof target.focus === "function") target.focus();
  const notCancelled = target.dispatchEvent(new KeyboardEvent("keydown", init));
  if (key.length === 1) target.dispatchEvent(new KeyboardEvent("keypress", init));
  target.dispatchEvent(new KeyboardEvent("keyup", init));
  if (notCancelled && key === "Enter" && !init.shiftKey && target.form &&
      typeof target.form.requestSubmit === "function") {
    target.form.requestSubmit();
  }
  return { pressed: parts.join("+"), url: location.href };
}

export function pageHover(args) {
  const a = args || {};
  let el = null;
  if (a.selector) {
    el = document.querySelector(a.selector);
  } else if (a.text) {
    const n = String(a.text).toLowerCase();
    const said = (e) => String(e.innerText || e.getAttribute("aria-label") || "").toLowerCase();
    el = Array.from(document.querySelectorAll("a,button,[role],li,span,div")).find((e) => said(e).trim() === n)
      || Array.from(document.querySelectorAll("a,button,[role]")).find((e) => said(e).includes(n)) || null;
  }
  if (!el) return { __error: "Элемент не найден по " + JSON.stringify(a) };
  el.scrollIntoView({ block: "center", behavior: "instant" });
  const r = el.getBoundingClientRect();
  const clientX = r.left + r.width / 2;
  const clientY = r.top + r.height / 2;
  for (const type of ["pointerover", "pointerenter", "mouseover", "mouseenter", "pointermove", "mousemove"]) {
    const init = { bubbles: true, clientX, clientY };
    el.dispatchEvent(type.startsWith("pointer") ? new PointerEvent(type, init) : new MouseEvent(type, init));
  }
  return { hovered: true, url: location.href };
}

export function pageSelect(args) {
  const a = args || {};
  let el = null;
  if (a.selector) {
    el = document.querySelector(a.selector);
  } else if (a.label) {
    const n = String(a.label).toLowerCase();
    for (const lab of document.querySelectorAll("label")) {
      if ((lab.innerText || "").toLowerCase().includes(n)) {
        el = lab.control || (lab.htmlFor ? document.getElementById(lab.htmlFor) : null);
        break;
      }
    }
  } else {
    el = document.querySelector("select");
  }
  if (!el || el.tagName !== "SELECT") return { __error: "Список <select> не найден по " + JSON.stringify(a) };
  const wanted = (Array.isArray(a.values) ? a.values : [a.value]).filter((v) => v !== undefined).map((v) => String(v));
  if (wanted.length === 0) return { __error: "Нужно значение: value или values" };
  const matches = (opt) => wanted.some((w) => a.by_label
    ? (opt.text || "").trim().toLowerCase() === w.trim().toLowerCase()
    : opt.value === w);
  const chosen = [];
  let first = true;
  for (const opt of Array.from(el.options)) {
    const hit = matches(opt);
    if (el.multiple) {
      opt.selected = hit;
    } else if (hit && first) {
      opt.selected = true;
      first = false;
    }
    if (hit) chosen.push((opt.text || "").trim());
  }
  if (chosen.length === 0) {
    const have = Array.from(el.options).slice(0, 20).map((o) => a.by_label ? (o.text || "").trim() : o.value);
    return { __error: "Нет варианта " + wanted.join(", ") + ". Есть: " + have.join(", ") };
  }
  el.dispatchEvent(new Event("input", { bubbles: true }));
  el.dispatchEvent(new Event("change", { bubbles: true }));
  return { selected: el.multiple ? chosen : [chosen[0]], url: location.href };
}

export function pageWaitCheck(args) {
  const a = args || {};
  function filled(v) { return typeof v === "string" && v.trim() !== ""; }
  function norm(v) {
    return (v === null || v === undefined ? "" : String(v)).replace(/\s+/g, " ").trim().toLowerCase();
  }
  function visible(el) {
    const r = el.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) return false;
    const st = getComputedStyle(el);
    return st.visibility !== "hidden" && st.display !== "none";
  }
  function labelOf(el) {
    const options = [el.innerText, el.value, el.getAttribute("aria-label"), el.getAttribute("title"),
      el.getAttribute("placeholder")];
    for (const o of options) {
      if (typeof o === "string" && o !== "") return norm(o);
    }
    return "";
  }
  function quoted(v) { return "«" + String(v).trim() + "»"; }
  const url = location.href;
  const done = (extra) => Object.assign({ done: true, url }, extra || {});
  const pending = (waiting_for, hint, extra) => Object.assign({ done: false, url, waiting_for, hint }, extra || {});
  if (filled(a.url_contains)) {
    if (url.includes(a.url_contains)) return done();
    return pending("адрес с " + quoted(a.url_contains) + ", сейчас открыт " + url,
      "Проверь, что действие перед ожиданием сработало: browser_get_page покажет, где страница сейчас.");
  }
  const checks = [];
  function check(description, els) {
    checks.push({ description, shown: els.some(visible), present: els.length > 0 });
  }
  if (filled(a.selector)) {
    let els;
    try {
      els = Array.from(document.querySelectorAll(a.selector));
    } catch (e) {
      return { __error: "Неверный CSS-селектор: " + a.selector + ". Возьми готовый из browser_get_page или жди по text" };
    }
    check("элемент " + a.selector, els);
  }
  if (filled(a.test_id)) {
    check("элемент test_id=" + a.test_id, Array.from(document.querySelectorAll(
      '[data-testid="' + a.test_id + '"],[data-test-id="' + a.test_id + '"]')));
  }
  const needle = filled(a.text) ? a.text : (filled(a.name) && !filled(a.role) ? a.name : null);
  if (needle !== null) {
    const n = norm(needle);
    let shown = document.body ? norm(document.body.innerText).includes(n) : false;
    if (!shown) {
      for (const frame of document.querySelectorAll("iframe")) {
        try {
          const doc = frame.contentDocument;
          if (doc && doc.body && norm(doc.body.innerText).includes(n)) { shown = true; break; }
        } catch (e) { /* another site's frame */ }
      }
    }
    const attrs = Array.from(document.querySelectorAll("[aria-label],[title],input,textarea,[placeholder]")).filter(
      (el) => norm(el.getAttribute("aria-label") || el.getAttribute("title") || el.value ||
        el.getAttribute("placeholder")).includes(n));
    if (!shown) shown = attrs.some(visible);
    const present = (document.body ? norm(document.body.textContent).includes(n) : false) || attrs.length > 0;
    checks.push({ description: "текст " + quoted(needle), shown, present });
  }
  if (filled(a.role)) {
    const implicit = { button: "button", link: "a[href]",
      textbox: "input:not([type]),input[type=text],input[type=search],textarea", heading: "h1,h2,h3,h4,h5,h6",
      checkbox: "input[type=checkbox]", combobox: "select" };
    let els = Array.from(document.querySelectorAll("[role]")).filter((el) => el.getAttribute("role") === a.role);
    if (implicit[a.role]) els = els.concat(Array.from(document.querySelectorAll(implicit[a.role])));
    if (filled(a.name)) els = els.filter((el) => labelOf(el).includes(norm(a.name)));
    check("элемент role=" + a.role + (filled(a.name) ? " с именем " + quoted(a.name) : ""), els);
  }
  if (filled(a.label)) {
    const n = norm(a.label);
    const els = Array.from(document.querySelectorAll("label")).filter((lab) => norm(lab.innerText).includes(n))
      .map((lab) => lab.control || (lab.htmlFor ? document.getElementById(lab.htmlFor) : null)).filter((el) => el);
    check("поле с подписью " + quoted(a.label), els);
  }
  if (filled(a.placeholder)) {
    const n = norm(a.placeholder);
    check("поле с подсказкой " + quoted(a.placeholder), Array.from(document.querySelectorAll("[placeholder]")).filter(
      (el) => norm(el.getAttribute("placeholder")).includes(n)));
  }
  if (checks.length > 0) {
    const shown = checks.some((c) => c.shown);
    const described = checks.map((c) => c.description).join(" или ");
    if (a.state === "hidden") {
      if (!shown) return done({ state: "hidden" });
      return pending("исчезновения: " + described + " всё ещё на экране",
        "Возможно, страница ждёт действия (кнопки, подтверждения) — перечитай её browser_get_page.", { state: "hidden" });
    }
    if (shown) return done({ matched: checks.filter((c) => c.shown).map((c) => c.description) });
    const frames = document.querySelectorAll("iframe").length;
    const hint = ["Проверь по browser_get_page, как это написано на странице сейчас: текст ищется по части, без учёта регистра.",
      frames > 0 ? "На странице iframe: " + frames + " — содержимое фреймов с других сайтов отсюда не видно." : "",
      "Без условия browser_wait просто ждёт, пока страница загрузится и перестанет меняться."]
      .filter((s) => s !== "").join(" ");
    const present = checks.some((c) => c.present);
    return pending(described + (present ? ": есть в разметке, но не виден" : ": на странице нет"), hint);
  }
  const quiet = typeof a.quiet_ms === "number" && isFinite(a.quiet_ms) ? Math.max(0, a.quiet_ms) : 1000;
  const signature = document.getElementsByTagName("*").length + ":" +
    (document.body ? (document.body.textContent || "").length : 0);
  const now = Date.now();
  const memo = window.__raSettle;
  if (!memo || memo.wait_id !== a.wait_id || memo.url !== url || memo.signature !== signature) {
    window.__raSettle = { wait_id: a.wait_id, url, signature, since: now };
  }
  const passed = now - window.__raSettle.since;
  const parsed = document.readyState !== "loading";
  const extra = { settle: true, ready_state: document.readyState, quiet_ms: passed };
  if (parsed && passed >= quiet) return done(extra);
  return pending(parsed ? "пока страница перестанет меняться" : "конца загрузки страницы",
    "Страница всё ещё меняется (анимация, догрузка, ответ печатается). Ждёшь конкретного — укажи text или selector.",
    extra);
}

export function pageUpload(args) {
  const a = args || {};
  function textOf(el) {
    const options = [el.innerText, el.value, el.getAttribute("aria-label"), el.getAttribute("title")];
    for (const o of options) {
      if (typeof o === "string" && o !== "") return o;
    }
    return "";
  }
  function isFileInput(el) {
    return !!el && el.tagName === "INPUT" && String(el.getAttribute("type") || "").toLowerCase() === "file";
  }
  const finders = [
    () => a.selector ? document.querySelector(a.selector) : null,
    () => a.test_id ? document.querySelector('[data-testid="' + a.test_id + '"],[data-test-id="' + a.test_id + '"]')
      : null,
    () => a.label ? Array.from(document.querySelectorAll("label")).find(
      (lab) => textOf(lab).toLowerCase().includes(String(a.label).toLowerCase())) || null : null,
    () => a.text ? Array.from(document.querySelectorAll("button,a,label,[role=button],input")).find(
      (el) => textOf(el).toLowerCase().includes(String(a.text).toLowerCase())) || null : null,
    () => a.placeholder ? document.querySelector('[placeholder*="' + a.placeholder + '"]') : null,
  ];
  let located = null;
  for (const find of finders) {
    located = find();
    if (located) break;
  }
  let field = null;
  if (located) {
    if (isFileInput(located)) field = located;
    else if (isFileInput(located.control)) field = located.control;
    else field = located.querySelector("input[type=file]");
    if (!field) {
      const around = located.closest("form,label,[class*=upload],[class*=drop]");
      if (around) field = around.querySelector("input[type=file]");
    }
  }
  const all = Array.from(document.querySelectorAll("input")).filter(isFileInput);
  if (!field && all.length === 1) field = all[0];
  if (!field) {
    if (all.length === 0) {
      return { __error: "На странице нет поля выбора файла (input type=file): эта кнопка открывает окно выбора сама, так файл не подставить. Скажи человеку, какой файл выбрать, и покажи страницу (browser_show)" };
    }
    return { __error: "Не понять, в какое из " + all.length + " полей выбора файла загружать: укажи selector нужного input[type=file] (его видно в browser_extract с mode=html)" };
  }
  if (field.disabled) return { __error: "Поле выбора файла сейчас отключено: сначала сделай на странице то, что его включает" };
  const files = (Array.isArray(a.files) ? a.files : []).map((f) => {
    const raw = atob(f.data || "");
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return new File([bytes], f.name, { type: f.type || "" });
  });
  if (files.length === 0) return { __error: "Нет файла для загрузки" };
  const transfer = new DataTransfer();
  for (const file of field.multiple ? files : files.slice(0, 1)) transfer.items.add(file);
  field.files = transfer.files;
  if (!field.files || field.files.length === 0) return { __error: "Браузер не принял файл в поле выбора" };
  field.dispatchEvent(new Event("input", { bubbles: true }));
  field.dispatchEvent(new Event("change", { bubbles: true }));
  const names = Array.from(field.files).map((f) => f.name);
  const bytes = Array.from(field.files).reduce((sum, f) => sum + f.size, 0);
  return { uploaded: names, bytes, url: location.href };
}
