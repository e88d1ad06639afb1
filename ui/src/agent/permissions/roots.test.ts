import { describe, expect, it } from "vitest";
import { allowedRoot, comparablePath } from "./roots";

const context = { workspacePath: "/srv/work/", homePath: "/home/alice" };

describe("allowedRoot", () => {
  it.each<[string, string | null]>([
    ["/srv/work/a.txt", "/srv/work"],
    ["/srv/work", "/srv/work"],
    ["/srv/workshop/a.txt", null],
    ["/home/alice/Документы/a.txt", "/home/alice"],
    ["/home/alice/./x/../a.txt", "/home/alice"],
    ["/home/alice/.ssh/id_rsa", null],
    ["/home/alice/projects/.git/config", null],
    ["/home/alice/AppData/x", null],
    ["/home/alice/application data/x", null],
    ["/home/alicex/a.txt", null],
    ["/home/ALICE/a.txt", null],
    ["/media/alice/USB/Фото/1.jpg", "/media/alice/USB"],
    ["/media/alice/USB", "/media/alice/USB"],
    ["/run/media/alice/Disk/a", "/run/media/alice/Disk"],
    ["/mnt/backup/a", "/mnt/backup"],
    ["/mnt/backup/etc/passwd", null],
    ["/mnt/backup/Users/x", null],
    ["/mnt/backup/$RECYCLE.BIN/x", null],
    ["/media/alice", null],
    ["/etc/passwd", null],
    ["/", null],
    ["D:\\Фото\\1.jpg", "D:/"],
    ["C:\\Windows\\System32\\x.dll", null],
    ["C:\\Program Files (x86)\\x", null],
    ["D:\\data\\$Recycle.Bin\\x", null],
    ["\\\\server\\share\\x", null],
    ["relative/a.txt", null],
    ["/../etc", null],
    ["/home/alice/../../../x", null],
    ["", null],
  ])("%s → %s", (path, root) => {
    expect(allowedRoot(path, context)).toBe(root);
  });

  it("has no home root without a home folder", () => {
    expect(allowedRoot("/home/alice/a.txt", { workspacePath: null, homePath: null })).toBeNull();
    expect(allowedRoot(42, context)).toBeNull();
  });

  it("compares paths with unified separators, case kept", () => {
    expect(comparablePath("/a//b/./c/")).toBe("/a/b/c");
    expect(comparablePath("C:\\Users\\Bob\\")).toBe("C:/Users/Bob");
    expect(comparablePath("a/b")).toBeNull();
  });
});
