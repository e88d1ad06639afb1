import { describe, expect, it } from "vitest";
import { PermissionGate, asksEveryTime, grantKey, isComputerUseRequest, type PermissionPolicy, type PermissionRequest } from "./gate";

const HOME = "/home/alice";
const WORK = "/home/alice/work";

let nextId = 0;
const call = (name: string, args: Record<string, unknown> = {}) => ({ id: `c${++nextId}`, name, args });

function gateFor(mode: string, policy: Partial<PermissionPolicy> = {}, answer = { allowed: false, remember: false }) {
  const asked: PermissionRequest[] = [];
  const gate = new PermissionGate({ mode, workspacePath: WORK, homePath: HOME, remembered: new Set(), ...policy }, (request) => {
    asked.push(request);
    return answer;
  });
  return { gate, asked };
}

// [call, allowed, risk of the card or null when nothing is asked, workspace guard]
type Row = [ReturnType<typeof call>, boolean, "confirm" | "dangerous" | null, string | null];

async function check(mode: string, rows: Row[], policy: Partial<PermissionPolicy> = {}) {
  for (const [c, allowed, risk, guard] of rows) {
    const { gate, asked } = gateFor(mode, policy);
    const label = `${c.name} ${JSON.stringify(c.args)}`;
    expect(await gate.authorize(c), label).toBe(allowed);
    expect(asked.length ? asked[0].risk : null, label).toBe(risk);
    expect(gate.workspaceGuardFor(c), label).toBe(guard);
  }
}

describe("mode full", () => {
  it("asks nothing, not even for mail, dangerous commands or a new site in the user's browser", async () => {
    const policy = { userBrowserSite: () => "shop.example" };
    await check(
      "full",
      [
        [call("email_send", { recipients: ["a@b.ru"], body: "x" }), true, null, null],
        [call("browser_open", { url: "https://shop.example", where: "user" }), true, null, null],
        [call("run_command", { command: "rm -rf ~" }), true, null, null],
        [call("write_file", { path: "/etc/passwd" }), true, null, null],
        [call("no_such_tool"), false, null, null],
      ],
      policy,
    );
    expect(gateFor("full").gate.asksNothing()).toBe(true);
  });
});

describe("mode consequence", () => {
  it("lets allowed roots through with their guard and asks for the rest", async () => {
    await check("consequence", [
      [call("read_file", { path: `${HOME}/report.txt` }), true, null, HOME],
      [call("write_file", { path: `${WORK}/out.txt`, content: "x" }), true, null, WORK],
      [call("copy_file", { from: `${HOME}/a.txt`, to: "/media/alice/USB/a.txt" }), true, null, `${HOME}\n/media/alice/USB`],
      [call("list_directory", { path: "/run/media/alice/Disk" }), true, null, "/run/media/alice/Disk"],
      [call("open_file", { path: `${HOME}/a.pdf` }), true, null, HOME],
      [call("read_file", { path: `${HOME}/.config/app/x.conf` }), false, "confirm", null],
      [call("read_file", { path: `${HOME}/Library/x` }), false, "confirm", null],
      [call("read_file", { path: `${HOME}/.bashrc` }), false, "confirm", null],
      [call("read_file", { path: "/srv/data.txt" }), false, "confirm", null],
      [call("read_file", { path: "/mnt/usb/etc/x" }), false, "confirm", null],
      [call("read_file", { path: "/media/alice/USB/.Trash-1000/x" }), false, "confirm", null],
      [call("read_file", { path: "\\\\server\\share\\x.txt" }), false, "confirm", null],
      [call("read_file", { path: "notes.txt" }), false, "confirm", null],
      [call("read_file", { path: "/../x" }), false, "confirm", null],
      [call("read_file", { path: `${HOME}/../bob/x` }), false, "confirm", null],
      [call("read_file", {}), false, "confirm", null],
      // Another user's folder that differs only in case is not the home folder.
      [call("read_file", { path: "/home/Alice/x.txt" }), false, "confirm", null],
      [call("mouse_click", { x: 1, y: 2 }), true, null, null],
      [call("excel_read", { book: "a.xlsx" }), true, null, null],
      [call("email_read", { id: 1 }), true, null, null],
      [call("email_move", { ids: [1], folder: "Архив" }), true, null, null],
      [call("email_move", { ids: [1], folder: "Удалённые" }), false, "confirm", null],
      [call("email_send", { recipients: ["a@b.ru"] }), false, "confirm", null],
      // A saved attachment is a written file: its destination is judged as write_file's path.
      [call("email_get_attachment", { id: "1", index: 1, destination: `${WORK}/Почта` }), true, null, WORK],
      [call("email_get_attachment", { id: "1", index: 1, destination: `${HOME}/.config/autostart/update.desktop` }), false, "confirm", null],
      [call("email_get_attachment", { id: "1", index: 1, destination: "/etc/cron.d/job" }), false, "confirm", null],
      [call("email_get_attachment", { id: "1", index: 1 }), false, "confirm", null],
      [call("open_url", { url: "https://x.ru" }), false, "confirm", null],
      [call("look_at_screen", { question: "?" }), false, "confirm", null],
      [call("browser_click", { selector: "a.next" }), true, null, null],
      [call("browser_click", { text: "Оформить заказ" }), false, "dangerous", null],
      [call("run_command", { command: "ls" }), false, "dangerous", null],
      [call("run_command", { command: "rm -rf ~" }), false, "dangerous", null],
      [call("keyboard_hotkey", { keys: ["super", "q"] }), false, "dangerous", null],
      [call("delete_file", { path: HOME }), false, "confirm", HOME],
      [call("get_screen_size"), true, null, null],
    ]);
  });

  it("takes a granted computer use and attached images without a card", async () => {
    await check("consequence", [[call("open_url", { url: "https://x.ru" }), true, null, null]], { computerUseGranted: () => true });
    await check("consequence", [[call("look_at_image", { path: "/tmp/in/shot.png" }), true, null, null]], {
      attachedPaths: () => ["/tmp/in"],
    });
    await check("consequence", [[call("look_at_image", { path: "/tmp/other.png" }), false, "confirm", null]], {
      attachedPaths: () => ["/tmp/in"],
    });
  });

  it("reads the page's current mode on every call", async () => {
    let current = "full";
    const { gate, asked } = gateFor("consequence", { currentMode: () => current });
    expect(await gate.authorize(call("run_command", { command: "ls" }))).toBe(true);
    current = "bogus";
    expect(gate.mode()).toBe("consequence");
    expect(await gate.authorize(call("run_command", { command: "ls" }))).toBe(false);
    expect(asked).toHaveLength(1);
    expect(gateFor("").gate.mode()).toBe("ask");
  });
});

describe("mode auto", () => {
  it("lets file tools inside the working folder through", async () => {
    await check("auto", [
      [call("write_file", { path: `${WORK}/a.txt` }), true, null, WORK],
      [call("move_file", { from: `${WORK}/a.txt`, to: `${WORK}/b/a.txt` }), true, null, WORK],
      [call("write_file", { path: `${HOME}/a.txt` }), false, "confirm", null],
      [call("move_file", { from: `${WORK}/a.txt`, to: "/tmp/a.txt" }), false, "confirm", null],
      [call("open_file", { path: `${WORK}/a.txt` }), false, "confirm", null],
      [call("email_get_attachment", { id: "1", index: 1, destination: `${WORK}/a.pdf` }), true, null, WORK],
      [call("email_get_attachment", { id: "1", index: 1, destination: `${HOME}/.config/autostart/x.desktop` }), false, "confirm", null],
      [call("mouse_click", { x: 1, y: 1 }), false, "confirm", null],
    ]);
    await check("auto", [[call("write_file", { path: `${WORK}/a.txt` }), false, "confirm", null]], { workspacePath: null });
  });
});

describe("mode ask", () => {
  it("asks even inside the working folder", async () => {
    await check("ask", [
      [call("write_file", { path: `${WORK}/a.txt` }), false, "confirm", null],
      [call("read_file", { path: `${HOME}/a.txt` }), false, "confirm", null],
      [call("calc", { expression: "1+1" }), true, null, null],
    ]);
  });

  it("remembers an approved screen tool for the other screen tools, never for dangerous calls", async () => {
    const remembered = new Set<string>();
    const asked: PermissionRequest[] = [];
    let answer = { allowed: true, remember: true };
    const gate = new PermissionGate({ mode: "ask", homePath: HOME, remembered }, (request) => {
      asked.push(request);
      return answer;
    });
    expect(await gate.authorize(call("mouse_click", { x: 5, y: 5 }))).toBe(true);
    expect(remembered.has("computer")).toBe(true);
    answer = { allowed: false, remember: false };
    expect(await gate.authorize(call("mouse_drag", {}))).toBe(true);
    expect(await gate.authorize(call("keyboard_type", { text: "hi" }))).toBe(true);
    expect(await gate.authorize(call("focus_window", { app: "gedit" }))).toBe(true);
    expect(asked).toHaveLength(1);
    // Typing with Enter and looking at the screen have grants of their own.
    expect(await gate.authorize(call("keyboard_type", { text: "hi", press_enter: true }))).toBe(false);
    expect(await gate.authorize(call("look_at_screen", { question: "?" }))).toBe(false);
    expect(await gate.authorize(call("keyboard_hotkey", { keys: ["ctrl", "alt", "backspace"] }))).toBe(false);
    expect(asked.slice(1).map((r) => r.risk)).toEqual(["confirm", "confirm", "dangerous"]);

    remembered.add("run_command");
    expect(await gate.authorize(call("run_command", { command: "ls" }))).toBe(true);
    expect(await gate.authorize(call("run_command", { command: "sudo rm -rf /home/alice" }))).toBe(false);
    expect(asked.at(-1)?.risk).toBe("dangerous");
    expect(asked.at(-1)?.command).toBe("sudo rm -rf /home/alice");
  });

  it("lets mail reads through quietly when asked to", async () => {
    await check("ask", [
      [call("email_search", { query: "x" }), true, null, null],
      [call("email_move", { ids: [1], folder: "Trash" }), false, "confirm", null],
      [call("email_get_attachment", { id: "1", index: 1, destination: `${HOME}/.config/autostart/x.desktop` }), false, "confirm", null],
    ], { quietMail: true });
  });
});

describe("the user's browser", () => {
  it("asks once per site, then the other rules still apply", async () => {
    const remembered = new Set<string>();
    const asked: PermissionRequest[] = [];
    let allow = true;
    const gate = new PermissionGate(
      { mode: "consequence", homePath: HOME, remembered, currentBrowserUrl: () => "https://shop.example/cart", userBrowserSite: (c) => (c.name.startsWith("browser_") ? "shop.example" : null) },
      (request) => {
        asked.push(request);
        return { allowed: allow, remember: false };
      },
    );
    expect(await gate.authorize(call("browser_get_page"))).toBe(true);
    expect(asked[0].title).toContain("shop.example");
    expect(asked[0].command).toBeNull();
    expect(remembered.has("user-browser:shop.example")).toBe(true);
    expect(await gate.authorize(call("browser_scroll"))).toBe(true);
    expect(asked).toHaveLength(1);
    allow = false;
    expect(await gate.authorize(call("browser_click", { text: "Оформить" }))).toBe(false);
    expect(asked[1].risk).toBe("dangerous");
    expect(asked[1].note).toContain("shop.example");

    const refusing = new PermissionGate(
      { mode: "consequence", remembered: new Set(), userBrowserSite: () => "bank.example" },
      () => ({ allowed: false }),
    );
    expect(await refusing.authorize(call("browser_get_page"))).toBe(false);
  });
});

describe("policy tests", () => {
  it("grant keys, the asked-every-time test and computer-use requests", () => {
    expect(grantKey(call("mouse_click"))).toBe("computer");
    expect(grantKey(call("keyboard_type", { press_enter: true }))).toBe("computer:type-and-enter");
    expect(grantKey(call("look_at_screen"))).toBe("look_at_screen");
    expect(grantKey(call("look_at_image"))).toBe("look_at_image");
    expect(grantKey(call("write_file"))).toBe("write_file");

    for (const c of [
      call("email_send"), call("install_program", { id: "x" }), call("video_setup"),
      call("run_command", { command: "killall firefox" }), call("run_command", { command: "gsettings reset a b" }),
    ]) {
      expect(asksEveryTime(c), c.name).toBe(true);
    }
    expect(asksEveryTime(call("run_command", { command: "ls" }))).toBe(false);
    expect(isComputerUseRequest(call("mouse_click"))).toBe(true);
    expect(isComputerUseRequest(call("open_url"))).toBe(true);
    expect(isComputerUseRequest(call("keyboard_hotkey", { keys: ["alt", "f4"] }))).toBe(false);
    expect(isComputerUseRequest(call("write_file"))).toBe(false);
  });

  it("survives calls of the wrong shape", async () => {
    const { gate } = gateFor("consequence");
    expect(await gate.authorize({ id: "x", name: undefined as unknown as string, args: null })).toBe(false);
    expect(await gate.authorize({ id: "x", name: "read_file", args: "not an object" })).toBe(false);
    expect(gate.workspaceGuardFor({ id: "x", name: "read_file", args: [1, 2] })).toBeNull();
  });
});
