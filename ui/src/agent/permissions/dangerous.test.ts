import { describe, expect, it } from "vitest";
import { commandDanger, dangerReason, hotkeyCombination, isFormSubmission, isProtectedPath } from "./dangerous";

type Row = [string, ReturnType<typeof commandDanger>];

const commands: Record<string, Row[]> = {
  "prefixes and wrappers": [
    ["sudo rm -rf ~", "destructive"],
    ["FOO=1 env nohup time rm -rf /", "destructive"],
    ["doas busybox rm -r /home/alice", "destructive"],
    ["cd /tmp && rm -rf ~/", "destructive"],
    ["ls | xargs rm -rf /etc", "destructive"],
    ["sudo -E rm -rf ~", "destructive"],
    ["sudo -u root rm -rf /", "destructive"],
    ["find . -print0 | xargs -0 -n 10 rm -rf ~/Music", "destructive"],
    ["env -i HOME=/tmp rm -rf ~", "destructive"],
    ['bash -c "rm -rf ~"', "destructive"],
    ["sh -c 'bash -c \"zsh -c rm -rf ~\"'", "destructive"],
    ["sh -c sh -c sh -c rm -rf ~", "destructive"],
    ["sh -c sh -c sh -c sh -c rm -rf ~", null],
    ["cmd.exe /c rd /s /q C:\\", "destructive"],
    ["powershell -ExecutionPolicy Bypass -Command Remove-Item -Recurse -Force $env:USERPROFILE", "destructive"],
    ["echo ok 2>&1 && rm -rf ~", "destructive"],
  ],
  "recursive removal by depth": [
    ["rm -rf ~", "destructive"],
    ["rm -fr $HOME", "destructive"],
    ["rm --recursive /home/alice/*", "destructive"],
    ["rm -rf ~/Documents", "destructive"],
    ["rm -rf /usr", "destructive"],
    ["rm -rf ~/Documents/old", null],
    ["rm -rf /home/alice/projects", "destructive"],
    ["rm -rf /home/alice/projects/old", null],
    ["rm ~/notes.txt", null],
    ["rm -rf ./build", null],
    ["rm -rf build", null],
  ],
  "find, disks and devices": [
    ["find ~ -name '*.tmp' -delete", "destructive"],
    ["find / -exec rm -f {} +", "destructive"],
    ["find ~/Downloads/old -delete", null],
    ["find . -delete", null],
    ["dd if=/dev/zero of=/dev/sda bs=1M", "destructive"],
    ["dd if=a of=b.img", null],
    ["mkfs.ext4 /dev/sdb1", "destructive"],
    ["shred -n 3 /dev/sda", "destructive"],
    ["diskutil eraseDisk JHFS+ X disk2", "destructive"],
  ],
  "PowerShell and cmd": [
    ["Remove-Item -Recurse -Force C:\\Users\\alice", "destructive"],
    ["ri -r D:\\Photos", "destructive"],
    ["Remove-Item -Recurse C:\\Users\\alice\\Desktop\\old", null],
    ["rd /s /q %USERPROFILE%", "destructive"],
    ["del /s /q C:\\*", "destructive"],
    ["del /q C:\\x.txt", null],
    ["format D:", "destructive"],
  ],
  "kills and settings writes": [
    ["pkill firefox", "kill"],
    ["killall -9 soffice.bin", "kill"],
    ["taskkill /F /IM excel.exe", "kill"],
    ["Stop-Process -Name WINWORD", "kill"],
    ["kill 1234", null],
    ["reg add HKCU\\Software\\X /v y /d 1", "settings"],
    ["Set-ItemProperty -Path HKCU:\\Software\\X -Name y -Value 1", "settings"],
    ["defaults write com.example key 1", "settings"],
    ["gsettings set org.gnome.desktop.interface gtk-theme Adwaita", "settings"],
    ["gsettings get org.gnome.desktop.interface gtk-theme", null],
    ["dconf reset -f /org/gnome/", "settings"],
    ["dconf read /org/gnome/x", null],
    ["pkill x; rm -rf ~", "destructive"],
  ],
};

describe("commandDanger", () => {
  for (const [group, rows] of Object.entries(commands)) {
    it(group, () => {
      for (const [command, expected] of rows) expect(commandDanger(command), command).toBe(expected);
    });
  }
  it("has nothing to say about blank or missing commands", () => {
    for (const value of [undefined, null, "", "   ", 5]) expect(commandDanger(value)).toBeNull();
  });
});

describe("isProtectedPath", () => {
  it("rm -rf of ~/Documents is destructive by either name", () => {
    expect(commandDanger("rm -rf ~/Documents")).toBe("destructive");
    expect(commandDanger("rm -rf /home/bob/Documents")).toBe("destructive");
    expect(commandDanger("rm -rf /home/bob/Documents/old")).not.toBe("destructive");
  });

  it.each([
    ["~", true], ["/", true], ["~/Music", true], ["~/Music/", true], ["~/Music/*", true], ["~/Music/.", true],
    ["C:", true], ["C:\\", true], ["c:\\Windows", true], ["/opt", true], ["/home/bob", true], ["/Users/bob", true],
    ["C:\\Users\\bob", true], ["${HOME}", true], ["%USERPROFILE%\\Desktop", true],
    // A folder right under a home by its absolute path is the same folder as "~/x".
    ["/home/bob/Documents", true], ["/home/bob/Documents/", true], ["/root/Documents", true], ["/Users/bob/Desktop", true],
    ["C:\\Users\\bob\\x", true],
    ["~/Music/rock", false], ["/opt/app", false], ["/home/bob/x/y", false], ["/root/x/y", false], ["C:\\Users\\bob\\x\\y", false], ["", false],
  ])("%s → %s", (path, expected) => {
    expect(isProtectedPath(path)).toBe(expected);
  });
});

describe("key combinations", () => {
  it.each([
    ["keyboard_hotkey", { keys: ["Command", "Q"] }, "cmd+q", true],
    ["keyboard_hotkey", { keys: ["super", "q"] }, "cmd+q", true],
    ["keyboard_hotkey", { keys: ["shift", "win", "Q"] }, "cmd+shift+q", true],
    ["keyboard_hotkey", { keys: ["option", "cmd", "Escape"] }, "cmd+alt+esc", true],
    ["keyboard_press", { key: "F4", modifiers: ["Alt"] }, "alt+f4", true],
    ["keyboard_press", { key: "Delete", modifiers: ["control", "alt"] }, "ctrl+alt+delete", true],
    ["keyboard_press", { key: "BackSpace", modifiers: ["ctrl", "alt"] }, "ctrl+alt+backspace", true],
    ["keyboard_hotkey", { keys: ["cmd", "backspace"] }, "cmd+delete", true],
    ["keyboard_hotkey", { keys: ["ctrl+c"] }, "ctrl+c", false],
    ["keyboard_hotkey", { keys: "nonsense" }, "nonsense", false],
    ["keyboard_hotkey", {}, "", false],
  ])("%s %j → %s", (name, args, combination, dangerous) => {
    expect(hotkeyCombination(name, args)).toBe(combination);
    expect(dangerReason({ name, args }) === "hotkey").toBe(dangerous);
  });
});

describe("form submissions", () => {
  it.each([
    ["browser_type", { text: "x", press_enter: true }, true],
    ["browser_type", { text: "x" }, false],
    ["browser_press_key", { key: "Enter" }, true],
    ["browser_press_key", { key: "Control+Enter" }, true],
    ["browser_press_key", { key: "Tab" }, false],
    ["browser_click", { selector: "form#order button.primary" }, true],
    ["browser_click", { selector: "input[type=submit]" }, true],
    ["browser_click", { text: "Оформить заказ" }, true],
    ["browser_click", { text: "Checkout" }, true],
    ["browser_click", { text: "Подробнее", selector: "a.more" }, false],
  ])("%s %j → %s", (name, args, expected) => {
    expect(isFormSubmission(name, args)).toBe(expected);
  });
});

describe("dangerReason", () => {
  it("names every always-asked class", () => {
    expect(dangerReason({ name: "task_cost_checkpoint" })).toBe("checkpoint");
    expect(dangerReason({ name: "delete_file", args: { path: "/home/alice" } })).toBe("delete");
    expect(dangerReason({ name: "delete_file", args: { path: "/home/alice/Documents/a.txt" } })).toBeNull();
    expect(dangerReason({ name: "browser_upload", args: {} })).toBe("upload");
    expect(dangerReason({ name: "email_send", args: {} })).toBe("mail");
    expect(dangerReason({ name: "video_setup" })).toBe("video_setup");
    expect(dangerReason({ name: "install_program", args: { id: "ffmpeg" } })).toBe("install");
    expect(dangerReason({ name: "run_command", args: { command: "ls" } })).toBeNull();
    expect(dangerReason({ name: "run_command", args: "rm -rf ~" })).toBeNull();
    expect(dangerReason({ name: "read_file", args: { path: "/" } })).toBeNull();
  });
});
