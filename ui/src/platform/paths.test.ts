import { describe, expect, it } from "vitest";
import {
  addressToUrl,
  baseName,
  folderOf,
  isAbsolute,
  isMacUserAgent,
  isWindowsAbsolute,
  joinPath,
  normalizePath,
  resolveToolArgs,
  separatorOf,
  shownText,
  WEB_SEARCH_URL,
} from "./paths";

describe("absolute paths", () => {
  it.each([
    ["C:\\work", true, true],
    ["c:/work", true, true],
    ["\\\\server\\share", true, true],
    ["C:work", false, false],
    ["/home/u", false, true],
    ["docs/a", false, false],
    ["", false, false],
  ])("%j: windows %s, absolute %s", (path, windows, absolute) => {
    expect(isWindowsAbsolute(path)).toBe(windows);
    expect(isAbsolute(path)).toBe(absolute);
  });
});

describe("normalizePath", () => {
  it.each([
    ["C:/Users/x/../y", "C:\\Users\\y"],
    ["/a/./b//c/", "/a/b/c"],
    ["/..", null],
    ["docs/a", null],
    ["/", "/"],
    ["C:\\", "C:\\"],
    ["\\\\srv\\share\\.\\dir\\..\\f.txt", "\\\\srv\\share\\f.txt"],
    ["/a\\b/../c", "/a/c"],
    ["C:\\a\\..\\..", null],
    // The shown form of a name that is not UTF-8 is part of the name; a lone backslash separates.
    ["/home/u/\\xC0dir/../\\x5Cx80.txt", "/home/u/\\x5Cx80.txt"],
    ["/home/u/a\\xc1\\b", "/home/u/a\\xc1/b"],
    ["/home/u/a\\x41", "/home/u/a/x41"],
  ])("%j -> %j", (input, expected) => {
    expect(normalizePath(input)).toBe(expected);
  });
});

describe("joinPath", () => {
  it.each([
    ["/work", ".", "/work"],
    ["C:\\work\\", "out/r.xlsx", "C:\\work\\out\\r.xlsx"],
    ["/a", "../../..", "/a/../../.."],
    ["/home/u/", "reports/./q1.xlsx", "/home/u/reports/q1.xlsx"],
    ["/home/u", "../v/a.txt", "/home/v/a.txt"],
    ["\\\\srv\\share", "a\\b", "\\\\srv\\share\\a\\b"],
    ["/home/u/w\\xC0", "\\xC1.md", "/home/u/w\\xC0/\\xC1.md"],
  ])("%j + %j -> %j", (base, relative, expected) => {
    expect(joinPath(base, relative)).toBe(expected);
  });
});

describe("a path's name and folder, as chips, cards and checks show them", () => {
  // The shown form of a byte (\xCF, \x5C) is inside the name: the window shows the name the
  // listing gives, never the part after the escape's backslash.
  it.each([
    ["/home/u/\\xCF\\xF0\\xE8\\xEC\\xE5\\xF0.txt", "\\xCF\\xF0\\xE8\\xEC\\xE5\\xF0.txt", "/home/u", "/"],
    ["/home/u/a\\x5Cb/отчёт.pdf", "отчёт.pdf", "/home/u/a\\x5Cb", "/"],
    ["/home/u/\\xC0dir/", "\\xC0dir", "/home/u", "/"],
    ["/home/u/a\\b.txt", "b.txt", "/home/u/a", "/"],
    ["C:\\Users\\x\\отчёт.docx", "отчёт.docx", "C:\\Users\\x", "\\"],
    ["docs\\a.md", "a.md", "docs", "\\"],
    ["/report.xlsx", "report.xlsx", "/", "/"],
    ["report.xlsx", "report.xlsx", "", "/"],
  ])("%j: name %j, folder %j, separator %j", (path, name, folder, separator) => {
    expect(baseName(path)).toBe(name);
    expect(folderOf(path.replace(/\/$/, ""))).toBe(folder);
    expect(separatorOf(path)).toBe(separator);
  });
});

describe("the shown form of a name given as text", () => {
  // Only a backslash that every path command would take for a byte's form changes.
  it.each([
    ["/d/a\\xE9.txt", "/d/a\\x5CxE9.txt"],
    ["/d/a\\x5c\\xff", "/d/a\\x5Cx5c\\x5Cxff"],
    ["/d/a\\x5CxE9.txt", "/d/a\\x5Cx5CxE9.txt"],
    ["/d/a\\x41\\x7F\\xG1\\x.txt", "/d/a\\x41\\x7F\\xG1\\x.txt"],
    ["/d/a\ufffd.txt", "/d/a\ufffd.txt"],
    ["/d/отчёт.txt", "/d/отчёт.txt"],
  ])("%j -> %j", (text, shown) => {
    expect(shownText(text)).toBe(shown);
  });
});

describe("resolveToolArgs", () => {
  it("joins relative path fields and leaves the rest", () => {
    const args = { path: "a.txt", url: "b", from: "https://x.org/f", to: "/abs", cwd: "", paths: ["a", "/b", 3] };
    const out = resolveToolArgs(args, "/w");
    expect(out).toEqual({ path: "/w/a.txt", url: "b", from: "https://x.org/f", to: "/abs", cwd: "", paths: ["/w/a", "/b", 3] });
    // A shallow copy: the caller's arguments stay as they were.
    expect(args.path).toBe("a.txt");
  });

  it("uses the working folder's own form", () => {
    expect(resolveToolArgs({ destination: "out\\x.docx", path: "HTTP://h/x" }, "D:\\job")).toEqual({
      destination: "D:\\job\\out\\x.docx",
      path: "HTTP://h/x",
    });
  });
});

describe("addressToUrl", () => {
  const search = (q: string) => `${WEB_SEARCH_URL}?q=${encodeURIComponent(q)}`;
  it.each([
    ["", null],
    ["   ", null],
    ["localhost:3000/app", "http://localhost:3000/app"],
    ["192.168.0.1", "http://192.168.0.1"],
    ["10.0.0.7:8080?x=1", "http://10.0.0.7:8080?x=1"],
    ["пример.рф", "https://пример.рф"],
    ["example.com/path?q=1", "https://example.com/path?q=1"],
    ["sub-1.example.org:8443", "https://sub-1.example.org:8443"],
    ["  HTTPS://Example.com  ", "HTTPS://Example.com"],
    ["file:///home/u/a.html", "file:///home/u/a.html"],
    ["как посчитать НДС", search("как посчитать НДС")],
    ["example.c", search("example.c")],
    ["-bad.com", search("-bad.com")],
    ["a&b", search("a&b")],
  ])("%j -> %j", (input, expected) => {
    expect(addressToUrl(input)).toBe(expected);
  });
});

describe("isMacUserAgent", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", true],
    ["something MAC OS X", true],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", false],
  ])("%j -> %s", (ua, expected) => {
    expect(isMacUserAgent(ua)).toBe(expected);
  });
});
